// Linkage of register-model vertex and pixel programs: varying numbering,
// refusals, the authored normal, the cache equality, and every linked pair
// compiled and compared at the SPIR-V interface.

#include "runtime/shader/linkage/program23_linkage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/shader/linkage/linkage_test_programs.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Links small vertex and pixel token programs and checks the plan, the emitted texts, the refusals
// and the equality used for caching. The plan ties the stages together: vertex.output_locations
// and pixel.input_locations are indexed by slot or register and must name the same location for a
// value that crosses over, with -1 for an output that does not. link_source_pair is the common
// entry and turns logging off in its own copy of the request. Working pairs are compiled and
// compared by expect_stages_meet, and a finished linkage also serves as the start for re-emitting
// a fragment with other options.
Program23Linkage link_source_pair(const ShaderTokens& vertex, const ShaderTokens& pixel,
                                  Program23LinkRequest request = {}) {
  request.log = false;
  return link_program23_source_vertex(vertex.data(), vertex.size(), pixel.data(), pixel.size(), request);
}

std::string reason_of(const Program23Linkage& linkage) { return linkage.status.reason; }

TEST(Program23Linkage, LinkedPairsCompileAndMeetAtEveryComponent) {
  struct Case {
    const char* name;
    ShaderTokens vertex, pixel;
  };
  // In the second pair the vertex program writes more than the pixel reads. That is allowed: the
  // check asks just that each pixel input has a matching output.
  const Case cases[] = {
      {"vs2 with ps2", vertex2(), pixel2()},
      {"vs2 with a t3-only ps2", vertex2(), pixel2_t3_only()},
      {"vs3 with ps3", vertex3(), pixel3()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program23Linkage linkage = link_source_pair(c.vertex, c.pixel);
    ASSERT_TRUE(linkage.status.ok) << linkage.status.reason;
    EXPECT_EQ(linkage.route, kRouteLinked);
    // Each stage keeps its prepared program, which the fragment needs to be emitted again with
    // other options.
    EXPECT_TRUE(std::holds_alternative<PreparedProgram23>(linkage.vertex.source));
    EXPECT_TRUE(std::holds_alternative<PreparedProgram23>(linkage.fragment.source));
    expect_stages_meet(linkage.vertex.text, linkage.fragment.text);
  }
}

TEST(Program23Linkage, InterfaceCheckCatchesAMismatchedPair) {
  // The same pair with the vertex stage emitted for other locations: the
  // compiler links such stages without a word, the interface check must not.
  const Program23Linkage linkage = link_source_pair(vertex2(), pixel2());
  ASSERT_TRUE(linkage.status.ok) << linkage.status.reason;
  Glsl23Options shifted = linkage.plan.vertex;
  // Colour sits at location 0 and t0 at 1, so the swap sends oT0 to location 0. It writes just x
  // and y there, while the pixel reads all four components of v0 from that location.
  std::swap(shifted.output_locations[0], shifted.output_locations[2]);
  const Prepared23Result vertex = prepare_program23(vertex2().data(), vertex2().size(), false);
  ASSERT_TRUE(vertex.status.ok);
  const Glsl23Result emitted = emit_glsl23(vertex.prepared, shifted, false);
  ASSERT_TRUE(emitted.emission) << emitted.status.reason;
  const SpirvInterface written = compiled_interface(emitted.emission->text, GlslStage::Vertex);
  const SpirvInterface read = compiled_interface(linkage.fragment.text, GlslStage::Fragment);
  EXPECT_NE(check_stage_interface(written, read), "");
}

TEST(Program23Linkage, LegacyLinkageNumbersSlotsInOrderThenFog) {
  const Program23Linkage both = link_source_pair(vertex2(), pixel2());
  ASSERT_TRUE(both.status.ok) << both.status.reason;
  // Slot 0 is v0 and slot 2 is t0, with the unread slot 1 taking no location. So v0 gets 0, t0
  // gets 1 and fog follows at 2, which makes three varyings.
  EXPECT_EQ(both.plan.pixel.input_locations[0], 0);  // v0
  EXPECT_EQ(both.plan.pixel.input_locations[2], 1);  // t0
  EXPECT_EQ(both.plan.vertex.output_locations[0], 0);
  EXPECT_EQ(both.plan.vertex.output_locations[2], 1);
  EXPECT_EQ(both.plan.pixel.fog_location, 2);
  EXPECT_EQ(both.plan.vertex.fog_location, 2);
  EXPECT_EQ(both.plan.varying_count, 3);

  const Program23Linkage t3 = link_source_pair(vertex2(), pixel2_t3_only());
  ASSERT_TRUE(t3.status.ok) << t3.status.reason;
  // Texture coordinates start at slot 2, so t3 is slot 5. Locations are packed: as the sole input
  // it gets location 0, and fog moves down to 1.
  EXPECT_EQ(t3.plan.pixel.input_locations[5], 0);
  EXPECT_EQ(t3.plan.vertex.output_locations[5], 0);
  EXPECT_EQ(t3.plan.pixel.fog_location, 1);
  EXPECT_EQ(t3.plan.vertex.fog_location, 1);
  EXPECT_EQ(t3.plan.pixel_slots, 1u << 5);
  // vertex2 also writes oD0 and oT0, but the mask holds what the pixel reads; fog is in
  // varying_count and not in the masks.
  EXPECT_EQ(t3.plan.vertex_slots, 1u << 5);
  EXPECT_EQ(t3.plan.varying_count, 2);
  for (size_t slot = 0; slot < 12; ++slot) {
    if (slot != 5) {
      EXPECT_EQ(t3.plan.vertex.output_locations[slot], -1) << slot;
    }
  }
}

// Model 3 pairs values by declared usage and index, not by register number. Locations go up in
// pixel register order, so v0 gets 0 and v3 gets 1, and there is no fog location.
TEST(Program23Linkage, Model3LinkageMatchesDeclarationsWithoutFog) {
  const Program23Linkage linkage = link_source_pair(vertex3(), pixel3());
  ASSERT_TRUE(linkage.status.ok) << linkage.status.reason;
  // Pixel v0 (colour) comes from o1, v3 (texture coordinate 2) from o4.
  EXPECT_EQ(linkage.plan.pixel.input_locations[0], 0);
  EXPECT_EQ(linkage.plan.vertex.output_locations[1], 0);
  EXPECT_EQ(linkage.plan.pixel.input_locations[3], 1);
  EXPECT_EQ(linkage.plan.vertex.output_locations[4], 1);
  EXPECT_EQ(linkage.plan.vertex.output_locations[0], -1);  // position is no varying
  EXPECT_EQ(linkage.plan.pixel.fog_location, -1);
  EXPECT_EQ(linkage.plan.varying_count, 2);
  // Each mask is in its own stage's register numbers, so the two differ for the same two values: 0
  // and 3 against 1 and 4.
  EXPECT_EQ(linkage.plan.pixel_slots, (1u << 0) | (1u << 3));
  EXPECT_EQ(linkage.plan.vertex_slots, (1u << 1) | (1u << 4));
}

TEST(Program23Linkage, Refusals) {
  // oT3 carries only xy when colour is absent; a pixel reading t3.xyzw wants more.
  ShaderTokens narrow_t3 = vertex2_without_color();
  struct Case {
    const char* name;
    ShaderTokens vertex, pixel;
    Program23LinkRequest request;
    DecodeReason code;
    const char* reason;
  };
  Program23LinkRequest kind1_with_normal;
  kind1_with_normal.receiver_output = 1;
  kind1_with_normal.receiver_normal = {1, kNoReceiverNormalRegister};
  Program23LinkRequest unknown_kind;
  unknown_kind.receiver_output = 3;
  Program23LinkRequest normal_off_with_register;
  // Names register 2 while the first value says no normal is wanted, and that is refused rather
  // than ignored.
  normal_off_with_register.receiver_normal = {0, 2};
  // The third case passes two programs that link the other way round, so the order alone is what
  // gets refused.
  const Case cases[] = {
      {"vs2 with ps3", vertex2(), pixel3(), {}, DecodeReason::InvalidDeclaration,
       "hardware linkage requires VS1/VS2 with PS1/PS2, or VS3 with PS3"},
      {"vs3 with ps2", vertex3(), pixel2(), {}, DecodeReason::InvalidDeclaration,
       "hardware linkage requires VS1/VS2 with PS1/PS2, or VS3 with PS3"},
      {"pixel then vertex", pixel2(), vertex2(), {}, DecodeReason::InvalidDeclaration,
       "expected vertex then pixel shader"},
      {"unwritten components", narrow_t3, pixel2_t3_only(), {}, DecodeReason::InvalidDeclaration,
       "legacy pixel input components are not written by the vertex shader"},
      {"authored normal with receiver kind 1", vertex2(), pixel2(), kind1_with_normal,
       DecodeReason::InvalidDeclaration, "invalid authored normal input request"},
      {"register without request", vertex2(), pixel2(), normal_off_with_register, DecodeReason::InvalidDeclaration,
       "invalid authored normal input request"},
      {"unknown receiver kind", vertex2(), pixel2(), unknown_kind, DecodeReason::InvalidDeclaration,
       "unknown auxiliary receiver output ABI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program23Linkage linkage = link_source_pair(c.vertex, c.pixel, c.request);
    EXPECT_FALSE(linkage.status.ok);
    EXPECT_EQ(linkage.status.code, c.code);
    EXPECT_EQ(reason_of(linkage), c.reason);
    EXPECT_TRUE(linkage.vertex.text.empty());
    EXPECT_TRUE(linkage.fragment.text.empty());
  }
}

TEST(Program23Linkage, VertexShader11WordsNeedTheSemanticModule) {
  // The same version links elsewhere as an imported module; as raw words it is turned away by its
  // version.
  ShaderTokens vs11(kVs11);
  vs11.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).end();
  const Program23Linkage linkage = link_source_pair(vs11, pixel2());
  EXPECT_FALSE(linkage.status.ok);
  EXPECT_EQ(linkage.status.code, DecodeReason::UnsupportedVersion);
  EXPECT_EQ(reason_of(linkage), "VS1 requires a sealed semantic vertex module");
}

TEST(Program23Linkage, MissingMaskedComponentsRefuseModel3) {
  // ps_3_0 reading texture coordinate 2 as xyzw from a vertex that declares xy.
  ShaderTokens pixel(ps(3, 0));
  // No write mask is given, so the declaration covers xyzw, while vertex3 declares its output with
  // mask 3, xy. The missing z and w are refused, not filled in.
  pixel.ins2(op::kDcl, {dcl_usage(kUsageTexcoord, 2), dst(kInput, 3)})
      .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kInput, 3)})
      .end();
  const Program23Linkage linkage = link_source_pair(vertex3(), pixel);
  EXPECT_FALSE(linkage.status.ok);
  EXPECT_EQ(reason_of(linkage), "vertex semantic does not supply declared pixel components");
}

TEST(Program23Linkage, AuthoredNormalTakesAFreeAttributeOrReusesTheReadOne) {
  Program23LinkRequest request;
  request.receiver_output = 2;
  request.receiver_normal = {1, kNoReceiverNormalRegister};
  const Program23Linkage free_slot = link_source_pair(vertex2(), pixel2(), request);
  ASSERT_TRUE(free_slot.status.ok) << free_slot.status.reason;
  // vertex2 reads v0 and v1 at their own locations; 2 is the lowest free one.
  EXPECT_EQ(free_slot.plan.vertex.authored_normal_location, 2);
  EXPECT_EQ(free_slot.plan.vertex.authored_normal_reuse_register, -1);
  // Varyings 0 (v0), 1 (t0), fog 2: the normal goes to 3.
  EXPECT_EQ(free_slot.plan.vertex.authored_normal_varying_location, 3);
  EXPECT_EQ(free_slot.plan.pixel.authored_normal_varying_location, 3);
  EXPECT_EQ(free_slot.plan.varying_count, 4);
  expect_stages_meet(free_slot.vertex.text, free_slot.fragment.text);

  // Register 1 is the colour input vertex2 already declares, so the normal shares attribute
  // location 1 instead of taking 2.
  request.receiver_normal = {1, 1};
  const Program23Linkage reused = link_source_pair(vertex2(), pixel2(), request);
  ASSERT_TRUE(reused.status.ok) << reused.status.reason;
  EXPECT_EQ(reused.plan.vertex.authored_normal_location, 1);
  EXPECT_EQ(reused.plan.vertex.authored_normal_reuse_register, 1);
  expect_stages_meet(reused.vertex.text, reused.fragment.text);
}

TEST(Program23Linkage, CacheEqualityIgnoresReceiverKindAndAuthoredNormal) {
  const Program23Linkage plain = link_source_pair(vertex2(), pixel2());
  Program23LinkRequest receiver;
  receiver.receiver_output = 2;
  receiver.receiver_normal = {1, kNoReceiverNormalRegister};
  const Program23Linkage with_receiver = link_source_pair(vertex2(), pixel2(), receiver);
  ASSERT_TRUE(plain.status.ok && with_receiver.status.ok);
  // Shows that the two links really differ, so the equality below is not trivially true. A caller
  // cannot use that equality to tell a receiver link from a plain one.
  EXPECT_NE(plain.plan.varying_count, with_receiver.plan.varying_count);
  EXPECT_TRUE(program23_links_equal(plain, with_receiver));
  EXPECT_TRUE(program23_links_equal(plain, link_source_pair(vertex2(), pixel2())));

  Program23LinkRequest soft;
  soft.soft_shadow = 1;
  EXPECT_FALSE(program23_links_equal(plain, link_source_pair(vertex2(), pixel2(), soft)));
  EXPECT_FALSE(program23_links_equal(plain, link_source_pair(vertex2(), pixel2_t3_only())));
}

TEST(Program23Linkage, VariantReemissionKeepsTheProgram) {
  const Program23Linkage linkage = link_source_pair(vertex2(), pixel2());
  ASSERT_TRUE(linkage.status.ok);
  // The copy keeps the input locations, so the new fragment still fits the vertex stage.
  Glsl23Options options = linkage.plan.pixel;
  options.depth_winner = 1;
  const FragmentStageResult23 variant = specialize_fragment_variant(linkage.fragment, options, false);
  ASSERT_TRUE(variant.status.ok) << variant.status.reason;
  // The shader program itself is unchanged: the same instruction count and an equal result,
  // although the text differs.
  EXPECT_EQ(variant.instruction_count, linkage.fragment.instruction_count);
  EXPECT_NE(variant.text, linkage.fragment.text);
  EXPECT_TRUE(fragment_results_equal(variant, linkage.fragment));
  const GlslCompile compiled = compile_glsl(variant.text, GlslStage::Fragment);
  EXPECT_TRUE(compiled.ok) << compiled.log;

  // A default result has no prepared program to emit from, so it is refused with a reason.
  const FragmentStageResult23 empty_source = specialize_fragment_variant(FragmentStageResult23{}, options, false);
  EXPECT_FALSE(empty_source.status.ok);
  EXPECT_EQ(std::string(empty_source.status.reason), "fragment specialization requires real module/source owner");
}

TEST(Program23Linkage, EmptyStagesCompareAsTheCacheExpects) {
  // An empty vertex result does not match even another empty one, while two empty fragments
  // compare equal.
  EXPECT_FALSE(vertex_results_equal(VertexStageResult23{}, VertexStageResult23{}));
  EXPECT_TRUE(fragment_results_equal(FragmentStageResult23{}, FragmentStageResult23{}));
}

}  // namespace
}  // namespace vorla::shader
