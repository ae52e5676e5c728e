/*
 * Turns a SPIR-V word stream into a description of its variables, entry points, capabilities and
 * specialization constants that tests can query. One pass over the instructions fills the tables
 * of a Reader, keyed by result id. Variables and specialization constants are resolved after that
 * pass, when the names, types and decorations they refer to have been collected. Malformed input,
 * such as a bad header, a truncated instruction or an unknown type id, throws std::runtime_error.
 */
#include "tests/vk/spirv_reflection.h"

#include <algorithm>
#include <stdexcept>

namespace vorla::testing {
namespace {

enum Op : uint32_t {
  kOpName = 5, kOpMemberName = 6, kOpEntryPoint = 15, kOpCapability = 17, kOpTypeInt = 21,
  kOpTypeFloat = 22, kOpTypeVector = 23, kOpTypeMatrix = 24, kOpTypeImage = 25, kOpTypeSampledImage = 27,
  kOpTypeArray = 28, kOpTypeStruct = 30, kOpTypePointer = 32, kOpConstant = 43, kOpSpecConstantTrue = 48,
  kOpSpecConstantFalse = 49, kOpSpecConstant = 50, kOpVariable = 59, kOpDecorate = 71, kOpMemberDecorate = 72,
};
// Variables with this storage class are local to a function and are left out of the result.
constexpr uint32_t kStorageFunction = 7;

enum Decoration : uint32_t {
  kSpecId = 1, kArrayStride = 6, kBuiltIn = 11, kLocation = 30, kBinding = 33, kDescriptorSet = 34, kOffset = 35,
};

// Characters are packed four to a word, lowest byte first: 0x6E69616D reads as "main", with the
// terminator in the next word. Reading stops at the NUL, so operands after the string, such as an
// entry point's interface ids, are ignored.
std::string literal_string(std::span<const uint32_t> words) {
  std::string text;
  for (uint32_t word : words) {
    for (int byte = 0; byte < 4; ++byte) {
      const char c = static_cast<char>((word >> (8 * byte)) & 0xFF);
      if (c == '\0') return text;
      text.push_back(c);
    }
  }
  throw std::runtime_error("unterminated SPIR-V string");
}

// Lookup tables for one module. Type instructions are kept whole: word 0 holds the length and
// opcode, word 1 the id, and the operands start at word 2, which is why the code below indexes
// from there.
struct Reader {
  std::map<uint32_t, std::vector<uint32_t>> types;  // id -> the instruction's words from the opcode on
  std::map<uint32_t, std::string> names;
  std::map<std::pair<uint32_t, uint32_t>, std::string> member_names;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> decorations;  // (id, decoration) -> literals
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> member_decorations;  // (struct, member, decoration)
  std::map<uint32_t, uint32_t> constants;
  std::vector<std::pair<uint32_t, uint32_t>> variables;  // (pointer type, id)

  // Empty when the id lacks the decoration, and 0 when the decoration is present without a
  // literal, so callers can test for presence alone.
  std::optional<uint32_t> decoration(uint32_t id, uint32_t kind) const {
    auto it = decorations.find({id, kind});
    if (it == decorations.end()) return std::nullopt;
    return it->second.empty() ? 0u : it->second[0];
  }
  const std::vector<uint32_t>& type(uint32_t id) const {
    auto it = types.find(id);
    if (it == types.end()) throw std::runtime_error("unknown SPIR-V type");
    return it->second;
  }

  // For a member `name` at `offset` of an array type, its second element as
  // "name[1]"; of a struct type (or an array of structs), its members as
  // "name.member", and theirs in turn.
  void add_nested_offsets(uint32_t type_id, const std::string& name, uint32_t offset,
                          std::map<std::string, uint32_t>& out) const {
    // One array level is peeled off. With an offset of 32 and a stride of 16, "name[1]" is 48. The
    // members of an array of structs are then listed for the first element, without an index in
    // their path.
    uint32_t element = type_id;
    if ((type(element)[0] & 0xFFFF) == kOpTypeArray) {
      if (auto stride = decoration(element, kArrayStride)) out[name + "[1]"] = offset + *stride;
      element = type(element)[2];
    }
    const std::vector<uint32_t>& t = type(element);
    if ((t[0] & 0xFFFF) != kOpTypeStruct) return;
    for (uint32_t m = 0; m + 2 < t.size(); ++m) {
      auto inner = member_decorations.find({element, m, kOffset});
      auto inner_name = member_names.find({element, m});
      if (inner == member_decorations.end() || inner_name == member_names.end()) continue;
      const std::string path = name + "." + inner_name->second;
      out[path] = offset + inner->second;
      add_nested_offsets(t[m + 2], path, offset + inner->second, out);
    }
  }

  uint32_t size_of(uint32_t id) const {
    const std::vector<uint32_t>& t = type(id);
    switch (t[0] & 0xFFFF) {
      case kOpTypeInt:
      case kOpTypeFloat: return t[2] / 8;
      case kOpTypeVector: return t[3] * size_of(t[2]);
      // Columns are rounded up to 16 bytes: a mat3 has 12-byte columns, (12 + 15) / 16 * 16 gives
      // 16, and three of them take 48 bytes.
      case kOpTypeMatrix: return t[3] * ((size_of(t[2]) + 15) / 16 * 16);
      case kOpTypeArray: {
        // The length operand is the id of a constant and not the number itself. An id that is not
        // among the plain constants throws std::out_of_range.
        const uint32_t length = constants.at(t[3]);
        return length * decoration(id, kArrayStride).value_or(size_of(t[2]));
      }
      case kOpTypeStruct: {
        uint32_t size = 0, sum = 0;
        for (size_t m = 2; m < t.size(); ++m) {
          const uint32_t member_size = size_of(t[m]);
          auto offset = member_decorations.find({id, static_cast<uint32_t>(m - 2), kOffset});
          // The size is the furthest end of a member, without padding after it: a float at 0 and a
          // vec4 at 16 give 32. A member without an Offset is placed after the sum of the sizes
          // before it.
          size = std::max(size, (offset != member_decorations.end() ? offset->second : sum) + member_size);
          sum += member_size;
        }
        return size;
      }
      default: return 0;
    }
  }
};

}  // namespace

// Returns the first match or null. The pointer refers into the module's own vector, so it is valid
// as long as the module lives and its variables are not changed.
const SpirvVariable* SpirvModule::find(const std::string& name) const {
  for (const SpirvVariable& v : variables)
    if (v.name == name) return &v;
  return nullptr;
}

const SpirvVariable* SpirvModule::find_block(const std::string& type_name) const {
  for (const SpirvVariable& v : variables)
    if (v.type_name == type_name) return &v;
  return nullptr;
}

std::vector<const SpirvVariable*> SpirvModule::with_storage(uint32_t storage) const {
  std::vector<const SpirvVariable*> found;
  for (const SpirvVariable& v : variables)
    if (v.storage == storage) found.push_back(&v);
  return found;
}

bool SpirvModule::has_capability(uint32_t capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

SpirvModule reflect_spirv(std::span<const uint32_t> words) {
  // Five words is the length of the header, and the first instruction follows it.
  if (words.size() < 5 || words[0] != 0x07230203u) throw std::runtime_error("not a SPIR-V module");
  SpirvModule module;
  module.version = words[1];
  Reader r;
  std::vector<std::pair<uint32_t, uint32_t>> spec_ids;  // (constant id, SpecId)
  for (size_t at = 5; at < words.size();) {
    const uint32_t count = words[at] >> 16;
    const uint32_t op = words[at] & 0xFFFF;
    // A zero length would keep the loop on the same word forever, and a length past the end would
    // read outside the stream.
    if (count == 0 || at + count > words.size()) throw std::runtime_error("truncated SPIR-V instruction");
    std::span<const uint32_t> in = words.subspan(at, count);
    switch (op) {
      case kOpName: r.names[in[1]] = literal_string(in.subspan(2)); break;
      case kOpMemberName: r.member_names[{in[1], in[2]}] = literal_string(in.subspan(3)); break;
      case kOpEntryPoint: module.entry_points.push_back(literal_string(in.subspan(3))); break;
      case kOpCapability: module.capabilities.push_back(in[1]); break;
      case kOpDecorate: r.decorations[{in[1], in[2]}] = std::vector<uint32_t>(in.begin() + 3, in.end()); break;
      case kOpMemberDecorate:
        r.member_decorations[{in[1], in[2], in[3]}] = count > 4 ? in[4] : 0;
        // A built-in member marks its whole struct, so a block such as gl_PerVertex is reported as
        // built-in through its type further down.
        if (in[3] == kBuiltIn) r.decorations[{in[1], kBuiltIn}] = {in[4]};
        break;
      case kOpConstant: r.constants[in[2]] = in[3]; break;
      case kOpSpecConstant:
      case kOpSpecConstantTrue:
      case kOpSpecConstantFalse: spec_ids.push_back({in[2], 0}); break;
      case kOpVariable:
        if (in[3] != kStorageFunction) r.variables.push_back({in[1], in[2]});
        break;
      default:
        // Opcodes 19 to 39 are type declarations with their result id in word 1. Other
        // instructions are skipped.
        if (op >= 19 && op <= 39) r.types[in[1]] = std::vector<uint32_t>(in.begin(), in.end());
        break;
    }
    at += count;
  }
  for (auto& [id, spec_id] : spec_ids) {
    // Constants without a SpecId are left out, as they cannot be set from outside.
    if (auto value = r.decoration(id, kSpecId)) module.spec_constants[*value] = r.names[id];
  }
  for (auto [pointer_type, id] : r.variables) {
    // In a pointer type, word 2 is the storage class and word 3 the type pointed to.
    const std::vector<uint32_t>& pointer = r.type(pointer_type);
    SpirvVariable v;
    v.storage = pointer[2];
    uint32_t pointee = pointer[3];
    v.name = r.names.count(id) ? r.names[id] : "";
    v.set = r.decoration(id, kDescriptorSet);
    v.binding = r.decoration(id, kBinding);
    v.location = r.decoration(id, kLocation);
    v.builtin = r.decoration(id, kBuiltIn).has_value() || r.decoration(pointee, kBuiltIn).has_value();
    const std::vector<uint32_t>* t = &r.type(pointee);
    if ((t->at(0) & 0xFFFF) == kOpTypeArray) {
      // The array length becomes the location count. From here t follows the element type for the
      // image checks, while pointee stays the whole array so that the size covers all elements.
      v.location_count = r.constants.at(t->at(3));
      t = &r.type(t->at(2));
    }
    // A combined image sampler wraps its image type, which has to be unwrapped before the image
    // operands can be read.
    if (((*t)[0] & 0xFFFF) == kOpTypeSampledImage) t = &r.type((*t)[2]);
    if (((*t)[0] & 0xFFFF) == kOpTypeImage) {
      v.image_dim = (*t)[3];
      v.depth_image = (*t)[4] == 1;
      const std::vector<uint32_t>& sampled = r.type((*t)[2]);
      // Word 3 of an integer type is its signedness, where 0 means unsigned.
      v.unsigned_image = (sampled[0] & 0xFFFF) == kOpTypeInt && sampled[3] == 0;
    } else {
      v.size = r.size_of(pointee);
    }
    // Tests the variable's own type, so an array of structs gets neither a type name nor member
    // offsets.
    if ((r.type(pointee)[0] & 0xFFFF) == kOpTypeStruct) {
      v.type_name = r.names[pointee];
      const std::vector<uint32_t>& s = r.type(pointee);
      for (uint32_t m = 0; m + 2 < s.size(); ++m) {
        auto offset = r.member_decorations.find({pointee, m, kOffset});
        // Members without an Offset, as in built-in blocks, have no place in a buffer layout.
        if (offset == r.member_decorations.end()) continue;
        const std::string& member = r.member_names[{pointee, m}];
        v.member_offsets[member] = offset->second;
        r.add_nested_offsets(s[m + 2], member, offset->second, v.nested_offsets);
      }
    }
    module.variables.push_back(std::move(v));
  }
  return module;
}

}  // namespace vorla::testing
