#include "runtime/effects/gtao/gtao_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/ir/stream/log_capture.h"

namespace vorla::effects {
namespace {

using ir::stream_testing::LogCapture;

// A left-handed perspective as Direct3D builds it: view z from `near` to
// `far` maps to device depth 0 to 1, w = z.
GtaoSceneParams perspective_scene(uint32_t width, uint32_t height, float near, float far) {
  GtaoSceneParams s = init_gtao_scene_params();
  s.width = width;
  s.height = height;
  s.projection[0] = 1.5f;
  s.projection[5] = 2.0f;
  s.projection[10] = far / (far - near);
  s.projection[11] = 1.0f;
  s.projection[14] = -near * far / (far - near);
  return s;
}

double view_depth(float mul, float add, double d) { return mul / (add - d); }

TEST(GtaoDepthUnpack, MapsTheViewportRangeToTheViewDepths) {
  struct Case {
    float min_z, max_z;
  };
  for (const Case c : {Case{0.0f, 1.0f}, Case{0.25f, 0.75f}, Case{0.0f, 0.5f}}) {
    GtaoSceneParams s = perspective_scene(64, 64, 0.5f, 200.0f);
    s.min_z = c.min_z;
    s.max_z = c.max_z;
    float mul = 0.0f, add = 0.0f;
    ASSERT_TRUE(gtao_depth_unpack(s, mul, add)) << c.min_z << ".." << c.max_z;
    EXPECT_NEAR(view_depth(mul, add, c.min_z), 0.5, 1e-4);
    EXPECT_NEAR(view_depth(mul, add, c.max_z), 200.0, 0.05);
    // Halfway through the range in clip depth is 2 n f / (f + n) in view depth.
    const double middle = c.min_z + 0.5 * (c.max_z - c.min_z);
    EXPECT_NEAR(view_depth(mul, add, middle), 2.0 * 0.5 * 200.0 / 200.5, 1e-3);
  }
}

TEST(GtaoDepthUnpack, RefusesWhatIsNotAFinitePositiveZPerspective) {
  struct Case {
    const char* what;
    void (*change)(GtaoSceneParams&);
  };
  const Case cases[] = {
      {"orthographic", [](GtaoSceneParams& s) { s.projection[11] = 0.0f, s.projection[15] = 1.0f; }},
      {"w along negative z", [](GtaoSceneParams& s) { s.projection[11] = -1.0f; }},
      {"sheared w", [](GtaoSceneParams& s) { s.projection[7] = 0.1f; }},
      {"row 0 column 1", [](GtaoSceneParams& s) { s.projection[1] = 0.1f; }},
      {"no depth offset", [](GtaoSceneParams& s) { s.projection[14] = 0.0f; }},
      {"mirrored x", [](GtaoSceneParams& s) { s.projection[0] = -1.5f; }},
      {"not finite", [](GtaoSceneParams& s) { s.projection[10] = std::numeric_limits<float>::quiet_NaN(); }},
      {"empty depth range", [](GtaoSceneParams& s) { s.min_z = s.max_z = 0.5f; }},
      {"reversed depth range", [](GtaoSceneParams& s) { s.min_z = 0.75f, s.max_z = 0.25f; }},
      {"range past 1", [](GtaoSceneParams& s) { s.max_z = 1.5f; }},
      {"infinite range", [](GtaoSceneParams& s) { s.min_z = -std::numeric_limits<float>::infinity(); }},
      // Device depth 1 then sits behind the camera.
      {"far plane behind the eye", [](GtaoSceneParams& s) { s.projection[10] = 0.9f; }},
  };
  for (const Case& c : cases) {
    GtaoSceneParams s = perspective_scene(64, 64, 1.0f, 100.0f);
    c.change(s);
    float mul = 7.0f, add = 9.0f;
    EXPECT_FALSE(gtao_depth_unpack(s, mul, add)) << c.what;
    EXPECT_EQ(mul, 7.0f) << c.what;
    EXPECT_EQ(add, 9.0f) << c.what;
  }
}

TEST(GtaoDepthUnpack, AViewDepthOfExactlyTenMillionIsTheLimit) {
  // mul = -P[14], add = P[10]: depth 1 maps to -P[14] / (P[10] - 1).
  GtaoSceneParams s = perspective_scene(64, 64, 1.0f, 100.0f);
  s.projection[10] = 2.0f;
  s.projection[14] = -1e7f;
  float mul = 0.0f, add = 0.0f;
  ASSERT_TRUE(gtao_depth_unpack(s, mul, add));
  EXPECT_EQ(view_depth(mul, add, 1.0), 1e7);
  s.projection[14] = -10000001.0f;
  EXPECT_FALSE(gtao_depth_unpack(s, mul, add));
}

TEST(GtaoConfiguration, RefusalsLogTheirLineAndFillNothing) {
  struct Case {
    const char* what;
    void (*change)(GtaoSceneParams&);
    const char* line;
  };
  // The log folds a line repeated within a second, so each case's scene has
  // a width of its own and its refusal names it.
  constexpr const char* kRefused = nullptr;
  const Case cases[] = {
      {"divisor 3", [](GtaoSceneParams& s) { s.resolution_divisor = 3; }, "GTAO invalid resolution divisor=3"},
      {"divisor 0", [](GtaoSceneParams& s) { s.resolution_divisor = 0; }, "GTAO invalid resolution divisor=0"},
      {"width 0", [](GtaoSceneParams& s) { s.width = 0; }, "extent=0x32 quality=2 radius=50; finite positive-Z perspective required"},
      {"width 16385", [](GtaoSceneParams& s) { s.width = 16385; }, "extent=16385x32"},
      {"height 16385", [](GtaoSceneParams& s) { s.height = 16385; }, kRefused},
      {"8192x4097", [](GtaoSceneParams& s) { s.width = 8192, s.height = 4097; }, "extent=8192x4097"},
      {"quality 4", [](GtaoSceneParams& s) { s.quality = 4; }, "quality=4"},
      {"smooth radius 4", [](GtaoSceneParams& s) { s.smooth_radius = 4; }, kRefused},
      {"no denoise pass", [](GtaoSceneParams& s) { s.denoise_passes = 0; }, kRefused},
      {"4 denoise passes", [](GtaoSceneParams& s) { s.denoise_passes = 4; }, kRefused},
      {"radius 0", [](GtaoSceneParams& s) { s.radius = 0.0f; }, "radius=0;"},
      {"radius NaN", [](GtaoSceneParams& s) { s.radius = std::nanf(""); }, kRefused},
      {"orthographic", [](GtaoSceneParams& s) { s.projection[11] = 0.0f, s.projection[15] = 1.0f; }, kRefused},
      {"min_z = max_z", [](GtaoSceneParams& s) { s.min_z = s.max_z = 1.0f; }, kRefused},
  };
  LogCapture log;
  uint32_t width = 48;
  for (const Case& c : cases) {
    GtaoSceneParams s = perspective_scene(++width, 32, 1.0f, 100.0f);
    c.change(s);
    const std::string line = c.line != nullptr ? c.line
                                               : "GTAO configuration refused: extent=" + std::to_string(width) + "x";
    GtaoExtents e;
    e.width = 99;
    const uint64_t before = log.count(line);
    EXPECT_FALSE(check_gtao_configuration(s, e)) << c.what;
    EXPECT_EQ(log.count(line), before + 1) << c.what;
    EXPECT_EQ(e.width, 99u) << c.what;
  }
}

TEST(GtaoConfiguration, ExtentsAreReducedAndPaddedToWholeTiles) {
  struct Case {
    uint32_t width, height, divisor;
    GtaoExtents expected;
  };
  const Case cases[] = {
      {50, 30, 1, {1, 50, 30, 50, 30, 64, 32, 64, 32}},
      {50, 30, 2, {2, 50, 30, 25, 15, 32, 16, 64, 32}},
      {50, 30, 4, {4, 50, 30, 13, 8, 16, 16, 64, 32}},
      {16384, 2048, 4, {4, 16384, 2048, 4096, 512, 4096, 512, 16384, 2048}},
      {1, 1, 4, {4, 1, 1, 1, 1, 16, 16, 16, 16}},
  };
  LogCapture log;
  const uint64_t lines = log.count("GTAO");
  for (const Case& c : cases) {
    GtaoSceneParams s = perspective_scene(c.width, c.height, 1.0f, 100.0f);
    s.resolution_divisor = c.divisor;
    GtaoExtents e;
    ASSERT_TRUE(check_gtao_configuration(s, e)) << c.width << "x" << c.height;
    EXPECT_EQ(std::memcmp(&e, &c.expected, sizeof(e)), 0) << c.width << "x" << c.height << "/" << c.divisor;
  }
  EXPECT_EQ(log.count("GTAO"), lines);
}

// Projects a view-space point to pixel coordinates on a width x height target.
void project(const float* p, const float v[3], uint32_t width, uint32_t height, float& px, float& py) {
  const float w = v[2] * p[11];
  const float x = (v[0] * p[0] + v[2] * p[8]) / w;
  const float y = (v[1] * p[5] + v[2] * p[9]) / w;
  px = (x * 0.5f + 0.5f) * static_cast<float>(width);
  py = (0.5f - y * 0.5f) * static_cast<float>(height);
}

TEST(GtaoParamsBlock, ViewRaysOfAPaddedTargetReachTheVisiblePixels) {
  GtaoSceneParams s = perspective_scene(50, 30, 1.0f, 100.0f);
  s.projection[8] = 0.125f;  // an off-centre frustum
  s.projection[9] = -0.25f;
  const float* p = s.projection;
  const GtaoParamsBlock b = build_gtao_params(s, 64, 32, 50, 30);
  EXPECT_EQ(b.gtao.viewport_size[0], 64);
  EXPECT_EQ(b.gtao.viewport_size[1], 32);
  EXPECT_FLOAT_EQ(b.gtao.viewport_pixel_size[0], 1.0f / 64);
  EXPECT_FLOAT_EQ(b.gtao.camera_tan_half_fov[0], p[11] / p[0]);
  EXPECT_FLOAT_EQ(b.gtao.camera_tan_half_fov[1], p[11] / p[5]);
  EXPECT_FLOAT_EQ(b.gtao.ndc_to_view_mul[0], 2.0f * p[11] / p[0] * 64.0f / 50.0f);
  EXPECT_FLOAT_EQ(b.gtao.ndc_to_view_mul[1], -2.0f * p[11] / p[5] * 32.0f / 30.0f);
  EXPECT_FLOAT_EQ(b.gtao.ndc_to_view_add[0], (-p[11] - p[8]) / p[0]);
  EXPECT_FLOAT_EQ(b.gtao.ndc_to_view_add[1], (p[11] - p[9]) / p[5]);
  EXPECT_FLOAT_EQ(b.gtao.ndc_to_view_mul_x_pixel_size[0], b.gtao.ndc_to_view_mul[0] / 64.0f);
  EXPECT_FLOAT_EQ(b.gtao.ndc_to_view_mul_x_pixel_size[1], b.gtao.ndc_to_view_mul[1] / 32.0f);
  // A view point seen at pixel (px, py) of the visible 50x30 part comes back
  // from the padded image's UV and its view depth.
  const float point[3] = {1.25f, -0.75f, 6.0f};
  float px = 0.0f, py = 0.0f;
  project(p, point, 50, 30, px, py);
  const float u = px / 64.0f;
  const float v = py / 32.0f;
  EXPECT_NEAR((b.gtao.ndc_to_view_mul[0] * u + b.gtao.ndc_to_view_add[0]) * point[2], point[0], 1e-4);
  EXPECT_NEAR((b.gtao.ndc_to_view_mul[1] * v + b.gtao.ndc_to_view_add[1]) * point[2], point[1], 1e-4);
  float mul = 0.0f, add = 0.0f;
  ASSERT_TRUE(gtao_depth_unpack(s, mul, add));
  EXPECT_EQ(b.gtao.depth_unpack_consts[0], mul);
  EXPECT_EQ(b.gtao.depth_unpack_consts[1], add);
  EXPECT_EQ(b.source_size[0], 50u);
  EXPECT_EQ(b.source_size[1], 30u);
  EXPECT_EQ(b.full_size[0], 50u);
  EXPECT_EQ(b.sample_count, 1u);
  EXPECT_EQ(b.supplied_normals, 0u);
}

TEST(GtaoParamsBlock, DenoisingDecidesTheBlurBetaAndTheNoise) {
  GtaoSceneParams s = perspective_scene(50, 30, 1.0f, 100.0f);
  s.noise_index = 70;
  s.radius = 0.5f;
  s.denoise_passes = 0;
  GtaoParamsBlock b = build_gtao_params(s, 64, 32, 100, 60);
  EXPECT_EQ(b.gtao.denoise_blur_beta, 10000.0f);
  EXPECT_EQ(b.gtao.noise_index, 0);
  EXPECT_EQ(b.full_size[0], 100u);
  EXPECT_EQ(b.full_size[1], 60u);
  for (uint32_t passes : {1u, 2u, 3u}) {
    s.denoise_passes = passes;
    b = build_gtao_params(s, 64, 32, 50, 30);
    EXPECT_FLOAT_EQ(b.gtao.denoise_blur_beta, 1.2f);
    EXPECT_EQ(b.gtao.noise_index, 70 & 63);
  }
  EXPECT_EQ(b.gtao.effect_radius, 0.5f);
  EXPECT_FLOAT_EQ(b.gtao.effect_falloff_range, 0.615f);
  EXPECT_FLOAT_EQ(b.gtao.radius_multiplier, 1.457f);
  EXPECT_FLOAT_EQ(b.gtao.final_value_power, 2.2f);
  EXPECT_FLOAT_EQ(b.gtao.sample_distribution_power, 2.0f);
  EXPECT_FLOAT_EQ(b.gtao.depth_mip_sampling_offset, 3.3f);
  EXPECT_EQ(b.gtao.thin_occluder_compensation, 0.0f);
}

TEST(GtaoParamsBlock, StrideIsTheDeviceAlignmentButAtLeast256) {
  EXPECT_EQ(gtao_uniform_stride(0), 256u);
  EXPECT_EQ(gtao_uniform_stride(64), 256u);
  EXPECT_EQ(gtao_uniform_stride(256), 256u);
  EXPECT_EQ(gtao_uniform_stride(1024), 1024u);
}

TEST(GtaoNormals, PackingKeepsElevenElevenAndTenBits) {
  EXPECT_EQ(pack_gtao_normal(0.0f, 0.0f, 1.0f), 1024u | (1024u << 11) | (1023u << 22));
  EXPECT_EQ(pack_gtao_normal(-1.0f, 1.0f, -1.0f), 0u | (2047u << 11) | (0u << 22));
  EXPECT_EQ(pack_gtao_normal(-3.0f, 3.0f, 2.0f), pack_gtao_normal(-1.0f, 1.0f, 1.0f));  // clamped
  const float normals[][3] = {{0.0f, 0.6f, -0.8f}, {0.36f, 0.48f, -0.8f}, {-1.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}};
  for (const auto& n : normals) {
    const std::array<float, 3> back = unpack_gtao_normal(pack_gtao_normal(n[0], n[1], n[2]));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], n[i], 2.5e-3) << i;
  }
}

TEST(GtaoRecordRules, FinalImageSmoothStepAndSampleCounts) {
  EXPECT_EQ(gtao_denoise_final(0), GtaoDenoiseImage::A3);
  EXPECT_EQ(gtao_denoise_final(1), GtaoDenoiseImage::A5);
  EXPECT_EQ(gtao_denoise_final(2), GtaoDenoiseImage::A3);
  EXPECT_EQ(gtao_denoise_final(3), GtaoDenoiseImage::A5);
  EXPECT_EQ(gtao_smooth_step(2160, 2), 4u);
  EXPECT_EQ(gtao_smooth_step(720, 2), 2u);
  EXPECT_EQ(gtao_smooth_step(1080, 3), 3u);
  EXPECT_EQ(gtao_smooth_step(2159, 1), 1u);
  EXPECT_EQ(gtao_smooth_step(4320, 0), 0u);
  for (uint32_t ok : {1u, 2u, 4u, 8u, 64u}) EXPECT_TRUE(gtao_sample_count_valid(ok)) << ok;
  for (uint32_t bad : {0u, 3u, 6u, 128u}) EXPECT_FALSE(gtao_sample_count_valid(bad)) << bad;
}

// A smoothing invocation takes a chain of pixels one step apart: in a row
// cut into blocks of kGtaoSmoothChain steps, invocation u takes block u /
// step, starting at u % step. The groups must give every visible pixel of a
// row to exactly one invocation.
TEST(GtaoRecordRules, SmoothingGroupsGiveEveryVisiblePixelOneChain) {
  const struct {
    uint32_t visible;
    uint32_t step;
    uint32_t groups;
  } cases[] = {{16, 1, 1}, {17, 1, 1}, {360, 1, 3}, {1080, 3, 9}, {37, 2, 1}, {2160, 45, 17}, {16384, 1, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.visible << " pixels, step " << c.step);
    const uint32_t groups = gtao_smooth_groups(c.visible, c.step);
    EXPECT_EQ(groups, c.groups);
    std::vector<uint32_t> takers(c.visible, 0);
    for (uint32_t u = 0; u < groups * 8; ++u) {
      const uint32_t first = u / c.step * (kGtaoSmoothChain * c.step) + u % c.step;
      for (uint32_t i = 0; i < kGtaoSmoothChain; ++i) {
        const uint32_t along = first + i * c.step;
        if (along < c.visible) ++takers[along];
      }
    }
    EXPECT_EQ(std::count(takers.begin(), takers.end(), 1u), static_cast<std::ptrdiff_t>(c.visible));
  }
}

}  // namespace
}  // namespace vorla::effects
