/*
 * Emits a GLSL 450 vertex stage from a sealed vertex module and links such a module with a pixel
 * program given as shader words. Linking prepares the pixel words, specialises their samplers,
 * checks the pixel's needs against the module's exports to fill a plan, and then emits each half
 * from its side of that plan. The emitter builds one text in order, declarations before main, and
 * tracks used locations as it goes, so later declarations are checked against earlier ones. It
 * signals refusals by throwing a private type caught at its entry point, whereas the linkage check
 * returns a reason string, with null for success.
 */
#include "runtime/shader/linkage/semantic_vertex256.h"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/glsl/pixel_output_snippets.h"
#include "runtime/shader/linkage/linkage_steps.h"
#include "runtime/shader/model23/model23_tokens.h"
#include "runtime/shader/module_description.h"
#include "runtime/shader/vertex/semantic_vertex_lowering.h"
#include "runtime/shader/vertex/vertex_exports.h"

namespace vorla::shader {

namespace {

using namespace linkage_steps;

// Does not derive from std::exception, so it needs its own catch clause, and it must not leave the
// noexcept emitter. It holds just a pointer, which is why throw sites pass string literals.
struct Refusal {
  const char* reason;
};

// The default here is 2, while the fragment stage defaults to 3, so the two constant blocks do not
// share a binding unless the options ask for it.
uint32_t resolved_constant_binding(const Glsl23Options& o) {
  return o.constant_binding == -1 ? 2u : static_cast<uint32_t>(o.constant_binding);
}

// Slot j of the twelve varyings: colour 0-1, texture coordinates 0-7, fog, position.
uint8_t slot_mask(const VertexExportSummary& s, size_t slot) {
  // Slots past 10 fall through to position, here and in the two helpers below, so callers must
  // keep `slot` under 12.
  if (slot < 2) return s.color_masks[slot];
  if (slot < 10) return s.texcoord_masks[slot - 2];
  return slot == 10 ? s.fog_mask : s.position_mask;
}

// ORs into the summary so that requested components join those already recorded for the slot.
void add_slot_mask(VertexExportSummary& s, size_t slot, uint8_t mask) {
  if (slot < 2)
    s.color_masks[slot] |= mask;
  else if (slot < 10)
    s.texcoord_masks[slot - 2] |= mask;
  else if (slot == 10)
    s.fog_mask |= mask;
  else
    s.position_mask |= mask;
}

// Gives the GLSL expression that holds a slot's value after the lowered body has run, in the same
// slot order as slot_mask.
std::string slot_reference(const ir::shader::Module& m, size_t slot) {
  if (slot < 2) return semantic_output_ref(m, kOutputColor, static_cast<uint8_t>(slot));
  if (slot < 10) return semantic_output_ref(m, kOutputTexcoord, static_cast<uint8_t>(slot - 2));
  return semantic_output_ref(m, slot == 10 ? kOutputFog : kOutputPosition, 0);
}

// Fails in two ways: limits and interface conflicts throw Refusal, while a lowering failure is
// stored in result.status and returns early. The masks in `result` fill up along the way, so the
// caller discards the object after a throw.
void emit_vertex256(VertexStageResult23& result, const ir::shader::Module& m, const Glsl23Options& o, bool log) {
  if (m.uniform_rows > 256 || o.source_budget == 0 || o.source_budget > kMaxSourceBudget || o.descriptor_set > 3)
    throw Refusal{"module or selected256 output limits invalid"};
  // Reprojection replaces the position that main works with, and it is accepted only when neither
  // receiver output nor an authored normal is requested.
  if (o.position_reprojection && (o.receiver_output != 0 || o.authored_normal_varying_location != -1))
    throw Refusal{"position reproject requires plain semantic vertex output"};
  const uint32_t binding = resolved_constant_binding(o);
  if (binding >= 256) throw Refusal{"constant binding exceeds selected descriptor ABI"};

  const VertexExportSummary written = vertex_exports_written(m);
  const VertexExportSummary defined = vertex_exports_defined(m);
  // Starts from what instructions write; the varying loop below adds the requested components, so
  // the reported exports also cover initialised values that are passed on.
  result.exports = written;
  result.function_count = 1;
  const SemanticVertexLowering lowering = lower_semantic_vertex_body(m, o.source_budget, log);
  if (!lowering.status.ok) {
    result.status = lowering.status;
    return;
  }

  GlslText text;
  text << "#version 450\n";
  uint32_t used_inputs = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    if (written.input_masks[i] == 0) continue;
    const int32_t location = o.input_locations[i];
    // The range test comes first, since a shift by a negative amount or by 32 or more would be
    // undefined. If attributes 0 and 3 are both given location 4, the second one is refused.
    if (location < 0 || location >= 32 || (used_inputs & (1u << location)))
      throw Refusal{"attribute location absent, duplicated or out of range"};
    used_inputs |= 1u << location;
    // Bits in input_mask stand for attribute registers, not locations: register 3 at location 7
    // sets bit 3.
    result.input_mask |= static_cast<uint16_t>(1u << i);
    text << "layout(location=" << static_cast<uint32_t>(location) << ") in vec4 input_" << i << ";\n";
  }

  std::array<uint8_t, 12> masks{};
  uint32_t used_outputs = 0;
  for (size_t j = 0; j < 12; ++j) {
    const uint8_t requested = o.requested_varying_masks[j] & 0xF;
    // Requests are held against defined exports, so an initialised component may be linked even if
    // no instruction writes it.
    if ((requested & ~slot_mask(defined, j)) != 0) throw Refusal{"linked varying components absent from sealed exports"};
    // Written components are exported even when not requested: written 0x3 with requested 0x4
    // gives 0x7. Position is the exception and becomes a varying only on request, since
    // gl_Position already carries it.
    masks[j] = static_cast<uint8_t>((j == 11 ? 0 : slot_mask(written, j)) | requested);
    add_slot_mask(result.exports, j, requested);
    const int32_t location = o.output_locations[j];
    // Slots without components or without a location declare nothing, and their clear bit in
    // output_mask makes the assignment loop at the end of main skip them too.
    if (masks[j] == 0 || location == -1) continue;
    if (location < 0 || location >= 32 || (used_outputs & (1u << location)))
      throw Refusal{"varying location duplicated or out of range"};
    used_outputs |= 1u << location;
    result.output_mask |= static_cast<uint16_t>(1u << j);
    // One float per component lets a partial mask be declared exactly: mask 0x5 declares
    // components 0 and 2 and leaves 1 and 3 out of the interface.
    for (uint32_t c = 0; c < 4; ++c)
      if (masks[j] & (1u << c))
        text << "layout(location=" << static_cast<uint32_t>(location) << ",component=" << c << ") out float output_"
             << static_cast<uint32_t>(j) << '_' << kComponentLetters[c] << ";\n";
  }
  const int32_t fog = o.fog_location;
  if (fog != -1) {
    // Checked after the varyings, when used_outputs is complete. The fog bit is then added so that
    // the normal varying below cannot take the same location.
    if (fog < 0 || fog >= 32 || (used_outputs & (1u << fog))) throw Refusal{"fog varying collision"};
    text << "layout(constant_id=1) const uint fog_mode=0u;\nlayout(location=" << static_cast<uint32_t>(fog)
         << ") out vec2 legacy_fog;\n";
    used_outputs |= 1u << fog;
  }
  if (o.position_reprojection)
    text << "layout(std140,set=1,binding=0) uniform VorlaPositionReproject {vec4 rows[4];vec4 raster;} "
            "vorla_position;\n";
  const int32_t varying = o.authored_normal_varying_location;
  const int32_t attribute = o.authored_normal_location;
  const int32_t reuse = o.authored_normal_reuse_register;
  if (varying != -1) {
    // The ReceiverNormal block takes set 0, binding 25, so the constant block may not use that
    // binding. The varying must also avoid each location already taken by the varyings and fog.
    if (attribute < 0 || attribute > 15 || varying < 0 || varying > 15 || o.descriptor_set != 0 || binding == 25 ||
        (used_outputs & (1u << varying)))
      throw Refusal{"invalid authored normal interface"};
    if (reuse != -1) {
      // With reuse the normal is read from an attribute that is already declared, so that register
      // must be in use and sit at the requested location. For reuse 3, input_locations[3] must
      // equal `attribute`.
      if (reuse < 0 || reuse >= 16 || written.input_masks[static_cast<size_t>(reuse)] == 0 ||
          o.input_locations[static_cast<size_t>(reuse)] != attribute)
        throw Refusal{"authored normal reuse lacks actual attribute"};
    } else {
      // Without reuse the normal gets an input declaration of its own, which needs a location no
      // other attribute occupies.
      if (used_inputs & (1u << attribute)) throw Refusal{"authored normal attribute collision"};
      text << "layout(location=" << static_cast<uint32_t>(attribute) << ") in vec3 vorla_source_normal;\n";
      result.input_mask |= static_cast<uint16_t>(1u << (attribute % 16));
    }
    text << "layout(location=" << static_cast<uint32_t>(varying)
         << ") out vec4 vorla_relative_normal;\nlayout(std140,set=0,binding=25) uniform ReceiverNormal {vec4 "
            "object_to_relative_normal_rows[3];uvec4 control;} receiver_normal;\n";
  }
  // The lowering's prelude and the uniform block go in at file scope before main, because GLSL
  // names must be declared before they are used.
  text << kThinSurfaceStructGlsl << shader_uniforms_block_glsl(o.descriptor_set, binding) << lowering.prelude;
  // Zeroing the whole array first gives registers without an attribute a defined value of 0; the
  // attributes in use are then copied over it.
  text << "void main(){vec4 v[16];for(int n=0;n<16;++n)v[n]=vec4(0.0);\n";
  for (uint32_t i = 0; i < 16; ++i)
    if (written.input_masks[i] != 0) text << "v[" << i << "]=input_" << i << ";\n";
  text << lowering.body;
  // Read after the body, once the position output has its final value. The viewport adjustment
  // goes to gl_Position only, so position_out stays free of it for the fog text below.
  text << "vec4 position_out=" << semantic_output_ref(m, kOutputPosition, 0) << ";\n";
  // Here position_out itself is replaced, so depth fog uses the reprojected z and w. The raster
  // bias is multiplied by w because the divide comes later: x 1, w 2, scale 1 and bias 0.5 give 2,
  // which divides to 1.0, the same as 0.5 + 0.5.
  if (o.position_reprojection)
    text << "vec4 native_position=position_out;position_out=vec4(dot(vorla_position.rows[0],native_position),"
            "dot(vorla_position.rows[1],native_position),dot(vorla_position.rows[2],native_position),"
            "dot(vorla_position.rows[3],native_position));\ngl_Position=position_out;gl_Position.xy=position_out.xy*"
            "vorla_position.raster.xy+position_out.ww*vorla_position.raster.zw;\n";
  else
    text << "gl_Position=position_out;gl_Position.xy=position_out.xy*u.clip_scale_bias.xy+position_out.ww*u.clip_"
            "scale_bias.zw;\n";
  // The module's own point size is used if it has that output, otherwise u.point_size.x; both are
  // clamped between the y and z members.
  text << "gl_PointSize=clamp("
       << (find_module_output(m, kOutputPointSize, 0) != kNoModuleOutput
               ? semantic_output_ref(m, kOutputPointSize, 0) + ".x"
               : std::string("u.point_size.x"))
       << ",u.point_size.y,u.point_size.z);\n";
  // Mode 0 yields zeros and mode 1 passes the module's fog value in x. Higher modes put depth in
  // y: mode 2 gives z/w, while 257 has bit 256 set and gives z undivided.
  if (fog != -1)
    text << "legacy_fog=fog_mode==1u?vec2(" << semantic_output_ref(m, kOutputFog, 0)
         << ".x,0.0):fog_mode>1u?vec2(0.0,(fog_mode&256u)!=0u?position_out.z:position_out.z/position_out.w):vec2(0.0);"
            "\n";
  // Walks the same masks as the declarations, so each declared varying component is assigned
  // exactly once.
  for (size_t j = 0; j < 12; ++j) {
    if ((result.output_mask & (1u << j)) == 0) continue;
    const std::string reference = slot_reference(m, j);
    for (uint32_t c = 0; c < 4; ++c)
      if (masks[j] & (1u << c))
        text << "output_" << static_cast<uint32_t>(j) << '_' << kComponentLetters[c] << '=' << reference << '.'
             << kComponentLetters[c] << ";\n";
  }
  // Only a control value of exactly (1,1,0,0) yields the transformed normal, with w set to 1.
  // Anything else writes a zero vector, so w tells the two cases apart.
  if (varying != -1) {
    text << "vec3 vorla_n=";
    if (reuse != -1)
      text << "input_" << static_cast<uint32_t>(reuse) << ".xyz";
    else
      text << "vorla_source_normal";
    text << ";\nvorla_relative_normal=receiver_normal.control==uvec4(1,1,0,0)?vec4(dot(receiver_normal.object_to_"
            "relative_normal_rows[0].xyz,vorla_n),dot(receiver_normal.object_to_relative_normal_rows[1].xyz,vorla_n),"
            "dot(receiver_normal.object_to_relative_normal_rows[2].xyz,vorla_n),1.0):vec4(0.0);\n";
  }
  text << "}\n";
  // The lowering receives the same budget, but the declarations and the closing part of main add
  // to its text, so the total is measured again here.
  if (text.size() > o.source_budget) throw Refusal{"semantic256 source exceeds selected byte budget"};
  result.text = text.release();
  result.instruction_count = static_cast<uint32_t>(m.operations.size());
}

// Models 1 and 2 have inputs with fixed roles that can be compared slot by slot. Model 3 inputs
// are registers whose roles come from declarations, so they first need a mapping in both
// directions.
const char* semantic_vertex_linkage(const ir::shader::Module& vertex, const PreparedProgram23& pixel,
                                    uint8_t receiver_output, Program23LinkPlan& plan) {
  const uint8_t model = pixel.program.major_version;
  if (vertex.stage != ir::shader::kStageVertex || pixel.program.stage != kStagePixel || model < 1 || model > 3)
    return "expected semantic vertex and supported pixel interface";
  if (receiver_output != 0) {
    if (receiver_output > 2) return "unknown auxiliary receiver output ABI";
    if (pixel.interface.depth_written) return "receiver cannot accompany shader depth output";
    const auto& colors = pixel.interface.pixel_color_written;
    if (colors[1] || colors[2] || colors[3]) return "native MRT conflicts with receiver output";
  }
  // Happens after the stage and receiver checks, so a refusal from those leaves the caller's plan
  // untouched.
  reset_plan(plan);
  const VertexExportSummary written = vertex_exports_written(vertex);
  if (model <= 2) {
    for (size_t slot = 0; slot < 10; ++slot) {
      const uint8_t read = slot < 2 ? pixel.interface.input_read[slot] : pixel.interface.texture_read[slot - 2];
      if (read == 0) continue;
      // This path demands components that an instruction writes; initialised exports count only on
      // the model-3 path below.
      if ((read & ~slot_mask(written, slot)) != 0) return "pixel channels absent from semantic vertex writes";
      add_varying(plan, slot, slot);
    }
    add_fog_varying(plan);
    return nullptr;
  }
  // Used on the model-3 path, where declared components may also be met by initialised exports.
  const VertexExportSummary defined = vertex_exports_defined(vertex);
  // role_of maps a pixel register to its role and register_of maps the role back. Keeping both
  // enforces a one-to-one match, which a single location per pair needs.
  std::array<int8_t, 10> role_of;
  role_of.fill(-1);
  std::array<int8_t, 12> register_of;
  register_of.fill(-1);
  std::array<uint8_t, 10> declared{};
  for (const DeclarationRecord23& d : pixel.declarations) {
    if (d.register_type != model23::kRegInput) continue;
    // Must precede any indexing by register number, since role_of and `declared` have ten entries.
    if (d.register_number > 9) return "pixel declaration exceeds semantic interface bounds";
    // Roles follow slot_mask's order: 0-1 colours, 2-9 coordinates, 10 fog, 11 position. An
    // unmatched usage stays at -1 and is refused before it can be used as an index.
    int role = -1;
    if (d.usage == model23::kUsageColor && d.usage_index < 2) role = d.usage_index;
    if (d.usage == 5 && d.usage_index < 8) role = 2 + d.usage_index;
    if (d.usage == 11 && d.usage_index == 0) role = 10;
    if (d.usage == model23::kUsagePosition && d.usage_index == 0) role = 11;
    if (role < 0 || slot_mask(defined, static_cast<size_t>(role)) == 0)
      return "pixel semantic absent from neutral vertex interface";
    if ((d.mask & ~slot_mask(defined, static_cast<size_t>(role))) != 0)
      return "neutral vertex semantic lacks declared pixel components";
    int8_t& current_role = role_of[d.register_number];
    // For example, v2 declared for both coordinates 0 and 1 is refused here, and coordinate 0
    // divided between v2 and v3 is refused just below.
    if (current_role >= 0 && current_role != role) return "packed pixel input combines different neutral output roles";
    int8_t& current_register = register_of[static_cast<size_t>(role)];
    if (current_register >= 0 && current_register != static_cast<int8_t>(d.register_number))
      return "neutral output role split across pixel input registers";
    current_role = static_cast<int8_t>(role);
    current_register = static_cast<int8_t>(d.register_number);
    declared[d.register_number] |= d.mask;
  }
  for (size_t j = 0; j < 10; ++j) {
    if (role_of[j] < 0) continue;
    const uint8_t read = pixel.interface.input_read[j];
    // With relative addressing the register read is not known until run time, so every mapped
    // register has to be linked even if no direct read of it was seen.
    if (read == 0 && !pixel.interface.relative_inputs) continue;
    const size_t role = static_cast<size_t>(role_of[j]);
    // The vertex side is indexed by role and the pixel side by register. For a register declared
    // 0xF and read as 0x3, the request is 0x3, or the full 0xF under relative addressing.
    add_varying(plan, role, j);
    plan.vertex.requested_varying_masks[role] = pixel.interface.relative_inputs ? declared[j] : read;
  }
  return nullptr;
}

Program23Linkage link_semantic_vertex(const ShaderModuleRef& vertex, const uint32_t* pixel_words, size_t pixel_count,
                                      const Program23LinkRequest& request) {
  if (!vertex)
    return failed_linkage(DecodeStatus::failure(DecodeReason::InvalidOperand, 0, 0, "semantic vertex owner absent"));
  Prepared23Result pixel = prepare_program23(pixel_words, pixel_count, request.log);
  if (!pixel.status.ok) return failed_linkage(pixel.status);
  // The samplers are specialised on the prepared program before it is checked and emitted, so a
  // request that does not fit the program ends the link early.
  const DecodeStatus specialized = specialize_pixel_samplers(pixel.prepared, request);
  if (!specialized.ok) return failed_linkage(specialized);
  Program23Linkage linkage;
  Program23LinkPlan& plan = linkage.plan;
  const DecodeStatus checked = check_semantic_vertex_linkage(*vertex, pixel.prepared, request.log,
                                                             request.receiver_output, request.receiver_normal, plan);
  if (!checked.ok) return failed_linkage(checked);
  // Comes after the check because the check resets the plan.
  fill_pixel_half(plan.pixel, request, pixel.prepared.interface.samplers_read);

  linkage.vertex = emit_semantic_vertex256(vertex, plan.vertex, request.log);
  if (!linkage.vertex.status.ok) return failed_linkage(linkage.vertex.status);
  Glsl23Result emitted = emit_glsl23(pixel.prepared, plan.pixel, request.log);
  if (!emitted.emission) return failed_linkage(emitted.status);
  fragment_stage_from_emission(linkage.fragment, std::move(*emitted.emission));
  // Reached only when both stages have been emitted; each earlier failure returns a separate
  // linkage.
  linkage.route = kRouteLinked;
  linkage.status = DecodeStatus{};
  return linkage;
}

}  // namespace

VertexStageResult23 emit_semantic_vertex256(const ShaderModuleRef& module, const Glsl23Options& options,
                                            bool log) noexcept {
  VertexStageResult23 result;
  const char* reason = nullptr;
  try {
    // A null module is reported with the same text as exceeded limits, and the test must come
    // before the dereference below.
    if (!module) throw Refusal{"module or selected256 output limits invalid"};
    result.source = module;
    emit_vertex256(result, *module, options, log);
    // A normal return is not yet success: a lowering failure travels in result.status, which
    // callers have to test.
    return result;
  } catch (const Refusal& refusal) {
    reason = refusal.reason;
  } catch (const std::exception&) {
    reason = "semantic256 source allocation failed";
  }
  if (log) log_message(LogLevel::Error, "semantic vertex256: %s", reason);
  // A new object keeps partly filled masks and the module reference out of the refusal.
  VertexStageResult23 refused;
  refused.status = DecodeStatus::failure(DecodeReason::UnsupportedDeclaration, 0, 0, reason);
  return refused;
}

DecodeStatus check_semantic_vertex_linkage(const ir::shader::Module& vertex, const PreparedProgram23& pixel, bool log,
                                           uint8_t receiver_output, ReceiverNormalInput23 receiver_normal,
                                           Program23LinkPlan& plan) {
  const char* reason = semantic_vertex_linkage(vertex, pixel, receiver_output, plan);
  // The authored normal is assigned only to a plan whose varyings were accepted, and it goes last
  // so that the plan already holds them.
  if (reason == nullptr) {
    plan.pixel.receiver_output = receiver_output;
    if (!assign_authored_normal_input(plan, vertex_exports_written(vertex).input_masks, receiver_normal.enable & 0xFF,
                                      receiver_normal.input_register))
      reason = "invalid authored normal input request";
  }
  if (reason == nullptr) return DecodeStatus{};
  // Reasons from the linkage rules and from the normal request meet here, so each refusal is
  // logged once and carries the same failure code.
  if (log) log_message(LogLevel::Error, "semantic vertex linkage: %s", reason);
  return DecodeStatus::failure(DecodeReason::InvalidDeclaration, 0, 0, reason);
}

Program23Linkage link_program23_semantic_vertex(const ShaderModuleRef& vertex, const uint32_t* pixel_words,
                                                size_t pixel_count, const Program23LinkRequest& request) noexcept {
  // One failed allocation refuses this program only.
  try {
    return link_semantic_vertex(vertex, pixel_words, pixel_count, request);
  } catch (const std::exception&) {
    return failed_linkage(
        DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "shader linkage allocation failed"));
  }
}

}  // namespace vorla::shader
