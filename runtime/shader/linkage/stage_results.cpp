/*
 * Turns freshly emitted GLSL into stage records, compares such records, and emits a stage again
 * under other options. The record's source variant steers the last two: its index decides how a
 * pair is compared and which emitter a respecialization calls. An emission is first read for the
 * stage summary through a reference into its prepared program, then moved into the record by one
 * shared helper. That order matters, because the summary reads from the object being moved.
 * Respecialization reports its failures in the record's status rather than as exceptions.
 */
#include "runtime/shader/linkage/stage_results.h"

#include "runtime/shader/linkage/semantic_fragment256.h"
#include "runtime/shader/linkage/semantic_vertex256.h"

#include <exception>
#include <utility>


namespace vorla::shader {

namespace {

// Counts decoded entries, so declarations and labels that lower to no text are included.
uint32_t instruction_count_of(const PreparedProgram23& prepared) {
  return static_cast<uint32_t>(prepared.program.instructions.size());
}

// Tokens are compared in full. An empty token list equals nothing, not even itself, so a program
// without tokens cannot produce a match.
bool same_prepared_tokens(const PreparedProgram23& a, const PreparedProgram23& b) {
  return !a.program.tokens.empty() && a.program.tokens == b.program.tokens;
}

// The emitter's masks, counts and text are the same for both stages; the
// prepared source moves in last because the stage summaries read from it.
template <typename StageResult>
void take_emission(StageResult& result, Glsl23Emission&& emission) {
  result.text = std::move(emission.text);
  result.input_mask = emission.input_mask;
  result.output_mask = emission.output_mask;
  result.sampler_mask = emission.sampler_mask;
  result.function_count = emission.function_count;
  // The count has to be read before the next statement moves the prepared program away.
  result.instruction_count = instruction_count_of(emission.prepared);
  // Assigning the program also switches the variant to its register-model alternative, which
  // comparison and specialization test for later.
  result.source = std::move(emission.prepared);
}

// Re-emits a stage from whichever owner holds its code: a sealed module goes
// back through its semantic emitter and keeps the instruction count of the
// original, a prepared source goes through the model 2/3 emitter.
template <typename StageResult, typename EmitModule, typename FromEmission>
StageResult specialize_variant(const StageResult& source, const Glsl23Options& options, bool log,
                               EmitModule emit_module, FromEmission from_emission, const char* missing_owner,
                               const char* allocation_failed) noexcept {
  StageResult result;
  try {
    if (const auto* module = std::get_if<ShaderModuleRef>(&source.source)) {
      result = emit_module(*module);
      // A refused module keeps whatever count its emitter returned.
      if (result.status.ok) result.instruction_count = source.instruction_count;
      return result;
    }
    const auto* prepared = std::get_if<PreparedProgram23>(&source.source);
    if (prepared == nullptr) {
      result.status = DecodeStatus::failure(DecodeReason::InvalidOperand, 0, 0, missing_owner);
      return result;
    }
    Glsl23Result emitted = emit_glsl23(*prepared, options, log);
    // An absent emission marks a refusal. The emitter's status is passed on and the rest of the
    // record stays at its defaults.
    if (!emitted.emission) {
      result.status = emitted.status;
      return result;
    }
    from_emission(result, std::move(*emitted.emission));
  } catch (const std::exception&) {
    // Filling may have stopped halfway, so the record is reset before the failure is stored and no
    // partial text or masks remain.
    result = StageResult{};
    result.status = DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, allocation_failed);
  }
  return result;
}

}  // namespace

ir::shader::SampleSignature default_sample_signature() noexcept {
  ir::shader::SampleSignature signature;
  for (ir::shader::SampleEntry& entry : signature.entries) entry = ir::shader::SampleEntry{0, 0, 3};
  return signature;
}

void fragment_stage_from_emission(FragmentStageResult23& result, Glsl23Emission&& emission) {
  // This reference points into the emission, so each read through it must come before the closing
  // take_emission.
  const Program23Interface& io = emission.prepared.interface;
  FragmentLinkageSummary& summary = result.summary;
  summary.input_masks = io.input_read;
  summary.texcoord_masks = io.texture_read;
  summary.position_read = io.position_read;
  summary.face_read = io.face_read;
  summary.color_output_masks = io.pixel_color_written;
  summary.sampler_kinds = io.sampler_types;
  summary.flags[kFragmentFlagDepthWritten] = io.depth_written;
  summary.flags[kFragmentFlagTexkill] = io.texkill_used;
  // A major version of 2 gives 1 and a major version of 3 gives 0. Flags 0 and 3 and the centroid
  // masks are not written here.
  summary.flags[kFragmentFlagBelowModel3] = emission.prepared.program.major_version < 3 ? 1 : 0;
  result.signature = default_sample_signature();
  result.constant_schema = 4;
  take_emission(result, std::move(emission));
}

void vertex_stage_from_emission(VertexStageResult23& result, Glsl23Emission&& emission) {
  const Program23Interface& io = emission.prepared.interface;
  VertexExportSummary& exports = result.exports;
  exports.input_masks = io.input_read;
  exports.color_masks = io.color_written;
  for (size_t n = 0; n < 8; ++n) exports.texcoord_masks[n] = io.output_written[n];
  exports.position_mask = io.position_written;
  exports.fog_mask = io.fog_written;
  exports.point_size_mask = io.point_size_written;
  exports.relative_addressing = io.relative_constants;
  take_emission(result, std::move(emission));
}

bool fragment_results_equal(const FragmentStageResult23& a, const FragmentStageResult23& b) noexcept {
  // Equal indices are what let the std::get calls below take b's alternative without throwing.
  if (a.source.index() != b.source.index()) return false;
  if (const auto* module_a = std::get_if<ShaderModuleRef>(&a.source)) {
    const ShaderModuleRef& module_b = std::get<ShaderModuleRef>(b.source);
    // A null module on either side makes the pair unequal. The signature counts because a fragment
    // module is emitted under it.
    return *module_a && module_b && a.signature == b.signature && a.constant_schema == b.constant_schema &&
           ir::shader::equal_shader_modules(**module_a, *module_b);
  }
  // Prepared stages match on tokens alone; text, masks and signature play no part.
  if (const auto* prepared_a = std::get_if<PreparedProgram23>(&a.source))
    return same_prepared_tokens(*prepared_a, std::get<PreparedProgram23>(b.source));
  return true;  // both empty
}

bool vertex_results_equal(const VertexStageResult23& a, const VertexStageResult23& b) noexcept {
  if (a.source.index() != b.source.index()) return false;
  if (const auto* module_a = std::get_if<ShaderModuleRef>(&a.source)) {
    const ShaderModuleRef& module_b = std::get<ShaderModuleRef>(b.source);
    return *module_a && module_b && ir::shader::equal_shader_modules(**module_a, *module_b);
  }
  if (const auto* prepared_a = std::get_if<PreparedProgram23>(&a.source))
    return same_prepared_tokens(*prepared_a, std::get<PreparedProgram23>(b.source));
  return false;  // an empty vertex stage never matches
}

FragmentStageResult23 specialize_fragment_variant(const FragmentStageResult23& source, const Glsl23Options& options,
                                                  bool log) noexcept {
  // The signature comes from the source record, since the options carry none.
  return specialize_variant(
      source, options, log,
      [&](const ShaderModuleRef& module) { return emit_semantic_fragment256(module, source.signature, options, log); },
      fragment_stage_from_emission, "fragment specialization requires real module/source owner",
      "fragment specialization allocation failed");
}

VertexStageResult23 specialize_vertex_variant(const VertexStageResult23& source, const Glsl23Options& options,
                                              bool log) noexcept {
  return specialize_variant(
      source, options, log, [&](const ShaderModuleRef& module) { return emit_semantic_vertex256(module, options, log); },
      vertex_stage_from_emission, "vertex variant has no actual code owner", "vertex specialization allocation failed");
}

}  // namespace vorla::shader
