/*
 * Pairs a vertex shader with a generated fragment shader that performs fixed-function texture
 * combining. Both link functions follow one path: summarise what the vertex stage writes, let
 * build_fixed_pair_link turn that summary and the request into a plan, then emit the vertex stage
 * from plan.vertex and the fragment from plan.pixel. The shared plan is what makes the two stages
 * agree on varying locations. The finished linkage keeps the plan and the vertex exports, from
 * which further fragment variants can be generated without touching the vertex stage. Failures are
 * reported through the status of the returned object.
 */
#include "runtime/shader/linkage/fixed_pixel.h"

#include <exception>
#include <string>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/shader/glsl/fragment_snippets.h"
#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/glsl/pixel_output_snippets.h"
#include "runtime/shader/linkage/linkage_steps.h"
#include "runtime/shader/linkage/semantic_vertex256.h"

namespace vorla::shader {

namespace {

using linkage_steps::failed_linkage;
using linkage_steps::refusal;

// The renderer's texture stage combiner, the same text its own fixed-function
// fragment template compiles.
#include "fixed_combiner.text.inc"

// In std140 a TextureStage takes 48 bytes, so stage_colors starts at 384, flags at 416 and
// residency at 432, and the block ends at 688. SamplingResidency is also declared by
// shader_uniforms_block_glsl, so the two texts cannot share a shader.
constexpr std::string_view kFixedPixelDeclarations =
    "struct TextureStage {uvec4 color;uvec4 alpha;uvec4 parameters;};\n"
    "struct SamplingResidency {vec4 geometry;vec4 control;};\n"
    "layout(std140,set=0,binding=3) uniform FixedPixel {TextureStage stages[8];uvec4 stage_colors[2];uvec4 "
    "flags;SamplingResidency residency[8];} fixed_state;\n"
    "#define combiner_flags fixed_state.flags\n";

// Gradient sampling for residency-filtered textures, plain sampling otherwise.
constexpr std::string_view kFixedSampleFunctions =
    "vec4 vorla_fixed_sample(sampler2D image,vec2 uv,SamplingResidency resident){"
    "if(resident.control.y<0.5)return texture(image,uv);"
    "vec2 s=resident.geometry.xy;return textureGrad(image,uv,dFdx(uv)*s,dFdy(uv)*s);}\n"
    "vec4 vorla_fixed_sample(samplerCube image,vec3 uv,SamplingResidency resident){"
    "if(resident.control.y<0.5)return texture(image,uv);"
    "float s=resident.geometry.x;return textureGrad(image,uv,dFdx(uv)*s,dFdy(uv)*s);}\n";

// Location 10 is the first one free after the ten colour and texture coordinate slots. The three
// globals are filled at the start of main so that functions outside it can read them.
constexpr std::string_view kFixedPixelInterface =
    "layout(location=10) in vec2 legacy_fog;\nlayout(location=0) out vec4 output_color;\n"
    "vec4 color,secondary,texcoords[8];\n";

// Fixes the slot numbering: 0 and 1 are the colours, 2 to 9 the texture coordinates. The fragment
// text and the link plan both go through here, so the inputs declared and the slots counted cannot
// differ.
std::array<uint8_t, 10> slot_masks(const VertexExportSummary& vertex) {
  std::array<uint8_t, 10> masks{};
  masks[0] = vertex.color_masks[0] & 0xF;
  masks[1] = vertex.color_masks[1] & 0xF;
  for (size_t n = 0; n < 8; ++n) masks[2 + n] = vertex.texcoord_masks[n] & 0xF;
  return masks;
}

// Appends the pieces so that each name is declared before it is used, as GLSL requires, and writes
// main last. Receiver modes 1 and 2 both output the geometric normal; mode 2 adds the authored
// one.
std::string fixed_pixel_text(const VertexExportSummary& vertex, const Glsl23Options& pixel, uint8_t cube_mask) {
  const bool shadow_filter = pixel.soft_shadow != 0;
  const bool receiver = pixel.receiver_output == 1 || pixel.receiver_output == 2;
  GlslText text;
  text << "#version 450\n";
  if (shadow_filter && pixel.shadow_sampler_mask != 0) text << kSoftShadowGlsl;
  text << kAlphaTestGlsl << kFogGlsl << kFixedPixelDeclarations << kFixedSampleFunctions << kFixedPixelInterface;
  if (receiver) text << receiver_surface_glsl(0);
  if (pixel.depth_winner) text << kDepthWinnerDeclarationsGlsl;
  if (pixel.forward_sun) text << sun_block_glsl(pixel.sun_separate != 0);
  if (pixel.receiver_output == 2) text << linked_authored_normal_glsl(pixel.authored_normal_varying_location);

  const std::array<uint8_t, 10> masks = slot_masks(vertex);
  // Input declarations belong at global scope and the copies into the globals belong in main, so
  // one loop fills two texts and the copies are held back until main is written.
  GlslText assignments;
  for (uint32_t slot = 0; slot < 10; ++slot) {
    for (uint32_t c = 0; c < 4; ++c) {
      // A component the vertex stage does not write gets no input and keeps the default set in
      // main. For slot 3 and component 1 the loop declares input_3_y at location 3, component 1,
      // and copies it to texcoords[1].y.
      if ((masks[slot] & (1u << c)) == 0) continue;
      GlslText name;
      name << "input_" << slot << '_' << kComponentLetters[c];
      text << "layout(location=" << slot << ",component=" << c << ") in float " << name.str() << ";\n";
      if (slot == 0)
        assignments << "color";
      else if (slot == 1)
        assignments << "secondary";
      else
        assignments << "texcoords[" << (slot - 2) << ']';
      assignments << '.' << kComponentLetters[c] << '=' << name.str() << ";\n";
    }
  }

  auto shadow = [&](uint32_t i) { return (pixel.shadow_sampler_mask & (1u << i)) != 0; };
  auto cube = [&](uint32_t i) { return (cube_mask & (1u << i)) != 0; };
  for (uint32_t i = 0; i < 8; ++i) {
    // The soft filter compares raw depths itself and needs a plain sampler2D; without it,
    // sampler2DShadow leaves the comparison to the texture unit.
    const char* type = shadow(i) && !shadow_filter ? "sampler2DShadow" : (cube(i) ? "samplerCube" : "sampler2D");
    text << "layout(set=0,binding=" << (i + kFixedPixelSamplerBinding) << ") uniform " << type << " texture_" << i
         << ";\n";
  }
  // Literal sampler names keep the shader free of dynamically indexed sampler arrays.
  text << "vec4 sample_stage(uint stage,vec3 uv){switch(stage){\n";
  // A shadow stage takes uv.z as the depth to compare and spreads the scalar result over all four
  // channels. Cube maps use the whole uv as a direction, 2D maps only its xy, and a stage outside
  // 0 to 7 returns white.
  for (uint32_t i = 0; i < 8; ++i) {
    text << "case " << i << "u:return ";
    if (shadow(i))
      text << "vec4(" << (shadow_filter ? "vorla_soft_shadow(" : "texture(") << "texture_" << i << ",uv))";
    else
      text << "vorla_fixed_sample(texture_" << i << ",uv" << (cube(i) ? "" : ".xy") << ",fixed_state.residency[" << i
           << "])";
    text << ";\n";
  }
  text << "default:return vec4(1);}}\n";
  // Placed after the globals, the combiner_flags macro and sample_stage, so the combiner can refer
  // to them.
  text << std::string_view(k_fixed_combiner);

  text << "void main(){";
  if (pixel.forward_sun) text << kSunPrepareLine;
  if (receiver) text << kReceiverPrepareLine;
  // Sets the defaults before the copies overwrite them. Secondary alpha starts at 1 once the
  // vertex stage writes some component of that colour, so a mask of xyz alone still leaves its
  // alpha at 1.
  text << "color=vec4(1);secondary=vec4(0,0,0," << (masks[1] != 0 ? "1" : "0")
       << ");for(int n=0;n<8;++n)texcoords[n]=vec4(0);\n";
  text << assignments.str();
  // The order matters: the alpha test sees the combiner's alpha, the secondary colour is then
  // added to rgb only when bit 4 of flags.x is set, and the sum is clamped before fog is mixed in.
  text << "vec4 value=fixed_texture_color();vorla_alpha_test(value.a);if((fixed_state.flags.x&16u)!=0u)value.rgb+="
          "secondary.rgb;output_color=vorla_fog(clamp(value,0.0,1.0),legacy_fog);";
  // Comes after the output is written, so the Sun factor also scales the fog contribution.
  if (pixel.forward_sun) text << kSunApplyLine;
  if (receiver) text << "vorla_receiver_geometry=receiver_result;\n";
  if (pixel.depth_winner) text << kDepthWinnerAssignment;
  if (pixel.receiver_output == 2) text << kLinkedAuthoredWriteLine;
  text << "}\n";
  return text.release();
}

Program23Linkage link_source_fixed_pixel(const uint32_t* words, size_t count, bool log, uint8_t cube_mask,
                                         const FixedPairRequest& request) {
  // Tested before preparation, so a VS1 program gets this specific refusal instead of whatever the
  // preparation would report. An empty stream skips the test, as words[0] may not be read then.
  if (count > 0 && linkage_steps::is_vs1_version_token(words[0]))
    return failed_linkage(refusal(DecodeReason::UnsupportedVersion, "VS1 requires source semantic import"));
  Prepared23Result prepared = prepare_program23(words, count, log);
  if (!prepared.status.ok) return failed_linkage(prepared.status);
  const PreparedProgram23& program = prepared.prepared;
  if (program.program.stage != kStageVertex || program.program.major_version != 2)
    return failed_linkage(
        refusal(DecodeReason::UnsupportedDeclaration, "transitional fixed pixel bridge requires VS2"));
  // Copies the written masks into the summary form shared with the semantic route, so the rest of
  // the linking does not depend on where the vertex shader came from.
  VertexExportSummary summary;
  summary.input_masks = program.interface.input_read;
  summary.color_masks = program.interface.color_written;
  for (size_t n = 0; n < 8; ++n) summary.texcoord_masks[n] = program.interface.output_written[n];
  FixedPairLink link = build_fixed_pair_link(summary, program.interface.samplers_read, request);
  if (!link.status.ok) return failed_linkage(link.status);
  Glsl23Result vertex = emit_glsl23(program, link.plan.vertex, log);
  if (!vertex.emission) return failed_linkage(vertex.status);
  Program23Linkage linkage;
  linkage.fragment = emit_fixed_pixel_fragment(summary, link.plan, cube_mask, log);
  if (!linkage.fragment.status.ok) return failed_linkage(linkage.fragment.status);
  vertex_stage_from_emission(linkage.vertex, std::move(*vertex.emission));
  // The plan may be moved only now, after both stages have been emitted from it.
  linkage.plan = std::move(link.plan);
  linkage.route = kRouteFixedPixel;
  linkage.status = DecodeStatus{};
  return linkage;
}

}  // namespace

// Generates the text, then describes it. The description is constant apart from the sampler kinds,
// so it has to be changed by hand whenever fixed_pixel_text changes its outputs or textures. On an
// exception the text is cleared and the status set, so no partial source gets out.
FragmentStageResult23 emit_fixed_pixel_fragment(const VertexExportSummary& vertex, const Program23LinkPlan& plan,
                                                uint8_t cube_mask, bool log) noexcept {
  FragmentStageResult23 result;
  try {
    result.text = fixed_pixel_text(vertex, plan.pixel, cube_mask);
  } catch (const std::exception&) {
    if (log) log_message(LogLevel::Error, "Fixed pixel fragment generation failed");
    result.text.clear();
    result.status = DecodeStatus::failure(DecodeReason::UnsupportedDeclaration, 0, 0,
                                          "fixed pixel source generation failed");
    return result;
  }
  // Covers output_color alone; the auxiliary outputs at locations 1 and 2 are not counted here.
  result.summary.color_output_masks = {0x0F, 0, 0, 0};
  // Stages 8 to 15 are reported as 2D, since the cube mask has only eight bits.
  // emit_program23_fragment_variant reads the first eight kinds back to rebuild that mask.
  for (uint32_t i = 0; i < 16; ++i)
    result.summary.sampler_kinds[i] = i < 8 && (cube_mask & (1u << i)) ? kSamplerTypeCube : kSamplerType2d;
  result.summary.flags[kFragmentFlagBelowModel3] = 1;
  // One bit for each of the eight textures, which the text declares whether or not a stage samples
  // them.
  result.sampler_mask = 0x00FF;
  result.constant_schema = 3;
  return result;
}

// Checks the request before filling the plan, and each refusal returns the link with a failed
// status, so the plan may be used only after the status has been checked.
FixedPairLink build_fixed_pair_link(const VertexExportSummary& vertex, uint16_t vertex_samplers_read,
                                    const FixedPairRequest& request) {
  FixedPairLink link;
  auto refuse = [&](DecodeReason code, const char* reason) {
    link.status = DecodeStatus::failure(code, 0, 0, reason);
    return link;
  };
  if (request.forward_sun && (request.receiver_output != 0 || request.depth_winner))
    return refuse(DecodeReason::UnsupportedDeclaration, "forward Sun conflicts with auxiliary native fragment roles");
  // Receiver output and depth winner both write to location 1, so a request for both cannot be
  // met.
  if (request.receiver_output > 2 || (request.receiver_output != 0 && request.depth_winner))
    return refuse(DecodeReason::UnsupportedDeclaration, "invalid fixed pixel receiver output ABI");
  Program23LinkPlan& plan = link.plan;
  // Slots 0 to 9 keep their own number as location; the last two get -1, as the fragment's inputs
  // have no matching slot and location 10 belongs to the fog input.
  for (int32_t slot = 0; slot < 12; ++slot) plan.vertex.output_locations[static_cast<size_t>(slot)] = slot < 10 ? slot : -1;
  // The vertex stage writes legacy_fog where the fixed fragment reads it.
  plan.vertex.fog_location = kFixedPixelFogLocation;
  // The high half of resident_word concerns vertex samplers and is cut down to those the program
  // reads, while the low byte concerns the eight pixel stages. For 0x00030005 the vertex side can
  // have bits 0 and 1, and the pixel mask is 0x05.
  plan.vertex.resident_sampler_mask = static_cast<uint16_t>(vertex_samplers_read & (request.resident_word >> 16));
  Glsl23Options& pixel = plan.pixel;
  pixel.shadow_sampler_mask = request.shadow_sampler_mask;
  pixel.soft_shadow = request.soft_shadow;
  pixel.receiver_output = request.receiver_output;
  pixel.depth_winner = request.depth_winner;
  pixel.forward_sun = request.forward_sun;
  pixel.sun_separate = request.sun_separate;
  pixel.resident_sampler_mask = static_cast<uint16_t>(request.resident_word & 0xFF);
  const std::array<uint8_t, 10> masks = slot_masks(vertex);
  // A slot counts once, however many components are written. Colour 0 and the first texture
  // coordinate set bits 0 and 2, so vertex_slots is 0x5 and varying_count is 2.
  for (size_t slot = 0; slot < 10; ++slot) {
    if (masks[slot] == 0) continue;
    plan.vertex_slots |= static_cast<uint16_t>(1u << slot);
    ++plan.varying_count;
  }
  plan.pixel_slots = plan.vertex_slots;
  // Called last, with the slots, the count and the pixel options already in the plan; a false
  // result rejects the whole pair.
  if (!assign_authored_normal_input(plan, vertex.input_masks, request.receiver_normal.enable & 0xFF,
                                    request.receiver_normal.input_register))
    return refuse(DecodeReason::InvalidDeclaration, "invalid fixed pair authored normal request");
  return link;
}

// The work sits in a separate function that may throw. An exception leaving this noexcept function
// would end the process, so a failed allocation is turned into a failed linkage here.
Program23Linkage link_program23_source_fixed_pixel(const uint32_t* words, size_t count, bool log, uint8_t cube_mask,
                                                   const FixedPairRequest& request) noexcept {
  try {
    return link_source_fixed_pixel(words, count, log, cube_mask, request);
  } catch (const std::exception&) {
    return failed_linkage(refusal(DecodeReason::UnsupportedDeclaration, "fixed pixel linkage failed"));
  }
}

Program23Linkage link_program23_semantic_fixed_pixel(const ShaderModuleRef& vertex, bool log, uint8_t cube_mask,
                                                     const FixedPairRequest& request) noexcept {
  try {
    if (!vertex)
      return failed_linkage(refusal(DecodeReason::UnsupportedDeclaration, "missing semantic vertex module"));
    const VertexExportSummary summary = vertex_exports_written(*vertex);
    // Passes 0 for the vertex samplers read, so on this route the vertex resident mask is 0
    // whatever the request holds.
    FixedPairLink link = build_fixed_pair_link(summary, 0, request);
    if (!link.status.ok) return failed_linkage(link.status);
    Program23Linkage linkage;
    linkage.vertex = emit_semantic_vertex256(vertex, link.plan.vertex, log);
    if (!linkage.vertex.status.ok) return failed_linkage(linkage.vertex.status);
    linkage.fragment = emit_fixed_pixel_fragment(summary, link.plan, cube_mask, log);
    if (!linkage.fragment.status.ok) return failed_linkage(linkage.fragment.status);
    linkage.plan = std::move(link.plan);
    linkage.route = kRouteFixedPixel;
    linkage.status = DecodeStatus{};
    return linkage;
  } catch (const std::exception&) {
    return failed_linkage(refusal(DecodeReason::OutOfMemory, "shader linkage allocation failed"));
  }
}

// Regenerates only the fragment; the linkage passed in, including its plan, is left as it was. The
// given options replace the plan's pixel options as a whole and do not go through
// build_fixed_pair_link again, so the caller must keep to its rules, such as no forward Sun
// together with a receiver output, and must keep the authored-normal location that the existing
// vertex stage was built for.
FragmentStageResult23 emit_program23_fragment_variant(const Program23Linkage& program, const Glsl23Options& pixel,
                                                      bool log) noexcept {
  if (program.route == kRouteLinked) return specialize_fragment_variant(program.fragment, pixel, log);
  try {
    Program23LinkPlan plan = program.plan;
    plan.pixel = pixel;
    // The linkage does not store the cube mask itself, so it is recovered from the sampler kinds:
    // cube maps in stages 0 and 3 give 0x09.
    uint8_t cube_mask = 0;
    for (uint32_t i = 0; i < 8; ++i)
      if (program.fragment.summary.sampler_kinds[i] == kSamplerTypeCube) cube_mask |= static_cast<uint8_t>(1u << i);
    return emit_fixed_pixel_fragment(program.vertex.exports, plan, cube_mask, log);
  } catch (const std::exception&) {
    FragmentStageResult23 result;
    result.status =
        DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "fragment specialization allocation failed");
    return result;
  }
}

}  // namespace vorla::shader
