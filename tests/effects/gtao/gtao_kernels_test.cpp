// The kernels on known depth scenes: a floor seen at an angle is open, a
// floor meeting a wall darkens toward the crease, the reduced resolutions
// give the full-resolution picture, and a multisampled depth attachment
// gives the single-sample one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "runtime/core/log_testing.h"
#include "tests/effects/gtao/gtao_main_pass_model.h"
#include "tests/effects/gtao/gtao_gpu_fixture.h"

namespace vorla::effects::testing {
namespace {

class GtaoKernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_memory_for_testing();
    ASSERT_NO_THROW(gpu_ = &GtaoGpu::shared());
  }

  // The final AO picture of `scene` at full resolution.
  std::vector<uint8_t> evaluate(const DepthScene& scene, const GtaoSceneParams& params, uint32_t samples = 1) {
    GtaoContext& context = gpu_->context();
    EXPECT_TRUE(context.configure(params));
    EXPECT_TRUE(gpu_->evaluate(gpu_->depth_attachment(scene, samples), samples)) << gpu_->log();
    return gpu_->read_ao(context.final_ao_image(), scene.width, scene.height);
  }

  GtaoGpu* gpu_ = nullptr;
};

float row_mean(const std::vector<uint8_t>& ao, uint32_t row) {
  float sum = 0.0f;
  for (uint32_t x = 8; x < kSceneSize - 8; ++x) sum += ao[row * kSceneSize + x];
  return sum / static_cast<float>(kSceneSize - 16);
}

TEST_F(GtaoKernelsTest, AFlatFloorIsOpen) {
  const DepthScene scene = floor_scene();
  for (uint32_t divisor : {1u, 2u, 4u}) {
    for (uint32_t quality = 0; quality <= 3; ++quality) {
      const std::vector<uint8_t> ao = evaluate(scene, scene_params(scene, divisor, quality));
      uint32_t darkest = 255;
      for (uint32_t y = 3; y < kSceneSize - 3; ++y)
        for (uint32_t x = 3; x < kSceneSize - 3; ++x)
          if (scene.depth[y * kSceneSize + x] < 1.0f) darkest = std::min<uint32_t>(darkest, ao[y * kSceneSize + x]);
      EXPECT_GE(darkest, 250u) << "divisor " << divisor << " quality " << quality;
    }
  }
}

// The main pass on a floor seen at grazing angles (80 degrees from its
// normal in the middle rows) gives what a CPU evaluation of the same
// formulas gives, term for term: its depth levels, its normals from depth
// and its horizon search with their noise. The per-pixel terms there swing
// well above and below the open value (170 before the denoiser's scale):
// three slices cannot average out a surface so steep.
TEST_F(GtaoKernelsTest, AGrazingFloorReadsWhatTheFormulasGiveOnTheCpu) {
  const DepthScene scene = grazing_floor_scene();
  GtaoSceneParams params = scene_params(scene, 1, 2);
  params.denoise_passes = 1;  // the main pass's own term stays in A3
  params.smooth_radius = 0;
  GtaoContext& context = gpu_->context();
  ASSERT_TRUE(context.configure(params));
  ASSERT_TRUE(gpu_->evaluate(gpu_->depth_attachment(scene, 1), 1)) << gpu_->log();
  const std::vector<uint8_t> gpu = gpu_->read_ao(context.image(kA3), scene.width, scene.height);
  const std::vector<uint8_t> cpu = main_pass_on_cpu(scene, params);
  ASSERT_EQ(gpu.size(), cpu.size());
  int worst = 0;
  uint32_t lowest = 255;
  uint32_t highest = 0;
  // The floor from a little below the horizon (row 9), away from the edges.
  for (uint32_t y = 12; y < kSceneSize - 2; ++y) {
    for (uint32_t x = 2; x < kSceneSize - 2; ++x) {
      const size_t i = size_t{y} * kSceneSize + x;
      worst = std::max(worst, std::abs(int{gpu[i]} - int{cpu[i]}));
      lowest = std::min<uint32_t>(lowest, gpu[i]);
      highest = std::max<uint32_t>(highest, gpu[i]);
    }
  }
  EXPECT_LE(worst, 1);
  EXPECT_LT(lowest, 160u);
  EXPECT_GT(highest, 190u);
}

// The reduced resolutions bring the AO term back along the surfaces. The
// two rows that meet at the crease hold the darkest values, which no coarser
// AO texel reaches: they are checked for seams on their own, and the rest of
// the picture against the full-resolution reference.
// Next to the crease a coarser texel also sees less of the other plane
// within the radius, which lightens the darkest band by up to some 30
// levels at divisor 2 and 40 at divisor 4.
constexpr uint32_t kToleranceByDivisor[] = {0, 6, 32, 40};

TEST_F(GtaoKernelsTest, AFloorMeetingAWallDarkensTowardTheCrease) {
  const DepthScene scene = floor_and_wall_scene();
  float full_darkest = 0.0f;
  for (uint32_t divisor : {1u, 2u, 4u}) {
    GtaoSceneParams params = scene_params(scene, divisor, 2);
    params.radius = 2.0f;  // a falloff over many AO pixels even at divisor 4
    const std::vector<uint8_t> ao = evaluate(scene, params);
    expect_matches_reference(grey_image(ao, kSceneSize, kSceneSize), "floor_meets_wall",
                             kToleranceByDivisor[divisor == 4 ? 3 : divisor],
                             "floor_meets_wall_divisor" + std::to_string(divisor),
                             divisor == 1 ? RowRange{} : RowRange{kCreaseRow - 1, 2});
    uint32_t darkest = 0;
    for (uint32_t y = 1; y < kSceneSize; ++y)
      if (row_mean(ao, y) < row_mean(ao, darkest)) darkest = y;
    EXPECT_GE(darkest + 2, kCreaseRow) << "divisor " << divisor;
    EXPECT_LE(darkest, kCreaseRow + 1) << "divisor " << divisor;
    // Away from the crease the rows only get lighter, on the wall above and
    // on the floor below.
    for (uint32_t y = kCreaseRow - 3; y > kCreaseRow - 16; --y)
      EXPECT_GE(row_mean(ao, y - 1) + 1.0f, row_mean(ao, y)) << "wall row " << y << " divisor " << divisor;
    for (uint32_t y = kCreaseRow + 2; y < kCreaseRow + 16; ++y)
      EXPECT_GE(row_mean(ao, y + 1) + 1.0f, row_mean(ao, y)) << "floor row " << y << " divisor " << divisor;
    EXPECT_GT(row_mean(ao, kCreaseRow - 16), row_mean(ao, darkest) + 60.0f);
    EXPECT_GT(row_mean(ao, kCreaseRow + 16), row_mean(ao, darkest) + 60.0f);
    // The crease rows: no lighter than their planes further out (a light
    // seam) and no darker than the full-resolution crease (a dark one).
    if (divisor == 1) full_darkest = row_mean(ao, darkest);
    EXPECT_LE(row_mean(ao, kCreaseRow - 1), row_mean(ao, kCreaseRow - 4) + 2.0f) << "divisor " << divisor;
    EXPECT_LE(row_mean(ao, kCreaseRow), row_mean(ao, kCreaseRow + 3) + 2.0f) << "divisor " << divisor;
    EXPECT_GE(row_mean(ao, darkest), full_darkest - 8.0f) << "divisor " << divisor;
  }
}

TEST_F(GtaoKernelsTest, AMultisampledDepthGivesTheSingleSamplePicture) {
  const DepthScene scene = floor_and_wall_scene();
  GtaoSceneParams params = scene_params(scene, 1, 2);
  params.radius = 2.0f;
  const std::vector<uint8_t> single = evaluate(scene, params, 1);
  const std::vector<uint8_t> multi = evaluate(scene, params, 4);
  EXPECT_GE(gpu_->log_count("GTAO recorded: visible=64x64 samples=4"), 1u);
  ASSERT_EQ(single.size(), multi.size());
  int worst = 0;
  for (size_t i = 0; i < single.size(); ++i) worst = std::max(worst, std::abs(int{single[i]} - int{multi[i]}));
  EXPECT_LE(worst, 2);
}

TEST_F(GtaoKernelsTest, TheDenoiserPassCountChoosesTheFinalImage) {
  const DepthScene scene = floor_and_wall_scene();
  GtaoContext& context = gpu_->context();
  struct Case {
    uint32_t passes;
    GtaoImageIndex final_image;
  };
  for (const Case c : {Case{1, kA5}, Case{2, kA3}, Case{3, kA5}}) {
    GtaoSceneParams params = scene_params(scene, 1, 1);
    params.denoise_passes = c.passes;
    params.smooth_radius = c.passes == 2 ? 2 : 0;
    const std::vector<uint8_t> final_ao = evaluate(scene, params);
    ASSERT_EQ(&context.final_ao_image(), &context.image(c.final_image)) << c.passes;
    // The composite's AO view shows that image.
    const demo::Image shown = gpu_->composite_over(0xFF000000u, kSceneSize, kSceneSize, 1.0f, view_depth_of(1.0f), 1);
    int worst = 0;
    for (size_t i = 0; i < final_ao.size(); ++i)
      worst = std::max(worst, std::abs(int(shown.pixels[i] & 0xFFu) - int{final_ao[i]}));
    EXPECT_LE(worst, 1) << c.passes << " passes";
  }
}

// Three rows below the crease, the vertical smoothing taps at 3 and 6
// pixels reach the lighter floor below and the darker wall above. Kept on
// its plane the row is lightened by some 22 levels (the floor taps alone);
// taps taken across the crease would hold it down to about 10.
TEST_F(GtaoKernelsTest, SmoothingStaysOnItsPlaneAcrossTheCrease) {
  const DepthScene scene = floor_and_wall_scene();
  GtaoSceneParams params = scene_params(scene, 1, 2);
  params.radius = 2.0f;
  params.smooth_radius = 0;
  const std::vector<uint8_t> plain = evaluate(scene, params);
  params.smooth_radius = 3;
  const std::vector<uint8_t> smoothed = evaluate(scene, params);
  EXPECT_GE(row_mean(smoothed, kCreaseRow + 1), row_mean(plain, kCreaseRow + 1) + 16.0f);
  // The two rows meeting at the crease agree with neither plane's normal
  // and keep their values.
  EXPECT_NEAR(row_mean(smoothed, kCreaseRow - 1), row_mean(plain, kCreaseRow - 1), 4.0f);
  EXPECT_NEAR(row_mean(smoothed, kCreaseRow), row_mean(plain, kCreaseRow), 4.0f);
}

}  // namespace
}  // namespace vorla::effects::testing
