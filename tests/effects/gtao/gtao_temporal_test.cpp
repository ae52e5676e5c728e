// The temporal resolver alone on the shared device: AO and view-depth
// inputs made by the tests, cameras given as matrices, and the output, the
// history texels and the capture counters read back.

#include "runtime/effects/gtao/gtao_temporal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/effects/gtao/gtao_vulkan.h"
#include "tests/effects/gtao/gtao_gpu_fixture.h"

namespace vorla::effects {
namespace {

using testing::GpuImage;
using testing::GtaoGpu;

constexpr uint32_t kSize = 32;
constexpr float kPlaneZ = 5.0f;
// A view depth equal to this marks cleared background, which takes no part in the accumulation.
constexpr float kClearZ = 100.0f;

struct Texel {
  // Laid out as the 16-byte history texel that history() copies in: the mean AO, the view depth,
  // the mean of the squared AO and the age in frames.
  float ao, depth, second, age;
};

// One target's frames through one resolver, with the inputs the case sets.
class GtaoTemporalTest : public ::testing::Test {
 protected:
  GtaoGpu& gpu = GtaoGpu::shared();

  void SetUp() override {
    resolver_ = create_gtao_temporal_resolver(gpu.api(), gpu.physical(), gpu.device(), gpu.family());
    history_ = std::make_shared<GtaoTemporalHistory>(gpu.api(), gpu.physical(), gpu.device(), gpu.family());
    depth_.assign(size_t{kSize} * kSize, kPlaneZ);
    params_.scene = init_gtao_scene_params();
    params_.scene.width = params_.scene.height = kSize;
    const float z_near = 0.1f, z_far = 100.0f;
    float* p = params_.scene.projection;
    p[0] = p[5] = 1.0f;
    p[10] = z_far / (z_far - z_near);
    p[11] = 1.0f;
    p[14] = -z_near * z_far / (z_far - z_near);
    params_.scene.radius = 0.5f;
    params_.scene.neighborhood_radius = 1;
    params_.scene.variance_clamp = 0;
    params_.scene.depth_ulp = 5.960465e-08f;
    params_.scene.capture = 1;
    move_camera(0.0f);
    params_.color_identity = 11;
    params_.depth_identity = 12;
    params_.clear_view_z = kClearZ;
  }
  void TearDown() override {
    // Earlier submissions may still use the resolver, the history and the images, so the device
    // has to finish before any of them is destroyed.
    gpu.api().vkDeviceWaitIdle(gpu.device());
    resolver_.reset();
    history_.reset();
    for (GpuImage* image : {&ao_image_, &depth_image_}) gpu.release(*image);
  }

  // The camera looks down +z from (x, 0, 0).
  void move_camera(float x) {
    std::memset(params_.camera, 0, sizeof(params_.camera));
    params_.camera[0] = params_.camera[5] = params_.camera[10] = params_.camera[15] = 1.0f;
    // The matrix goes from world to view, so an eye at +x is a shift by -x.
    params_.camera[12] = -x;
  }

  // Resolves the next frame with every AO texel `ao`; false when refused.
  bool resolve(uint32_t ao, bool next_frame = true) {
    // The first resolve of a test therefore has sequence 1, and consecutive calls count as
    // consecutive frames. Passing false repeats the number.
    if (next_frame) ++params_.sequence;
    gpu.api().vkDeviceWaitIdle(gpu.device());
    for (GpuImage* image : {&ao_image_, &depth_image_}) gpu.release(*image);
    const std::vector<uint32_t> ao_texels(size_t{kSize} * kSize, ao);
    ao_image_ = gpu.input_image(VK_FORMAT_R32_UINT, kSize, kSize, ao_texels.data());
    depth_image_ = gpu.input_image(VK_FORMAT_R32_SFLOAT, kSize, kSize, depth_.data());
    GtaoTemporalInputs inputs;
    inputs.ao = ref(ao_image_, VK_FORMAT_R32_UINT);
    inputs.depth = ref(depth_image_, VK_FORMAT_R32_SFLOAT);
    bool resolved = false;
    gpu.run([&](VkCommandBuffer command) {
      resolved = resolver_->resolve_gtao_temporal(command, inputs, params_, history_);
    });
    return resolved;
  }

  static GtaoImageRef ref(const GpuImage& image, VkFormat format) {
    return GtaoImageRef{handle_value(image.image), handle_value(image.view), static_cast<uint32_t>(format),
                        image.width, image.height, 1};
  }

  std::vector<uint32_t> output() {
    const GtaoImageRef out = resolver_->gtao_temporal_output();
    const std::vector<uint8_t> bytes = gpu.read_texels(handle_from_value<VkImage>(out.image), kSize, kSize, 4);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  }

  // The history texels the last resolve wrote.
  std::vector<Texel> history() {
    const auto* generation = resolver_->current_generation();
    // The generation holds two images, and after a resolve current names the one that was not
    // written; 1 - current picks the other, as 0 gives 1 and 1 gives 0.
    const GtaoTemporalImage& written = generation->images[1 - generation->current];
    const std::vector<uint8_t> bytes = gpu.read_texels(written.image, kSize, kSize, 16);
    std::vector<Texel> texels(size_t{kSize} * kSize);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    return texels;
  }

  GtaoTemporalStats stats() { return resolver_->summarize_gtao_temporal_stats(); }

  std::unique_ptr<GtaoTemporalResolver> resolver_;
  // Handed to each resolve and kept outside the resolver, so a test can put another history in its
  // place.
  std::shared_ptr<GtaoTemporalHistory> history_;
  std::vector<float> depth_;
  GtaoTemporalParams params_;
  GpuImage ao_image_;
  GpuImage depth_image_;
};

// Indices into the totals of the statistics, so the order has to match theirs. The first five sort
// the pixels by outcome; kMature counts pixels at age 15, which are in kAccepted as well, and
// kAgeSum adds up the ages.
enum Counter { kClear, kNoHistory, kOutside, kMissing, kAccepted, kMature, kAgeSum };

TEST_F(GtaoTemporalTest, TheFirstResolveResetsAndStartsEveryEligiblePixelAtAgeOne) {
  EXPECT_GE(gpu.log_count("GTAO temporal initialized: policy=history_acceptance camera_reprojection=1 "
                          "object_motion_vectors=0 depth_normal_rejection=0 geometry_rejection=0 "
                          "current_occlusion_gate=0 variance_clamp=1 current_weight_denominator=32 "
                          "startup_age_bits=4"),
            1u);
  // The right four columns are the cleared background.
  for (uint32_t y = 0; y < kSize; ++y)
    for (uint32_t x = kSize - 4; x < kSize; ++x) depth_[y * kSize + x] = kClearZ;
  // The log belongs to the shared device and may already hold the same line from an earlier test,
  // so the count is taken before and compared after.
  const size_t resets = gpu.log_count("reason=depth_precision sequence=1 color=11 depth=12 mips=0,0");
  ASSERT_TRUE(resolve(200));
  EXPECT_EQ(gpu.log_count("reason=depth_precision sequence=1 color=11 depth=12 mips=0,0"), resets + 1);
  EXPECT_FALSE(resolver_->gtao_history_was_valid());
  const std::vector<Texel> texels = history();
  const std::vector<uint32_t> out = output();
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const Texel& t = texels[y * kSize + x];
      const bool cleared = x >= kSize - 4;
      EXPECT_EQ(out[y * kSize + x], 200u);
      EXPECT_NEAR(t.ao, 200.0f / 255.0f, 1e-6f);
      // Both moments start from the one sample: 200/255 = 0.7843 and its square 0.6151, so the
      // variance begins at zero.
      EXPECT_NEAR(t.second, (200.0f / 255.0f) * (200.0f / 255.0f), 1e-6f);
      EXPECT_EQ(t.age, cleared ? 0.0f : 1.0f) << x << "," << y;
      EXPECT_EQ(t.depth, cleared ? 0.0f : kPlaneZ) << x << "," << y;
    }
  }
  const GtaoTemporalStats s = stats();
  ASSERT_TRUE(s.valid);
  // 28 * 32 = 896 eligible pixels and 4 * 32 = 128 cleared ones make up all 1024. Every eligible
  // pixel has age 1, so the sum of ages is 896 as well.
  const uint64_t eligible = (kSize - 4) * kSize;
  EXPECT_EQ(s.totals[kClear], 4u * kSize);
  EXPECT_EQ(s.totals[kNoHistory], eligible);
  EXPECT_EQ(s.totals[kAccepted] + s.totals[kOutside] + s.totals[kMissing] + s.totals[kMature], 0u);
  EXPECT_EQ(s.totals[kAgeSum], eligible);
  EXPECT_FALSE(stats().valid) << "the counters are handed out once";
}

TEST_F(GtaoTemporalTest, AStaticCameraAgesEveryPixelToFifteenAndKeepsIt) {
  ASSERT_TRUE(resolve(150));
  for (uint32_t frame = 2; frame <= 18; ++frame) {
    ASSERT_TRUE(resolve(150)) << frame;
    // The first resolve gives age 1 and each accepted frame adds one up to 15, so frame 18 still
    // sums to 15 * 1024 = 15360.
    const uint32_t age = std::min(frame, 15u);
    const GtaoTemporalStats s = stats();
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.totals[kAccepted], kSize * kSize) << frame;
    EXPECT_EQ(s.totals[kMature], age == 15 ? kSize * kSize : 0u) << frame;
    EXPECT_EQ(s.totals[kAgeSum], uint64_t{age} * kSize * kSize) << frame;
    if (frame == 3 || frame == 16) {
      for (const Texel& t : history()) ASSERT_EQ(t.age, static_cast<float>(age)) << frame;
      for (uint32_t value : output()) ASSERT_EQ(value, 150u);
    }
  }
  EXPECT_TRUE(resolver_->gtao_history_was_valid());
}

TEST_F(GtaoTemporalTest, AlternatingOcclusionBlendsWithTheAgeWeights) {
  // The blend as the resolve defines it, in double, for a uniform picture:
  // the 3x3 neighbourhood's extremes are the current value.
  double mean = 0.0, second = 0.0;
  uint32_t age = 0;
  for (uint32_t frame = 1; frame <= 20; ++frame) {
    const uint32_t ao = frame % 2 == 0 ? 60 : 220;
    const double current = ao / 255.0;
    if (age == 0) {
      mean = current;
      second = current * current;
    } else {
      // The history's weight makes a plain average until age 15 and then stays at 31/32. Frame 2
      // has w = 1/2: the mean of 220 and 60 is 140 and the deviation 80. Three deviations around
      // 60/255 cover all of 0 to 1, so the clamp changes nothing and 140 is expected.
      const double w = age < 15 ? double(age) / (age + 1) : 31.0 / 32.0;
      const double m = current + (mean - current) * w;
      const double s = current * current + (second - current * current) * w;
      const double variance = std::max(s - m * m, 0.0);
      const double u = 3.0 * std::sqrt(variance);
      mean = std::clamp(m, std::max(0.0, current - u), std::min(1.0, current + u));
      // The second moment is rebuilt around the clamped mean, so the variance carried to the next
      // frame is the one measured before the clamp.
      second = variance + mean * mean;
    }
    age = std::min(age + 1, 15u);
    ASSERT_TRUE(resolve(ao)) << frame;
    const long expected = std::lround(mean * 255.0);
    for (uint32_t value : output()) ASSERT_NEAR(static_cast<long>(value), expected, 1) << "frame " << frame;
  }
  const Texel centre = history()[16 * kSize + 16];
  EXPECT_NEAR(centre.ao, mean, 2.0 / 255.0);
  EXPECT_EQ(centre.age, 15.0f);
}

TEST_F(GtaoTemporalTest, ResetsStartTheAccumulationAgainAndRefusalsRecordNothing) {
  ASSERT_TRUE(resolve(90));
  ASSERT_TRUE(resolve(90));
  ASSERT_TRUE(resolver_->gtao_history_was_valid());
  // A skipped frame number.
  params_.sequence += 1;
  const size_t gaps = gpu.log_count("reason=scene_gap_or_target");
  ASSERT_TRUE(resolve(90));
  EXPECT_EQ(gpu.log_count("reason=scene_gap_or_target"), gaps + 1);
  EXPECT_FALSE(resolver_->gtao_history_was_valid());
  EXPECT_EQ(stats().totals[kNoHistory], kSize * kSize);
  ASSERT_TRUE(resolve(90));
  EXPECT_EQ(stats().totals[kAccepted], kSize * kSize);

  // Refused input: nothing is recorded, the frame counts stay and the
  // history is dropped.
  const uint64_t frames = resolver_->frames();
  GtaoTemporalParams kept = params_;
  // The first row's dot with itself becomes 1.006, too far from 1 for a rigid camera.
  params_.camera[0] = 1.003f;
  EXPECT_FALSE(resolve(90));
  params_ = kept;
  params_.scene.depth_ulp = 1.6e-5f;
  EXPECT_FALSE(resolve(90));
  // Restoring the parameters also takes back the increments of the refused calls. The next resolve
  // therefore follows the last recorded frame directly, and it starts without history only because
  // the refusals dropped it.
  params_ = kept;
  EXPECT_EQ(resolver_->frames(), frames);
  EXPECT_EQ(resolver_->current_generation()->valid, 0);
  EXPECT_FALSE(stats().valid) << "a refused capture leaves no counters";
  ASSERT_TRUE(resolve(90));
  EXPECT_EQ(stats().totals[kNoHistory], kSize * kSize);
}

TEST_F(GtaoTemporalTest, ASidewaysMoveCountsTheEnteringColumnsOutside) {
  for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(resolve(120));
  // Three pixels' worth at the plane's depth: each pixel spans 2 z / width.
  move_camera(3.0f * 2.0f * kPlaneZ / kSize);
  ASSERT_TRUE(resolve(120));
  const GtaoTemporalStats s = stats();
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.totals[kOutside], 3u * kSize);
  EXPECT_EQ(s.totals[kAccepted], (kSize - 3) * kSize);
  EXPECT_EQ(s.totals[kMissing], 0u);
  const std::vector<Texel> texels = history();
  EXPECT_EQ(texels[5 * kSize + kSize - 1].age, 1.0f) << "an entering pixel starts again";
  // Column 4 was column 7 before the move; it has been seen in all four resolves.
  EXPECT_EQ(texels[5 * kSize + 4].age, 4.0f) << "a pixel seen before keeps its age";
}

TEST_F(GtaoTemporalTest, TimingIsValidOnlyAfterAResolveWasRecorded) {
  EXPECT_FALSE(resolver_->read_gtao_temporal_timing().valid);
  ASSERT_TRUE(resolve(10));
  const GtaoTemporalTiming timing = resolver_->read_gtao_temporal_timing();
  // A queue family with no timestamp bits cannot measure, so the result then has to be invalid
  // even after a resolve.
  EXPECT_EQ(timing.valid, gpu.context().timestamp_bits() != 0);
  if (timing.valid) {
    EXPECT_GE(timing.milliseconds, 0.0);
  }
}

TEST_F(GtaoTemporalTest, AHistoryOfAnotherDeviceIsRefused) {
  // The device is the same and only the queue family differs, which is enough for the history to
  // be refused.
  auto foreign = std::make_shared<GtaoTemporalHistory>(gpu.api(), gpu.physical(), gpu.device(), gpu.family() + 1);
  history_ = foreign;
  EXPECT_FALSE(resolve(10));
  EXPECT_EQ(foreign->impl().generation, nullptr);
}

#if VORLA_TEST_SEAMS
TEST(GtaoTemporalCreation, TheTestSeamMakesCreationThrow) {
  GtaoGpu& gpu = GtaoGpu::shared();
  // The switch is static and outlives the test, so it has to be turned off again. EXPECT_THROW
  // lets the test run on after a failure and reach that line.
  GtaoTemporalResolver::fail_creation_for_testing(true);
  EXPECT_THROW(create_gtao_temporal_resolver(gpu.api(), gpu.physical(), gpu.device(), gpu.family()),
               std::runtime_error);
  GtaoTemporalResolver::fail_creation_for_testing(false);
  EXPECT_NE(create_gtao_temporal_resolver(gpu.api(), gpu.physical(), gpu.device(), gpu.family()), nullptr);
}
#endif

}  // namespace
}  // namespace vorla::effects
