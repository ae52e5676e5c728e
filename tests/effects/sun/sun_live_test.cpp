// The Sun live pass on the machine's driver: a floating box shadows the
// ground of a small scene, composited with maps over the replayed ground.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/effects/sun/sun_composite_pass.h"
#include "runtime/effects/sun/sun_live_pass.h"
#include "tests/effects/sun/sun_live_fixture.h"
#include "tests/support/reference_pictures.h"

namespace vorla::vk {
namespace {

using Live = PrimitiveRenderer::SunLivePass;
using testing::channel;
using testing::count_lines;
using testing::SunLiveFixture;

// The Sun of the published maps.
const sun::Double3 kTravel = [] {
  // The same direction publish_maps uses by default, at unit length: about (-0.611, -0.407,
  // -0.679). The minus z means that the light travels downwards.
  sun::Double3 travel = {-0.9, -0.6, -1.0};
  sun::normalize_direction(travel);
  return travel;
}();

// A pixel settled in the umbra (visibility at most 0.01) or in full light.
bool is_settled(const SunLiveReadback& record, uint32_t x, uint32_t y, bool umbra) {
  // Visibility lies within 0 to 1, so -1 and 2 leave one side of each range open. A pixel less
  // than two from the border is not settled, as its 5 x 5 window leaves the record, and a partly
  // shaded pixel is neither umbra nor lit.
  return umbra ? testing::settled(record, x, y, -1.0f, 0.01f) : testing::settled(record, x, y, 1.0f, 2.0f);
}

}  // namespace

namespace {

// Shades the scene through the pass with maps and keeps the last result for the checks. A test
// publishes maps first, then calls shade(), which overwrites plain_, shaded_ and record_; a test
// that compares two runs has to copy them in between. The geometric helpers work out independently
// of the renderer where the shadow must fall.
class SunLiveTest : public SunLiveFixture {
 protected:
  // The scene without the pass, then with it; the diagnostic of the pass.
  void shade(float strength = 0.75f, float height = 1.0f, const ir::WaterOptics* water = nullptr) {
    // `height` has to be the one the maps were published with, or the drawn box and its shadow
    // belong to different scenes.
    draw_scene(height);
    plain_ = picture();
    draw_scene(height);
    PrimitiveRenderer::SunLiveRequest request = with_maps(strength);
    request.readback = &record_;
    request.water = water;
    // A failed ASSERT leaves only this helper, not the test, and shaded_ then still holds the
    // picture of an earlier call.
    ASSERT_TRUE(renderer_->run_sun_live_with_maps(request)) << log();
    shaded_ = picture();
  }

  bool settled(uint32_t x, uint32_t y, bool umbra) const { return is_settled(record_, x, y, umbra); }
  // Reaches the record under another name than texel(), which a local variable hides in the texel
  // width test.
  std::array<float, 4> texel_of(uint32_t x, uint32_t y) const { return texel(record_, x, y); }

  // The ground point seen through a pixel's centre.
  sun::Double3 ground_point(uint32_t x, uint32_t y) const {
    // Intersects the pixel's view ray with the plane z = 0. The inverse gives positions relative
    // to the eye, so the ground lies at -5.5 there, and the eye is added back at the end. The
    // result has meaning only for pixels whose ray goes down to the ground.
    sun::Matrix4f inverse{};
    EXPECT_TRUE(sun::camera_relative_inverse(camera_.view_projection, kEye, inverse));
    const auto at = [&](float depth) {
      // Pixel centres map to -1..1 with y turned over: row 0 of 48 gives 0.979, the top of the
      // picture. The result is homogeneous and has to be divided by its fourth component.
      const std::array<double, 4> q = testing::transform(
          inverse, {static_cast<float>((x + 0.5) / kSize * 2.0 - 1.0), static_cast<float>(1.0 - (y + 0.5) / kSize * 2.0),
                    depth});
      return sun::Double3{q[0] / q[3], q[1] / q[3], q[2] / q[3]};
    };
    // Two points fix the ray: depth 0 lies 1 m in front of the camera, depth 0.5 about 1.95 m. The
    // ground is further away, so t is normally greater than one and extends the line.
    const sun::Double3 near_point = at(0.0f), far_point = at(0.5f);
    const double t = (-kEye[2] - near_point[2]) / (far_point[2] - near_point[2]);
    sun::Double3 out{};
    for (size_t i = 0; i < 3; ++i) out[i] = kEye[i] + near_point[i] + t * (far_point[i] - near_point[i]);
    return out;
  }

  // Whether the ray from `p` towards the Sun travelling along `travel`
  // meets the box floating `height` above the ground.
  static bool under_box(const sun::Double3& p, const sun::Double3& travel, float height) {
    // Clips the ray against the box one axis at a time and keeps the stretch inside all three.
    // Starting at 0 leaves out a box behind the point. With kTravel and height 1 the point (0, 0,
    // 0) is lit, because x closes at 1.23 before z opens at 1.47; (-1.5, -1, 0) is shadowed from
    // 1.47 to 3.68.
    double enter = 0.0, leave = 1e9;
    const double low[3] = {-0.75, -0.75, height}, high[3] = {0.75, 0.75, height + 1.5};
    for (size_t i = 0; i < 3; ++i) {
      const double d = -travel[i];
      // A ray parallel to this pair of faces does not cross them, and dividing would fail: the
      // point is either between them for the whole ray or outside for good.
      if (std::fabs(d) < 1e-12) {
        if (p[i] < low[i] || p[i] > high[i]) return false;
        continue;
      }
      double a = (low[i] - p[i]) / d, b = (high[i] - p[i]) / d;
      // A negative direction component meets the high face first.
      if (a > b) std::swap(a, b);
      enter = std::max(enter, a);
      leave = std::min(leave, b);
    }
    return enter <= leave;
  }

  demo::Image plain_;
  demo::Image shaded_;
  SunLiveReadback record_;
};

// Sorts pixels by the record's eligibility and visibility and checks each group's colour; umbra
// and lit pixels are also checked against the geometry. Pixels that fit no group, such as those on
// a soft edge, are passed over.
TEST_F(SunLiveTest, TheBoxShadowsTheReplayedGround) {
  publish_maps();
  shade();
  EXPECT_TRUE(::vorla::testing::matches_reference_picture(shaded_, "sun_references", "with_maps", {2, 0.02}));

  ASSERT_EQ(record_.width, kSize);
  ASSERT_EQ(record_.height, kSize);
  // Four floats of 4 bytes per pixel: 768 bytes a row and 36,864 in all, with no padding between
  // rows.
  EXPECT_EQ(record_.row_pitch, kSize * 16);
  ASSERT_EQ(record_.bytes.size(), size_t{kSize} * kSize * 16);
  uint32_t umbra = 0, lit = 0, outside = 0, sky = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const auto t = texel(record_, x, y);
      const uint32_t before = plain_.pixels[y * kSize + x], after = shaded_.pixels[y * kSize + x];
      if (t[3] == -1.0f) {
        // No receiver: the sky keeps its colour and reads full visibility.
        ++sky;
        EXPECT_EQ(t[0], 1.0f);
        EXPECT_EQ(t[2], 1.0f);
        EXPECT_EQ(after, before) << x << "," << y;
      } else if (t[3] == -8.0f) {
        ++outside;  // ground beyond the last cascade
        EXPECT_EQ(t[2], 1.0f);
        EXPECT_EQ(after, before) << x << "," << y;
      } else if (settled(x, y, true)) {
        ++umbra;
        for (int shift : {0, 8, 16}) {
          // Strength 0.75 leaves a quarter of the light in full shadow: a ground channel of 144
          // becomes 36, give or take two steps.
          EXPECT_NEAR(channel(after, shift), channel(before, shift) * 0.25, 2.0) << x << "," << y;
        }
        EXPECT_TRUE(under_box(ground_point(x, y), kTravel, 1.0f)) << "umbra in the box's shadow at " << x << "," << y;
      } else if (settled(x, y, false)) {
        ++lit;
        EXPECT_EQ(after, before) << x << "," << y;
        EXPECT_FALSE(under_box(ground_point(x, y), kTravel, 1.0f)) << "lit outside the box's shadow at " << x << ","
                                                                    << y;
      }
    }
  }
  // Each group must have occurred, otherwise its checks above would have passed without looking at
  // a pixel.
  EXPECT_GT(umbra, 0u);
  EXPECT_GT(lit, 0u);
  EXPECT_GT(outside, 0u);
  EXPECT_GT(sky, 0u);
  const std::string text = log();
  EXPECT_EQ(count_lines(text, "RGBA32F=native_depth,replay_depth,visibility,eligibility"), 1u);
  EXPECT_EQ(count_lines(text, "depth_copy=1"), 1u) << "the session's depth cannot be sampled: it is copied";
}

TEST_F(SunLiveTest, StrengthZeroLeavesTheFrameAsDrawn) {
  publish_maps();
  shade(0.0f);
  // Compared exactly, with no tolerance: at strength 0 even the umbra must not shift by one step.
  EXPECT_EQ(shaded_.pixels, plain_.pixels);
}

// A box higher above the ground casts a wider penumbra; none is narrower
// than the filter's smallest radius.
TEST_F(SunLiveTest, AHigherBoxCastsASofterEdge) {
  // Publishes maps for the box at this height and shades the box at the same height, then counts
  // the pixels that are neither dark nor lit. The margins of 0.02 keep nearly dark and nearly lit
  // pixels out of the count.
  const auto penumbra = [&](float height) {
    publish_maps(height);
    shade(0.75f, height);
    uint32_t count = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        const auto t = texel(record_, x, y);
        if (t[3] >= 0.5f && t[2] > 0.02f && t[2] < 0.98f) ++count;
      }
    }
    return count;
  };
  const uint32_t low = penumbra(0.3f);
  const uint32_t high = penumbra(2.5f);
  // The low box must have a soft edge as well, so that the comparison is not against zero.
  EXPECT_GT(low, 0u);
  EXPECT_GT(high, low);
}

// Light scattered along the Sun's and the eye's paths through water fills
// in the shadow of what lies below its surface: the visibility becomes
// 1 - (1 - v) x exp(-extinction x (Sun path + eye path)).
TEST_F(SunLiveTest, WaterFillsInTheShadowBelowItsSurface) {
  publish_maps();
  shade();
  // Copies, because each shade() below overwrites the members.
  const SunLiveReadback dry = record_;
  const demo::Image dry_picture = shaded_;
  const demo::Image unshaded = plain_;
  const sun::Double3 travel = kTravel;
  // `up` scales the Sun's travel: 1 keeps it, -1 reverses it so that the light comes from below
  // the horizon.
  const auto optics = [&](float height, float extinction, double up) {
    ir::WaterOptics water;
    water.first[0] = height;
    water.first[1] = extinction;
    for (int i = 0; i < 3; ++i) water.second[i] = static_cast<float>(travel[static_cast<size_t>(i)] * up);
    return water;
  };

  struct Case {
    const char* what;
    ir::WaterOptics water;
    const demo::Image* expected;
  };
  // Limits where the exact picture is known. Zero extinction, a surface below the ground or a Sun
  // under the horizon leave the dry shadow. Extinction 10 makes the contrast about exp(-14) near
  // the origin, so little that the colours equal the unshaded ones.
  const Case cases[] = {
      {"clear water", optics(0.5f, 0.0f, 1.0), &dry_picture},
      {"the ground above the water", optics(-0.5f, 0.2f, 1.0), &dry_picture},
      {"the Sun below the horizon", optics(0.5f, 0.2f, -1.0), &dry_picture},
      {"opaque water", optics(0.5f, 10.0f, 1.0), &unshaded},
  };
  for (const Case& c : cases) {
    shade(0.75f, 1.0f, &c.water);
    EXPECT_EQ(shaded_.pixels, c.expected->pixels) << c.what;
  }

  // Half a metre of water over the ground, the eye above it.
  const float height = 0.5f, extinction = 0.2f;
  const ir::WaterOptics water = optics(height, extinction, 1.0);
  shade(0.75f, 1.0f, &water);
  // For kTravel the cosine is 0.679 and the refracted one 0.835, so half a metre of water costs
  // the Sun's light a path of 0.60 m where the unbent one would be 0.74 m.
  const double cosine = std::min(1.0, std::max(0.0, -travel[2]));
  const double refracted = std::sqrt(1.0 - (1.0 - cosine * cosine) * 0.5627814);
  uint32_t shadowed = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const auto before = texel(dry, x, y), after = texel(record_, x, y);
      // Water may change the visibility but not which pixels are receivers.
      ASSERT_EQ(after[3], before[3]) << x << "," << y;
      // Fully lit pixels are skipped, since the formula gives 1 for them whatever the water does.
      if (before[3] < 0.5f || before[2] >= 1.0f) continue;
      ++shadowed;
      const sun::Double3 p = ground_point(x, y);
      double eye_distance = 0.0;
      for (size_t i = 0; i < 3; ++i) eye_distance += (p[i] - kEye[i]) * (p[i] - kEye[i]);
      eye_distance = std::sqrt(eye_distance);
      const double depth = height - p[2];
      // The share of the eye's ray that runs under water, by similar triangles: with the eye at
      // 5.5 m and the surface at 0.5 m it is 1/11 of the distance. The clamp gives nothing for a
      // point above the surface and the whole ray for an eye below it.
      const double view_path = eye_distance * std::clamp(depth / (kEye[2] - p[2]), 0.0, 1.0);
      const double contrast = std::exp(-extinction * (depth / refracted + view_path));
      // At the origin the paths are 0.60 and 0.81 m, so the contrast is exp(-0.2 x 1.41), about
      // 0.75, and a visibility of 0 rises to about 0.25.
      EXPECT_NEAR(after[2], 1.0 - (1.0 - before[2]) * contrast, 0.01) << x << "," << y;
    }
  }
  // Over 48 shaded pixels must have been compared, not just a stray few.
  EXPECT_GT(shadowed, kSize);
}

// The offset that lifts a ground point onto the smooth surface the ground's
// corner normals describe, tilted outwards by `tilt` and capped at `cap`:
// each corner whose tangent plane the point lies below pulls it up to that
// plane, weighted by the point's barycentric weights.
sun::Double3 smooth_offset(const sun::Double3& p, double tilt, double cap) {
  const auto normal_at = [&](const sun::Float3& c) {
    // The signs of the corner's x and y make the normal lean away from the centre. corrected_by
    // below builds the buffer's normals by the same formula; the two must stay alike, or
    // prediction and shading describe different surfaces.
    sun::Double3 n = {tilt * (c[0] > 0 ? 1 : -1), tilt * (c[1] > 0 ? 1 : -1), 1.0};
    sun::normalize_direction(n);
    return n;
  };
  for (const testing::Triangle& t : testing::ground_triangles()) {
    const double x1 = t[1][0] - t[0][0], y1 = t[1][1] - t[0][1], x2 = t[2][0] - t[0][0], y2 = t[2][1] - t[0][1];
    // Solves for the weights in the ground plane with 2D cross products; det is twice the
    // triangle's area, 256 here.
    const double px = p[0] - t[0][0], py = p[1] - t[0][1], det = x1 * y2 - x2 * y1;
    const double w1 = (px * y2 - x2 * py) / det, w2 = (x1 * py - px * y1) / det;
    const double w[3] = {1.0 - w1 - w2, w1, w2};
    // The small tolerance keeps a point on the shared diagonal from falling out of both triangles
    // through rounding; it is taken by the first.
    if (w[0] < -1e-9 || w[1] < -1e-9 || w[2] < -1e-9) continue;
    sun::Double3 offset{};
    for (size_t i = 0; i < 3; ++i) {
      const sun::Double3 n = normal_at(t[i]);
      double along = 0.0;
      for (size_t k = 0; k < 3; ++k) along += (p[k] - t[i][k]) * n[k];
      // Only a point below the corner's plane has a negative distance, and subtracting it moves
      // the point along the normal, upwards. With tilt 0.3 the origin gets half its weight from
      // each corner of the diagonal: the sideways parts cancel and a lift of about 4.07 m remains.
      for (size_t k = 0; k < 3; ++k) offset[k] -= w[i] * std::min(0.0, along) * n[k];
    }
    const double length = std::sqrt(offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2]);
    if (length > cap) {
      // Shortens the offset to the cap and keeps its direction; the 4.07 m at the origin becomes 1
      // m.
      for (double& v : offset) v *= cap / length;
    }
    return offset;
  }
  // A point outside the ground square is in neither triangle and stays where it is.
  return {};
}

// Corner normals of the replayed ground bend it into a smooth surface; the
// receiver correction moves each shadow lookup onto that surface, so the
// shadow falls where the lifted point's ray towards the Sun meets the box.
// Normals along the ground's own leave every lookup where it was.
TEST_F(SunLiveTest, TheReceiverCorrectionMovesShadowLookupsOntoTheSmoothSurface) {
  publish_maps();
  shade();
  const demo::Image uncorrected = shaded_;
  // Gives the replayed ground a normal buffer and shades again; the maps are left alone, as only
  // the receivers change. Each call replaces the normals of the call before.
  const auto corrected_by = [&](double tilt, float cap) {
    std::vector<float> normals;
    for (const testing::Triangle& t : testing::ground_triangles()) {
      // The same order in which batches_of writes positions, one entry per triangle corner with
      // none shared, so the n-th normal belongs to the n-th vertex: six normals of 12 bytes.
      for (const sun::Float3& c : t) {
        sun::Double3 n = {tilt * (c[0] > 0 ? 1 : -1), tilt * (c[1] > 0 ? 1 : -1), 1.0};
        sun::normalize_direction(n);
        normals.insert(normals.end(), {static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])});
      }
    }
    const uint32_t bytes = static_cast<uint32_t>(normals.size() * sizeof(float));
    auto buffer = renderer_->create_resident_buffer(bytes, PrimitiveRenderer::kMaxBufferBytes);
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer->mapped, normals.data(), bytes);
    PrimitiveRenderer::DepthDiagnosticBatch& ground = receivers_[0];
    ground.normal_source = buffer;
    ground.normal_identity = 3;
    ground.normal_stride = 12;
    ground.correction_distance = cap;
    shade();
  };

  // With tilt 0 every normal is (0, 0, 1) and the flat ground lies in each corner's plane, so the
  // offset is exactly zero and the pictures must be identical.
  corrected_by(0.0, 0.3f);
  EXPECT_EQ(shaded_.pixels, uncorrected.pixels);

  const double tilt = 0.3, cap = 1.0;
  corrected_by(tilt, static_cast<float>(cap));
  EXPECT_NE(shaded_.pixels, uncorrected.pixels);
  uint32_t umbra = 0, lit = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const bool in_umbra = settled(x, y, true);
      // A pixel on a soft edge has no yes or no answer for a single ray to be compared with.
      if (!in_umbra && !settled(x, y, false)) continue;
      sun::Double3 p = ground_point(x, y);
      const sun::Double3 offset = smooth_offset(p, tilt, cap);
      // The ray starts at the lifted point, while the pixel keeps its place in the picture.
      for (size_t i = 0; i < 3; ++i) p[i] += offset[i];
      EXPECT_EQ(under_box(p, kTravel, 1.0f), in_umbra) << x << "," << y;
      ++(in_umbra ? umbra : lit);
    }
  }
  EXPECT_GT(umbra, 0u);
  EXPECT_GT(lit, 0u);
}

// A blocker just above the ground leaves the blocker search nothing to
// widen the filter by, yet the filter's radius stays at least one and a
// half map texels: on coarse maps every edge spans the smallest disk's
// diameter from the last umbra point to the first lit one.
TEST_F(SunLiveTest, NoShadowEdgeIsNarrowerThanOneAndAHalfMapTexels) {
  // The fit supplies the light matrices, depth ranges and receivers; the casters and the
  // resolutions are replaced below before anything is published.
  std::vector<SunMapCascade> cascades = fitted_cascades(1.0f, kTravel);
  const float h = 2.0f, z = 0.05f;
  // A plate of 4 x 4 m, 5 cm above the ground. Its own edge would be almost sharp, so what
  // softness is measured comes from the filter's smallest radius.
  casters_ = batches_of({testing::Triangle{{{-h, -h, z}, {h, -h, z}, {h, h, z}}},
                         testing::Triangle{{{-h, -h, z}, {h, h, z}, {-h, h, z}}}},
                        1);
  // Maps of about 0.4 m texels in every cascade; `texel` is the smallest
  // across the light.
  double texel = INFINITY;
  for (SunMapCascade& c : cascades) {
    c.batches = casters_;
    double scale[2];
    for (int axis = 0; axis < 2; ++axis)
      scale[axis] = std::hypot(c.light_matrix[axis], c.light_matrix[4 + axis], c.light_matrix[8 + axis]);
    // Each scale is the length of a column of the light matrix: map units per metre, with the
    // whole map spanning two. A scale of 0.1 means a map 20 m wide, which gets 50 texels of 0.4 m.
    // At least one texel is kept.
    c.resolution = std::max(1u, static_cast<uint32_t>(std::lround(2.0 / (std::max(scale[0], scale[1]) * 0.4))));
    // The finest texel over both axes and all cascades gives the weakest bound, which has to hold
    // wherever the edge falls.
    for (double s : scale) texel = std::min(texel, 2.0 / (c.resolution * s));
  }
  publish_cascades(cascades);
  // The ground alone: the plate casts without being drawn.
  ASSERT_TRUE(renderer_->bind_textures({}, {}, nullptr, 0)) << log();
  PrimitiveRenderer::ClearRequest clear;
  clear.flags = 3;
  clear.color = testing::kSkyColour;
  clear.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
  ASSERT_TRUE(renderer_->clear(clear)) << log();
  draw_triangles(testing::ground_triangles(), testing::kPlaneColour);
  PrimitiveRenderer::SunLiveRequest request = with_maps();
  request.readback = &record_;
  ASSERT_TRUE(renderer_->run_sun_live_with_maps(request)) << log();

  std::vector<sun::Double3> umbra, lit;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const auto t = texel_of(x, y);
      // Takes pixels one by one and not settled ones, since the distance across the edge itself is
      // wanted and a 5 x 5 window would add to it.
      if (t[3] != 1.0f) continue;
      if (t[2] <= 0.01f) umbra.push_back(ground_point(x, y));
      if (t[2] >= 1.0f) lit.push_back(ground_point(x, y));
    }
  }
  ASSERT_FALSE(umbra.empty());
  ASSERT_FALSE(lit.empty());
  double closest = INFINITY;
  for (const sun::Double3& a : umbra) {
    for (const sun::Double3& b : lit) closest = std::min(closest, std::hypot(a[0] - b[0], a[1] - b[1]));
  }
  // The distance is that of the closest pair, umbra to lit, over all pixels. For texels of 0.4 m
  // the limit is 1.2 m.
  EXPECT_GE(closest, 2.0 * 1.5 * texel) << "texel " << texel << " m";
}

TEST_F(SunLiveTest, ASecondPassInOneFrameSlotIsRefused) {
  publish_maps();
  draw_scene();
  ASSERT_TRUE(renderer_->run_sun_live_with_maps(with_maps())) << log();
  EXPECT_FALSE(renderer_->run_sun_live_with_maps(with_maps()));
  // The picture itself is not needed; the call finishes this frame and begins the next.
  picture();
  draw_scene();
  EXPECT_TRUE(renderer_->run_sun_live_with_maps(with_maps())) << "a new frame takes a pass again";
}

TEST_F(SunLiveTest, AdmissionRefusesSilently) {
  publish_maps();
  draw_scene();
  // Changes a copy, so that maps_ stays valid for the other requests.
  const auto context = [&](auto change) {
    auto copy = std::make_shared<PrimitiveRenderer::SunMapContext>(*maps_);
    change(*copy);
    return copy;
  };
  const std::vector<PrimitiveRenderer::DepthDiagnosticBatch> many(1025, receivers_[0]);
  // Six good requests, each spoiled in one way below, so that a refusal can be put down to that
  // change.
  std::vector<PrimitiveRenderer::SunLiveRequest> refused(6, with_maps());
  refused[0].sun_maps = context([](auto& c) { c.layout.count = 5; });
  refused[1].batches = many;
  refused[2].view[0] = 1.5f;  // not rigid
  refused[3].values[0] = 1.01f;
  refused[4].sun_maps = context([](auto& c) { c.session += 1; });
  refused[5].values[1] = std::nanf("");
  const size_t lines = count_lines(log(), "Sun ");
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(renderer_->run_sun_live_with_maps(refused[i])) << i;
  // The number of lines with this text must stay as it was: these refusals are not logged.
  EXPECT_EQ(count_lines(log(), "Sun "), lines);

  // The cascades' distances must chain: the second begins where the first
  // ends, within max(1e-5 x near, 1e-4).
  const auto chained = [&](float gap) {
    PrimitiveRenderer::SunLiveRequest request = with_maps();
    request.sun_maps = context([&](auto& c) {
      c.cascades[0].near_depth = 0.5f;
      // The blend ends move along with the far depth, so that the gap to the second cascade is the
      // one thing out of order.
      c.cascades[0].far_depth = c.cascades[0].blend_begin = c.cascades[0].blend_end = 1.0f;
      c.cascades[1].near_depth = 1.0f + gap;
    });
    return renderer_->run_sun_live_with_maps(request);
  };
  // At a distance of 1 the tolerance is 1e-4, the larger of the two terms: a gap of 2e-4 is too
  // wide, 5e-5 passes.
  EXPECT_FALSE(chained(2e-4f));
  // Accepted in the same frame as the seven refusals before it, which shows that a refused request
  // does not use up the frame's one pass.
  EXPECT_TRUE(chained(5e-5f)) << log();
}

TEST_F(SunLiveTest, ExpandedWorkIsRefusedWithAThinnedLineUnlessTheMapsAreUnbounded) {
  publish_maps();
  draw_scene();
  auto busy = std::make_shared<PrimitiveRenderer::SunMapContext>(*maps_);
  busy->instance_total = 32768;  // with the replayed ground's one instance, one too many
  PrimitiveRenderer::SunLiveRequest request = with_maps();
  request.sun_maps = busy;
  // Four refusals leave three lines: the first, second and fourth are logged and the third is not.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(renderer_->run_sun_live_with_maps(request));
  const std::string text = log();
  EXPECT_EQ(count_lines(text, "Sun expanded work refused: "), 3u);
  EXPECT_EQ(count_lines(text, "Sun expanded work refused: count=3"), 0u);
  // The two cascades hold one caster batch each, hence two light batches; 32768 instances and the
  // ground's one make 32769.
  EXPECT_EQ(count_lines(text, "Sun expanded work refused: count=4 cascades=2 receiver_batches=1 light_batches=2 "
                              "instance_passes=32769 "),
            1u);

  // The request shares this context, so the change reaches it without being assigned again.
  busy->unbounded = 1;
  EXPECT_TRUE(renderer_->run_sun_live_with_maps(request)) << log();
}

TEST_F(SunLiveTest, ACompositeMadeForTheAtlasGivesWayToSeparateMaps) {
  publish_maps();
  draw_scene();
  ASSERT_TRUE(renderer_->run_sun_live_with_maps(with_maps())) << log();
  // Holding a reference keeps the first composite alive after the renderer has let go of it, so
  // its address cannot be reused and the comparison of pointers below means what it says.
  const std::shared_ptr<PrimitiveRenderer::SunCompositePass> atlas = Access::sun_composite(*renderer_);
  ASSERT_NE(atlas, nullptr);
  EXPECT_TRUE(atlas->atlas);
  const demo::Image with_atlas = picture();

  // publish_cascades reads the layout when it asks for maps, so it is changed before they are
  // published again.
  map_layout_mode_ = sun::kSunSeparateMaps;
  publish_maps();
  draw_scene();
  ASSERT_TRUE(renderer_->run_sun_live_with_maps(with_maps())) << log();
  const std::shared_ptr<PrimitiveRenderer::SunCompositePass> separate = Access::sun_composite(*renderer_);
  ASSERT_NE(separate, nullptr);
  EXPECT_NE(separate, atlas);
  EXPECT_FALSE(separate->atlas);
  EXPECT_EQ(picture().pixels, with_atlas.pixels) << "both builds shade alike";
}

TEST_F(SunLiveTest, TheSeventeenthPipelineIsOverBudgetAndRefusesThePass) {
  EXPECT_EQ(PrimitiveRenderer::SunCompositePass::pool_samplers(true), 21u);
  EXPECT_EQ(PrimitiveRenderer::SunCompositePass::pool_samplers(false), 30u);
  // A composite whose cache is full of render passes the live pass never
  // draws into (each with a depth attachment).
  auto pass = std::make_shared<PrimitiveRenderer::SunCompositePass>(api(), Access::device(*renderer_), true);
  const int32_t formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8_UNORM,
                             VK_FORMAT_R8G8_UNORM,      VK_FORMAT_R16_SFLOAT,          VK_FORMAT_R32_SFLOAT,
                             VK_FORMAT_R16G16_UNORM,    VK_FORMAT_R16G16B16A16_UNORM};
  std::vector<VkRenderPass> render_passes;
  for (int32_t format : formats) {
    RenderPassKey key;
    key.color_format = format;
    key.depth_format = VK_FORMAT_D32_SFLOAT;
    render_passes.push_back(renderer_->get_render_pass(key));
  }
  // Two pipelines per render pass, one for each value of the last argument, fill the cache: 16
  // from the eight formats above. The format list has to grow with kMaxPipelines, or the index
  // runs past its end.
  for (size_t i = 0; i < PrimitiveRenderer::SunCompositePass::kMaxPipelines; ++i)
    ASSERT_NE(pass->pipeline(render_passes[i / 2], false, i % 2 == 1), VK_NULL_HANDLE) << i;
  // The key is the render pass handle followed by the two flags; this is the entry that i = 1
  // made.
  const VkPipeline cached = pass->pipelines.at({reinterpret_cast<uint64_t>(render_passes[0]), 0, 1});
  EXPECT_EQ(pass->pipeline(render_passes[0], false, true), cached) << "a cached pipeline is found, not made";
  // Another value of the first flag makes a new key, which the full cache must refuse with an
  // exception and not by dropping an older pipeline.
  try {
    pass->pipeline(render_passes[0], true, false);
    ADD_FAILURE() << "a 17th pipeline was made";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Sun composite pipeline budget");
  }

  publish_maps();
  draw_scene();
  const demo::Image before = picture();
  draw_scene();
  // Puts the full composite in the renderer's place for it. It was built for the atlas, as the
  // default map layout needs; one of the other kind would be replaced and its full cache with it.
  Access::sun_composite(*renderer_) = pass;
  EXPECT_FALSE(renderer_->run_sun_live_with_maps(with_maps()));
  // The exception from the cache ends as a false result and one line of the log, not as a throw
  // out of the pass.
  EXPECT_EQ(count_lines(log(), "Sun live refused: Sun composite pipeline budget; native targets restored"), 1u);
  EXPECT_EQ(picture().pixels, before.pixels) << "the colour stays as drawn";
}

// The base's constructor asks for the depth winner; SetUp passes that on before the session
// starts.
class SunPassLocalTest : public testing::SunPassLocalFixture {};

TEST_F(SunPassLocalTest, TheBoxShadowsTheGroundThroughTheScenesOwnDepth) {
  publish_maps();
  draw_with_winner();
  // The unshaded frame opens and closes the winner's scope like the shaded one, so the pass is the
  // one difference between the two pictures.
  renderer_->end_scene_depth_winner();
  const demo::Image plain = picture();

  draw_with_winner();
  SunLiveReadback record;
  PrimitiveRenderer::SunLiveRequest request = pass_local();
  request.readback = &record;
  // Runs while the winner's scope is still open; the scope is ended after the pass.
  ASSERT_TRUE(renderer_->run_sun_live_pass_local(request)) << log();
  renderer_->end_scene_depth_winner();
  const demo::Image shaded = picture();
  EXPECT_TRUE(::vorla::testing::matches_reference_picture(shaded, "sun_references", "pass_local", {2, 0.02}));
  EXPECT_EQ(count_lines(log(), "RGBA32F=native_depth,actual_R8_domain,visibility,eligibility"), 1u);

  ASSERT_EQ(record.bytes.size(), size_t{kSize} * kSize * 16);
  uint32_t umbra = 0, sky = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const auto t = texel(record, x, y);
      const uint32_t before = plain.pixels[y * kSize + x], after = shaded.pixels[y * kSize + x];
      // Depth 1 is the cleared value: nothing was drawn here under the winner. The second channel
      // holds the domain in this mode, where the pass with maps records the replayed depth.
      if (t[0] == 1.0f) {
        ++sky;  // no winner: no receiver
        EXPECT_EQ(t[1], 0.0f);
        EXPECT_EQ(t[3], -9.0f);
        EXPECT_EQ(after, before);
        continue;
      }
      EXPECT_EQ(t[1], 1.0f) << "the winner's main domain";
      // No test against the ground's geometry here, because the box is drawn in the same mode and
      // its own dark sides can count as umbra too.
      if (is_settled(record, x, y, true)) {
        ++umbra;
        for (int shift : {0, 8, 16}) EXPECT_NEAR(channel(after, shift), channel(before, shift) * 0.25, 2.0);
      }
    }
  }
  EXPECT_GT(umbra, 0u);
  EXPECT_GT(sky, 0u);
}

// A session whose depth the pass-local mode samples: the pass with maps
// reads it without the copy and draws the picture the copied depth gives.
TEST_F(SunPassLocalTest, WithMapsASampledDepthIsReadWithoutACopy) {
  publish_maps();
  draw_scene();
  ASSERT_TRUE(renderer_->run_sun_live_with_maps(with_maps())) << log();
  // The reference picture is the one the copied depth is held to, so both ways of reading depth
  // must meet it.
  EXPECT_TRUE(
      ::vorla::testing::matches_reference_picture(picture(), "sun_references", "with_maps", {2, 0.02}));
  EXPECT_EQ(count_lines(log(), "depth_copy=0 "), 1u);
  EXPECT_EQ(count_lines(log(), "depth_copy=1 "), 0u);
}

TEST_F(SunPassLocalTest, ExcludingTheFarDomainLeavesItsPixelsUnshadowed) {
  publish_maps();
  draw_with_winner();
  renderer_->end_scene_depth_winner();
  const demo::Image plain = picture();
  draw_with_winner();
  ASSERT_TRUE(renderer_->run_sun_live_pass_local(pass_local(1))) << log();
  renderer_->end_scene_depth_winner();
  // Everything under the winner is drawn in depth mode 1, so with the exclusion on the pass
  // succeeds and yet leaves each pixel as it was.
  EXPECT_EQ(picture().pixels, plain.pixels);
}

TEST_F(SunPassLocalTest, TheWinnerMustBeThisReceiversAndTheCameraAdmitted) {
  publish_maps();
  // The scope is opened for identity 12, while the maps and the request name 11.
  draw_with_winner(testing::kLiveReceiverIdentity + 1);
  EXPECT_FALSE(renderer_->run_sun_live_pass_local(pass_local())) << "a winner made for another receiver";
  renderer_->end_scene_depth_winner();
  draw_with_winner();
  PrimitiveRenderer::SunLiveRequest request = pass_local();
  request.frame += 1;
  EXPECT_FALSE(renderer_->run_sun_live_pass_local(request)) << "another receiver identity than the maps'";
  ir::ValidatedCamera wide = camera_record_;
  wide.camera.viewport[2] += 1.0f;
  // Starts again from a good request, so that the changed identity does not refuse it a second
  // time.
  request = pass_local();
  request.camera = &wide;
  EXPECT_FALSE(renderer_->run_sun_live_pass_local(request)) << "a viewport past the target";
  ir::ValidatedCamera distant = camera_record_;
  distant.origin[0] = 0.1;  // not a float within 0.001
  // The origin becomes 10,000,000.1. Floats of that size are a whole unit apart, so the nearest
  // one is 0.1 off.
  distant.origin[0] += 1e7;
  request.camera = &distant;
  EXPECT_FALSE(renderer_->run_sun_live_pass_local(request)) << "an origin a float cannot hold";
  // The unchanged request passes in the same frame, so the refusals came from the changes and took
  // no pass away.
  EXPECT_TRUE(renderer_->run_sun_live_pass_local(pass_local())) << log();
  renderer_->end_scene_depth_winner();
}

// The box drawn as the viewmodel's (domain 3) receives the Sun only when the
// pass has the viewmodel's camera; without it its pixels have no receiver.
TEST_F(SunPassLocalTest, ViewmodelPixelsAreReceiversOnlyWithTheViewmodelsCamera) {
  publish_maps();
  // Draws the ground in mode 1 and the box in mode 3, runs the pass with the given second camera
  // and returns the eligibility of the pixels recorded under the box's domain.
  const auto box_eligibility = [&](const ir::ValidatedCamera* viewmodel) {
    draw_scene();
    EXPECT_TRUE(renderer_->begin_scene_depth_winner(testing::kLiveReceiverIdentity)) << log();
    renderer_->set_scene_depth_mode(1);
    draw_triangles(testing::ground_triangles(), testing::kPlaneColour);
    renderer_->set_scene_depth_mode(3);
    draw_triangles(testing::box_triangles(1.0f), testing::kBoxColour);
    SunLiveReadback record;
    PrimitiveRenderer::SunLiveRequest request = pass_local();
    request.second_camera = viewmodel;
    request.readback = &record;
    EXPECT_TRUE(renderer_->run_sun_live_pass_local(request)) << log();
    renderer_->end_scene_depth_winner();
    // Called to finish the frame, so that the next run of the lambda starts a new one.
    picture();
    std::vector<float> out;
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        const auto t = texel(record, x, y);
        // A window and not an exact match, since an 8-bit channel cannot hold 0.5: its neighbours
        // are 0.498 and 0.502.
        if (t[1] > 0.49f && t[1] < 0.51f) out.push_back(t[3]);  // the viewmodel's domain code
      }
    }
    return out;
  };
  const std::vector<float> without = box_eligibility(nullptr);
  ASSERT_FALSE(without.empty());
  for (float eligibility : without) EXPECT_EQ(eligibility, -9.0f);
  // The box was drawn with the main camera, so the main camera's record is the right one to pass
  // as the viewmodel's.
  const std::vector<float> with = box_eligibility(&camera_record_);
  // The domain comes from the draws, so the camera must change the pixels' eligibility and not
  // their number.
  ASSERT_EQ(with.size(), without.size());
  size_t eligible = 0;
  for (float eligibility : with) eligible += eligibility == 1.0f ? 1 : 0;
  EXPECT_GT(eligible, with.size() / 2) << "most of the box is shaded as the viewmodel";
}

// The pass on the native receiver surface the scene's draws fed.
class SunOnReceiverTest : public SunLiveFixture {
 protected:
  // Set in the constructor because SetUp reads it before it starts the session.
  SunOnReceiverTest() { native_receivers_ = true; }

  std::shared_ptr<ImageResource> image(VkFormat format, uint32_t aspect, uint32_t usage) {
    ImageDescription d;
    d.width = d.height = kSize;
    d.format = format;
    d.aspect = aspect;
    d.usage = usage;
    return renderer_->create_image(d, false, nullptr);
  }

  // Receiver targets, a scope opened for the maps' receiver and the scene
  // drawn with its receiver camera: the surface.
  std::shared_ptr<PrimitiveRenderer::NativeReceiverSurface> draw_surface() {
    // color_ and depth_ must exist before the call. The attachments are bound before the scope is
    // opened, the clear and the draws come inside it, and the surface is made last, from what they
    // left. EXPECT is used since ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(renderer_->bind_textures({}, {}, nullptr, 0)) << log();
    EXPECT_TRUE(renderer_->change_native_receiver_attachments({color_, 0, 0}, {depth_, 0, 0}, false)) << log();
    PrimitiveRenderer::ReceiverRequest request;
    request.session = renderer_->session_id();
    // The request number and the identity below are those publish_cascades gives the maps; the
    // pass refuses a surface whose receiver is not the maps'.
    request.receiver_request_id = 5;
    request.depth_identity[0] = request.depth_identity[1] = depth_->id;
    request.width = request.height = kSize;
    request.samples = 1;
    request.format = VK_FORMAT_D32_SFLOAT;
    ir::ReceiverCamera camera;
    const ir::ValidatedCamera main = effect_camera();
    camera.camera = main.camera;
    std::copy(std::begin(main.origin), std::end(main.origin), camera.origin);
    camera.identity = 9;
    EXPECT_TRUE(renderer_->open_native_receiver_scope(request, camera, camera_.view, testing::kLiveReceiverIdentity))
        << log();
    EXPECT_TRUE(renderer_->invalidate_receiver_auxiliary()) << log();
    PrimitiveRenderer::ClearRequest clear;
    clear.flags = 3;
    clear.color = testing::kSkyColour;
    clear.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
    EXPECT_TRUE(renderer_->clear(clear)) << log();
    receiver::ShaderReceiverUniforms uniforms;
    // Fills just the camera part of the uniforms, which is their base class; it is the same camera
    // the scope was opened with.
    static_cast<ir::EffectCamera&>(uniforms) = main.camera;
    draw_triangles(testing::ground_triangles(), testing::kPlaneColour, &uniforms);
    draw_triangles(testing::box_triangles(1.0f), testing::kBoxColour, &uniforms);
    return renderer_->create_native_receiver_surface();
  }

  // Like picture(), but reads the receiver's own colour target, since the scene was not drawn to
  // the backbuffer.
  demo::Image colour_picture() {
    if (!renderer_->recording()) {
      EXPECT_TRUE(renderer_->begin_frame()) << log();
    }
    ImagePixels pixels;
    EXPECT_TRUE(renderer_->download_image({color_, 0, 0}, pixels)) << log();
    EXPECT_TRUE(renderer_->begin_frame()) << log();
    demo::Image out{kSize, kSize, std::vector<uint32_t>(size_t{kSize} * kSize)};
    for (uint32_t y = 0; y < kSize && !pixels.bytes.empty(); ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        std::memcpy(&out.pixels[y * kSize + x], &pixels.bytes[y * pixels.row_pitch + x * 4], 4);
        out.pixels[y * kSize + x] |= 0xFF000000u;
      }
    }
    return out;
  }

  std::shared_ptr<ImageResource> color_;
  std::shared_ptr<ImageResource> depth_;
};

TEST_F(SunOnReceiverTest, TheBoxShadowsTheReceiverSurface) {
  // The colour image is also a transfer source because colour_picture() downloads it.
  color_ = image(VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  depth_ = image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT,
                 VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  ASSERT_NE(color_, nullptr);
  ASSERT_NE(depth_, nullptr);
  publish_maps();
  // Drawn for the plain picture; the surface is only checked and dropped, and a new one is made in
  // the next frame for the pass.
  ASSERT_NE(draw_surface(), nullptr) << log();
  const demo::Image plain = colour_picture();

  const std::shared_ptr<PrimitiveRenderer::NativeReceiverSurface> surface = draw_surface();
  ASSERT_NE(surface, nullptr) << log();
  PrimitiveRenderer::SunLiveRequest request;
  request.sun_maps = maps_;
  request.values[0] = 0.02f;
  request.values[1] = 0.75f;
  // The surface stands in for the replayed batches and view matrices that with_maps() would fill
  // in; none are set here.
  request.receiver = surface;
  SunLiveReadback record;
  request.readback = &record;
  ASSERT_TRUE(renderer_->run_sun_live_on_receiver(request)) << log();
  const demo::Image shaded = colour_picture();
  EXPECT_TRUE(::vorla::testing::matches_reference_picture(shaded, "sun_references", "on_receiver", {2, 0.02}));
  uint32_t umbra = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const uint32_t before = plain.pixels[y * kSize + x], after = shaded.pixels[y * kSize + x];
      if (before == (testing::kSkyColour | 0xFF000000u)) {
        EXPECT_EQ(after, before);
      }
      if (!is_settled(record, x, y, true)) continue;
      ++umbra;
      for (int shift : {0, 8, 16}) EXPECT_NEAR(channel(after, shift), channel(before, shift) * 0.25, 2.0);
    }
  }
  EXPECT_GT(umbra, 0u);

  // The surface must be the maps' receiver's.
  auto other = std::make_shared<PrimitiveRenderer::SunMapContext>(*maps_);
  // Request 6 against the surface's 5. The context is a copy, so maps_ keeps its own number.
  other->receiver_request_id += 1;
  request.sun_maps = other;
  EXPECT_FALSE(renderer_->run_sun_live_on_receiver(request));
}

TEST(SunLiveRules, DiagnosticBudgetAndRecordLineEpochs) {
  // At 16 bytes per pixel, 4096 x 2048 takes exactly 128 MiB and still fits; one more row does
  // not.
  EXPECT_TRUE(Live::diagnostic_fits(4096, 2048));
  EXPECT_FALSE(Live::diagnostic_fits(4096, 2049));
  // Due for 0 to 3 and then for multiples of 120, with the neighbours of 120 and 240 checked to
  // catch a count that is one off.
  for (uint64_t epoch : {0u, 1u, 2u, 3u, 120u, 240u, 1200u}) EXPECT_TRUE(Live::record_line_due(epoch)) << epoch;
  for (uint64_t epoch : {4u, 5u, 119u, 121u, 239u}) EXPECT_FALSE(Live::record_line_due(epoch)) << epoch;
}

// The record line of a pass names the frame serial it was recorded in: the
// first frames' and then every 120th.
TEST_F(SunLiveTest, TheRecordLineIsLoggedForTheFirstFramesAndThenEveryHundredAndTwentieth) {
  publish_maps();
  std::vector<uint64_t> logged;
  // The serial is read back from the renderer each time round, since begin_frame() at the end of
  // the body moves it on.
  for (uint64_t serial = renderer_->frame_serial(); serial <= 121; serial = renderer_->frame_serial()) {
    // Frames 5 to 118 are submitted without a scene or a pass; only those around the expected
    // lines are shaded.
    if (serial <= 4 || serial >= 119) {
      draw_scene();
      ASSERT_TRUE(renderer_->run_sun_live_with_maps(with_maps())) << serial << log();
      // The space after the number keeps epoch=1 from matching epoch=12 or epoch=120.
      const size_t lines = count_lines(log(), "Sun live recorded: epoch=" + std::to_string(serial) + " ");
      if (lines != 0) logged.push_back(serial);
    }
    ASSERT_TRUE(renderer_->submit_resources()) << log();
    ASSERT_TRUE(renderer_->begin_frame()) << log();
  }
  EXPECT_EQ(count_lines(log(), "Sun live recorded: "), logged.size()) << "no line names another serial";
  EXPECT_EQ(logged, (std::vector<uint64_t>{1, 2, 3, 120}));
}

// A diagnostic record larger than the transfer budget is left out; the
// shadow stays recorded. The scene is the sky alone, cheap to shade.
class SunLiveLargeTargetTest : public SunLiveFixture {
 protected:
  // One row more than the largest diagnostic that fits. The sizes are set here because SetUp
  // starts the session with them.
  SunLiveLargeTargetTest() {
    session_width_ = 4096;
    session_height_ = 2049;
  }
};

TEST_F(SunLiveLargeTargetTest, ADiagnosticPastTheTransferBudgetIsLeftOut) {
  publish_maps();
  PrimitiveRenderer::ClearRequest clear;
  clear.flags = 3;
  clear.color = testing::kSkyColour;
  // Clears the whole session; draw_scene() would clear a corner of 48 x 48 pixels.
  clear.rectangles.push_back({0, 0, static_cast<int32_t>(session_width_), static_cast<int32_t>(session_height_)});
  ASSERT_TRUE(renderer_->clear(clear)) << log();
  SunLiveReadback record;
  PrimitiveRenderer::SunLiveRequest request = with_maps();
  request.readback = &record;
  // The pass still reports success: leaving out the diagnostic is no failure, and the record stays
  // empty as the caller made it.
  EXPECT_TRUE(renderer_->run_sun_live_with_maps(request)) << log();
  EXPECT_TRUE(record.bytes.empty());
  EXPECT_EQ(record.width, 0u);
  EXPECT_EQ(count_lines(log(), "Sun live diagnostic unavailable: Sun diagnostic transfer budget; recorded shadow "
                               "retained"),
            1u);
  EXPECT_EQ(count_lines(log(), "viewport=4096x2049 "), 1u);
}

}  // namespace
}  // namespace vorla::vk
