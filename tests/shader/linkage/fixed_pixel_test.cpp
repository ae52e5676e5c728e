// The fixed pixel fragment of vertex programs drawn without a pixel shader:
// the linked pair compiles and meets at every component, the generator's text
// for the stage inputs and samplers, the plan, and the refusals.

#include "runtime/shader/linkage/fixed_pixel.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/shader/linkage/linkage_test_programs.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Links one vertex program with a generated fragment stage and checks what comes out: the plan,
// the GLSL text, or the reason for refusing. Tests that start from a whole program go through
// link_fixed; tests about one masked detail fill a VertexExportSummary and a plan by hand and call
// emit_fixed_pixel_fragment directly. The vertex exports decide which inputs the fragment
// declares, while the request and cube mask shape its samplers and extra outputs. A linked result
// can then go to emit_program23_fragment_variant with changed pixel options, and the new fragment
// must still fit the old vertex text.
Program23Linkage link_fixed(const ShaderTokens& vertex, const FixedPairRequest& request = {}, uint8_t cube_mask = 0) {
  return link_program23_source_fixed_pixel(vertex.data(), vertex.size(), false, cube_mask, request);
}

TEST(FixedPixelLinkage, LinkedPairCompilesAndMeetsAtEveryComponent) {
  FixedPairRequest forward_sun;
  forward_sun.forward_sun = 1;
  forward_sun.sun_separate = 1;
  FixedPairRequest receiver;
  receiver.receiver_output = 2;
  // The first value asks for the authored normal and the second names a vertex register to reuse,
  // here none. It goes with receiver kind 2; kind 1 with a normal is refused below.
  receiver.receiver_normal = {1, kNoReceiverNormalRegister};
  FixedPairRequest shadows;
  shadows.shadow_sampler_mask = 0x3;
  FixedPairRequest soft_shadows = shadows;
  soft_shadows.soft_shadow = 1;
  FixedPairRequest winner;
  winner.depth_winner = 1;
  winner.resident_word = 0xFF;
  struct Case {
    const char* name;
    ShaderTokens vertex;
    FixedPairRequest request;
    uint8_t cube_mask;
  };
  // The cube masks avoid the shadow samplers: 0x4 is sampler 2 beside shadow mask 0x3, and 0x80 is
  // sampler 7.
  const Case cases[] = {
      {"plain", vertex2(), {}, 0},
      {"no colour", vertex2_without_color(), {}, 0},
      {"forward Sun, separate maps", vertex2(), forward_sun, 0},
      {"receiver and authored normal", vertex2(), receiver, 0},
      {"shadow samplers", vertex2(), shadows, 0x4},
      {"soft shadow samplers", vertex2(), soft_shadows, 0},
      {"depth winner and residency", vertex2(), winner, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program23Linkage linkage = link_fixed(c.vertex, c.request, c.cube_mask);
    ASSERT_TRUE(linkage.status.ok) << linkage.status.reason;
    EXPECT_EQ(linkage.route, kRouteFixedPixel);
    // No pixel program stands behind this fragment, so its source stays empty, where a linked
    // program pair holds a PreparedProgram23.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(linkage.fragment.source));
    EXPECT_EQ(linkage.fragment.sampler_mask, 0x00FF);
    EXPECT_EQ(linkage.fragment.summary.color_output_masks, (std::array<uint8_t, 4>{0xF, 0, 0, 0}));
    expect_stages_meet(linkage.vertex.text, linkage.fragment.text);
    // Byte-identical on a second emission.
    EXPECT_EQ(emit_program23_fragment_variant(linkage, linkage.plan.pixel, false).text, linkage.fragment.text);
  }
}

TEST(FixedPixelLinkage, InputsFollowTheWrittenComponents) {
  const Program23Linkage no_color = link_fixed(vertex2_without_color());
  ASSERT_TRUE(no_color.status.ok) << no_color.status.reason;
  const std::string& text = no_color.fragment.text;
  // Nothing overwrites the (1,1,1,1) default of the diffuse colour, and
  // secondary alpha stays 0 without colour 1.
  EXPECT_TRUE(contains(text, "color=vec4(1);secondary=vec4(0,0,0,0);"));
  EXPECT_FALSE(contains(text, "color.x="));
  // The vertex program writes oT3.xy, which is slot 5: two colour slots come first, then t0 at 2
  // and so on. Each written component gets an input of its own, so there is no z.
  EXPECT_TRUE(contains(text, "layout(location=5,component=0) in float input_5_x;\n"));
  EXPECT_TRUE(contains(text, "layout(location=5,component=1) in float input_5_y;\n"));
  EXPECT_FALSE(contains(text, "input_5_z"));
  EXPECT_TRUE(contains(text, "texcoords[3].y=input_5_y;\n"));
  EXPECT_EQ(no_color.plan.vertex_slots, 1u << 5);
  // One slot, one varying: fog is not counted here, unlike in the linkage of two programs, where a
  // t3-only pixel gives 2.
  EXPECT_EQ(no_color.plan.varying_count, 1);

  const Program23Linkage colored = link_fixed(vertex2());
  ASSERT_TRUE(colored.status.ok);
  EXPECT_TRUE(contains(colored.fragment.text, "color.w=input_0_w;\n"));
  // Fog has a fixed location here and does not follow the last varying.
  EXPECT_EQ(colored.plan.vertex.fog_location, kFixedPixelFogLocation);
  EXPECT_EQ(colored.plan.vertex.output_locations[10], -1);
  EXPECT_EQ(colored.plan.vertex.output_locations[11], -1);
}

TEST(FixedPixelLinkage, SecondaryAlphaIsOneWhenColourOneIsWritten) {
  VertexExportSummary summary;
  // Mask 0x3 means x and y of colour 1 are written. Those two overwrite the default, z keeps 0,
  // and w is 1 because the colour is present at all.
  summary.color_masks[1] = 0x3;
  Program23LinkPlan plan;
  const FragmentStageResult23 result = emit_fixed_pixel_fragment(summary, plan, 0, false);
  ASSERT_TRUE(result.status.ok);
  EXPECT_TRUE(contains(result.text, "secondary=vec4(0,0,0,1);"));
  EXPECT_TRUE(contains(result.text, "secondary.y=input_1_y;\n"));
  EXPECT_FALSE(contains(result.text, "secondary.z="));
}

TEST(FixedPixelLinkage, SamplerDeclarationsFollowShadowAndCubeMasks) {
  VertexExportSummary summary;
  summary.texcoord_masks[0] = 0xF;
  Program23LinkPlan plan;
  plan.pixel.shadow_sampler_mask = 0x1;
  const FragmentStageResult23 hard = emit_fixed_pixel_fragment(summary, plan, 0x2, false);
  // Binding is 4 plus the sampler number, so sampler 0 is at 4 and sampler 7 at 11. Shadow mask
  // 0x1 turns sampler 0 into a comparison sampler, and cube mask 0x2 makes sampler 1 a cube.
  EXPECT_TRUE(contains(hard.text, "layout(set=0,binding=4) uniform sampler2DShadow texture_0;\n"));
  EXPECT_TRUE(contains(hard.text, "layout(set=0,binding=5) uniform samplerCube texture_1;\n"));
  EXPECT_TRUE(contains(hard.text, "layout(set=0,binding=11) uniform sampler2D texture_7;\n"));
  // The comparison lookup takes its reference depth from uv.z and returns one number, which vec4
  // spreads over the colour. The cube needs the full three-component direction, the 2D sampler
  // just xy.
  EXPECT_TRUE(contains(hard.text, "case 0u:return vec4(texture(texture_0,uv));\n"));
  EXPECT_TRUE(contains(hard.text, "case 1u:return vorla_fixed_sample(texture_1,uv,fixed_state.residency[1]);\n"));
  EXPECT_TRUE(contains(hard.text, "case 2u:return vorla_fixed_sample(texture_2,uv.xy,fixed_state.residency[2]);\n"));
  EXPECT_EQ(hard.summary.sampler_kinds[1], kSamplerTypeCube);
  // A shadow sampler is still recorded as 2D, and so is sampler 15, for which nothing was asked.
  EXPECT_EQ(hard.summary.sampler_kinds[0], kSamplerType2d);
  EXPECT_EQ(hard.summary.sampler_kinds[15], kSamplerType2d);

  plan.pixel.soft_shadow = 1;
  const FragmentStageResult23 soft = emit_fixed_pixel_fragment(summary, plan, 0, false);
  // Soft shadows use the plain 2D form at the same binding, since vorla_soft_shadow takes a
  // sampler2D rather than a comparison sampler.
  EXPECT_TRUE(contains(soft.text, "layout(set=0,binding=4) uniform sampler2D texture_0;\n"));
  EXPECT_TRUE(contains(soft.text, "case 0u:return vec4(vorla_soft_shadow(texture_0,uv));\n"));
  EXPECT_TRUE(compile_glsl(soft.text, GlslStage::Fragment).ok);
}

TEST(FixedPixelLinkage, CombinerIsTheRenderersOwnText) {
  const Program23Linkage linkage = link_fixed(vertex2());
  ASSERT_TRUE(linkage.status.ok);
  const std::string& text = linkage.fragment.text;
  EXPECT_TRUE(contains(text, "#define combiner_flags fixed_state.flags\n"));
  EXPECT_TRUE(contains(text, "vec4 fixed_texture_color()"));
  // The stages end at one that needs an absent texture; dot product
  // 3 keeps its alpha; a projected coordinate with w = 0 samples (1,1,1).
  EXPECT_TRUE(contains(text, "if (c.x == 1u || (!bound && needs_texture)) return false;"));
  EXPECT_TRUE(contains(text, "if (c.x != 24u)"));
  EXPECT_TRUE(contains(text, "texcoords[i].w == 0.0 ? vec3(1.0)"));
}

TEST(FixedPixelLinkage, Refusals) {
  ShaderTokens vs11(kVs11);
  vs11.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).end();
  FixedPairRequest sun_with_receiver;
  sun_with_receiver.forward_sun = 1;
  sun_with_receiver.receiver_output = 1;
  FixedPairRequest receiver_with_winner;
  receiver_with_winner.receiver_output = 1;
  receiver_with_winner.depth_winner = 1;
  FixedPairRequest unknown_kind;
  unknown_kind.receiver_output = 3;
  FixedPairRequest normal_without_kind2;
  normal_without_kind2.receiver_output = 1;
  normal_without_kind2.receiver_normal = {1, kNoReceiverNormalRegister};
  struct Case {
    const char* name;
    ShaderTokens words;
    FixedPairRequest request;
    DecodeReason code;
    const char* reason;
  };
  // Reasons are compared word for word. The two receiver output mistakes give
  // UnsupportedDeclaration, while a normal asked for with kind 1 gives InvalidDeclaration.
  const Case cases[] = {
      {"VS 1.1 words", vs11, {}, DecodeReason::UnsupportedVersion, "VS1 requires source semantic import"},
      {"vs_3_0", vertex3(), {}, DecodeReason::UnsupportedDeclaration, "transitional fixed pixel bridge requires VS2"},
      {"pixel program", pixel2(), {}, DecodeReason::UnsupportedDeclaration,
       "transitional fixed pixel bridge requires VS2"},
      {"forward Sun with receiver", vertex2(), sun_with_receiver, DecodeReason::UnsupportedDeclaration,
       "forward Sun conflicts with auxiliary native fragment roles"},
      {"receiver with winner", vertex2(), receiver_with_winner, DecodeReason::UnsupportedDeclaration,
       "invalid fixed pixel receiver output ABI"},
      {"unknown receiver kind", vertex2(), unknown_kind, DecodeReason::UnsupportedDeclaration,
       "invalid fixed pixel receiver output ABI"},
      {"authored normal with kind 1", vertex2(), normal_without_kind2, DecodeReason::InvalidDeclaration,
       "invalid fixed pair authored normal request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program23Linkage linkage = link_fixed(c.words, c.request);
    EXPECT_FALSE(linkage.status.ok);
    EXPECT_EQ(linkage.status.code, c.code);
    EXPECT_EQ(std::string(linkage.status.reason), c.reason);
    EXPECT_TRUE(linkage.fragment.text.empty());
  }
  // The version token alone decides, whatever follows; no words at all go on
  // to the preparation, which refuses them.
  const Program23Linkage empty = link_program23_source_fixed_pixel(nullptr, 0, false, 0, {});
  EXPECT_FALSE(empty.status.ok);
  // Another code will do here; the point is that zero words do not read as a VS 1.1 version.
  EXPECT_NE(empty.status.code, DecodeReason::UnsupportedVersion);
}

TEST(FixedPixelLinkage, VariantKeepsTheVertexStageAndTakesNewPixelOptions) {
  const Program23Linkage linkage = link_fixed(vertex2(), {}, 0x2);
  ASSERT_TRUE(linkage.status.ok);
  // Starting from the plan's own pixel options keeps the input locations the vertex text was
  // emitted for; just the sun flag changes. The cube mask is not passed again.
  Glsl23Options pixel = linkage.plan.pixel;
  pixel.forward_sun = 1;
  const FragmentStageResult23 variant = emit_program23_fragment_variant(linkage, pixel, false);
  ASSERT_TRUE(variant.status.ok);
  EXPECT_TRUE(contains(variant.text, "vorla_sun_apply(vorla_sun_fragment)"));
  // The cube sampler survives through the fragment's sampler kinds.
  EXPECT_TRUE(contains(variant.text, "uniform samplerCube texture_1;"));
  expect_stages_meet(linkage.vertex.text, variant.text);
}

}  // namespace
}  // namespace vorla::shader
