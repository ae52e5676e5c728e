// Forward sun variants and draws on the machine's driver: a shader model
// 2/3 program drawing one red triangle over the target, lit through a
// forward context of published sun maps.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/effects/stage_override_fixture.h"
#include "tests/effects/sun/sun_forward_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Forward = PrimitiveRenderer::SunForwardContext;
using Draw = PrimitiveRenderer::SunForwardDraw;
using testing::Bgra;

class SunForwardDrawTest : public testing::StageOverrideFixture {
 protected:
  void SetUp() override {
    StageOverrideFixture::SetUp();
    if (HasFatalFailure()) return;
    Access::set_effect_option(*renderer_, 1);
    batches_ = testing::caster_batches(*renderer_);
    maps_ = testing::publish_maps(*renderer_, batches_);
    ASSERT_NE(maps_, nullptr) << log();
    context_ = prepare(0.75f);
    ASSERT_NE(context_, nullptr) << log();
  }
  void TearDown() override {
    context_.reset();
    maps_.reset();
    batches_.clear();
    StageOverrideFixture::TearDown();
  }

  std::shared_ptr<Forward> prepare(float strength) {
    PrimitiveRenderer::SunForwardRequest request = testing::forward_request(maps_, kSize, kSize);
    request.camera.camera.depth_min = state_.min_depth;
    request.camera.camera.depth_max = state_.max_depth;
    request.values[1] = strength;
    return renderer_->prepare_sun_forward(request);
  }

  // The forward draw of `variant` as the executor hands it over.
  uint32_t retain(const std::shared_ptr<Forward>& context, const Shader23DrawRequest& request) {
    Draw draw;
    draw.context = context;
    draw.cohort_frame = maps_->receiver_identity;
    draw.cohort_generation = maps_->generation;
    draw.draw = &request;
    return renderer_->retain_sun_forward_context(draw);
  }

  std::vector<PrimitiveRenderer::DepthDiagnosticBatch> batches_;
  std::shared_ptr<PrimitiveRenderer::SunMapContext> maps_;
  std::shared_ptr<Forward> context_;
};

TEST_F(SunForwardDrawTest, VariantsAreMadeOncePerProgramAndMapKind) {
  const testing::Program variant = renderer_->draw_sun_forward_native(base_, *context_);
  ASSERT_NE(variant, nullptr) << log();
  EXPECT_EQ(variant->forward_sun, 1u);
  EXPECT_EQ(variant->extra_set_layout, context_->storage->layout->set_layout);
  EXPECT_TRUE(variant->needs_extra_set());
  EXPECT_EQ(renderer_->draw_sun_forward_native(base_, *context_), variant);
  EXPECT_EQ(Access::sun_forward(*renderer_)->variants.size(), 1u);

  // A derived program carries an exclusion marker: no variant of a variant.
  EXPECT_EQ(renderer_->draw_sun_forward_native(variant, *context_), nullptr);
  Forward foreign = *context_;
  foreign.session += 1;
  EXPECT_EQ(renderer_->draw_sun_forward_native(base_, foreign), nullptr);
  Forward empty = *context_;
  empty.storage.reset();
  EXPECT_EQ(renderer_->draw_sun_forward_native(base_, empty), nullptr);
}

// The cache holds 128 variants; a new one past that evicts the smallest
// program identity. Placeholder entries with identities above every real
// program's stand in for 127 or 128 earlier programs.
TEST_F(SunForwardDrawTest, TheVariantCacheKeepsOneHundredTwentyEightAndEvictsTheSmallestIdentity) {
  auto& variants = Access::sun_forward(*renderer_)->variants;
  constexpr uint64_t kFirst = 1u << 20;
  ASSERT_LT(base_->id, kFirst);
  for (uint64_t i = 0; i < 127; ++i) variants[{kFirst + i, false}] = nullptr;
  ASSERT_NE(renderer_->draw_sun_forward_native(base_, *context_), nullptr) << log();
  EXPECT_EQ(variants.size(), 128u);  // the 128th stays beside the others
  EXPECT_TRUE(variants.count({kFirst, false}));

  variants.erase({base_->id, false});
  variants[{kFirst + 127, false}] = nullptr;
  ASSERT_EQ(variants.size(), 128u);
  ASSERT_NE(renderer_->draw_sun_forward_native(base_, *context_), nullptr) << log();
  EXPECT_EQ(variants.size(), 128u);
  EXPECT_FALSE(variants.count({kFirst, false}));  // the smallest went first
  EXPECT_TRUE(variants.count({kFirst + 1, false}));
  EXPECT_TRUE(variants.count({base_->id, false}));
  variants.clear();
}

TEST_F(SunForwardDrawTest, ADrawOffTheContextsCameraIsLeftToTheNativeDraw) {
  const testing::Program variant = renderer_->draw_sun_forward_native(base_, *context_);
  ASSERT_NE(variant, nullptr) << log();
  const auto changed = [&](auto change) {
    Shader23DrawRequest request = this->request(variant);
    shader::ShaderUniforms23 uniforms = *vertex_uniforms_;
    DrawStateA state = state_;
    request.vertex_uniforms = &uniforms;
    request.state = &state;
    change(request, uniforms, state);
    return retain(context_, request);
  };
  EXPECT_EQ(changed([](Shader23DrawRequest& r, auto&, auto&) { r.viewport[0] = 1.0f; }), 1u);
  EXPECT_EQ(changed([](auto&, shader::ShaderUniforms23& u, auto&) { u.clip_scale_bias[1] = 1.0f; }), 1u);
  EXPECT_EQ(changed([](auto&, auto&, DrawStateA& s) { s.max_depth = 0.5f; }), 1u);
  const testing::Program plain = base_;
  EXPECT_EQ(changed([&](Shader23DrawRequest& r, auto&, auto&) { r.program = plain; }), 1u);  // not a variant

  Draw stale;
  const Shader23DrawRequest request = this->request(variant);
  stale.context = context_;
  stale.cohort_frame = maps_->receiver_identity;
  stale.cohort_generation = maps_->generation + 1;
  stale.draw = &request;
  EXPECT_EQ(renderer_->retain_sun_forward_context(stale), 1u);
  EXPECT_EQ(retain(context_, request), 0u) << log();
}

// A recorded draw reads its context's sun set until the frame retires,
// even when the executor lets go of the context at once. The first context
// made the variant's pipeline, which keeps it; the second reuses that
// pipeline, so only the frame keeps it.
TEST_F(SunForwardDrawTest, ARecordedDrawKeepsItsContextUntilTheFrameRetires) {
  const testing::Program variant = renderer_->draw_sun_forward_native(base_, *context_);
  ASSERT_NE(variant, nullptr) << log();
  ASSERT_EQ(retain(context_, request(variant)), 0u) << log();
  std::shared_ptr<Forward> second = prepare(0.5f);
  ASSERT_NE(second, nullptr) << log();
  ASSERT_EQ(retain(second, request(variant)), 0u) << log();
  const std::weak_ptr<Forward> kept = second;
  second.reset();
  EXPECT_FALSE(kept.expired()) << "the recorded draw's set was released before the frame ran";
  read_back();  // the frame runs and retires
  EXPECT_TRUE(kept.expired()) << "the frame let go of the context when it retired";
}

TEST_F(SunForwardDrawTest, WithStrengthZeroTheLitDrawEqualsThePlainOne) {
  const Bgra plain = drawn_by(base_);
  EXPECT_EQ(plain.r, 255);
  const std::shared_ptr<Forward> unlit = prepare(0.0f);
  ASSERT_NE(unlit, nullptr) << log();
  const testing::Program variant = renderer_->draw_sun_forward_native(base_, *unlit);
  ASSERT_NE(variant, nullptr) << log();
  ASSERT_TRUE(clear_all(0xFF000000u)) << log();
  ASSERT_EQ(retain(unlit, request(variant)), 0u) << log();
  const std::vector<Bgra> lit = read_back();
  for (const Bgra& pixel : lit) {
    EXPECT_EQ(pixel.r, plain.r);
    EXPECT_EQ(pixel.g, plain.g);
    EXPECT_EQ(pixel.b, plain.b);
  }
}

}  // namespace
}  // namespace vorla::vk
