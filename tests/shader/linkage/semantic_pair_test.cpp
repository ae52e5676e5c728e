// Sealed pixel shader 1.x modules linked with a sealed vertex module or with
// vertex shader words of model 2 or 3: every pair compiles and meets at each
// component, and the pair routes refuse what they cannot link.

#include <gtest/gtest.h>

#include <string>

#include "runtime/shader/linkage/semantic_fragment256.h"
#include "runtime/shader/pixel/pixel_sealing.h"
#include "tests/shader/linkage/linkage_test_programs.h"
#include "tests/shader/linkage/linkage_vs11_module.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// ps_1_1: tex tN; mul r0, tN, v0.
ShaderModuleRef pixel_module(uint32_t stage = 0) {
  ShaderTokens p(ps1(1));
  // The stage picks the register for both the tex destination and the mul operand. With stage 2
  // the module samples t2 and needs texture coordinate 2 from the vertex side, while colour always
  // comes from v0.
  p.ins(op::kTex, {dst(kTexture, stage)}).ins(op::kMul, {dst(kTemp, 0), src(kTexture, stage), src(kInput, 0)}).end();
  PixelImportOptions options;
  init_pixel_import_options(options);
  const PixelSealResult sealed =
      seal_pixel_semantics(decode_shader_program(p.data(), p.size(), false, DecodeMode::Device), options, false);
  EXPECT_TRUE(sealed.status.ok) << sealed.status.reason;
  return sealed.module;
}

// Base request for the pair tests, with logging off. The other request builders start from it, so
// each differs from a plain link only in the fields it sets.
Program23LinkRequest quiet() {
  Program23LinkRequest request;
  request.log = false;
  return request;
}

// The two fields belong together: a receiver normal without a receiver output is refused, as the
// "authored normal without receiver" case shows.
Program23LinkRequest with_receiver() {
  Program23LinkRequest request = quiet();
  request.receiver_output = 2;
  request.receiver_normal = {1, kNoReceiverNormalRegister};
  return request;
}

// Sampler 0 is marked in two places, bit 0 of the mask and entry 0 of the signature. Keep them in
// step: for cubes, a mask bit that the signature does not back up is refused.
Program23LinkRequest projected_sampler0() {
  Program23LinkRequest request = quiet();
  request.projected_mask = 1;
  request.signature.entries[0].projected = 1;
  return request;
}

// Takes the vertex side as raw token words instead of a sealed module, which selects the other
// pair route. Callers may pass a temporary, whose words live only until the end of the calling
// statement.
Program23Linkage source_pair(const ShaderTokens& vertex, const ShaderModuleRef& pixel,
                             const Program23LinkRequest& request = quiet()) {
  return link_program23_source_pair(vertex.data(), vertex.size(), pixel, request);
}

void expect_linked(const Program23Linkage& linkage) {
  // A failed ASSERT leaves this helper only, not the test that called it. Tests that go on to read
  // the plan assert the status again themselves.
  ASSERT_TRUE(linkage.status.ok) << linkage.status.reason;
  EXPECT_EQ(linkage.route, kRouteLinked);
  EXPECT_TRUE(std::holds_alternative<ShaderModuleRef>(linkage.fragment.source));
  expect_stages_meet(linkage.vertex.text, linkage.fragment.text);
}

TEST(SemanticPairLinkage, SemanticPairsCompileAndMeetAtEveryComponent) {
  const ShaderModuleRef vertex = vs11_module();
  const ShaderModuleRef pixel = pixel_module();
  ASSERT_TRUE(vertex && pixel);
  struct Case {
    const char* name;
    ShaderModuleRef pixel;
    Program23LinkRequest request;
  };
  const Case cases[] = {
      {"plain", pixel, quiet()},
      {"texture coordinate 2", pixel_module(2), quiet()},
      {"receiver and authored normal", pixel, with_receiver()},
      {"projected sampler", pixel, projected_sampler0()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vertex module is the same for each case, so a failure here points at the pixel module or
    // the request named in the trace.
    const Program23Linkage linkage = link_program23_semantic_pair(vertex, c.pixel, c.request);
    expect_linked(linkage);
    EXPECT_TRUE(std::holds_alternative<ShaderModuleRef>(linkage.vertex.source));
    EXPECT_NE(linkage.plan.pixel.fog_location, -1);  // a PS1 module takes fog
  }
  const Program23Linkage receiver = link_program23_semantic_pair(vertex, pixel, with_receiver());
  ASSERT_TRUE(receiver.status.ok);
  EXPECT_NE(receiver.plan.pixel.authored_normal_varying_location, -1);
  // The same two modules are linked with and without the receiver. They must compare equal, so
  // this comparison looks at the linked programs and not at the extras a request adds.
  EXPECT_TRUE(program23_links_equal(receiver, link_program23_semantic_pair(vertex, pixel, quiet())));
}

TEST(SemanticPairLinkage, SourcePairsCompileAndMeetAtEveryComponent) {
  const ShaderModuleRef pixel = pixel_module();
  ASSERT_TRUE(pixel);
  const Program23Linkage model2 = source_pair(vertex2(), pixel);
  expect_linked(model2);
  // A source pair keeps the prepared vertex program as its source, where a semantic pair keeps the
  // sealed module.
  EXPECT_TRUE(std::holds_alternative<PreparedProgram23>(model2.vertex.source));
  // Colour 0 and texture coordinate 0, then fog.
  EXPECT_EQ(model2.plan.pixel.input_locations[0], 0);
  // Locations are packed over the inputs actually read. Slot 0 takes 0, the unread slot 1 takes
  // none, slot 2 takes 1, and fog follows at 2.
  EXPECT_EQ(model2.plan.pixel.input_locations[2], 1);
  EXPECT_EQ(model2.plan.pixel.fog_location, 2);
  expect_linked(source_pair(vertex2(), pixel, with_receiver()));

  // Model 3: texture coordinate 2 lives in o4, colour in o1.
  const Program23Linkage model3 = source_pair(vertex3(), pixel_module(2));
  expect_linked(model3);
  ASSERT_TRUE(model3.status.ok);
  // Both halves must agree that there is no fog varying. A fog input in the fragment without a
  // matching vertex output would leave the stages not meeting.
  EXPECT_EQ(model3.plan.pixel.fog_location, -1);
  EXPECT_EQ(model3.plan.vertex.fog_location, -1);
  EXPECT_FALSE(contains(model3.fragment.text, "legacy_fog"));
}

TEST(SemanticPairLinkage, Refusals) {
  const ShaderModuleRef vertex = vs11_module();
  const ShaderModuleRef pixel = pixel_module();
  ShaderTokens vs11_words(kVs11);
  // A minimal vs_1_1 program that copies v0 to the position. The source route turns model 1 words
  // away whatever they do, because that model has to arrive as a sealed module.
  vs11_words.ins(op::kMov, {oPos(), src(kInput, 0)}).end();
  Program23LinkRequest cube_without_signature = quiet();
  // Bit 0 claims a cube for sampler 0 while entry 0 of the signature keeps its default shape, so
  // the two contradict each other.
  cube_without_signature.cube_mask = 1;
  Program23LinkRequest cube_and_depth = quiet();
  cube_and_depth.cube_mask = 1;
  // Bit 0 is set in both masks, asking for a cube and a depth compare on the same sampler.
  cube_and_depth.depth_compare_mask = 1;
  cube_and_depth.signature.entries[0].shape = 2;
  Program23LinkRequest unknown_receiver = quiet();
  unknown_receiver.receiver_output = 3;
  Program23LinkRequest normal_without_receiver = quiet();
  normal_without_receiver.receiver_normal = {1, kNoReceiverNormalRegister};
  Program23LinkRequest narrow_schema = quiet();
  narrow_schema.constant_schema = 2;
  // Each case stores a finished linkage instead of its inputs, because the cases go through two
  // different link functions. All links thus run while the table is built, before the first trace
  // is set.
  struct Case {
    const char* name;
    Program23Linkage linkage;
    DecodeReason code;
    const char* reason;
  };
  const Case cases[] = {
      {"no vertex module", link_program23_semantic_pair(nullptr, pixel, quiet()), DecodeReason::InvalidOperand,
       "semantic vertex owner absent"},
      {"no pixel module", link_program23_semantic_pair(vertex, nullptr, quiet()), DecodeReason::UnsupportedDeclaration,
       "semantic fragment owner or exact sampling shape invalid"},
      {"cube mask the signature does not state", link_program23_semantic_pair(vertex, pixel, cube_without_signature),
       DecodeReason::UnsupportedDeclaration, "semantic fragment owner or exact sampling shape invalid"},
      {"cube and depth compare", link_program23_semantic_pair(vertex, pixel, cube_and_depth),
       DecodeReason::UnsupportedDeclaration, "semantic fragment owner or exact sampling shape invalid"},
      {"constant schema 2", link_program23_semantic_pair(vertex, pixel, narrow_schema),
       DecodeReason::UnsupportedDeclaration, "module exceeds explicit selected fragment binding schema"},
      {"pixel module as vertex", link_program23_semantic_pair(pixel, pixel, quiet()),
       DecodeReason::UnsupportedDeclaration, "vertex module stage invalid"},
      {"unwritten texture coordinate", source_pair(vertex2(), pixel_module(1)), DecodeReason::InvalidDeclaration,
       "semantic fragment channels absent from required vertex writes or initialized exports"},
      {"VS1 words", source_pair(vs11_words, pixel), DecodeReason::UnsupportedDeclaration,
       "VS1 requires sealed semantic vertex owner"},
      {"pixel words as vertex", source_pair(pixel2(), pixel), DecodeReason::UnsupportedDeclaration,
       "source stage is not vertex"},
      {"unknown receiver", link_program23_semantic_pair(vertex, pixel, unknown_receiver),
       DecodeReason::InvalidDeclaration, "unknown receiver output ABI"},
      {"authored normal without receiver", source_pair(vertex2(), pixel, normal_without_receiver),
       DecodeReason::InvalidDeclaration, "invalid authored normal input request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.linkage.status.ok);
    EXPECT_EQ(c.linkage.status.code, c.code);
    EXPECT_EQ(std::string(c.linkage.status.reason), c.reason);
    // Neither half may survive a refusal, even when only one side of the pair is at fault.
    EXPECT_TRUE(c.linkage.vertex.text.empty() && c.linkage.fragment.text.empty());
  }
}

}  // namespace
}  // namespace vorla::shader
