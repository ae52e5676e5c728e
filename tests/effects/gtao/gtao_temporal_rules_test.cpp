/*
 * Tests the arithmetic behind the temporal accumulation on the CPU, with no device. Cameras are
 * built as row-vector matrices and projections from near and far, and they go through the rigid
 * inverse, the reset decision, the input refusals, the block of constants for the resolve and the
 * depth precision. The reset tests share one pair of consecutive frames that passes unchanged; a
 * case alters a fresh pair and compares the reason text. The refusals work in the same way from an
 * accepted input. The last test checks how an IR frame is carried over into the scene parameters.
 */
#include "runtime/effects/gtao/gtao_temporal_rules.h"

#include "runtime/effects/gtao/gtao_scene_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorla::effects {
namespace {

constexpr float kPi = 3.14159265358979f;

// A world-to-view matrix (row vectors): turn by `yaw` about y, then by
// `pitch` about x, with the eye at `eye`.
void camera_matrix(float yaw, float pitch, const float eye[3], float m[16]) {
  const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  const float yaw_m[16] = {cy, 0, -sy, 0, 0, 1, 0, 0, sy, 0, cy, 0, 0, 0, 0, 1};
  const float pitch_m[16] = {1, 0, 0, 0, 0, cp, sp, 0, 0, -sp, cp, 0, 0, 0, 0, 1};
  float rotation[16];
  multiply_gtao_matrices(yaw_m, pitch_m, rotation);
  // With row vectors the leftmost matrix acts first: a world point is moved by -eye and then
  // turned, so the eye lands on the view origin. The other order would leave the offset unturned
  // and put the eye elsewhere.
  const float move[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -eye[0], -eye[1], -eye[2], 1};
  multiply_gtao_matrices(move, rotation, m);
}

GtaoSceneParams perspective(float near, float far) {
  GtaoSceneParams s = init_gtao_scene_params();
  s.width = 64;
  s.height = 48;
  s.projection[0] = 1.5f;
  s.projection[5] = 2.0f;
  // Depth is p[10] + p[14] / z, and p[11] = 1 copies z into w. For near 0.5 and far 100 that is
  // 1.005025 - 0.502513 / z: 0 at z = 0.5 and 1 at z = 100.
  s.projection[10] = far / (far - near);
  s.projection[11] = 1.0f;
  s.projection[14] = -near * far / (far - near);
  s.radius = 0.5f;
  s.depth_ulp = 5.960465e-08f;
  return s;
}

TEST(GtaoRigidCamera, TheInverseUndoesTheCamera) {
  const float eye[3] = {3.0f, -2.0f, 7.5f};
  float camera[16], inverse[16], product[16];
  camera_matrix(0.7f, -0.3f, eye, camera);
  ASSERT_TRUE(invert_rigid_camera(camera, inverse));
  multiply_gtao_matrices(camera, inverse, product);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(product[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-5f) << i;
  // The eye is the view origin carried back to the world.
  EXPECT_NEAR(inverse[12], eye[0], 1e-5f);
  EXPECT_NEAR(inverse[13], eye[1], 1e-5f);
  EXPECT_NEAR(inverse[14], eye[2], 1e-5f);
}

TEST(GtaoRigidCamera, OnlyRigidCamerasAreInverted) {
  struct Case {
    int element;
    float delta;
    bool accepted;
  };
  const float eye[3] = {1.0f, 2.0f, 3.0f};
  float base[16];
  camera_matrix(0.4f, 0.2f, eye, base);
  // Elements 3, 7, 11 and 15 are the last column, which must read 0, 0, 0, 1. The cases place the
  // tolerance between 5e-6, which is accepted, and 2e-5, which is refused.
  for (const Case c : {Case{0, 0.0f, true}, Case{3, 2e-5f, false}, Case{7, -2e-5f, false}, Case{11, 2e-5f, false},
                       Case{15, 2e-5f, false}, Case{15, 5e-6f, true}, Case{3, 5e-6f, true}}) {
    float camera[16], inverse[16];
    std::copy(base, base + 16, camera);
    camera[c.element] += c.delta;
    EXPECT_EQ(invert_rigid_camera(camera, inverse), c.accepted) << c.element << " " << c.delta;
  }
  // A row scaled off unit length by 0.003 (its dot with itself by ~0.006) or
  // by 0.0008 (~0.0016).
  for (const auto& [scale, accepted] : {std::pair{1.003f, false}, std::pair{1.0008f, true}}) {
    float camera[16], inverse[16];
    std::copy(base, base + 16, camera);
    for (int c = 0; c < 3; ++c) camera[4 + c] *= scale;
    EXPECT_EQ(invert_rigid_camera(camera, inverse), accepted) << scale;
  }
  // Rows leaning 0.003 toward each other.
  float sheared[16], inverse[16];
  std::copy(base, base + 16, sheared);
  // Adding 0.003 of the second row to the first lengthens it by a factor of only about 1.0000045,
  // well within the length tolerance. Their dot product becomes 0.003, so it is the right-angle
  // test that refuses.
  for (int c = 0; c < 3; ++c) sheared[c] += 0.003f * base[4 + c];
  EXPECT_FALSE(invert_rigid_camera(sheared, inverse));
  float broken[16];
  std::copy(base, base + 16, broken);
  // The rotation and the last column are intact here, so the translation has to be checked for
  // finite values on its own.
  broken[13] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(invert_rigid_camera(broken, inverse));
}

// Two consecutive frames of one target with one camera.
struct Frames {
  GtaoTemporalParams previous;
  GtaoTemporalParams current;

  Frames() {
    previous.scene = perspective(0.5f, 100.0f);
    const float eye[3] = {0.0f, 1.0f, 0.0f};
    camera_matrix(0.1f, 0.0f, eye, previous.camera);
    previous.sequence = 41;
    previous.color_identity = 0x100;
    previous.depth_identity = 0x200;
    // Copied once everything else is set, so the two frames differ in the sequence number alone,
    // and that by the one step a continued history needs.
    current = previous;
    current.sequence = 42;
  }

  // The reason the current frame would be refused history, from a valid one.
  std::string reason(bool valid_before = true, bool* valid_after = nullptr) const {
    float inverse[16], to_previous[16];
    EXPECT_TRUE(invert_rigid_camera(current.camera, inverse));
    // Current view to world, then world to previous view. With equal cameras this is the identity
    // up to rounding.
    multiply_gtao_matrices(inverse, previous.camera, to_previous);
    // The flag goes in and comes back: the call is expected to clear it when it finds a reason and
    // not to set it again once it is false, which the check below tests on each use.
    bool valid = valid_before;
    const char* text = gtao_temporal_reset_reason(current, previous, to_previous, valid);
    if (valid_after != nullptr) *valid_after = valid;
    EXPECT_EQ(valid, valid_before && text == nullptr);
    return text == nullptr ? "" : text;
  }
  void turn_and_move(float yaw, const float eye[3]) { camera_matrix(0.1f + yaw, 0.0f, eye, current.camera); }
};

TEST(GtaoTemporalReset, ConsecutiveFramesOfOneTargetKeepTheHistory) {
  Frames f;
  bool valid = false;
  EXPECT_EQ(f.reason(true, &valid), "");
  EXPECT_TRUE(valid);
  // Neither the noise pattern nor the viewport's depth range matters.
  f.current.scene.noise_index = 17;
  f.current.scene.min_z = 0.1f;
  f.current.scene.max_z = 0.9f;
  f.current.scene.capture = 1;
  EXPECT_EQ(f.reason(), "");
}

// An empty reason means the history is kept. Settings are compared exactly: 0.5000001f is stored
// as about 0.50000012, two float steps above 0.5, and that already resets. Cases on either side of
// a limit place it: the move between 1.9 and 2.1, the turn between 40 and 50 degrees, the zoom
// between 10% and 25%.
TEST(GtaoTemporalReset, TargetsSettingsCamerasAndPrecisionEachReset) {
  const struct Case {
    const char* what;
    void (*change)(Frames&);
    const char* reason;
  } cases[] = {
      {"skipped frame", [](Frames& f) { f.current.sequence = 43; }, "scene_gap_or_target"},
      {"repeated frame", [](Frames& f) { f.current.sequence = 41; }, "scene_gap_or_target"},
      {"colour image", [](Frames& f) { f.current.color_identity = 0x101; }, "scene_gap_or_target"},
      {"depth image", [](Frames& f) { f.current.depth_identity = 0x201; }, "scene_gap_or_target"},
      {"colour mip", [](Frames& f) { f.current.color_mip = 1; }, "scene_gap_or_target"},
      {"depth mip", [](Frames& f) { f.current.depth_mip = 1; }, "scene_gap_or_target"},
      {"radius", [](Frames& f) { f.current.scene.radius = 0.5000001f; }, "settings"},
      {"quality", [](Frames& f) { f.current.scene.quality = 3; }, "settings"},
      {"divisor", [](Frames& f) { f.current.scene.resolution_divisor = 2; }, "settings"},
      {"denoise", [](Frames& f) { f.current.scene.denoise_passes = 2; }, "settings"},
      {"smooth", [](Frames& f) { f.current.scene.smooth_radius = 2; }, "settings"},
      {"variance clamp", [](Frames& f) { f.current.scene.variance_clamp = 1; }, "settings"},
      {"neighbourhood", [](Frames& f) { f.current.scene.neighborhood_radius = 2; }, "settings"},
      {"depth ulp", [](Frames& f) { f.current.scene.depth_ulp = 1.1920929e-07f; }, "depth_precision"},
      // A move past max(1, 4 radius) = 2 units.
      {"move 2.1", [](Frames& f) {
         const float eye[3] = {2.1f, 1.0f, 0.0f};
         f.turn_and_move(0.0f, eye);
       }, "camera_cut"},
      {"turn 50", [](Frames& f) {
         const float eye[3] = {0.0f, 1.0f, 0.0f};
         f.turn_and_move(50.0f * kPi / 180.0f, eye);
       }, "camera_cut"},
      {"zoom x 25%", [](Frames& f) { f.current.scene.projection[0] *= 1.25f; }, "camera_cut"},
      {"zoom y -25%", [](Frames& f) { f.current.scene.projection[5] *= 0.75f; }, "camera_cut"},
      // The last test that applies is the one reported.
      {"gap and settings", [](Frames& f) {
         f.current.sequence = 50;
         f.current.scene.quality = 1;
       }, "settings"},
      {"settings and precision", [](Frames& f) {
         f.current.scene.quality = 1;
         f.current.scene.depth_ulp = 1.5259022e-05f;
       }, "depth_precision"},
      // The camera is only judged while the history still stands.
      {"gap and move", [](Frames& f) {
         f.current.sequence = 50;
         const float eye[3] = {9.0f, 1.0f, 0.0f};
         f.turn_and_move(0.0f, eye);
       }, "scene_gap_or_target"},
      // Within the limits the history stays.
      {"move 1.9", [](Frames& f) {
         const float eye[3] = {1.9f, 1.0f, 0.0f};
         f.turn_and_move(0.0f, eye);
       }, ""},
      {"turn 40", [](Frames& f) {
         const float eye[3] = {0.0f, 1.0f, 0.0f};
         f.turn_and_move(40.0f * kPi / 180.0f, eye);
       }, ""},
      {"zoom 10%", [](Frames& f) {
         f.current.scene.projection[0] *= 1.1f;
         f.current.scene.projection[5] *= 0.9f;
       }, ""},
  };
  for (const Case& c : cases) {
    Frames f;
    c.change(f);
    EXPECT_EQ(f.reason(), c.reason) << c.what;
  }
  // With a small radius the move limit is one unit.
  Frames f;
  // Both frames get the radius, or the difference would be reported as settings. Four times 0.1 is
  // 0.4, so the floor of 1 applies and a move of 1.1 exceeds it.
  f.previous.scene.radius = f.current.scene.radius = 0.1f;
  const float eye[3] = {1.1f, 1.0f, 0.0f};
  f.turn_and_move(0.0f, eye);
  EXPECT_EQ(f.reason(), "camera_cut");
}

TEST(GtaoTemporalReset, AFreshHistoryReportsThePrecisionOfItsFirstFrame) {
  // A new generation is invalid and remembers only the parameter defaults.
  Frames f;
  f.previous = GtaoTemporalParams{};
  f.previous.scene = init_gtao_scene_params();
  f.previous.camera[0] = f.previous.camera[5] = f.previous.camera[10] = f.previous.camera[15] = 1.0f;
  // The default precision differs from the 24-bit step of the current frame, so that reason is
  // reported even though the history was already invalid.
  EXPECT_EQ(f.reason(false), "depth_precision");
  // Without a precision change an invalid history has nothing new to report.
  f.current.scene = f.previous.scene;
  f.current.sequence = f.previous.sequence + 1;
  f.current.color_identity = f.current.depth_identity = 0;
  EXPECT_EQ(f.reason(false), "");
}

GtaoImageRef input(uint32_t format, uint32_t width = 64, uint32_t height = 48) {
  return GtaoImageRef{0x10, 0x20, format, width, height, 1};
}

// A refusal is a text and acceptance is null. The cases check that some text comes back, not which
// one.
TEST(GtaoTemporalInput, RefusesWhatTheResolveCannotUse) {
  const struct Case {
    const char* what;
    void (*change)(GtaoTemporalParams&, GtaoImageRef&, GtaoImageRef&);
  } cases[] = {
      {"camera", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.camera[15] = 1.5f; }},
      {"clear zero", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.clear_view_z = 0.0f; }},
      {"clear nan",
       [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.clear_view_z = std::nanf(""); }},
      {"radius 3", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.scene.neighborhood_radius = 3; }},
      {"radius 0", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.scene.neighborhood_radius = 0; }},
      {"ulp 1.6e-5", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.scene.depth_ulp = 1.6e-5f; }},
      {"ulp negative", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.scene.depth_ulp = -1e-7f; }},
      {"width 0", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.scene.width = 0; }},
      {"height 16385", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.scene.height = 16385; }},
      {"too many pixels",
       [](GtaoTemporalParams& p, GtaoImageRef& ao, GtaoImageRef& depth) {
         // Neither side exceeds 16384, and both inputs grow with the target so that they are not
         // too small. That leaves the total: 16384 * 2049 = 33,570,816 pixels, one row more than
         // 2^25.
         p.scene.width = 16384;
         p.scene.height = 2049;
         ao.width = depth.width = 16384;
         ao.height = depth.height = 2049;
       }},
      {"AO format", [](GtaoTemporalParams&, GtaoImageRef& ao, GtaoImageRef&) { ao.format = 100; }},
      {"depth format", [](GtaoTemporalParams&, GtaoImageRef&, GtaoImageRef& depth) { depth.format = 98; }},
      {"AO small", [](GtaoTemporalParams&, GtaoImageRef& ao, GtaoImageRef&) { ao.width = 63; }},
      {"depth small", [](GtaoTemporalParams&, GtaoImageRef&, GtaoImageRef& depth) { depth.height = 47; }},
      {"no view", [](GtaoTemporalParams&, GtaoImageRef& ao, GtaoImageRef&) { ao.view = 0; }},
      {"no image", [](GtaoTemporalParams&, GtaoImageRef&, GtaoImageRef& depth) { depth.image = 0; }},
      {"no mips", [](GtaoTemporalParams&, GtaoImageRef&, GtaoImageRef& depth) { depth.mip_count = 0; }},
      {"orthographic", [](GtaoTemporalParams& p, GtaoImageRef&, GtaoImageRef&) { p.scene.projection[11] = 0.0f; }},
  };
  Frames f;
  f.current.clear_view_z = 100.0f;
  float inverse[16];
  // 98 is VK_FORMAT_R32_UINT and 100 is VK_FORMAT_R32_SFLOAT, so the two format cases in the table
  // give each input the format of the other and are still refused.
  GtaoImageRef ao = input(98);
  GtaoImageRef depth = input(100);
  EXPECT_EQ(gtao_temporal_input_refusal(f.current, ao, depth, inverse), nullptr);
  // The widest precision (a 16-bit step) and larger inputs are fine.
  f.current.scene.depth_ulp = kGtaoWidestDepthUlp;
  ao.width = 128;
  EXPECT_EQ(gtao_temporal_input_refusal(f.current, ao, depth, inverse), nullptr);
  for (const Case& c : cases) {
    // Each case starts from the parameters just accepted, so its own change is what causes the
    // refusal.
    GtaoTemporalParams params = f.current;
    GtaoImageRef a = input(98);
    GtaoImageRef d = input(100);
    c.change(params, a, d);
    EXPECT_NE(gtao_temporal_input_refusal(params, a, d, inverse), nullptr) << c.what;
  }
}

TEST(GtaoTemporalBlock, TheRayTurnsPixelPositionsBackIntoTheProjectedPoints) {
  GtaoTemporalParams params;
  params.scene = perspective(0.5f, 100.0f);
  // An off-centre projection, as a partial viewport gives.
  params.scene.projection[8] = 0.125f;
  params.scene.projection[9] = -0.25f;
  params.clear_view_z = 100.0f;
  GtaoTemporalParams previous = params;
  previous.scene.projection[0] = 1.4f;
  const float to_previous[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
  const GtaoTemporalBlock block = build_gtao_temporal_block(params, previous, to_previous, true, false, 3e-7f, 4e-7f);
  const float* p = params.scene.projection;
  for (const auto& [u, v] : {std::pair{0.5f, 0.5f}, std::pair{0.0f, 0.0f}, std::pair{0.9f, 0.2f}}) {
    const float z = 7.0f;
    // Solving the projection for the ray gives x/z = (2u - 1 - p[8]) / p[0] and y/z = (1 - 2v -
    // p[9]) / p[5]. Here that is 1.3333u - 0.75 and 0.625 - v. At u = 0.5 and z = 7, x is -0.5833,
    // and cx = -0.875 + 0.875 = 0 maps back to 0.5.
    const float x = (u * block.ray[0] + block.ray[2]) * z;
    const float y = (v * block.ray[1] + block.ray[3]) * z;
    // Project with row vectors and map to the image: x right, y down.
    const float cx = x * p[0] + z * p[8];
    const float cy = y * p[5] + z * p[9];
    const float w = z * p[11];
    EXPECT_NEAR((cx / w + 1.0f) / 2.0f, u, 1e-5f);
    EXPECT_NEAR((1.0f - cy / w) / 2.0f, v, 1e-5f);
  }
  EXPECT_EQ(block.to_previous_view[12], 0.5f);
  EXPECT_EQ(block.previous_projection[0], 1.4f);
  EXPECT_EQ(block.extent[0], 64u);
  EXPECT_EQ(block.extent[1], 48u);
  EXPECT_EQ(block.extent[2], 1u);
  EXPECT_EQ(block.extent[3], 0u);
  // 0.96875 is 31/32, the share the history keeps once a pixel has reached full age.
  EXPECT_EQ(block.tuning[0], 0.96875f);
  EXPECT_EQ(block.tuning[1], 100.0f);
  EXPECT_EQ(block.tuning[2], 3e-7f);
  EXPECT_EQ(block.tuning[3], 4e-7f);
  EXPECT_EQ(block.clipping[0], 0.0f);
  EXPECT_EQ(block.clipping[1], 1.0f);

  // Without history the previous precision is not offered; the clamp's
  // sigma multiplier follows the switch.
  params.scene.variance_clamp = 1;
  params.scene.neighborhood_radius = 2;
  const GtaoTemporalBlock fresh = build_gtao_temporal_block(params, previous, to_previous, false, true, 3e-7f, 4e-7f);
  EXPECT_EQ(fresh.extent[2], 0u);
  EXPECT_EQ(fresh.extent[3], 1u);
  // The caller still passes 4e-7; with no history it is replaced by zero.
  EXPECT_EQ(fresh.tuning[3], 0.0f);
  // The multiplier is 1.5 with the clamp on and 0 with it off, as above; the entry after it is the
  // neighbourhood radius as a float.
  EXPECT_EQ(fresh.clipping[0], 1.5f);
  EXPECT_EQ(fresh.clipping[1], 2.0f);
}

TEST(GtaoTemporalPrecision, TheInverseDepthStepIsOneDepthUlpThroughTheUnpacking) {
  GtaoSceneParams scene = perspective(0.5f, 100.0f);
  scene.depth_ulp = 1.5259022e-05f;
  float precision = 0.0f;
  ASSERT_TRUE(gtao_inverse_depth_precision(scene, precision));
  float mul = 0.0f, add = 0.0f;
  ASSERT_TRUE(gtao_depth_unpack(scene, mul, add));
  // 1/z = (add - d)/mul moves by ulp/mul for one depth step anywhere.
  const double d = 0.6;
  // d cancels, so the step does not depend on the depth chosen. The arithmetic is in double
  // because floats near 0.4 are about 3e-8 apart, which after the division is more than the
  // tolerance of 1e-9 allows.
  const double step = ((add - d) - (add - d - scene.depth_ulp)) / mul;
  EXPECT_NEAR(precision, std::fabs(step), 1e-9);
  scene.projection[11] = 0.0f;
  EXPECT_FALSE(gtao_inverse_depth_precision(scene, precision));
}

TEST(GtaoTemporalPrecision, EachDepthFormatHasItsStep) {
  // The formats come in pairs without and with stencil: 124 and 128 have 16-bit depth, 125 and 129
  // 24-bit, 126 and 130 32-bit float.
  const struct Case {
    uint32_t format;
    float ulp;
  } cases[] = {{124, 1.5259022e-05f}, {128, 1.5259022e-05f}, {125, 5.960465e-08f},
               {129, 5.960465e-08f},  {126, 1.1920929e-07f}, {130, 1.1920929e-07f}};
  for (const Case& c : cases) {
    float ulp = 0.0f;
    EXPECT_TRUE(gtao_depth_ulp_for_format(c.format, ulp)) << c.format;
    EXPECT_EQ(ulp, c.ulp) << c.format;
  }
  // A 16-bit normalized step is 1/65535, which is 2^-16 + 2^-32 to float precision. For 24 bits
  // the second term falls within the tolerance of the comparison and is left out.
  EXPECT_FLOAT_EQ(1.5259022e-05f, std::ldexp(1.0f, -16) + std::ldexp(1.0f, -32));
  EXPECT_FLOAT_EQ(5.960465e-08f, std::ldexp(1.0f, -24));
  float ulp = -1.0f;
  // Undefined, stencil-only and two colour formats. The -1 has to survive all four calls: a
  // refusal leaves the output alone.
  for (const uint32_t other : {0u, 127u, 37u, 100u}) EXPECT_FALSE(gtao_depth_ulp_for_format(other, ulp)) << other;
  EXPECT_EQ(ulp, -1.0f);
}

TEST(GtaoSceneParamsOfTheIr, EveryFieldLandsUnderItsEffectName) {
  ir::AmbientOcclusionFrame frame;
  frame.width = 640;
  frame.height = 480;
  for (int i = 0; i < 16; ++i) frame.projection[i] = static_cast<float>(i) + 0.5f;
  frame.depth_near = 0.125f;
  frame.depth_far = 0.75f;
  frame.radius = 2.5f;
  frame.denoise_passes = 2;
  frame.smooth_radius = 3;
  frame.quality = 1;
  frame.resolution_divisor = 4;
  // Some names change on the way: view becomes noise_index, and temporal_variance_clamp carries
  // the depth step and lands in depth_ulp. The switches capture and variance_clamp are expected as
  // 1 with both frame flags set.
  frame.view = 37;
  frame.frame_flags[0] = 1;
  frame.frame_flags[1] = 1;
  frame.temporal_neighborhood_radius = 2;
  frame.temporal_variance_clamp = 5.960465e-08f;
  const GtaoSceneParams s = gtao_scene_params_of(frame);
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 480u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s.projection[i], frame.projection[i]) << i;
  EXPECT_EQ(s.min_z, 0.125f);
  EXPECT_EQ(s.max_z, 0.75f);
  EXPECT_EQ(s.radius, 2.5f);
  EXPECT_EQ(s.denoise_passes, 2u);
  EXPECT_EQ(s.smooth_radius, 3u);
  EXPECT_EQ(s.quality, 1u);
  EXPECT_EQ(s.resolution_divisor, 4u);
  EXPECT_EQ(s.noise_index, 37u);
  EXPECT_EQ(s.capture, 1);
  EXPECT_EQ(s.variance_clamp, 1);
  EXPECT_EQ(s.neighborhood_radius, 2u);
  EXPECT_EQ(s.depth_ulp, 5.960465e-08f);
}

}  // namespace
}  // namespace vorla::effects
