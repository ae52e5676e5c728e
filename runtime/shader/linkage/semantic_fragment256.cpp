#include "runtime/shader/linkage/semantic_fragment256.h"

#include <exception>
#include <string>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/glsl/pixel_output_pieces.h"
#include "runtime/shader/module_description.h"
#include "runtime/shader/pixel/semantic_fragment.h"

namespace vorla::shader {

namespace {

constexpr uint32_t kMaxSourceBudget = 1048576;
constexpr size_t kCompactInputs = 10; // colours 0-1, texture coordinates 0-7

DecodeStatus refusal(DecodeReason code, const char *reason) {
  return DecodeStatus::failure(code, 0, 0, reason);
}

SemanticFragmentInterface failed_interface(const char *reason, bool log) {
  if (log)
    log_message(LogLevel::Error, "semantic fragment interface: %s", reason);
  SemanticFragmentInterface failed;
  failed.status = refusal(DecodeReason::UnsupportedDeclaration, reason);
  return failed;
}

FragmentStageResult23 failed_fragment(DecodeStatus status, bool log) {
  if (log)
    log_message(LogLevel::Error, "semantic fragment256: %s", status.reason);
  FragmentStageResult23 failed;
  failed.status = status;
  return failed;
}

bool reads_constant_above_c7(const ir::shader::Module &module) {
  for (const ir::shader::Operation &operation : module.operations)
    for (unsigned k = 0; k < operation.arity && k < operation.operands.size();
         ++k)
      if (operation.operands[k].storage == kOperandUniform &&
          operation.operands[k].index >= 8)
        return true;
  return false;
}

// The alpha test, fog when the plan gave it a location, the thin-surface
// response, and the clamp unless the module keeps its range.
const char *finish_prefix(GlslText &text, const ir::shader::Module &module,
                          const FragmentLinkageSummary &summary,
                          const Glsl23Options &options) {
  text << kAlphaTestGlsl;
  const int32_t fog = options.fog_location;
  if (fog != -1) {
    bool collides =
        summary.flags[kFragmentFlagFogAllowed] == 0 || fog < 0 || fog >= 32;
    for (size_t i = 0; i < kCompactInputs; ++i)
      collides = collides || options.input_locations[i] == fog;
    if (collides)
      return "invalid fragment fog location";
    text << "layout(location=" << static_cast<uint32_t>(fog)
         << ") in vec2 legacy_fog;\n"
         << kFogGlsl;
  }
  text << "void vorla_finish_pixel(vec4 value){vorla_alpha_test(value.a);";
  if (options.thin_surface)
    text << "value.rgb*=vorla_thin_response;";
  text << "output_color=";
  const char *value =
      module.fragment_finish[1] ? "value" : "clamp(value,0.0,1.0)";
  if (fog != -1)
    text << "vorla_fog(" << value << ",legacy_fog);}\n";
  else
    text << value << ";}\n";
  return nullptr;
}

FragmentStageResult23
emit_fragment256(const ShaderModuleRef &module,
                 const ir::shader::SampleSignature &signature,
                 const Glsl23Options &options, bool log) {
  if (!module || options.source_budget == 0 ||
      options.source_budget > kMaxSourceBudget || options.descriptor_set > 3)
    return failed_fragment(
        refusal(DecodeReason::InvalidOperand,
                "semantic fragment output options exceed limits"),
        log);
  const SemanticFragmentInterface interface = build_fragment_interface(
      *module, signature, log, options.constant_schema);
  if (!interface.valid)
    return failed_fragment(interface.status, false);

  uint32_t locations[kCompactInputs];
  for (size_t i = 0; i < kCompactInputs; ++i)
    locations[i] = static_cast<uint32_t>(options.input_locations[i]);
  GlslText prefix;
  if (const char *reason =
          finish_prefix(prefix, *module, interface.summary, options))
    return failed_fragment(refusal(DecodeReason::InvalidDeclaration, reason),
                           log);
  const std::string prefix_text = prefix.release();

  PixelGlslOptions pixel;
  pixel.descriptor_set = options.descriptor_set;
  pixel.sampler_binding =
      options.sampler_binding_base == -1
          ? 4u
          : static_cast<uint32_t>(options.sampler_binding_base);
  pixel.constant_binding =
      options.constant_binding == -1
          ? 3u
          : static_cast<uint32_t>(options.constant_binding);
  pixel.constant_abi = options.constant_schema;
  pixel.native_input_locations = locations;
  pixel.individual_samplers = 0;
  pixel.available_coordinates = 0xFF;
  pixel.available_samplers = 0xFF;
  pixel.mixed_sign_mask = static_cast<uint8_t>(options.mixed_sign_sampler_mask);
  pixel.resident_mask = static_cast<uint8_t>(options.resident_sampler_mask);
  pixel.mixed_sampler_binding =
      options.mixed_sampler_binding_base == -1
          ? 26u
          : static_cast<uint32_t>(options.mixed_sampler_binding_base);
  pixel.soft_shadow = options.soft_shadow;
  pixel.signed_sources_available = 0;
  pixel.signed_sources_unrestricted = 1;
  pixel.finish_prefix = prefix_text.data();
  pixel.finish_prefix_length = static_cast<uint32_t>(prefix_text.size());
  pixel.receiver_output = options.receiver_output;
  pixel.depth_winner = options.depth_winner;
  pixel.forward_sun = options.forward_sun;
  pixel.sun_separate_maps = options.sun_separate;
  pixel.thin_response = options.thin_surface;
  pixel.authored_normal_location = options.authored_normal_varying_location;

  SemanticFragmentResult emitted =
      emit_semantic_fragment_glsl(module, signature, pixel, false);
  if (!emitted.status.ok)
    return failed_fragment(emitted.status, log);
  if (emitted.emission.source.size() > options.source_budget)
    return failed_fragment(
        refusal(DecodeReason::SourceLimit,
                "semantic fragment exceeds selected source budget"),
        log);

  FragmentStageResult23 result;
  result.source = module;
  result.summary = interface.summary;
  result.signature = signature;
  result.constant_schema = options.constant_schema;
  result.text = std::move(emitted.emission.source);
  result.input_mask = static_cast<uint16_t>(
      (emitted.emission.colors_read & 3u) |
      (static_cast<uint32_t>(emitted.emission.coordinates_read) << 2));
  result.output_mask = 1;
  result.sampler_mask = emitted.emission.samplers_used;
  result.function_count = 1;
  return result;
}

} // namespace

SemanticFragmentInterface
build_fragment_interface(const ir::shader::Module &module,
                         const ir::shader::SampleSignature &signature, bool log,
                         uint8_t constant_schema) {
  const uint32_t slots = constant_schema == 3 ? 24 : 256;
  if (module.stage != ir::shader::kStageFragment ||
      (constant_schema != 3 && constant_schema != 4) ||
      module.uniform_rows > slots)
    return failed_interface(
        "module exceeds explicit selected fragment binding schema", log);
  const ir::shader::SamplerSpecialization specialized =
      ir::shader::specialize_fragment_samplers(module, signature);
  if (specialized.diagnostic.code != 0)
    return failed_interface(specialized.diagnostic.message, log);

  SemanticFragmentInterface interface;
  FragmentLinkageSummary &s = interface.summary;
  for (const ir::shader::Input &input : module.inputs) {
    const uint8_t mask =
        input.slot < 16 ? specialized.summary.input_reads[input.slot] : 0;
    if (mask == 0)
      continue;
    const bool color =
        input.semantic == kInputColor && input.semantic_index < 2;
    const bool coordinate =
        input.semantic == kInputTexcoord && input.semantic_index < 8;
    if (!color && !coordinate)
      return failed_interface(
          "fragment semantic has no linked compact input mapping", log);
    const size_t slot =
        color ? input.semantic_index : input.semantic_index + 2u;
    if (input.flag_a)
      s.centroid_masks[slot] |= mask;
    if (color)
      s.input_masks[input.semantic_index] |= mask;
    else
      s.texcoord_masks[input.semantic_index] |= mask;
  }
  for (size_t k = 0; k < module.outputs.size(); ++k) {
    const ir::shader::Output &output = module.outputs[k];
    if (output.role == kOutputColor && output.role_index < 4) {
      if (k < 16)
        s.color_output_masks[output.role_index] |=
            specialized.summary.output_writes[k];
    } else if (output.role != kOutputDepth) {
      return failed_interface(
          "fragment semantic has no linked compact output mapping", log);
    }
  }
  for (size_t i = 0; i < 8; ++i)
    if (specialized.summary.sampled_slots & (1u << i))
      s.sampler_kinds[i] = signature.entries[i].shape == 1 ? 3 : 2;
  s.flags[kFragmentFlagSampled] = specialized.summary.sampled_slots;
  s.flags[kFragmentFlagSemanticDepth] = specialized.summary.writes_depth;
  s.flags[kFragmentFlagSigned] = specialized.summary.flagged_slots;
  s.flags[kFragmentFlagConstantsAboveC7] =
      constant_schema == 3 && reads_constant_above_c7(module) ? 1 : 0;
  s.flags[kFragmentFlagFogAllowed] = module.fragment_finish[0] == 0 ? 1 : 0;
  interface.valid = true;
  return interface;
}

FragmentStageResult23
emit_semantic_fragment256(const ShaderModuleRef &module,
                          const ir::shader::SampleSignature &signature,
                          const Glsl23Options &options, bool log) noexcept {
  try {
    return emit_fragment256(module, signature, options, log);
  } catch (const std::exception &) {
    return failed_fragment(
        refusal(DecodeReason::OutOfMemory,
                "semantic fragment source allocation failed"),
        log);
  }
}

} // namespace vorla::shader
