// The opcode table: arity and the components each operand reads, given the
// components W that the operation writes.

#include <array>

#include "runtime/ir/shader/module.h"

namespace vorla::ir::shader {
namespace {

constexpr uint8_t kX = 1, kY = 2, kZ = 4, kW = 8;

enum class Reads : uint8_t {
  Written,        // W
  XyzIfWritten,   // x, y, z if W
  XyzwIfWritten,  // x, y, z, w if W
  XIfWritten,     // x if W
  XyIfWritten,    // x, y if W
  Lighting,       // x, y, w if W has z; else x if W has y
  Distance,       // operand 0: W & yz; operand 1: W & yw
  Matrix,         // first matrix_columns components if W
  Blend,          // operand-specific, see components_for
  Sampling,       // the sampling rule
  XyzAlways,      // discard tests x, y, z whether or not anything is written
};

struct OpcodeRow {
  uint8_t arity;
  Reads reads;
};

constexpr std::array<OpcodeRow, 31> kOpcodes{{
    {1, Reads::Written},        // 0
    {2, Reads::Written},        // 1
    {2, Reads::Written},        // 2
    {2, Reads::Written},        // 3
    {3, Reads::Written},        // 4
    {2, Reads::Written},        // 5
    {2, Reads::Written},        // 6
    {2, Reads::Written},        // 7
    {2, Reads::Written},        // 8
    {2, Reads::XyzIfWritten},   // 9
    {2, Reads::XyzwIfWritten},  // 10
    {1, Reads::XIfWritten},     // 11
    {1, Reads::XIfWritten},     // 12
    {1, Reads::XIfWritten},     // 13
    {1, Reads::XIfWritten},     // 14
    {1, Reads::Written},        // 15
    {1, Reads::Lighting},       // 16
    {2, Reads::Distance},       // 17
    {1, Reads::XIfWritten},     // 18
    {1, Reads::XIfWritten},     // 19
    {2, Reads::Matrix},         // 20
    {1, Reads::XIfWritten},     // 21 address conversion
    {2, Reads::XyIfWritten},    // 22
    {3, Reads::Written},        // 23
    {3, Reads::Written},        // 24 selection
    {3, Reads::Blend},          // 25
    {3, Reads::Written},        // 26
    {1, Reads::Sampling},       // 27 project
    {1, Reads::XyzAlways},      // 28 discard
    {1, Reads::Sampling},       // 29 sample; 2 with a planar offset
    {1, Reads::XyIfWritten},    // 30 depth ratio
}};
static_assert(kOpcodes.size() == 31, "opcodes 0 to 30");

uint8_t sampling_components(const Operation& operation, unsigned operand_index, uint8_t written,
                            const SamplingView& view) {
  if (operand_index == 1) return operation.opcode == 29 ? kX | kY : 0;
  if (operand_index != 0) return 0;
  if (operation.opcode == 27 && (written & (kX | kY)) == 0) return 0;
  uint8_t reads = kX | kY;
  if (operation.opcode == 29 && view.shape != 0) reads |= kZ;
  if (operation.projection == 2 && operation.projection_component <= 3) {
    reads |= static_cast<uint8_t>(1u << operation.projection_component);
  } else if (operation.projection == 1 && view.entry.projected && view.entry.projection_component <= 3) {
    reads |= static_cast<uint8_t>(1u << view.entry.projection_component);
  }
  return reads;
}

}  // namespace

uint8_t operation_arity(uint8_t opcode) noexcept {
  return opcode < kOpcodes.size() ? kOpcodes[opcode].arity : 0;
}

uint8_t operand_components(const Operation& operation, unsigned operand_index, uint8_t written,
                           const SamplingView* sampling) noexcept {
  if (operation.opcode >= kOpcodes.size()) return 0;
  const OpcodeRow& row = kOpcodes[operation.opcode];
  const uint8_t w = written & 0xF;
  const uint8_t all_if_w = w ? 0xF : 0;
  switch (row.reads) {
    case Reads::Written: return w;
    case Reads::XyzIfWritten: return w ? kX | kY | kZ : 0;
    case Reads::XyzwIfWritten: return all_if_w;
    case Reads::XIfWritten: return w ? kX : 0;
    case Reads::XyIfWritten: return w ? kX | kY : 0;
    case Reads::Lighting:
      if (w & kZ) return kX | kY | kW;
      return (w & kY) ? kX : 0;
    case Reads::Distance:
      return operand_index == 0 ? (w & (kY | kZ)) : (w & (kY | kW));
    case Reads::Matrix: {
      if (!w) return 0;
      const unsigned columns = operation.matrix_columns < 4 ? operation.matrix_columns : 4;
      return static_cast<uint8_t>((1u << columns) - 1);
    }
    case Reads::Blend:
      if (operand_index == 0) return w & (kX | kY);
      if (operand_index == 1) return (w & (kX | kY)) ? kX | kY : 0;
      return static_cast<uint8_t>(((w & kX) ? kX | kZ : 0) | ((w & kY) ? kY | kW : 0));
    case Reads::Sampling: {
      const SamplingView plain{};
      return sampling_components(operation, operand_index, w, sampling ? *sampling : plain);
    }
    case Reads::XyzAlways: return kX | kY | kZ;
  }
  return 0;
}

uint8_t operand_read_mask(const Operand& operand, uint8_t components) noexcept {
  uint8_t mask = 0;
  for (unsigned c = 0; c < 4; ++c) {
    if (components & (1u << c)) mask |= static_cast<uint8_t>(1u << (operand.swizzle[c] & 3));
  }
  return mask;
}

}  // namespace vorla::ir::shader
