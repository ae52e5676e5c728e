// Sealed vertex shader 1.1 modules on the 256-constant ABI: linked with pixel
// programs and with the fixed pixel fragment, re-emitted as variants, and the
// refusals of the vertex256 route.

#include "runtime/shader/linkage/semantic_vertex256.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/shader/linkage/fixed_pixel.h"
#include "tests/shader/linkage/linkage_test_programs.h"
#include "tests/shader/linkage/linkage_vs11_module.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Links a sealed vertex shader 1.1 module with pixel shader words or with the fixed pixel fragment
// and checks that both stages meet. This helper covers the programmable pairs; the fixed pixel
// test calls its own link function. The variant test takes the vertex half of a finished linkage,
// emits it again through specialize_vertex_variant and matches it against the fragment it was
// first linked with. The last test covers refusals twice, once through the linker and once by
// calling emit_semantic_vertex256 directly with default options that have been altered.
Program23Linkage link_semantic_vertex(const ShaderModuleRef& module, const ShaderTokens& pixel,
                                      Program23LinkRequest request = {}) {
  request.log = false;
  return link_program23_semantic_vertex(module, pixel.data(), pixel.size(), request);
}

TEST(SemanticVertex256, LinkedPairsCompileAndMeetAtEveryComponent) {
  const ShaderModuleRef module = vs11_module();
  ASSERT_TRUE(module);
  Program23LinkRequest receiver;
  receiver.receiver_output = 2;
  // Requested together with receiver_output, as the normal is an addition to the receiver output.
  // Only the last case uses this request; the other two link with defaults.
  receiver.receiver_normal = {1, kNoReceiverNormalRegister};
  struct Case {
    const char* name;
    ShaderTokens pixel;
    Program23LinkRequest request;
  };
  const Case cases[] = {
      {"ps2", pixel2(), {}},
      {"ps3", pixel3(), {}},
      {"ps2 with receiver and authored normal", pixel2(), receiver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program23Linkage linkage = link_semantic_vertex(module, c.pixel, c.request);
    ASSERT_TRUE(linkage.status.ok) << linkage.status.reason;
    EXPECT_TRUE(std::holds_alternative<ShaderModuleRef>(linkage.vertex.source));
    expect_stages_meet(linkage.vertex.text, linkage.fragment.text);
  }
  // Model 3: v3 (texture coordinate 2, xy) and v0 (colour) with no fog varying.
  const Program23Linkage model3 = link_semantic_vertex(module, pixel3());
  ASSERT_TRUE(model3.status.ok);
  EXPECT_EQ(model3.plan.pixel.fog_location, -1);
  // The indices differ on purpose: vertex output 4 feeds pixel input v3. They are paired by
  // semantic, and what has to agree is the location given to both.
  EXPECT_EQ(model3.plan.vertex.output_locations[4], model3.plan.pixel.input_locations[3]);
  // The pixel shader reads only xy of this coordinate, so the requested mask is 1 + 2 = 0x3 even
  // though the output could carry more components.
  EXPECT_EQ(model3.plan.vertex.requested_varying_masks[4], 0x3);
}

TEST(SemanticVertex256, FixedPixelPairCompilesAndMeets) {
  const Program23Linkage linkage = link_program23_semantic_fixed_pixel(vs11_module(), false, 0, {});
  ASSERT_TRUE(linkage.status.ok) << linkage.status.reason;
  EXPECT_EQ(linkage.route, kRouteFixedPixel);
  expect_stages_meet(linkage.vertex.text, linkage.fragment.text);
  // The import gives every module a point-size output (initialised when the
  // program never writes it); it is clamped to the renderer's range.
  EXPECT_TRUE(contains(linkage.vertex.text, "gl_PointSize=clamp(vorla_output["));
  // The expected line is checked in two pieces around the output's index, so the test does not
  // depend on which slot the point size occupies.
  EXPECT_TRUE(contains(linkage.vertex.text, ".x,u.point_size.y,u.point_size.z);\n"));

  const Program23Linkage missing = link_program23_semantic_fixed_pixel(nullptr, false, 0, {});
  EXPECT_FALSE(missing.status.ok);
  // This route reports an absent module with its own code and reason, unlike the programmable
  // route, which answers InvalidOperand and "semantic vertex owner absent".
  EXPECT_EQ(missing.status.code, DecodeReason::UnsupportedDeclaration);
  EXPECT_EQ(std::string(missing.status.reason), "missing semantic vertex module");
}

TEST(SemanticVertex256, VariantWithReprojectionKeepsTheInstructionCount) {
  const Program23Linkage linkage = link_semantic_vertex(vs11_module(), pixel2());
  ASSERT_TRUE(linkage.status.ok);
  // Starting from the linked plan keeps every output location as it was. With default options the
  // variant could place its varyings elsewhere and no longer meet the existing fragment.
  Glsl23Options options = linkage.plan.vertex;
  options.position_reprojection = 1;
  const VertexStageResult23 variant = specialize_vertex_variant(linkage.vertex, options, false);
  ASSERT_TRUE(variant.status.ok) << variant.status.reason;
  EXPECT_EQ(variant.instruction_count, linkage.vertex.instruction_count);
  EXPECT_TRUE(contains(variant.text, "layout(std140,set=1,binding=0) uniform VorlaPositionReproject"));
  // The variant's text has gained a uniform block, yet the results must compare equal, so
  // reprojection does not count as a different vertex program.
  EXPECT_TRUE(vertex_results_equal(variant, linkage.vertex));
  // The fragment is the one from the first link, not a new one: a variant has to be a drop-in
  // replacement for the original vertex stage.
  expect_stages_meet(variant.text, linkage.fragment.text);
}

TEST(SemanticVertex256, Refusals) {
  const ShaderModuleRef module = vs11_module();
  // A normal (usage 3) has no role among the module's outputs.
  ShaderTokens normal_reader(ps(3, 0));
  normal_reader.ins2(op::kDcl, {dcl_usage(3), dst(kInput, 0)})
      .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kInput, 0)})
      .end();
  ShaderTokens t1_reader(ps(2, 0));
  // Reads texture coordinate 1, which the vertex module does not write. The link has to fail here
  // rather than leave the pixel input without a source.
  t1_reader.ins2(op::kDcl, {0x80000000u, dst(kTexture, 1)})
      .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kTexture, 1)})
      .end();
  struct Case {
    const char* name;
    ShaderModuleRef vertex;
    ShaderTokens pixel;
    DecodeReason code;
    const char* reason;
  };
  const Case cases[] = {
      {"no module", nullptr, pixel2(), DecodeReason::InvalidOperand, "semantic vertex owner absent"},
      {"unwritten texture coordinate", module, t1_reader, DecodeReason::InvalidDeclaration,
       "pixel channels absent from semantic vertex writes"},
      {"model 3 semantic absent", module, normal_reader, DecodeReason::InvalidDeclaration,
       "pixel semantic absent from neutral vertex interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program23Linkage linkage = link_semantic_vertex(c.vertex, c.pixel);
    EXPECT_FALSE(linkage.status.ok);
    EXPECT_EQ(linkage.status.code, c.code);
    EXPECT_EQ(std::string(linkage.status.reason), c.reason);
  }

  // The vertex256 route on its own.
  Glsl23Options reproject_with_normal;
  reproject_with_normal.position_reprojection = 1;
  // Reprojection is accepted only with plain vertex output, and a location for the authored normal
  // is enough to make the output no longer plain.
  reproject_with_normal.authored_normal_varying_location = 5;
  Glsl23Options duplicate;
  // Two outputs now share one location. The fog case below does the same with the fog varying and
  // output 0, and is reported with a reason of its own.
  duplicate.output_locations[2] = duplicate.output_locations[0];
  Glsl23Options fog_collision;
  fog_collision.fog_location = fog_collision.output_locations[0];
  Glsl23Options no_budget;
  no_budget.source_budget = 0;
  Glsl23Options tiny_budget;
  tiny_budget.source_budget = 64;
  // There is no code column because all four cases are expected to give UnsupportedDeclaration;
  // only the reasons differ.
  struct Emission {
    const char* name;
    Glsl23Options options;
    const char* reason;
  };
  const Emission emissions[] = {
      {"reprojection with normal", reproject_with_normal, "position reproject requires plain semantic vertex output"},
      {"duplicated varying location", duplicate, "varying location duplicated or out of range"},
      {"fog on a varying", fog_collision, "fog varying collision"},
      {"zero budget", no_budget, "module or selected256 output limits invalid"},
  };
  for (const Emission& e : emissions) {
    SCOPED_TRACE(e.name);
    const VertexStageResult23 result = emit_semantic_vertex256(module, e.options, false);
    EXPECT_FALSE(result.status.ok);
    EXPECT_EQ(result.status.code, DecodeReason::UnsupportedDeclaration);
    EXPECT_EQ(std::string(result.status.reason), e.reason);
    EXPECT_TRUE(result.text.empty());
  }
  // Kept out of the table because only the failure and the empty text are checked here, not the
  // code or the reason. Unlike a budget of 0, 64 is a usable value that is just too small for the
  // text.
  const VertexStageResult23 over_budget = emit_semantic_vertex256(module, tiny_budget, false);
  EXPECT_FALSE(over_budget.status.ok);
  EXPECT_TRUE(over_budget.text.empty());
}

}  // namespace
}  // namespace vorla::shader
