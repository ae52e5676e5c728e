/*
 * Links a sealed fragment module with a vertex stage, which arrives either as a sealed module or
 * as shader words, and emits GLSL for both halves. The fragment module is first reduced to a
 * summary of what it reads, writes and samples; the pair check holds that against the vertex
 * exports and fills a plan; each half is then emitted from its own side of the plan. The check
 * resets the plan, so pixel settings are filled in after it, and the fog location must be settled
 * before either half is emitted. Failures come back as a status inside the result, and the
 * noexcept entry points turn standard exceptions into out-of-memory refusals.
 */
#include "runtime/shader/linkage/semantic_fragment256.h"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/glsl/pixel_output_snippets.h"
#include "runtime/shader/linkage/linkage_steps.h"
#include "runtime/shader/linkage/semantic_vertex256.h"
#include "runtime/shader/model23/model23_tokens.h"
#include "runtime/shader/module_description.h"
#include "runtime/shader/pixel/semantic_fragment.h"

namespace vorla::shader {

namespace {

using namespace linkage_steps;

// Compared with a declaration's usage field when model-3 vertex outputs are mapped to compact
// roles.
constexpr uint8_t kUsageTexcoord = 5;
constexpr size_t kCompactInputs = 10;  // colours 0-1, texture coordinates 0-7

// Returns a fresh object, so a summary that was half built when the refusal came is dropped.
// `valid` keeps its default of false, which is what callers test before they use the summary.
SemanticFragmentInterface failed_interface(const char* reason, bool log) {
  if (log) log_message(LogLevel::Error, "semantic fragment interface: %s", reason);
  SemanticFragmentInterface failed;
  failed.status = refusal(DecodeReason::UnsupportedDeclaration, reason);
  return failed;
}

// Callers pass `log` as false when the step that failed has already logged the reason, as happens
// with an interface failure; otherwise the same refusal would be logged twice.
FragmentStageResult23 failed_fragment(DecodeStatus status, bool log) {
  if (log) log_message(LogLevel::Error, "semantic fragment256: %s", status.reason);
  FragmentStageResult23 failed;
  failed.status = status;
  return failed;
}

// Looks at directly stated operand indices: c7 gives false, c8 gives true. The operand loop is
// bounded by both the arity and the array size, so a large arity cannot run past the stored
// operands.
bool reads_constant_above_c7(const ir::shader::Module& module) {
  for (const ir::shader::Operation& operation : module.operations)
    for (unsigned k = 0; k < operation.arity && k < operation.operands.size(); ++k)
      if (operation.operands[k].storage == kOperandUniform && operation.operands[k].index >= 8) return true;
  return false;
}

// The alpha test, fog when the plan gave it a location, the thin-surface
// response, and the clamp unless the module keeps its range.
const char* finish_prefix(GlslText& text, const ir::shader::Module& module, const FragmentLinkageSummary& summary,
                          const Glsl23Options& options) {
  // GLSL needs a function declared before it is called, so the helper text for alpha test and fog
  // goes ahead of vorla_finish_pixel, which calls them.
  text << kAlphaTestGlsl;
  const int32_t fog = options.fog_location;
  if (fog != -1) {
    // Fog needs a location of its own in 0-31 and a module whose finish allows it. All ten compact
    // slots are compared, used or not: an unassigned slot at -1 cannot match because fog is not -1
    // here. With fog at 9 and input_locations[3] also 9, the stage is refused.
    bool collides = summary.flags[kFragmentFlagFogAllowed] == 0 || fog < 0 || fog >= 32;
    for (size_t i = 0; i < kCompactInputs; ++i) collides = collides || options.input_locations[i] == fog;
    if (collides) return "invalid fragment fog location";
    // Same location and same vec2 type as the legacy_fog output of the semantic vertex emitter;
    // the two declarations have to change together.
    text << "layout(location=" << static_cast<uint32_t>(fog) << ") in vec2 legacy_fog;\n" << kFogGlsl;
  }
  // The alpha test sees the shader's raw alpha, before any clamp. The thin-surface factor that
  // follows scales rgb only and leaves alpha as it was.
  text << "void vorla_finish_pixel(vec4 value){vorla_alpha_test(value.a);";
  if (options.thin_surface) text << "value.rgb*=vorla_thin_response;";
  text << "output_color=";
  // The clamp is applied to the argument of vorla_fog and not to its result, so fog blends a
  // colour already held to 0-1 unless the module keeps its range.
  const char* value = module.fragment_finish[1] ? "value" : "clamp(value,0.0,1.0)";
  if (fog != -1)
    text << "vorla_fog(" << value << ",legacy_fog);}\n";
  else
    text << value << ";}\n";
  // Null means success; a non-null result is the reason text, and the caller then abandons the
  // prefix.
  return nullptr;
}

FragmentStageResult23 emit_fragment256(const ShaderModuleRef& module, const ir::shader::SampleSignature& signature,
                                       const Glsl23Options& options, bool log) {
  // These limits are checked before the module is dereferenced or any text is built. A zero budget
  // is refused rather than read as unlimited.
  if (!module || options.source_budget == 0 || options.source_budget > kMaxSourceBudget || options.descriptor_set > 3)
    return failed_fragment(refusal(DecodeReason::InvalidOperand, "semantic fragment output options exceed limits"),
                           log);
  // The interface is built again here, although the pair linker has already built one, because
  // this stage can also be requested on its own.
  const SemanticFragmentInterface interface =
      build_fragment_interface(*module, signature, log, options.constant_schema);
  if (!interface.valid) return failed_fragment(interface.status, false);

  uint32_t locations[kCompactInputs];
  // The cast keeps the bit pattern, so a slot left at -1 reaches the emitter as 0xFFFFFFFF.
  for (size_t i = 0; i < kCompactInputs; ++i) locations[i] = static_cast<uint32_t>(options.input_locations[i]);
  GlslText prefix;
  if (const char* reason = finish_prefix(prefix, *module, interface.summary, options))
    return failed_fragment(refusal(DecodeReason::InvalidDeclaration, reason), log);
  // `pixel` takes only a raw pointer and a length to this string, and a raw pointer to
  // `locations`. Both locals must therefore stay alive and unmodified until the emitter call has
  // returned.
  const std::string prefix_text = prefix.release();

  PixelGlslOptions pixel;
  pixel.descriptor_set = options.descriptor_set;
  // For the binding options -1 selects a default: 4 for samplers, 3 for constants and, further
  // down, 26 for mixed samplers. Any other value is passed on as given.
  pixel.sampler_binding = options.sampler_binding_base == -1 ? 4u : static_cast<uint32_t>(options.sampler_binding_base);
  pixel.constant_binding = options.constant_binding == -1 ? 3u : static_cast<uint32_t>(options.constant_binding);
  pixel.constant_abi = options.constant_schema;
  pixel.native_input_locations = locations;
  pixel.individual_samplers = 0;
  pixel.available_coordinates = 0xFF;
  pixel.available_samplers = 0xFF;
  // The narrowing keeps bits 0-7, one for each of the eight fragment samplers.
  pixel.mixed_sign_mask = static_cast<uint8_t>(options.mixed_sign_sampler_mask);
  pixel.resident_mask = static_cast<uint8_t>(options.resident_sampler_mask);
  pixel.mixed_sampler_binding =
      options.mixed_sampler_binding_base == -1 ? 26u : static_cast<uint32_t>(options.mixed_sampler_binding_base);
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

  // The emitter is called with logging off because failed_fragment reports its status just below,
  // with this stage's own prefix.
  SemanticFragmentResult emitted = emit_semantic_fragment_glsl(module, signature, pixel, false);
  if (!emitted.status.ok) return failed_fragment(emitted.status, log);
  // The length is known only once the source is complete, so the budget is tested last. A source
  // of exactly the budget size is accepted.
  if (emitted.emission.source.size() > options.source_budget)
    return failed_fragment(refusal(DecodeReason::SourceLimit, "semantic fragment exceeds selected source budget"), log);

  FragmentStageResult23 result;
  result.source = module;
  result.summary = interface.summary;
  result.signature = signature;
  result.constant_schema = options.constant_schema;
  result.text = std::move(emitted.emission.source);
  // Packs the reads in compact order: colours in bits 0-1, coordinates from bit 2 up. If colour 0
  // and coordinates 0 and 2 are read, that is 1 | (5 << 2) = 0x15.
  result.input_mask = static_cast<uint16_t>((emitted.emission.colors_read & 3u) |
                                            (static_cast<uint32_t>(emitted.emission.coordinates_read) << 2));
  result.output_mask = 1;
  result.sampler_mask = emitted.emission.samplers_used;
  result.function_count = 1;
  return result;
}

// Compact slot i: colours 0-1, texture coordinates 0-7.
uint8_t role_mask(const VertexExportSummary& s, size_t role) {
  return role < 2 ? s.color_masks[role] : s.texcoord_masks[role - 2];
}

// Writable form, used to gather masks role by role. There is no bounds check, so `role` must be
// below 10: role 9 is texture coordinate 7, the last entry.
uint8_t& role_mask(VertexExportSummary& s, size_t role) {
  return role < 2 ? s.color_masks[role] : s.texcoord_masks[role - 2];
}

// Uses the same role numbers as role_mask, but on the fragment side the colour reads are held in
// input_masks.
uint8_t pixel_reads(const FragmentLinkageSummary& s, size_t role) {
  return role < 2 ? s.input_masks[role] : s.texcoord_masks[role - 2];
}

// The request's masks must say exactly what the signature says.
bool sampling_shape_matches(const Program23LinkRequest& request) {
  // Depth comparison exists for samplers 0-7 only, and a sampler cannot be both a cube and a
  // depth-compare one. Ruling that out first means the choice of `kind` below never has to break a
  // tie.
  if ((request.depth_compare_mask & ~0xFFu) != 0 || (request.cube_mask & request.depth_compare_mask) != 0) return false;
  for (size_t i = 0; i < 8; ++i) {
    const uint32_t bit = 1u << i;
    // Entry shapes are 2 for depth compare, 1 for cube and 0 for the rest. If bit 3 is set in
    // cube_mask and projected_mask, entry 3 must have shape 1 and projected 1. Unsampled slots are
    // held to the same rule.
    const uint8_t kind = (request.depth_compare_mask & bit) ? 2 : (request.cube_mask & bit) ? 1 : 0;
    const ir::shader::SampleEntry& entry = request.signature.entries[i];
    if (entry.shape != kind || entry.projected != ((request.projected_mask & bit) ? 1 : 0)) return false;
  }
  return true;
}

// A vertex stage given as shader words: its program and export summaries,
// and for model 3 which output register carries each compact role.
struct SourceVertex {
  PreparedProgram23 prepared;
  // Components stored by an instruction; centroid inputs are checked against these.
  VertexExportSummary written;
  // For model 3, the components named by the output declarations; ordinary reads need no more than
  // these.
  VertexExportSummary defined;
  // Output register number for each role, -1 where none is mapped. prepare_source_vertex fills it,
  // and it has a use only for model 3.
  std::array<int8_t, 10> role_register{};
};

// The pixel summary is a parameter because only roles the pixel module reads are mapped; model-3
// outputs it ignores cannot cause a refusal here.
DecodeStatus prepare_source_vertex(const uint32_t* words, size_t count, const FragmentLinkageSummary& pixel, bool log,
                                   SourceVertex& vertex) {
  // The count test comes first so that words[0] is not read from an empty program. Version 1
  // vertex shaders are accepted only as sealed modules.
  if (count > 0 && is_vs1_version_token(words[0]))
    return refusal(DecodeReason::UnsupportedDeclaration, "VS1 requires sealed semantic vertex owner");
  Prepared23Result prepared = prepare_program23(words, count, log);
  if (!prepared.status.ok) return prepared.status;
  vertex.prepared = std::move(prepared.prepared);
  if (vertex.prepared.program.stage != kStageVertex)
    return refusal(DecodeReason::UnsupportedDeclaration, "source stage is not vertex");
  vertex.role_register.fill(-1);
  // Below model 3 the outputs already have fixed roles, so one summary serves as both written and
  // defined and no register map is needed.
  if (vertex.prepared.program.major_version < 3) {
    vertex.written = vertex.defined = summarize_prepared_exports(vertex.prepared);
    return DecodeStatus{};
  }
  vertex.written = vertex.defined = VertexExportSummary{};
  vertex.written.input_masks = vertex.defined.input_masks = vertex_inputs_read(vertex.prepared);
  // The reverse of role_register. It exposes two roles packed into one register, which a single
  // location per register cannot express.
  std::array<int8_t, 16> register_role;
  register_role.fill(-1);
  for (const DeclarationRecord23& d : vertex.prepared.declarations) {
    if (d.register_type != model23::kRegOutput) continue;
    size_t role = 0;
    if (d.usage == model23::kUsageColor && d.usage_index < 2)
      role = d.usage_index;
    else if (d.usage == kUsageTexcoord && d.usage_index < 8)
      role = d.usage_index + 2u;
    else
      continue;
    // Skipping unread roles before the register test matters: if o1 carries coordinates 0 and 1
    // and the pixel module reads only coordinate 0, the pair still links. If it reads both, the
    // test below refuses it.
    if (pixel_reads(pixel, role) == 0) continue;
    // Registers stop at 11 because the emitter's location and mask arrays have twelve entries,
    // which roles_to_registers indexes by register number.
    if (d.register_number > 11 ||
        (register_role[d.register_number] >= 0 && register_role[d.register_number] != static_cast<int8_t>(role)))
      return refusal(DecodeReason::UnsupportedDeclaration,
                     "packed source vertex export is outside neutral fragment linkage");
    register_role[d.register_number] = static_cast<int8_t>(role);
    vertex.role_register[role] = static_cast<int8_t>(d.register_number);
    // Written components come from what the program's instructions store in the register, defined
    // ones from the declaration. OR-ing lets several declarations of the same role and register
    // add up.
    role_mask(vertex.written, role) |= vertex.prepared.interface.output_written[d.register_number];
    role_mask(vertex.defined, role) |= d.mask;
  }
  return DecodeStatus{};
}

// A model-3 program's outputs are registers, not roles: each mapped register
// takes its role's location and requested components.
void roles_to_registers(Glsl23Options& half, const std::array<int8_t, 10>& role_register) {
  // The arrays are re-indexed in place, so the role-ordered values are copied out before the fill
  // wipes them. If role 2 sits in o5 with location 2 and mask 0x3, entry 5 receives 2 and 0x3, and
  // registers without a role keep -1 and 0.
  const std::array<int32_t, 12> locations = half.output_locations;
  const std::array<uint8_t, 12> requested = half.requested_varying_masks;
  half.output_locations.fill(-1);
  half.requested_varying_masks.fill(0);
  for (size_t role = 0; role < role_register.size(); ++role) {
    if (role_register[role] < 0) continue;
    const auto reg = static_cast<size_t>(role_register[role]);
    half.output_locations[reg] = locations[role];
    half.requested_varying_masks[reg] = requested[role];
  }
}

// Shared body of both entry points. A non-null vertex_module selects the module path; otherwise
// the words are used.
Program23Linkage link_fragment_pair(const ShaderModuleRef& vertex_module, const uint32_t* vertex_words,
                                    size_t vertex_count, const ShaderModuleRef& pixel,
                                    const Program23LinkRequest& request) {
  // Giving both forms of vertex stage is refused, since one would be silently ignored. The
  // sampling shapes are compared before any work that depends on the signature.
  if (!pixel || (vertex_module && vertex_words != nullptr && vertex_count > 0) || !sampling_shape_matches(request))
    return failed_linkage(
        refusal(DecodeReason::UnsupportedDeclaration, "semantic fragment owner or exact sampling shape invalid"));
  const SemanticFragmentInterface interface =
      build_fragment_interface(*pixel, request.signature, request.log, request.constant_schema);
  if (!interface.valid) return failed_linkage(interface.status);
  const ir::shader::SamplerSpecialization specialized =
      ir::shader::specialize_fragment_samplers(*pixel, request.signature);
  if (specialized.diagnostic.code != 0)
    return failed_linkage(refusal(DecodeReason::UnsupportedDeclaration, specialized.diagnostic.message));

  SourceVertex source;
  if (vertex_module) {
    // The stage is tested before the export summaries are taken, so a fragment module passed by
    // mistake is refused first.
    if (vertex_module->stage != ir::shader::kStageVertex)
      return failed_linkage(refusal(DecodeReason::UnsupportedDeclaration, "vertex module stage invalid"));
    source.written = vertex_exports_written(*vertex_module);
    source.defined = vertex_exports_defined(*vertex_module);
  } else {
    const DecodeStatus prepared =
        prepare_source_vertex(vertex_words, vertex_count, interface.summary, request.log, source);
    if (!prepared.ok) return failed_linkage(prepared);
  }

  Program23Linkage linkage;
  Program23LinkPlan& plan = linkage.plan;
  // This call resets the plan, so the pixel half and its constant schema are filled in afterwards;
  // set earlier, they could be lost.
  const DecodeStatus checked = check_fragment_pair_interface(source.written, source.defined, interface.summary,
                                                             request.receiver_output, request.receiver_normal, plan);
  if (!checked.ok) return failed_linkage(checked);
  fill_pixel_half(plan.pixel, request, specialized.summary.sampled_slots);
  plan.pixel.constant_schema = request.constant_schema;

  if (vertex_module) {
    linkage.vertex = emit_semantic_vertex256(vertex_module, plan.vertex, request.log);
    if (!linkage.vertex.status.ok) return failed_linkage(linkage.vertex.status);
  } else {
    // Both fog locations are cleared together. With only one cleared, one stage would declare
    // legacy_fog and the other would not.
    if (source.prepared.program.major_version >= 3) {
      // A model-3 vertex program has no legacy fog output to feed the
      // module's fog input: the pair runs without fog rather than not at all.
      plan.vertex.fog_location = plan.pixel.fog_location = -1;
    }
    // Works on a copy so that the plan returned to the caller stays in role order, while the
    // emitter gets register order for model 3.
    Glsl23Options half = plan.vertex;
    if (source.prepared.program.major_version >= 3) roles_to_registers(half, source.role_register);
    const uint16_t samplers = source.prepared.interface.samplers_read;
    // Bits 16-19 of the request masks belong to the four vertex samplers; they are shifted down
    // and limited to samplers the program reads. A mixed-sign mask of 0x00050001 gives 5, and if
    // only sampler 0 is read the result is 1.
    half.mixed_sign_sampler_mask = static_cast<uint16_t>((request.mixed_sign_mask >> 16) & 0xF & samplers);
    half.resident_sampler_mask = static_cast<uint16_t>((request.resident_mask >> 16) & 0xF & samplers);
    Glsl23Result emitted = emit_glsl23(source.prepared, half, request.log);
    if (!emitted.emission) return failed_linkage(emitted.status);
    vertex_stage_from_emission(linkage.vertex, std::move(*emitted.emission));
  }
  linkage.fragment = emit_semantic_fragment256(pixel, request.signature, plan.pixel, request.log);
  if (!linkage.fragment.status.ok) return failed_linkage(linkage.fragment.status);
  // The route is set only after both stages have succeeded; earlier exits return a separate failed
  // linkage.
  linkage.route = kRouteLinked;
  linkage.status = DecodeStatus{};
  return linkage;
}

Program23Linkage failed_pair_allocation() {
  return failed_linkage(refusal(DecodeReason::OutOfMemory, "semantic fragment pair allocation failed"));
}

}  // namespace

// Works from the specialised read masks, not from the declarations, so an input that is declared
// but not read under this signature places no demand on the vertex stage.
SemanticFragmentInterface build_fragment_interface(const ir::shader::Module& module,
                                                   const ir::shader::SampleSignature& signature, bool log,
                                                   uint8_t constant_schema) {
  // Schema 3 has room for 24 uniform rows. A schema other than 3 or 4 also gets 256 here but is
  // refused by the next test.
  const uint32_t slots = constant_schema == 3 ? 24 : 256;
  if (module.stage != ir::shader::kStageFragment || (constant_schema != 3 && constant_schema != 4) ||
      module.uniform_rows > slots)
    return failed_interface("module exceeds explicit selected fragment binding schema", log);
  const ir::shader::SamplerSpecialization specialized = ir::shader::specialize_fragment_samplers(module, signature);
  if (specialized.diagnostic.code != 0) return failed_interface(specialized.diagnostic.message, log);

  SemanticFragmentInterface interface;
  FragmentLinkageSummary& s = interface.summary;
  for (const ir::shader::Input& input : module.inputs) {
    const uint8_t mask = input.slot < 16 ? specialized.summary.input_reads[input.slot] : 0;
    // Skipping unread inputs before their semantic is examined lets an unsupported semantic
    // through when nothing reads it.
    if (mask == 0) continue;
    const bool color = input.semantic == kInputColor && input.semantic_index < 2;
    const bool coordinate = input.semantic == kInputTexcoord && input.semantic_index < 8;
    if (!color && !coordinate) return failed_interface("fragment semantic has no linked compact input mapping", log);
    // Centroid masks use the compact numbering, so coordinate 0 is entry 2, while the read masks
    // for colours and coordinates are separate arrays indexed by semantic index.
    const size_t slot = color ? input.semantic_index : input.semantic_index + 2u;
    if (input.flag_a) s.centroid_masks[slot] |= mask;
    if (color)
      s.input_masks[input.semantic_index] |= mask;
    else
      s.texcoord_masks[input.semantic_index] |= mask;
  }
  for (size_t k = 0; k < module.outputs.size(); ++k) {
    const ir::shader::Output& output = module.outputs[k];
    // Write masks are available for the first sixteen outputs. A depth output is accepted without
    // a mask because writes_depth reports it below.
    if (output.role == kOutputColor && output.role_index < 4) {
      if (k < 16) s.color_output_masks[output.role_index] |= specialized.summary.output_writes[k];
    } else if (output.role != kOutputDepth) {
      return failed_interface("fragment semantic has no linked compact output mapping", log);
    }
  }
  // Sampled slots get kind 3 for cube and 2 for every other shape, depth compare included;
  // unsampled slots stay 0.
  for (size_t i = 0; i < 8; ++i)
    if (specialized.summary.sampled_slots & (1u << i)) s.sampler_kinds[i] = signature.entries[i].shape == 1 ? 3 : 2;
  s.flags[kFragmentFlagSampled] = specialized.summary.sampled_slots;
  s.flags[kFragmentFlagSemanticDepth] = specialized.summary.writes_depth;
  s.flags[kFragmentFlagSigned] = specialized.summary.flagged_slots;
  // Evaluated for schema 3 only; under schema 4 the flag is 0 whatever the module reads.
  s.flags[kFragmentFlagConstantsAboveC7] = constant_schema == 3 && reads_constant_above_c7(module) ? 1 : 0;
  s.flags[kFragmentFlagFogAllowed] = module.fragment_finish[0] == 0 ? 1 : 0;
  interface.valid = true;
  return interface;
}

FragmentStageResult23 emit_semantic_fragment256(const ShaderModuleRef& module,
                                                const ir::shader::SampleSignature& signature,
                                                const Glsl23Options& options, bool log) noexcept {
  try {
    // A standard exception thrown while the source is built ends here, and whatever had been built
    // is discarded with it.
    return emit_fragment256(module, signature, options, log);
  } catch (const std::exception&) {
    return failed_fragment(refusal(DecodeReason::OutOfMemory, "semantic fragment source allocation failed"), log);
  }
}

// Refusals in the receiver checks leave `plan` as it was, while later ones leave it reset and
// partly filled, so a caller must not use it after a failure.
DecodeStatus check_fragment_pair_interface(const VertexExportSummary& written, const VertexExportSummary& defined,
                                           const FragmentLinkageSummary& pixel, uint8_t receiver_output,
                                           ReceiverNormalInput23 receiver_normal, Program23LinkPlan& plan) {
  if (receiver_output != 0) {
    if (receiver_output > 2) return refusal(DecodeReason::InvalidDeclaration, "unknown receiver output ABI");
    if (pixel.flags[kFragmentFlagSemanticDepth])
      return refusal(DecodeReason::InvalidDeclaration, "receiver cannot accompany shader depth");
    if (pixel.color_output_masks[1] || pixel.color_output_masks[2] || pixel.color_output_masks[3])
      return refusal(DecodeReason::InvalidDeclaration, "native MRT conflicts with receiver output");
  }
  reset_plan(plan);
  // Suppose a role is read as 0x7 with centroid 0x4, defined as 0xF but written only as 0x3. The
  // plain read passes, yet the pair is refused because no instruction writes the centroid
  // component.
  for (size_t role = 0; role < kCompactInputs; ++role) {
    const uint8_t read = pixel_reads(pixel, role);
    if (read == 0) continue;
    // Centroid components must come from an instruction; the others may be
    // initialised exports.
    if (!inside(pixel.centroid_masks[role], role_mask(written, role)) || !inside(read, role_mask(defined, role)))
      return refusal(DecodeReason::InvalidDeclaration,
                     "semantic fragment channels absent from required vertex writes or initialized exports");
    // Both sides use the compact role as index here; for a model-3 source the vertex side is
    // renumbered later by roles_to_registers. Recording the exact read mask makes the vertex stage
    // export components that are merely initialised.
    add_varying(plan, role, role);
    plan.vertex.requested_varying_masks[role] = read;
  }
  // The same flag is tested again by finish_prefix, which refuses a fog location on a module that
  // does not allow fog.
  if (pixel.flags[kFragmentFlagFogAllowed]) add_fog_varying(plan);
  plan.pixel.receiver_output = receiver_output;
  // The vertex stage's input masks are passed along with the requested register, and only the low
  // byte of `enable` counts.
  if (!assign_authored_normal_input(plan, written.input_masks, receiver_normal.enable & 0xFF,
                                    receiver_normal.input_register))
    return refusal(DecodeReason::InvalidDeclaration, "invalid authored normal input request");
  return DecodeStatus{};
}

Program23Linkage link_program23_semantic_pair(const ShaderModuleRef& vertex, const ShaderModuleRef& pixel,
                                              const Program23LinkRequest& request) noexcept {
  try {
    // The shared body takes a null module to mean shader words, so absence has to be caught here
    // to be reported as a missing owner.
    if (!vertex) return failed_linkage(refusal(DecodeReason::InvalidOperand, "semantic vertex owner absent"));
    return link_fragment_pair(vertex, nullptr, 0, pixel, request);
  } catch (const std::exception&) {
    return failed_pair_allocation();
  }
}

Program23Linkage link_program23_source_pair(const uint32_t* vertex_words, size_t vertex_count,
                                            const ShaderModuleRef& pixel,
                                            const Program23LinkRequest& request) noexcept {
  try {
    // The null module selects the path that prepares the words.
    return link_fragment_pair(nullptr, vertex_words, vertex_count, pixel, request);
  } catch (const std::exception&) {
    return failed_pair_allocation();
  }
}

}  // namespace vorla::shader
