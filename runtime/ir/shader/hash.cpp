// The module's content hash: two 64-bit lanes over one fixed byte order of
// the description, and the description's equality for the program caches.

#include "runtime/ir/shader/module.h"

namespace vorla::ir::shader {
namespace {

// Both lanes take the same bytes but differ in start value and multiplier, with products wrapping
// at 64 bits. Because each step feeds the next, order matters: moving, adding or dropping a byte
// below changes the hash of existing modules.
class TwoLaneHasher {
 public:
  void byte(uint8_t b) {
    lane_a_ = (lane_a_ ^ b) * 0x00000100000001B3ull;
    lane_b_ = (lane_b_ ^ b) * 0x9E3779B185EBCA87ull;
    ++count_;
  }
  // Folds each nonzero value to 1, so fields that equality tells apart, such as 1 and 2, can hash
  // alike; equal modules still give equal hashes.
  void boolean(uint8_t value) { byte(value ? 1 : 0); }
  // Low byte first whatever the host's byte order: 0x1234 is fed as 0x34, then 0x12.
  void u16(uint16_t value) {
    byte(static_cast<uint8_t>(value));
    byte(static_cast<uint8_t>(value >> 8));
  }
  void u32(uint32_t value) {
    for (unsigned shift = 0; shift < 32; shift += 8) byte(static_cast<uint8_t>(value >> shift));
  }
  void s8(int8_t value) { byte(static_cast<uint8_t>(value)); }
  // Written ahead of each array, so that elements cannot slide from one array into the next and
  // give the same byte stream. Validated sizes fit easily in 32 bits.
  void count(size_t n) { u32(static_cast<uint32_t>(n)); }

  // The 3 is the same version number that hash_shader_module feeds first; the two have to change
  // together.
  ModuleHash result() const { return ModuleHash{3, lane_a_, lane_b_, count_}; }

 private:
  uint64_t lane_a_ = 0xCBF29CE484222325ull;
  uint64_t lane_b_ = 0x84222325CBF29CE4ull;
  uint64_t count_ = 0;
};

}  // namespace

// Feeds named fields instead of raw memory, so padding bytes never reach the hash. Summary, hash
// and owned bytes are left out: they are results, not description.
ModuleHash hash_shader_module(const Module& m) noexcept {
  TwoLaneHasher h;
  h.u32(3);
  h.byte(m.stage);
  h.u16(m.temporary_count);
  h.u16(m.uniform_rows);
  h.u16(m.address_count);
  h.byte(m.temporaries_defined);
  for (uint8_t flag : m.fragment_finish) h.byte(flag);
  for (uint8_t flag : m.numeric_flags) h.byte(flag);
  h.u32(static_cast<uint32_t>(m.address_min));
  h.u32(static_cast<uint32_t>(m.address_max));
  for (uint8_t mode : m.numeric_modes) h.byte(mode);

  h.count(m.inputs.size());
  for (const Input& input : m.inputs) {
    h.u16(input.slot);
    h.byte(input.mask);
    h.byte(input.semantic);
    h.byte(input.semantic_index);
    h.byte(input.flag_a);
    h.byte(input.flag_b);
    h.boolean(input.present);
  }
  h.count(m.outputs.size());
  for (const Output& output : m.outputs) {
    h.byte(output.role);
    h.byte(output.role_index);
    h.byte(output.mask);
    h.byte(output.value_policy);
    h.byte(output.mode);
  }
  h.count(m.literals.size());
  for (const Literal& literal : m.literals)
    for (uint32_t word : literal) h.u32(word);
  h.count(m.uniform_overrides.size());
  for (const UniformOverride& o : m.uniform_overrides) {
    h.u16(o.row);
    h.u16(o.literal);
  }
  h.count(m.samplers.size());
  for (const Sampler& sampler : m.samplers) {
    h.byte(sampler.slot);
    h.byte(sampler.shapes);
    h.boolean(sampler.flagged);
  }
  h.count(m.operations.size());
  // Each operation adds 51 bytes: 15 for its own fields and 12 for each of three operands. Unused
  // operands are hashed too, which is harmless to equality because validation holds them to one
  // canonical value.
  for (const Operation& op : m.operations) {
    h.byte(op.opcode);
    h.byte(op.dest_storage);
    h.u16(op.dest_index);
    h.byte(op.dest_mask);
    h.byte(op.arity);
    h.byte(op.matrix_rows);
    h.byte(op.matrix_columns);
    h.s8(op.result_scale);
    h.boolean(op.result_clamp);
    h.byte(op.selection_predicate);
    h.byte(op.sampler_slot);
    h.byte(op.projection);
    h.byte(op.projection_component);
    h.boolean(op.planar_offset);
    for (const Operand& operand : op.operands) {
      h.byte(operand.storage);
      h.u16(operand.index);
      for (uint8_t source : operand.swizzle) h.byte(source);
      h.boolean(operand.flag);
      h.u16(operand.relative);
      h.s8(operand.affine_a);
      h.s8(operand.affine_b);
    }
  }
  return h.result();
}

bool equal_shader_modules(const Module& a, const Module& b) noexcept {
  if (&a == &b) return true;
  // Arrays are compared in order, so two descriptions that list the same inputs differently are
  // unequal until the builder has sorted them.
  return a.stage == b.stage && a.temporary_count == b.temporary_count && a.uniform_rows == b.uniform_rows &&
         a.address_count == b.address_count && a.temporaries_defined == b.temporaries_defined &&
         a.numeric_flags == b.numeric_flags && a.address_min == b.address_min && a.address_max == b.address_max &&
         a.numeric_modes == b.numeric_modes && a.fragment_finish == b.fragment_finish && a.inputs == b.inputs &&
         a.outputs == b.outputs && a.literals == b.literals && a.uniform_overrides == b.uniform_overrides &&
         a.samplers == b.samplers && a.operations == b.operations;
}

}  // namespace vorla::ir::shader
