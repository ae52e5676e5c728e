/*
 * Walks a SPIR-V word stream once, gathering types, pointers, variables and decorations by id,
 * then turns each located Input or Output variable into a component mask for its location. The
 * comparison takes two such tables and looks up the fragment inputs among the vertex outputs,
 * returning at the first location with an unwritten component.
 */
#include "tests/shader/linkage/spirv_interface.h"

#include <stdexcept>
#include <vector>

namespace vorla::shader::testing {

namespace {

constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kOpTypeInt = 21, kOpTypeFloat = 22, kOpTypeVector = 23, kOpTypePointer = 32, kOpVariable = 59,
                   kOpDecorate = 71;
constexpr uint32_t kDecorationLocation = 30, kDecorationComponent = 31;
constexpr uint32_t kStorageInput = 1, kStorageOutput = 3;

}  // namespace

SpirvInterface read_spirv_interface(std::span<const uint32_t> words) {
  if (words.size() < 5 || words[0] != kMagic) throw std::runtime_error("not a SPIR-V module");
  std::map<uint32_t, uint32_t> widths;    // scalar or vector type -> components
  std::map<uint32_t, uint32_t> pointees;  // pointer type -> pointee
  std::map<uint32_t, uint32_t> locations, components;
  struct Variable {
    uint32_t id, type, storage;
  };
  std::vector<Variable> variables;
  // Five header words come first. The high half of an instruction's first word is its length, so
  // 0x0004003B is a four-word OpVariable.
  for (size_t at = 5; at < words.size();) {
    const uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFF;
    // A zero length would loop forever, and one past the end would let the operand reads leave the
    // span.
    if (count == 0 || at + count > words.size()) throw std::runtime_error("truncated instruction");
    const uint32_t* w = &words[at];
    if ((opcode == kOpTypeInt || opcode == kOpTypeFloat) && count >= 3) widths[w[1]] = 1;
    if (opcode == kOpTypeVector && count >= 4) widths[w[1]] = w[3];
    if (opcode == kOpTypePointer && count >= 4) pointees[w[1]] = w[3];
    if (opcode == kOpVariable && count >= 4) variables.push_back({w[2], w[1], w[3]});
    if (opcode == kOpDecorate && count >= 4 && w[2] == kDecorationLocation) locations[w[1]] = w[3];
    if (opcode == kOpDecorate && count >= 4 && w[2] == kDecorationComponent) components[w[1]] = w[3];
    at += count;
  }
  SpirvInterface result;
  // Resolving after the walk makes the order of decorations, types and variables irrelevant.
  for (const Variable& v : variables) {
    if (v.storage != kStorageInput && v.storage != kStorageOutput) continue;
    const auto location = locations.find(v.id);
    if (location == locations.end()) continue;  // built in
    // Arrays, matrices and structs have no width entry, so a located one throws below.
    const auto width = widths.find(pointees[v.type]);
    if (width == widths.end()) throw std::runtime_error("located variable is not a scalar or vector");
    const uint32_t first = components.count(v.id) ? components[v.id] : 0;
    if (first + width->second > 4) throw std::runtime_error("component range exceeds a location");
    // A vec2 starting at component 2 gives ((1 << 2) - 1) << 2 = 0xC.
    const uint8_t mask = static_cast<uint8_t>(((1u << width->second) - 1u) << first);
    auto& table = v.storage == kStorageInput ? result.inputs : result.outputs;
    // Variables packed into one location add up: 0x3 and 0xC make 0xF.
    table[location->second] |= mask;
  }
  return result;
}

std::string check_stage_interface(const SpirvInterface& vertex, const SpirvInterface& fragment) {
  for (const auto& [location, mask] : fragment.inputs) {
    const auto written = vertex.outputs.find(location);
    const uint8_t have = written == vertex.outputs.end() ? 0 : written->second;
    // Reading 0x7 when 0x3 is written leaves 0x4, so z is missing. Extra vertex outputs pass.
    if ((mask & ~have) != 0)
      return "location " + std::to_string(location) + " reads components " + std::to_string(mask) +
             " but the vertex stage writes " + std::to_string(have);
  }
  return {};
}

}  // namespace vorla::shader::testing
