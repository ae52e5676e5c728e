// The composite drawn over a colour target: the AO term multiplied into the
// scene, the four debug views, pixels left at the clear depth, authored
// normals, and one pipeline per key.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "runtime/core/log_testing.h"
#include "tests/effects/gtao/gtao_gpu_fixture.h"

namespace vorla::effects::testing {
namespace {

constexpr uint32_t kSceneColor = 0x80C08040u;  // alpha 0x80, to show it is kept
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kMagenta = 0xFFFF00FFu;

// The floor with its top-left quarter left at the clear depth.
DepthScene floor_with_clear_region() {
  DepthScene scene = floor_scene();
  for (uint32_t y = 0; y < kSceneSize / 2; ++y)
    for (uint32_t x = 0; x < kSceneSize / 2; ++x) scene.depth[y * kSceneSize + x] = 1.0f;
  return scene;
}

bool in_clear_region(uint32_t x, uint32_t y) { return x < kSceneSize / 2 && y < kSceneSize / 2; }

class GtaoCompositeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_memory_for_testing();
    ASSERT_NO_THROW(gpu_ = &GtaoGpu::shared());
  }
  // With `normals`, the authored-normal attachment is handed to the record.
  std::vector<uint8_t> evaluate(const DepthScene& scene, const std::vector<uint32_t>* normals = nullptr,
                                uint32_t divisor = 1, uint32_t samples = 1) {
    GtaoSceneParams params = scene_params(scene, divisor, 2);
    params.radius = 2.0f;
    EXPECT_TRUE(gpu_->context().configure(params));
    const GpuImage& depth = gpu_->depth_attachment(scene, samples, normals != nullptr ? *normals : std::vector<uint32_t>{});
    EXPECT_TRUE(gpu_->evaluate(depth, samples, normals != nullptr ? gpu_->normal_attachment().view : VK_NULL_HANDLE))
        << gpu_->log();
    return gpu_->read_ao(gpu_->context().final_ao_image(), kSceneSize, kSceneSize);
  }
  GtaoGpu* gpu_ = nullptr;
  const float clear_view_depth_ = view_depth_of(1.0f);
};

TEST_F(GtaoCompositeTest, TheSceneIsMultipliedByTheTermAndAlphaIsKept) {
  const DepthScene scene = floor_and_wall_scene();
  const std::vector<uint8_t> ao = evaluate(scene);
  const demo::Image composed = gpu_->composite_over(kSceneColor, kSceneSize, kSceneSize, 0.75f, clear_view_depth_, 0);
  uint32_t darkened = 0;
  for (size_t i = 0; i < ao.size(); ++i) {
    const float factor = 1.0f + (static_cast<float>(ao[i]) / 255.0f - 1.0f) * 0.75f;
    for (int shift : {0, 8, 16}) {
      const float expected = static_cast<float>(channel(kSceneColor, shift)) * factor;
      EXPECT_NEAR(static_cast<float>(channel(composed.pixels[i], shift)), expected, 1.5f) << i;
    }
    EXPECT_EQ(channel(composed.pixels[i], 24), 0x80u) << i;
    if (ao[i] < 200) ++darkened;
  }
  EXPECT_GT(darkened, 64u);  // the crease is there to darken
}

TEST_F(GtaoCompositeTest, PixelsAtTheClearDepthAreLeftAlone) {
  const DepthScene scene = floor_with_clear_region();
  evaluate(scene);
  const demo::Image composed = gpu_->composite_over(kSceneColor, kSceneSize, kSceneSize, 1.0f, clear_view_depth_, 0);
  const demo::Image ao_view = gpu_->composite_over(kSceneColor, kSceneSize, kSceneSize, 1.0f, clear_view_depth_, 1);
  for (uint32_t y = 0; y < kSceneSize; ++y) {
    for (uint32_t x = 0; x < kSceneSize; ++x) {
      if (!in_clear_region(x, y)) continue;
      EXPECT_EQ(composed.pixels[y * kSceneSize + x], kSceneColor) << x << "," << y;
      EXPECT_EQ(ao_view.pixels[y * kSceneSize + x] & 0xFFFFFFu, 0xFFFFFFu) << x << "," << y;
    }
  }
}

TEST_F(GtaoCompositeTest, DebugViewsShowDepthNormalsAndReplaceTheColour) {
  const DepthScene scene = floor_with_clear_region();
  evaluate(scene);
  const demo::Image depth_view = gpu_->composite_over(kSceneColor, kSceneSize, kSceneSize, 1.0f, clear_view_depth_, 2);
  const demo::Image normal_view = gpu_->composite_over(kSceneColor, kSceneSize, kSceneSize, 1.0f, clear_view_depth_, 3);
  const uint32_t x = 48, y = 40;  // on the floor
  const float z = view_depth_of(scene.depth[y * kSceneSize + x]);
  const float expected_depth = std::log2(1.0f + z) / std::log2(1.0f + clear_view_depth_) * 255.0f;
  EXPECT_NEAR(static_cast<float>(channel(depth_view.pixels[y * kSceneSize + x], 0)), expected_depth, 1.5f);
  EXPECT_EQ(depth_view.pixels[0] & 0xFFFFFFu, 0xFFFFFFu);  // clear depth: white
  // The floor's normal, 75 degrees down from the view axis: (0, cos, -sin)
  // stored as 0.5 n + 0.5 in red, green, blue.
  const uint32_t normal = normal_view.pixels[y * kSceneSize + x];
  EXPECT_NEAR(static_cast<float>(channel(normal, 16)), 127.5f, 2.0f);
  EXPECT_NEAR(static_cast<float>(channel(normal, 8)), (0.5f + 0.5f * 0.2588f) * 255.0f, 2.0f);
  EXPECT_NEAR(static_cast<float>(channel(normal, 0)), (0.5f - 0.5f * 0.9659f) * 255.0f, 2.0f);
  EXPECT_EQ(normal_view.pixels[0] & 0xFFFFFFu, 0u);  // clear depth: black
  // Blending is off in the debug views: the target's colour is gone, its
  // alpha kept.
  EXPECT_EQ(channel(normal_view.pixels[y * kSceneSize + x], 24), 0x80u);
}

TEST_F(GtaoCompositeTest, AuthoredNormalsShowWhereTheyCover) {
  const DepthScene scene = floor_scene();
  // The left half carries an authored normal facing the camera, except two
  // columns: one whose coverage is not above one half and one whose normal
  // is near zero.
  std::vector<uint32_t> texels(size_t{kSceneSize} * kSceneSize, 0u);
  for (uint32_t y = 0; y < kSceneSize; ++y) {
    for (uint32_t x = 0; x < kSceneSize / 2; ++x) {
      uint32_t texel = 0xFF008080u;  // RGBA8 in memory R, G, B, A: (0.5, 0.5, 0, 1) is n = (0, 0, -1)
      if (x == 8) texel = 0x7F008080u;
      if (x == 12) texel = 0xFF808080u;
      texels[y * kSceneSize + x] = texel;
    }
  }
  // At divisor 2 the normals are chosen at full resolution and copied down;
  // with 4 samples, those of the nearest sample are taken.
  struct Case {
    uint32_t divisor, samples;
  };
  for (const Case c : {Case{1, 1}, Case{2, 1}, Case{1, 4}, Case{2, 4}}) {
    const uint32_t divisor = c.divisor;
    evaluate(scene, &texels, c.divisor, c.samples);
    const demo::Image coverage =
        gpu_->composite_over(kSceneColor, kSceneSize, kSceneSize, 1.0f, clear_view_depth_, 4);
    for (uint32_t y = 0; y < kSceneSize; y += 7) {
      for (uint32_t x = 0; x < kSceneSize; ++x) {
        const bool authored = x < kSceneSize / 2 && x != 8 && x != 12;
        EXPECT_EQ(coverage.pixels[y * kSceneSize + x] | 0xFF000000u, authored ? kGreen : kMagenta)
            << x << "," << y << " divisor " << divisor << " samples " << c.samples;
      }
    }
    // The authored normal is the one the kernels use; beside it, the floor's
    // own from depth.
    const std::vector<uint32_t> used = gpu_->read_words(gpu_->context().normals_image(), kSceneSize, kSceneSize);
    EXPECT_NEAR(unpack_gtao_normal(used[20 * kSceneSize + 4])[2], -1.0f, 1e-3f);
    EXPECT_NEAR(unpack_gtao_normal(used[20 * kSceneSize + 48])[2], -0.9659f, 2e-3f);
  }
}

TEST_F(GtaoCompositeTest, OnePipelinePerKeyEachLoggedOnce) {
  const DepthScene scene = floor_scene();
  evaluate(scene);
  for (uint32_t view : {0u, 1u, 2u, 0u, 4u}) gpu_->composite_over(kSceneColor, 16, 16, 1.0f, clear_view_depth_, view);
  EXPECT_EQ(gpu_->composite().pipeline_count(), 2u);
  EXPECT_EQ(gpu_->log_count("[DEBUG] GTAO composite pipeline ready: samples=1 debug=0"), 1u);
  EXPECT_EQ(gpu_->log_count("[DEBUG] GTAO composite pipeline ready: samples=1 debug=1"), 1u);
}

}  // namespace
}  // namespace vorla::effects::testing
