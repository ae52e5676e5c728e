// Schema validation of a module description. The rules run in a fixed order
// and the first failure decides; every table here is a fixed-size array, so
// validation allocates nothing.

#include <array>
#include <cstddef>

#include "runtime/ir/shader/module.h"

namespace vorla::ir::shader {
namespace {

// These maxima size the fixed tables below, so a count or index has to be checked against them
// before it is used as a subscript.
constexpr size_t kMaxTemporaries = 32;
constexpr size_t kMaxUniformRows = 256;
constexpr size_t kMaxAddresses = 1;
constexpr size_t kMaxInputs = 16;
constexpr size_t kMaxOutputs = 16;
constexpr size_t kMaxLiterals = 256;
constexpr size_t kMaxOverrides = 256;
constexpr size_t kMaxSamplers = 8;

constexpr uint8_t kMaskX = 1;
constexpr uint8_t kMaskXyzw = 0xF;

bool is_mask4(uint8_t mask) { return mask != 0 && mask <= 0xF; }

// The canonical operand is the default one: identity swizzle, direct read and zeros elsewhere.
// Holding unused operands to it keeps equal programs equal in comparison and hash.
bool is_canonical_unused(const Operand& operand) {
  return operand == Operand{};
}

bool has_canonical_transform(const Operation& operation) {
  return operation.result_scale == 0 && operation.result_clamp == 0;
}

// Semantics 2 and 3 accept any nonzero mask, while 1 needs all four components and 6 only x. The
// index limits of at most 7 also keep the shift in check_inputs within one byte.
bool fragment_input_shape_ok(const Input& input) {
  switch (input.semantic) {
    case 1: return input.semantic_index == 0 && input.mask == kMaskXyzw;
    case 2: return input.semantic_index <= 1;
    case 3: return input.semantic_index <= 7;
    case 6: return input.semantic_index == 0 && input.mask == kMaskX;
    default: return false;
  }
}

bool output_shape_ok(const Output& output, uint8_t stage) {
  // Value policy 2 is reserved for role 5, and roles 1 and 5 must keep mode 0. Both rules come
  // before the switch because they cut across roles.
  if (output.value_policy == 2 && output.role != 5) return false;
  if (output.mode != 0 && (output.role == 1 || output.role == 5)) return false;
  switch (output.role) {
    case 1: return output.role_index == 0 && output.mask == kMaskXyzw;
    case 2: return output.role_index <= 1;
    case 3: return output.role_index <= 7;
    case 4:
    case 5: return output.role_index == 0 && output.mask == kMaskX;
    // Index and mask are left open here; fragment_output_ok settles them.
    case 6: return stage == kStageFragment;
    default: return false;  // role 0 is never valid
  }
}

bool fragment_output_ok(const Output& output) {
  if (output.role == 2) return output.role_index == 0 && output.mask == kMaskXyzw;
  if (output.role == 6) return output.role_index == 0 && output.mask == kMaskX && output.mode == 0;
  return false;
}

// Which components of each register the program has defined so far.
struct DefinedState {
  std::array<uint8_t, kMaxTemporaries> temporaries{};
  std::array<uint8_t, kMaxInputs> input_masks{};
  std::array<bool, kMaxInputs> input_declared{};
  // One flag is enough because a module has at most one address register.
  bool address_defined = false;
};

// Requires fields an operation does not use to hold their default values, so that two spellings of
// one operation cannot compare as different.
ModuleDiagnostic check_sampling_fields(const Operation& op, int32_t index,
                                       const std::array<bool, kMaxSamplers>& declared) {
  if (op.opcode != 24 && op.selection_predicate != 0)
    return refusal(3, "Unused selection predicate is not canonical", index);
  if (op.opcode == 27 || op.opcode == 29) {
    if (op.projection_component > 3)
      return refusal(4, "Operation projection component exceeds vec4", index);
    // The component belongs to the operation only under projection 2. Under projection 1 it comes
    // from the signature and under 0 there is none, so the field must stay at its default of 3.
    if (op.projection != 2 && op.projection_component != 3)
      return refusal(3, "Unused projection component is not canonical", index);
    // The range test comes before the lookup in the eight-entry table. Opcode 27 needs a declared
    // slot only under projection 1; otherwise the next check holds its slot to 0.
    if (op.opcode == 29 || op.projection == 1) {
      if (op.sampler_slot >= kMaxSamplers || !declared[op.sampler_slot])
        return refusal(4, "Operation sampler logical slot is absent", index);
    }
    if (op.opcode == 27 && (op.planar_offset != 0 || (op.projection != 1 && op.sampler_slot != 0)))
      return refusal(3, "Project operation has unused sampling fields", index);
    return {};
  }
  if (op.sampler_slot != 0 || op.projection != 0 || op.projection_component != 3 || op.planar_offset != 0)
    return refusal(3, "Unused sampling fields are not canonical", index);
  return {};
}

ModuleDiagnostic check_destination(const Module& m, const Operation& op, int32_t index) {
  if (op.opcode == 28) {
    // A discard writes nothing, so it keeps the canonical destination of an
    // empty operation: equal shaders must give equal (and equally hashed) modules.
    if (op.dest_storage != kDestTemporary || op.dest_index != 0 || op.dest_mask != kMaskXyzw ||
        !has_canonical_transform(op))
      return refusal(3, "Discard requires canonical empty destination and result transform", index);
    return {};
  }
  if (!is_mask4(op.dest_mask)) return refusal(5, "Invalid destination component mask", index);
  // Opcode 30 must target a role 6 output. The index is compared with the output count before that
  // output's role is read, since the general range check comes later.
  if (op.opcode == 30) {
    if (op.dest_storage != kDestOutput || op.dest_mask != kMaskX || op.dest_index >= m.outputs.size() ||
        m.outputs[op.dest_index].role != 6 || !has_canonical_transform(op))
      return refusal(3, "Depth ratio requires scalar depth output and intrinsic unit clamp", index);
  } else if (op.opcode == 21) {
    if (op.dest_storage != kDestAddress || op.dest_mask != kMaskX)
      return refusal(3, "Address conversion needs a scalar address destination", index);
  } else if (op.dest_storage == kDestAddress) {
    // With opcode 21 handled above, this leaves exactly one way to define an address, which the
    // read check in check_operands relies on.
    return refusal(3, "Only explicit conversion writes an address", index);
  }
  size_t limit = 0;
  switch (op.dest_storage) {
    case kDestTemporary: limit = m.temporary_count; break;
    case kDestOutput: limit = m.outputs.size(); break;
    default: limit = m.address_count; break;
  }
  if (op.dest_index >= limit) return refusal(4, "Destination is outside module storage", index);
  // The index was bounded just above, so the output exists. Writing mask 0b0011 to an output
  // declared 0b0001 leaves bit 0b0010 and is refused.
  if (op.dest_storage == kDestOutput && (op.dest_mask & ~m.outputs[op.dest_index].mask) != 0)
    return refusal(5, "Destination writes an undeclared output component", index);
  return {};
}

// Checks operands against what earlier operations defined and records vertex input reads. The
// state is only read here; apply_effects changes it afterwards.
ModuleDiagnostic check_operands(const Module& m, const Operation& op, int32_t index, DefinedState& state,
                                ModuleSummary& summary) {
  const bool vertex = m.stage == kStageVertex;
  for (unsigned k = 0; k < 3; ++k) {
    const Operand& operand = op.operands[k];
    const uint32_t item = k;
    if (operand.storage > kOperandLiteral) return refusal(1, "Invalid operand storage", index, item);
    // Swizzles are checked on unused operands as well, so a bad one is reported as out of range
    // rather than as not canonical.
    for (uint8_t source : operand.swizzle)
      if (source > 3) return refusal(4, "Operand swizzle exceeds vec4", index, item);
    if (k >= op.arity) {
      if (!is_canonical_unused(operand)) return refusal(3, "Unused operand is not canonical", index, item);
      continue;
    }
    // The affine fields are bounded for fragments to -3..3 and -2..2; the next check holds vertex
    // operands to zero.
    if (operand.affine_a < -3 || operand.affine_a > 3 || operand.affine_b < -2 || operand.affine_b > 2)
      return refusal(3, "Operand affine transform exceeds its bounded domain", index, item);
    if (vertex && (operand.affine_a != 0 || operand.affine_b != 0))
      return refusal(3, "Vertex affine operands are outside the existing contract", index, item);
    const bool indirect = operand.relative != kDirectRead;
    // An indirect read needs uniform storage, an existing address register and an earlier opcode
    // 21, tested in that order. As fragments have no address registers, they cannot read
    // indirectly.
    if (indirect) {
      if (operand.storage != kOperandUniform) return refusal(3, "Only uniform reads may be indirect", index, item);
      if (operand.relative >= m.address_count) return refusal(4, "Operand address exceeds module storage", index, item);
      if (!state.address_defined) return refusal(7, "Address read before definition", index, item);
      summary.uses_relative = 1;
    }
    // The second operand of a matrix operation names the first of matrix_rows consecutive
    // registers. Index 30 with four rows covers 30 to 33, so with 32 temporaries the third step is
    // refused.
    const uint32_t span = (op.opcode == 20 && k == 1) ? op.matrix_rows : 1;
    // Fragment reads depend on the sampling signature and on liveness, so the
    // executed-fragment analysis checks them instead.
    const uint8_t reads = vertex ? operand_read_mask(operand, operand_components(op, k, op.dest_mask)) : 0;
    switch (operand.storage) {
      case kOperandTemporary:
        for (uint32_t r = 0; r < span; ++r) {
          const uint32_t reg = uint32_t{operand.index} + r;
          if (reg >= m.temporary_count)
            return refusal(4, "Temporary operand exceeds module storage", index, item);
          // The storage check just above keeps reg below 32, so this lookup stays inside the
          // table. For a fragment reads is 0 and the test passes.
          if ((reads & ~state.temporaries[reg]) != 0)
            return refusal(7, "Temporary component read before definition", index, item);
        }
        break;
      case kOperandInput:
        for (uint32_t r = 0; r < span; ++r) {
          const uint32_t slot = uint32_t{operand.index} + r;
          if (slot >= kMaxInputs || !state.input_declared[slot])
            return refusal(4, "Operand input slot is absent", index, item);
          if ((reads & ~state.input_masks[slot]) != 0)
            return refusal(7, "Operand input component is undeclared", index, item);
          // Stays zero for fragments here; their reads are filled in by the liveness pass.
          summary.input_reads[slot] |= reads;
        }
        break;
      case kOperandUniform: {
        const uint32_t last = uint32_t{operand.index} + span - 1;
        // A direct read must fit the bank entirely, whereas for an indirect one only the base row
        // can be checked, as the address is known only at run time. With 256 rows, base 253 and a
        // span of 4, the last row is 256: refused when direct, accepted when indirect.
        if (operand.index >= m.uniform_rows || (!indirect && last >= m.uniform_rows))
          return refusal(4, "Uniform operand base/absolute row exceeds bank", index, item);
        break;
      }
      // Storage was bounded at the top of the loop, so literals are the one case left.
      default:
        for (uint32_t r = 0; r < span; ++r) {
          if (uint32_t{operand.index} + r >= m.literals.size())
            return refusal(4, "Literal operand exceeds module storage", index, item);
        }
        break;
    }
  }
  return {};
}

// Runs only after the operation has passed its checks, so destination indices are in range and an
// operation cannot define the value it reads.
void apply_effects(const Module& m, const Operation& op, DefinedState& state, ModuleSummary& summary) {
  if (op.opcode == 28) {
    summary.has_discard = 1;
    return;
  }
  switch (op.dest_storage) {
    case kDestTemporary: state.temporaries[op.dest_index] |= op.dest_mask; break;
    case kDestOutput: {
      summary.output_writes[op.dest_index] |= op.dest_mask;
      // Kept apart from output_writes because output_defined also starts with the components that
      // a value policy supplies without a write.
      summary.output_defined[op.dest_index] |= op.dest_mask;
      switch (m.outputs[op.dest_index].role) {
        case 1: summary.writes_position = 1; break;
        case 4: summary.writes_role4 = 1; break;
        case 5: summary.writes_role5 = 1; break;
        case 6: summary.writes_depth = 1; break;
        default: break;
      }
      break;
    }
    default: state.address_defined = true; break;
  }
}

ModuleDiagnostic check_operation(const Module& m, const Operation& op, int32_t index, DefinedState& state,
                                 const std::array<bool, kMaxSamplers>& declared_samplers,
                                 ModuleSummary& summary) {
  const bool vertex = m.stage == kStageVertex;
  // Comes first because later switches treat an unlisted storage as an address. The opcode bound
  // likewise keeps every later use inside the opcode table.
  if (op.opcode > 30 || op.dest_storage > kDestAddress)
    return refusal(1, "Invalid shader operation or destination", index);
  // Vertex programs use opcodes 0 to 21; fragment programs use 0 to 30 without 20 and 21.
  if ((!vertex && (op.opcode == 20 || op.opcode == 21)) || (vertex && op.opcode > 21))
    return refusal(3, "Operation is not admitted by this execution stage", index);
  if (op.selection_predicate > 1 || op.projection > 2)
    return refusal(1, "Invalid operation predicate or projection", index);
  if (op.result_scale < -3 || op.result_scale > 3)
    return refusal(3, "Result scaling exceeds bounded power-of-two domain", index);
  if (ModuleDiagnostic d = check_sampling_fields(op, index, declared_samplers); d.code) return d;
  if (vertex && (!has_canonical_transform(op) || op.selection_predicate != 0))
    return refusal(3, "Vertex operation transform is outside the existing contract", index);
  // The table gives opcode 29 one operand, but a planar offset adds a second, so its arity is
  // worked out here.
  const uint8_t arity = op.opcode == 29 ? (op.planar_offset ? 2 : 1) : operation_arity(op.opcode);
  if (op.arity != arity) return refusal(3, "Shader operation arity disagrees", index);
  if (op.opcode == 20) {
    if (op.matrix_rows < 2 || op.matrix_rows > 4 || op.matrix_columns < 2 || op.matrix_columns > 4)
      return refusal(3, "Matrix dimensions must be between two and four", index);
  } else if (op.matrix_rows != 0 || op.matrix_columns != 0) {
    return refusal(3, "Nonmatrix operation has matrix dimensions", index);
  }
  // Destination first, then operands, then effects. check_operands takes its read masks from the
  // destination mask, and the effects must not be visible to this operation's own reads.
  if (ModuleDiagnostic d = check_destination(m, op, index); d.code) return d;
  if (ModuleDiagnostic d = check_operands(m, op, index, state, summary); d.code) return d;
  apply_effects(m, op, state, summary);
  return {};
}

ModuleDiagnostic check_inputs(const Module& m, DefinedState& state) {
  std::array<uint8_t, 7> fragment_roles{};  // per semantic, a bit per index
  for (size_t i = 0; i < m.inputs.size(); ++i) {
    const Input& input = m.inputs[i];
    const uint32_t item = static_cast<uint32_t>(i);
    if (input.slot >= kMaxInputs) return refusal(4, "Input slot exceeds the schema", -1, item);
    if (!is_mask4(input.mask)) return refusal(5, "Invalid input component mask", -1, item);
    // Relies on the slot bound two checks above. Operations name inputs by slot, so a second
    // declaration would make such a reference ambiguous.
    if (state.input_declared[input.slot]) return refusal(6, "Duplicate shader input slot", -1, item);
    if (input.semantic > 6 || input.flag_a > 1 || input.flag_b > 1)
      return refusal(1, "Invalid shader input policy", -1, item);
    if (m.stage == kStageFragment) {
      if (!fragment_input_shape_ok(input))
        return refusal(6, "Fragment input semantic or shape is inconsistent", -1, item);
      // Semantic 3 with index 5 sets bit 0b00100000 in entry 3. The shape check must come first,
      // as it limits the index to 7.
      const uint8_t bit = static_cast<uint8_t>(1u << input.semantic_index);
      if (fragment_roles[input.semantic] & bit) return refusal(6, "Duplicate fragment input role", -1, item);
      fragment_roles[input.semantic] |= bit;
    } else if (input.semantic != 0 || input.semantic_index != 0 || input.flag_a != 0 || input.flag_b != 0 ||
               input.present == 0) {
      return refusal(6, "Vertex inputs retain generic attribute semantics", -1, item);
    }
    state.input_declared[input.slot] = true;
    state.input_masks[input.slot] = input.mask;
  }
  return {};
}

ModuleDiagnostic check_outputs(const Module& m, ModuleSummary& summary) {
  // Depth's index is bounded only by the fragment rule that follows, so the
  // table covers every index a byte can hold.
  std::array<std::array<bool, 256>, 7> roles{};
  unsigned stage_outputs = 0;
  for (size_t i = 0; i < m.outputs.size(); ++i) {
    const Output& output = m.outputs[i];
    const uint32_t item = static_cast<uint32_t>(i);
    if (output.role > 6 || output.value_policy > 2 || output.mode > 2)
      return refusal(1, "Invalid shader output policy", -1, item);
    if (!is_mask4(output.mask)) return refusal(5, "Invalid output component mask", -1, item);
    if (!output_shape_ok(output, m.stage))
      return refusal(6, "Shader output role or component shape is inconsistent", -1, item);
    if (roles[output.role][output.role_index]) return refusal(6, "Duplicate shader output role", -1, item);
    roles[output.role][output.role_index] = true;
    // Narrows the general shape rule to the two outputs a fragment may have, and with the
    // duplicate check allows at most one of each.
    if (m.stage == kStageFragment && !fragment_output_ok(output))
      return refusal(6, "Fragment output must be color0 RGBA or depth0 scalar", -1, item);
    // Set by the declaration alone, before an operation is known to write depth.
    if (m.stage == kStageFragment && output.role == 6) summary.writes_depth = 1;
    // A nonzero value policy counts the whole mask as defined, so such an output passes the final
    // check even if no operation writes it.
    if (output.value_policy != 0) summary.output_defined[i] = output.mask;
    if (output.role == (m.stage == kStageVertex ? 1 : 2)) ++stage_outputs;
  }
  // Roles and indices are already unique, so what remains to catch is a stage without its required
  // output: role 1 for a vertex module, role 2 for a fragment.
  if (stage_outputs != 1) return refusal(6, "Stage needs exactly one position or color output");
  return {};
}

}  // namespace

// Scalars and limits come first, then array sizes, declarations and operations. Later steps index
// fixed tables with values bounded by earlier ones, so the order cannot be changed freely. On
// refusal the summary may be partly filled and should be discarded.
ModuleDiagnostic validate_shader_module(const Module& m, const ModuleLimits& limits,
                                        ModuleSummary& summary) noexcept {
  if (m.stage > kStageFragment) return refusal(1, "Invalid module stage");
  if (m.fragment_finish[0] > 1 || m.fragment_finish[1] > 1) return refusal(1, "Invalid fragment finish policy");
  if (m.stage == kStageVertex && (m.fragment_finish[0] != 0 || m.fragment_finish[1] != 0))
    return refusal(3, "Vertex module requires canonical unused fragment finish policy");
  // The caller's limits may tighten the schema but not widen it: a vertex limit of 5000 operations
  // is refused because the schema allows 4096.
  const uint32_t schema_operations = m.stage == kStageVertex ? kMaxVertexOperations : kMaxFragmentOperations;
  if (limits.max_operations == 0 || limits.max_operations > schema_operations || limits.max_owned_bytes == 0 ||
      limits.max_owned_bytes > kMaxOwnedBytes)
    return refusal(2, "Shader module limits are zero or exceed the schema");
  if (m.temporaries_defined > 1) return refusal(1, "Invalid module stage or initialization");
  for (uint8_t flag : m.numeric_flags)
    if (flag > 1) return refusal(1, "Invalid shader numeric policy");
  if (m.numeric_modes[0] > 1 || m.numeric_modes[1] > 2 || m.numeric_modes[2] > 2 || m.numeric_modes[3] > 2)
    return refusal(1, "Invalid shader numeric policy");
  // The range must be nonempty, contain zero and stay within -65536 to 65536. Bounds of 1 to 10
  // are refused for leaving out zero.
  if (m.address_min < -65536 || m.address_max > 65536 || m.address_min >= m.address_max || m.address_min > 0 ||
      m.address_max < 0)
    return refusal(3, "Address conversion bounds exceed the exact integer domain");
  if (m.temporary_count > kMaxTemporaries || m.uniform_rows > kMaxUniformRows || m.address_count > kMaxAddresses ||
      m.inputs.size() > kMaxInputs || m.outputs.empty() || m.outputs.size() > kMaxOutputs ||
      m.literals.size() > kMaxLiterals || m.uniform_overrides.size() > kMaxOverrides ||
      m.samplers.size() > kMaxSamplers)
    return refusal(3, "Shader module storage cardinality exceeds the schema");
  if ((m.stage == kStageFragment && m.address_count != 0) || (m.stage == kStageVertex && !m.samplers.empty()))
    return refusal(3, "Stage cannot own this sampler or address storage");
  if (m.operations.size() > limits.max_operations) return refusal(9, "Shader operation limit exceeded");
  // Measured by size, because spare capacity in the caller's arrays is not copied. This refuses an
  // oversized module before the builder allocates anything, and the builder measures again on the
  // copy.
  const std::optional<uint64_t> bytes = module_owned_bytes(m, CountBy::Size);
  if (!bytes || *bytes > limits.max_owned_bytes) return refusal(10, "Shader module owned-byte limit exceeded");

  DefinedState state;
  if (ModuleDiagnostic d = check_inputs(m, state); d.code) return d;
  if (ModuleDiagnostic d = check_outputs(m, summary); d.code) return d;

  std::array<bool, kMaxSamplers> declared_samplers{};
  for (size_t i = 0; i < m.samplers.size(); ++i) {
    const Sampler& sampler = m.samplers[i];
    const uint32_t item = static_cast<uint32_t>(i);
    if (sampler.slot >= kMaxSamplers) return refusal(4, "Sampler logical slot exceeds schema", -1, item);
    // Shapes has three defined bits, so 1 to 7 are the valid sets and 0 would admit no image at
    // all.
    if (sampler.shapes == 0 || sampler.shapes > 7 || declared_samplers[sampler.slot])
      return refusal(6, "Duplicate or invalid sampler declaration", -1, item);
    declared_samplers[sampler.slot] = true;
  }
  std::array<bool, kMaxUniformRows> overridden{};
  for (size_t i = 0; i < m.uniform_overrides.size(); ++i) {
    const UniformOverride& o = m.uniform_overrides[i];
    // The row test must come before the lookup: uniform_rows is at most 256, which keeps the
    // subscript inside the table.
    if (o.row >= m.uniform_rows || o.literal >= m.literals.size() || overridden[o.row])
      return refusal(8, "Invalid or duplicate uniform override", -1, static_cast<uint32_t>(i));
    overridden[o.row] = true;
  }

  if (m.temporaries_defined) state.temporaries.fill(0xF);
  // A single pass in program order: the state carries definitions from one operation to the next,
  // and the first failure reports its operation index.
  for (size_t i = 0; i < m.operations.size(); ++i) {
    if (ModuleDiagnostic d = check_operation(m, m.operations[i], static_cast<int32_t>(i), state,
                                             declared_samplers, summary);
        d.code)
      return d;
  }
  // Can only be judged after the last operation. An output with mask 0b1111 and 0b0111 defined
  // still lacks w and is refused.
  for (size_t i = 0; i < m.outputs.size(); ++i) {
    if ((m.outputs[i].mask & ~summary.output_defined[i]) != 0)
      return refusal(7, "Exported output component is undefined", -1, static_cast<uint32_t>(i));
  }
  if (m.stage == kStageFragment) {
    // Without a signature each sampler takes its lowest admitted shape, so acceptance here does
    // not cover other shapes; specialize_fragment_samplers repeats the analysis for a given
    // signature.
    if (ModuleDiagnostic d = check_executed_fragment(m, nullptr, summary); d.code) return d;
  }
  summary.operation_count = static_cast<uint32_t>(m.operations.size());
  return {};
}

}  // namespace vorla::ir::shader
