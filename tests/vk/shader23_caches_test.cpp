// Keys and caches of the shader model 2/3 draw: the pipeline cache's
// least-recently-used eviction at its capacity, what enters the pipeline
// key, and when a uniform block reuses the range of the last one.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "runtime/vk/shader23_caches.h"

namespace vorla::vk {
namespace {

// Leaves the other fields at their defaults, so two keys made here are equal exactly when their
// program numbers are.
Pipeline23Key key_for_program(uint64_t program) {
  Pipeline23Key key;
  key.program_id = program;
  return key;
}

TEST(Pipeline23Cache, HoldsTwoThousandFortyEightPipelinesByDefault) {
  EXPECT_EQ(Pipeline23Cache().capacity(), 2048u);
}

TEST(Pipeline23Cache, FullCacheEvictsTheLeastRecentlyUsedPipeline) {
  // Room for three, so the fourth insert has to evict.
  Pipeline23Cache cache(3);
  // Watches pipeline 2 without owning it, so the test can see it destroyed once the cache lets go.
  std::weak_ptr<Pipeline23> second;
  std::shared_ptr<Pipeline23> third;  // as a frame that retained it holds it
  for (uint64_t program = 1; program <= 3; ++program) {
    auto pipeline = std::make_shared<Pipeline23>();
    if (program == 2) second = pipeline;
    if (program == 3) third = pipeline;
    // The last argument rises with the calls: 1, 2, 3 here and 4 for the lookup below. After the
    // loop the cache alone holds pipelines 1 and 2, while 3 is also held by the test.
    cache.insert(key_for_program(program), pipeline, program);
  }
  // The hit moves program 1 to the recent end, so the order from oldest is now 2, 3, 1 and the
  // next insert evicts 2 instead of 1.
  ASSERT_TRUE(cache.find(key_for_program(1), 4)) << "program 1 is now the most recent";
  EXPECT_FALSE(cache.find(key_for_program(9), 5));
  cache.insert(key_for_program(4), std::make_shared<Pipeline23>(), 5);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.contains(key_for_program(2)));
  EXPECT_TRUE(second.expired()) << "nothing else held it";
  for (uint64_t program : {1, 3, 4}) EXPECT_TRUE(cache.contains(key_for_program(program))) << program;
  EXPECT_EQ(cache.totals().evictions, 1u);
  // One hit and one miss come from the two find calls; the contains calls before this line are not
  // counted.
  EXPECT_EQ(cache.totals().hits, 1u);
  EXPECT_EQ(cache.totals().misses, 1u);
  EXPECT_EQ(cache.totals().peak, 3u);

  // Evicts 3, the oldest of 3, 1, 4. The contains calls above asked for 1 first, so if they
  // counted as uses, 1 would be evicted here.
  cache.insert(key_for_program(5), std::make_shared<Pipeline23>(), 6);
  EXPECT_FALSE(cache.contains(key_for_program(3)));
  EXPECT_TRUE(cache.contains(key_for_program(1)));
  EXPECT_EQ(third.use_count(), 1) << "an evicted pipeline lives on while a frame holds it";
}

TEST(Pipeline23Cache, ReplacingACachedKeyEvictsNothing) {
  Pipeline23Cache cache(2);
  cache.insert(key_for_program(1), std::make_shared<Pipeline23>(), 1);
  cache.insert(key_for_program(2), std::make_shared<Pipeline23>(), 2);
  // The cache is already full, but this key is in it: the entry is replaced in place and program 1
  // has to stay.
  cache.insert(key_for_program(2), std::make_shared<Pipeline23>(), 3);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.totals().evictions, 0u);
}

class Pipeline23KeyTest : public ::testing::Test {
 protected:
  // Builds a key through the production function from one state, with the bindings and the fog
  // input as the only other choices. The strides come from the member, so a test can change them
  // between two calls.
  Pipeline23Key key(const DrawStateA& state, uint32_t binding_mask = 1, bool fog = true) {
    Pipeline23Inputs inputs;
    inputs.strides = strides_;
    inputs.binding_mask = binding_mask;
    inputs.primitive_type = 4;
    inputs.state = &state;
    inputs.program_id = 11;
    inputs.pixel_takes_fog = fog;
    return make_pipeline23_key(inputs);
  }
  // Four different values, so a stride taken from the wrong binding is noticed; the remaining
  // twelve are 0.
  std::array<uint32_t, 16> strides_{32, 12, 16, 20};
};

TEST_F(Pipeline23KeyTest, SwitchedOffBlendAndStencilDoNotSplitTheCache) {
  DrawStateA plain;
  DrawStateA other_blend = plain;
  other_blend.source_blend = 5;
  other_blend.destination_blend = 6;
  other_blend.blend_operation = 3;
  DrawStateA other_stencil = plain;
  other_stencil.stencil_fail = 3;
  other_stencil.stencil_pass = 4;
  other_stencil.stencil_comparison = 2;
  // The enable switches are untouched, so the differing factors and operations must drop out of
  // the key. Otherwise identical pipelines would take up several entries.
  EXPECT_EQ(key(plain), key(other_blend));
  EXPECT_EQ(key(plain), key(other_stencil));

  // With blending on in both states the same differences count. The stencil part below repeats
  // this, and the depth comparison enters the key without a switch being touched.
  other_blend.blend_enable = 1;
  DrawStateA blend_on = plain;
  blend_on.blend_enable = 1;
  EXPECT_NE(key(blend_on), key(other_blend));
  other_stencil.stencil_enable = 1;
  DrawStateA stencil_on = plain;
  stencil_on.stencil_enable = 1;
  EXPECT_NE(key(stencil_on), key(other_stencil));
  DrawStateA depth = plain;
  depth.depth_comparison = 2;
  EXPECT_NE(key(plain), key(depth));
}

TEST_F(Pipeline23KeyTest, OnlyUsedBindingsEnterTheKey) {
  DrawStateA state;
  EXPECT_EQ(key(state, 0b0010).stream0_stride, 0u) << "binding 0 unused";
  EXPECT_EQ(key(state, 0b0101).stream0_stride, 32u);
  // Mask 0b0101 uses bindings 0 and 2. The 32 of binding 0 goes to its own field and leaves index
  // 0 of the array at 0, while binding 2 keeps its 16.
  EXPECT_EQ(key(state, 0b0101).binding_strides, (std::array<uint32_t, 16>{0, 0, 16}));
  // Binding 1 is not in the mask, so 99 and 12 must lead to the same key.
  strides_[1] = 99;
  const Pipeline23Key before = key(state, 0b0101);
  strides_[1] = 12;
  EXPECT_EQ(before, key(state, 0b0101));
}

TEST_F(Pipeline23KeyTest, AlphaAndFogSpecialisations) {
  struct Case {
    uint32_t alpha_test;
    uint32_t expected;
  };
  // The shift binds tighter than the bitwise or. A comparison without the enable bit gives 0, and
  // so does 8, which passes every pixel in Direct3D. Comparison 5 is kept as 5, without the 0x80
  // in the low bits.
  for (const Case c : {Case{0, 0}, Case{5u << kAlphaTestComparisonShift, 0},
                       Case{kAlphaTestEnable | 8u << kAlphaTestComparisonShift, 0},
                       Case{kAlphaTestEnable | 5u << kAlphaTestComparisonShift | 0x80, 5}}) {
    DrawStateA state;
    state.alpha_test = c.alpha_test;
    EXPECT_EQ(key(state).alpha_comparison, c.expected) << std::hex << c.alpha_test;
  }
  DrawStateA fog;
  EXPECT_EQ(key(fog).fog, 0u) << "fog off";
  fog.fog_enable = 1;
  fog.fog_mode = 3;
  // The mode is stored plus one, 3 as 4, which leaves 0 to mean no fog.
  EXPECT_EQ(key(fog).fog, 4u);
  EXPECT_EQ(key(fog, 1, false).fog, 0u) << "the pixel stage takes no fog";
  fog.fog_mode = 1;
  fog.fog_flag = 0;
  // Mode 1 is stored as 2, and clearing fog_flag adds 0x100.
  EXPECT_EQ(key(fog).fog, 0x102u);
}

TEST(Shader23Uniforms, ReuseNeedsSameShapeAndEitherOneVersionOrEqualBytes) {
  const std::vector<uint8_t> bytes(kShader23UniformBlockBytes, 7);
  std::vector<uint8_t> changed = bytes;
  // A single differing byte, so only a comparison of the contents can tell the two blocks apart.
  changed[4000] = 8;
  Shader23UniformRecord last;
  const Shader23UniformBlock first{bytes, 3, 0x10, 42};
  // Must run before the first remember call, while the record is still empty.
  EXPECT_FALSE(shader23_uniform_reusable(last, first)) << "nothing written yet";
  remember_shader23_uniform(last, first, 5104 * 2);
  EXPECT_EQ(last.offset, 5104u * 2);

  struct Case {
    const char* name;
    Shader23UniformBlock block;
    bool reused;
  };
  const std::vector<uint8_t> half(kShader23UniformBlockBytes / 2, 7);
  // Size, texture set revision and residency mask have to match first: the last three rows fail
  // despite the matching version 42. Then an equal nonzero version is enough, which the first row
  // shows by passing changed bytes. In the remaining cases the bytes decide.
  const Case cases[] = {
      {"same nonzero version: bytes not compared", {changed, 3, 0x10, 42}, true},
      {"no version, equal bytes", {bytes, 3, 0x10, 0}, true},
      {"no version, changed bytes", {changed, 3, 0x10, 0}, false},
      {"other version, equal bytes", {bytes, 3, 0x10, 43}, true},
      {"other version, changed bytes", {changed, 3, 0x10, 43}, false},
      {"other texture set revision", {bytes, 4, 0x10, 42}, false},
      {"other residency mask", {bytes, 3, 0x11, 42}, false},
      {"other size", {half, 3, 0x10, 42}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(shader23_uniform_reusable(last, c.block), c.reused) << c.name;

  // Stores version 0, so that the check below meets equal zeros on both sides, which must not take
  // the shortcut for equal versions.
  remember_shader23_uniform(last, {bytes, 3, 0x10, 0}, 0);
  EXPECT_FALSE(shader23_uniform_reusable(last, {changed, 3, 0x10, 0}))
      << "version 0 on both is no version: the bytes decide";
}

}  // namespace
}  // namespace vorla::vk
