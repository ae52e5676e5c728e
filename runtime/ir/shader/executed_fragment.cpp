// What a fragment program really does when it runs: a forward pass that
// checks every read against the sampler shapes in force, and a backward
// liveness pass so that input_reads names only reads that reach an output.
// Fixed tables only: nothing is allocated.

#include <array>

#include "runtime/ir/shader/module.h"

namespace vorla::ir::shader {
namespace {

// These bounds repeat the maxima in validate.cpp and must grow with them, since registers beyond a
// table are treated as undefined or skipped.
constexpr size_t kTemporaries = 32;
constexpr size_t kInputs = 16;
constexpr size_t kOutputs = 16;
constexpr size_t kSamplerSlots = 8;

// The lowest shape a declaration admits: two-dimensional, then cube, then comparison.
uint8_t lowest_admitted_shape(uint8_t shapes) {
  // Shapes 6, cube and comparison, gives 1. An undeclared slot has shapes 0 and falls through to
  // 2, which check_sampler_use then refuses because no bit is set.
  if (shapes & 1) return 0;
  if (shapes & 2) return 1;
  return 2;
}

struct SamplerTable {
  std::array<uint8_t, kSamplerSlots> shapes{};  // 0 when the slot is not declared
  std::array<uint8_t, kSamplerSlots> flagged{};
};

// Indexed by slot rather than by position, so the result is the same before and after the builder
// sorts the samplers.
SamplerTable sampler_table(const Module& module) {
  SamplerTable table;
  for (const Sampler& sampler : module.samplers) {
    if (sampler.slot >= kSamplerSlots) continue;
    table.shapes[sampler.slot] = sampler.shapes;
    table.flagged[sampler.slot] = sampler.flagged ? 1 : 0;
  }
  return table;
}

// Opcode 27 depends on a sampler slot only when its projection comes from the signature; with an
// explicit component it needs no view.
bool samples(const Operation& op) { return op.opcode == 29 || (op.opcode == 27 && op.projection == 1); }

SamplingView view_for(const Operation& op, const SamplerTable& table, const SampleSignature* signature) {
  SamplingView view;
  // An out-of-range slot borrows entry 0 just to keep the indexing in bounds; check_sampler_use
  // looks at the real slot and refuses it.
  const unsigned slot = op.sampler_slot < kSamplerSlots ? op.sampler_slot : 0;
  if (signature) {
    view.entry = signature->entries[slot];
    view.shape = view.entry.shape;
  } else {
    // The entry keeps its defaults here, so a projection taken from the signature counts as
    // unprojected and adds no component to the reads.
    view.shape = lowest_admitted_shape(table.shapes[slot]);
  }
  return view;
}

ModuleDiagnostic check_sampler_use(const Operation& op, int32_t index, const SamplingView& view,
                                   const SamplerTable& table) {
  const uint32_t slot = op.sampler_slot;
  const uint8_t declared = slot < kSamplerSlots ? table.shapes[slot] : 0;
  // A slot declared with shapes 5 admits shapes 0 and 2. For a cube view, (5 >> 1) & 1 is 0 and
  // the operation is refused.
  if (((declared >> view.shape) & 1) == 0)
    return refusal(6, "Sampler dimensionality is not admitted by this operation", index, slot);
  // Projection 2 projects by itself, projection 1 only where the signature marks the slot as
  // projected. Without a signature, projection 1 on a cube therefore passes.
  if (view.shape == 1 && (op.projection == 2 || (op.projection == 1 && view.entry.projected)))
    return refusal(6, "Projected cube coordinates are not admitted", index, slot);
  if (op.planar_offset && view.shape != 0)
    return refusal(6, "A planar coordinate offset requires a two-dimensional image", index, slot);
  return {};
}

ModuleDiagnostic forward_pass(const Module& module, const SampleSignature* signature, const SamplerTable& table,
                              ModuleSummary& summary) {
  std::array<uint8_t, kInputs> declared_inputs{};
  for (const Input& input : module.inputs)
    if (input.slot < kInputs) declared_inputs[input.slot] = input.mask;
  std::array<uint8_t, kTemporaries> defined{};
  // Temporaries that start out defined satisfy each later read, so the definition check then has
  // no effect on them.
  if (module.temporaries_defined) defined.fill(0xF);

  for (size_t i = 0; i < module.operations.size(); ++i) {
    const Operation& op = module.operations[i];
    const int32_t index = static_cast<int32_t>(i);
    SamplingView view;
    if (samples(op)) {
      view = view_for(op, table, signature);
      if (ModuleDiagnostic d = check_sampler_use(op, index, view, table); d.code) return d;
    }
    for (unsigned k = 0; k < op.arity && k < 3; ++k) {
      const Operand& operand = op.operands[k];
      // Uses the full destination mask, so even an operation whose result is never used must read
      // defined components. With dest_mask 3 and swizzle {2, 2, 0, 0}, a componentwise operand
      // reads mask 4, its z alone.
      const uint8_t reads = operand_read_mask(operand, operand_components(op, k, op.dest_mask, &view));
      if (operand.storage == kOperandTemporary) {
        const uint8_t have = operand.index < kTemporaries ? defined[operand.index] : 0;
        if ((reads & ~have) != 0)
          return refusal(7, "Executed fragment temporary component read before definition", index, k);
      } else if (operand.storage == kOperandInput) {
        const uint8_t have = operand.index < kInputs ? declared_inputs[operand.index] : 0;
        if ((reads & ~have) != 0) return refusal(7, "Executed fragment input component is undeclared", index, k);
      }
    }
    // A discard carries the canonical destination, temporary 0 with mask 0xF. Without this early
    // exit it would mark that register as defined.
    if (op.opcode == 28) {
      summary.has_discard = 1;
      continue;
    }
    if (op.opcode == 29 && op.sampler_slot < kSamplerSlots)
      summary.sampled_slots |= static_cast<uint8_t>(1u << op.sampler_slot);
    // Marked after the operand checks, so an operation cannot supply the value it reads itself.
    if (op.dest_storage == kDestTemporary && op.dest_index < kTemporaries) defined[op.dest_index] |= op.dest_mask;
  }
  return {};
}

void liveness_pass(const Module& module, const SampleSignature* signature, const SamplerTable& table,
                   ModuleSummary& summary) {
  std::array<uint8_t, kOutputs> live_outputs{};
  for (size_t o = 0; o < module.outputs.size() && o < kOutputs; ++o) live_outputs[o] = module.outputs[o].mask;
  std::array<uint8_t, kTemporaries> live_temporaries{};
  // When a module is specialized, the summary arrives with the reads of its earlier analysis; they
  // are cleared so that reads dead or absent under this signature do not linger.
  summary.input_reads.fill(0);

  for (size_t i = module.operations.size(); i-- > 0;) {
    const Operation& op = module.operations[i];
    uint8_t written = 0;
    if (op.opcode != 28) {
      uint8_t* live = nullptr;
      if (op.dest_storage == kDestOutput && op.dest_index < kOutputs) live = &live_outputs[op.dest_index];
      if (op.dest_storage == kDestTemporary && op.dest_index < kTemporaries) live = &live_temporaries[op.dest_index];
      if (live) {
        // If components 0b0101 are live and the mask is 0b0011, this operation supplies 0b0001 and
        // 0b0100 stays live for an earlier write. Clearing comes before the operands are marked,
        // so a register that is both read and written stays live above this point.
        written = op.dest_mask & *live;
        *live &= static_cast<uint8_t>(~op.dest_mask);
      }
      // A sample is kept even when its result is dead, so its coordinates still count as reads. A
      // discard never gets here and is kept too.
      if (written == 0 && op.opcode != 29) continue;  // dead: its reads never reach an output
    }
    SamplingView view;
    if (samples(op)) view = view_for(op, table, signature);
    for (unsigned k = 0; k < op.arity && k < 3; ++k) {
      const Operand& operand = op.operands[k];
      const uint8_t reads = operand_read_mask(operand, operand_components(op, k, written, &view));
      if (operand.storage == kOperandInput && operand.index < kInputs) summary.input_reads[operand.index] |= reads;
      if (operand.storage == kOperandTemporary && operand.index < kTemporaries)
        live_temporaries[operand.index] |= reads;
    }
  }
}

}  // namespace

ModuleDiagnostic check_executed_fragment(const Module& module, const SampleSignature* signature,
                                         ModuleSummary& summary) noexcept {
  if (signature) {
    // The whole signature is checked, including slots the module does not declare, before an entry
    // is used as a shift count or component number.
    for (uint32_t e = 0; e < kSamplerSlots; ++e) {
      if (signature->entries[e].shape > 2) return refusal(1, "Invalid sampler compile shape", -1, e);
      if (signature->entries[e].projection_component > 3)
        return refusal(4, "Sampler projection component exceeds vec4", -1, e);
    }
  }
  const SamplerTable table = sampler_table(module);
  if (ModuleDiagnostic d = forward_pass(module, signature, table, summary); d.code) return d;
  // Flagged slots come from the declarations alone, whether or not an operation samples them.
  for (unsigned slot = 0; slot < kSamplerSlots; ++slot)
    if (table.flagged[slot]) summary.flagged_slots |= static_cast<uint8_t>(1u << slot);
  liveness_pass(module, signature, table, summary);
  return {};
}

SamplerSpecialization specialize_fragment_samplers(const Module& module, const SampleSignature& signature) noexcept {
  SamplerSpecialization result;
  if (module.stage != kStageFragment) {
    result.diagnostic = refusal(6, "Only a fragment module has sampler specialization");
    return result;
  }
  // The analysis updates only part of the summary, so the copy supplies the rest, such as output
  // writes and the operation count. The module itself stays unchanged, and a refusal returns a
  // default summary and signature with the diagnostic.
  ModuleSummary summary = module.summary;
  const ModuleDiagnostic diagnostic = check_executed_fragment(module, &signature, summary);
  if (diagnostic.code) {
    result.diagnostic = diagnostic;
    return result;
  }
  result.summary = summary;
  result.signature = signature;
  return result;
}

}  // namespace vorla::ir::shader
