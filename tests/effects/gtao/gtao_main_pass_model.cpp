/*
 * Computes the ambient-occlusion byte of each visible pixel of a depth scene on the CPU. Device
 * depths become a chain of view-depth levels, and a separate pass over the same device depths
 * derives one normal per pixel. The horizon search then reads both, so the levels and normals must
 * be built before the first pixel is evaluated. The stages share one block of constants, made in
 * the constructor from the scene parameters, which carries the projection, radius, falloff and
 * noise values.
 */
#include "tests/effects/gtao/gtao_main_pass_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vorla::effects::testing {
namespace {

constexpr float kPi = 3.1415926535897932384626433832795f;
constexpr float kHalfPi = 1.5707963267948966192313216916398f;
constexpr uint32_t kLevels = 5;
// Slices and steps per side of each quality.
constexpr uint32_t kSlices[] = {1, 2, 3, 9};
// Both tables are indexed directly by quality, so it must be 0 to 3. Depth samples per pixel are
// slices x 2 sides x steps: quality 2 takes 3 x 2 x 3 = 18, quality 3 takes 54.
constexpr uint32_t kSteps[] = {2, 2, 3, 3};

struct Vec3 {
  float x, y, z;
};
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float length(Vec3 a) { return std::sqrt(dot(a, a)); }
// The vector must have a non-zero length.
Vec3 normalize(Vec3 a) { return a * (1.0f / length(a)); }

// One level of view depth, padded size.
struct Level {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> z;
  // Row-major lookup without a bounds check; callers clamp or stay within the level's size.
  float at(int x, int y) const { return z[size_t(y) * width + size_t(x)]; }
};

class Model {
 public:
  Model(const DepthScene& scene, const GtaoSceneParams& params)
      : scene_(scene), params_(params), width_(scene.width), height_(scene.height) {
    // Rounded up to a multiple of 16 because five levels mean four halvings: 64 stays 64 and ends
    // at 4, while 65 becomes 80 and ends at 5. Each reduced texel therefore has four whole source
    // texels. More levels would need a larger multiple.
    padded_width_ = (width_ + 15) / 16 * 16;
    padded_height_ = (height_ + 15) / 16 * 16;
    c_ = build_gtao_params(params, padded_width_, padded_height_, width_, height_).gtao;
  }

  std::vector<uint8_t> run() {
    build_levels();
    build_normals();
    std::vector<uint8_t> out(size_t{width_} * height_);
    for (uint32_t y = 0; y < height_; ++y)
      for (uint32_t x = 0; x < width_; ++x) out[size_t{y} * width_ + x] = main_pass(int(x), int(y));
    return out;
  }

 private:
  int clamp_x(int x) const { return std::clamp(x, 0, int(width_) - 1); }
  int clamp_y(int y) const { return std::clamp(y, 0, int(height_) - 1); }
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < int(width_) && y < int(height_); }

  float view_depth(float device) const { return c_.depth_unpack_consts[0] / (c_.depth_unpack_consts[1] - device); }
  // Coordinates outside the visible picture read the nearest edge pixel, which is also how the
  // padding of the top level gets its depths.
  float device_at(int x, int y) const { return scene_.depth[size_t(clamp_y(y)) * width_ + size_t(clamp_x(x))]; }

  Vec3 view_position(float u, float v, float z) const {
    return {(c_.ndc_to_view_mul[0] * u + c_.ndc_to_view_add[0]) * z,
            (c_.ndc_to_view_mul[1] * v + c_.ndc_to_view_add[1]) * z, z};
  }
  Vec3 view_position_at(int x, int y, float z) const {
    return view_position((float(x) + 0.5f) * c_.viewport_pixel_size[0], (float(y) + 0.5f) * c_.viewport_pixel_size[1],
                         z);
  }

  // Averages four depths with weights measured from the farthest one. A depth up to falloff_from
  // nearer counts fully, then the weight falls linearly to 0 at effect_radius nearer, so thin
  // foreground does not pull the average forward. The farthest depth itself has weight 1, which
  // keeps the divisor above zero.
  float mip_filter(float d0, float d1, float d2, float d3) const {
    const float max_depth = std::max(std::max(d0, d1), std::max(d2, d3));
    const float effect_radius = 0.75f * c_.effect_radius * c_.radius_multiplier;
    const float falloff_range = c_.effect_falloff_range * effect_radius;
    const float falloff_from = effect_radius * (1.0f - c_.effect_falloff_range);
    const float falloff_mul = -1.0f / falloff_range;
    const float falloff_add = falloff_from / falloff_range + 1.0f;
    const auto weight = [&](float d) { return std::clamp((max_depth - d) * falloff_mul + falloff_add, 0.0f, 1.0f); };
    const float w0 = weight(d0), w1 = weight(d1), w2 = weight(d2), w3 = weight(d3);
    return (w0 * d0 + w1 * d1 + w2 * d2 + w3 * d3) / (w0 + w1 + w2 + w3);
  }

  void build_levels() {
    Level& top = levels_[0];
    top.width = padded_width_;
    top.height = padded_height_;
    top.z.resize(size_t{top.width} * top.height);
    // Fills the padded size, not just the visible one. The clamp turns an infinite view depth into
    // the largest finite float, so the averages below do not start from infinity.
    for (uint32_t y = 0; y < top.height; ++y)
      for (uint32_t x = 0; x < top.width; ++x)
        top.z[size_t{y} * top.width + x] =
            std::clamp(view_depth(device_at(int(x), int(y))), 0.0f, std::numeric_limits<float>::max());
    for (uint32_t level = 1; level < kLevels; ++level) {
      const Level& from = levels_[level - 1];
      Level& to = levels_[level];
      to.width = from.width / 2;
      to.height = from.height / 2;
      to.z.resize(size_t{to.width} * to.height);
      for (uint32_t y = 0; y < to.height; ++y) {
        for (uint32_t x = 0; x < to.width; ++x) {
          const int fx = int(x) * 2, fy = int(y) * 2;
          to.z[size_t{y} * to.width + x] =
              mip_filter(from.at(fx, fy), from.at(fx + 1, fy), from.at(fx, fy + 1), from.at(fx + 1, fy + 1));
        }
      }
    }
  }

  // Answers left, right, top, bottom in that order: 1 where the neighbour continues the surface, 0
  // across a depth step.
  static std::array<float, 4> edges_of(float center, float left, float right, float top, float bottom) {
    std::array<float, 4> e{left - center, right - center, top - center, bottom - center};
    const float slope_lr = (e[1] - e[0]) * 0.5f;
    const float slope_tb = (e[3] - e[2]) * 0.5f;
    // Removes the slope shared by opposite neighbours, so a tilted plane is no edge: differences
    // of -2 and 2 give a slope of 2 and adjusted values of 0 and 0.
    const std::array<float, 4> adjusted{e[0] + slope_lr, e[1] - slope_lr, e[2] + slope_tb, e[3] - slope_tb};
    for (int i = 0; i < 4; ++i) {
      const float edge = std::min(std::abs(e[i]), std::abs(adjusted[i]));
      // The tolerance grows with distance. At a centre depth of 10, a difference up to 0.0275
      // gives 1 and one from 0.1375 gives 0.
      e[i] = std::clamp(1.25f - edge / (center * 0.011f), 0.0f, 1.0f);
    }
    return e;
  }

  // The normal from depth, packed and unpacked as the kernels store it.
  void build_normals() {
    normals_.resize(size_t{width_} * height_);
    for (int y = 0; y < int(height_); ++y) {
      for (int x = 0; x < int(width_); ++x) {
        const auto depth = [&](int px, int py) { return view_depth(device_at(px, py)); };
        const float cz = depth(x, y);
        const Vec3 c = view_position_at(x, y, cz);
        const bool has_l = x > 0, has_r = x < int(width_) - 1, has_t = y > 0, has_b = y < int(height_) - 1;
        Vec3 l = view_position_at(x - 1, y, has_l ? depth(x - 1, y) : cz);
        Vec3 r = view_position_at(x + 1, y, has_r ? depth(x + 1, y) : cz);
        Vec3 t = view_position_at(x, y - 1, has_t ? depth(x, y - 1) : cz);
        Vec3 b = view_position_at(x, y + 1, has_b ? depth(x, y + 1) : cz);
        // A neighbour outside the picture is replaced by the opposite one mirrored through the
        // centre, which continues the surface in a straight line past the border.
        if (!has_l) l = c * 2.0f - r;
        if (!has_r) r = c * 2.0f - l;
        if (!has_t) t = c * 2.0f - b;
        if (!has_b) b = c * 2.0f - t;
        const std::array<float, 4> e = edges_of(cz, l.z, r.z, t.z, b.z);
        // The small bias keeps the four weights above zero, so a pixel cut off on each side still
        // gets a normal.
        const auto accepted = [](float v) { return std::clamp(v + 0.01f, 0.0f, 1.0f); };
        const Vec3 dl = normalize(l - c), dr = normalize(r - c), dt = normalize(t - c), db = normalize(b - c);
        // The products go round the pixel in one direction (left, top, right, bottom), so the four
        // normals face the same way and add up. Swapping the operands of one would make it cancel
        // the others. Each is weighted by the two edges it spans.
        const Vec3 n = cross(dl, dt) * accepted(e[0] * e[2]) + cross(dt, dr) * accepted(e[2] * e[1]) +
                       cross(dr, db) * accepted(e[1] * e[3]) + cross(db, dl) * accepted(e[3] * e[0]);
        const Vec3 unit = normalize(n);
        // The round trip brings in the precision loss of the stored format, which the search would
        // otherwise not see.
        const std::array<float, 3> unpacked = unpack_gtao_normal(pack_gtao_normal(unit.x, unit.y, unit.z));
        normals_[size_t(y) * width_ + size_t(x)] = {unpacked[0], unpacked[1], unpacked[2]};
      }
    }
  }

  // Nearest level (rounding half down, levels 0 to 4) and nearest texel,
  // clamped to the edge: the point sampler's textureLod.
  float sample_depth(float u, float v, float lod) const {
    const float lambda = std::clamp(lod, 0.0f, float(kLevels - 1));
    // Halves go to the finer level: 1.5 gives ceil(2.0) - 1 = 1, and 1.6 gives ceil(2.1) - 1 = 2.
    const uint32_t level = uint32_t(std::ceil(lambda + 0.5f) - 1.0f);
    const Level& l = levels_[level];
    const int x = std::clamp(int(std::floor(u * float(l.width))), 0, int(l.width) - 1);
    const int y = std::clamp(int(std::floor(v * float(l.height))), 0, int(l.height) - 1);
    return l.at(x, y);
  }

  // Approximate arc cosine for x from -1 to 1. It is exact at the ends and at 0, and negative
  // inputs use acos(-x) = pi - acos(x).
  static float fast_acos(float x) {
    float result = -0.156583f * std::abs(x) + kHalfPi;
    result *= std::sqrt(1.0f - std::abs(x));
    return x >= 0.0f ? result : kPi - result;
  }

  // Position of a pixel along a Hilbert curve through a 64x64 tile, 0 to 4095, so x and y must be
  // below 64. Each round picks a quadrant, then flips or swaps the coordinates to orient the curve
  // inside it. Pixel (1, 0) is swapped five times into (0, 1) and gets index 1.
  static uint32_t hilbert_index(uint32_t x, uint32_t y) {
    uint32_t index = 0;
    for (uint32_t level = 32; level > 0; level /= 2) {
      const uint32_t rx = (x & level) > 0 ? 1 : 0;
      const uint32_t ry = (y & level) > 0 ? 1 : 0;
      index += level * level * ((3 * rx) ^ ry);
      if (ry == 0) {
        if (rx == 1) {
          x = 63 - x;
          y = 63 - y;
        }
        std::swap(x, y);
      }
    }
    return index;
  }

  uint8_t main_pass(int px, int py) const {
    const uint32_t slice_count = kSlices[params_.quality];
    const uint32_t step_count = kSteps[params_.quality];
    const int x = clamp_x(px), y = clamp_y(py);
    const float u = (float(x) + 0.5f) * c_.viewport_pixel_size[0];
    const float v = (float(y) + 0.5f) * c_.viewport_pixel_size[1];
    const float center_z = levels_[0].at(x, y);
    const Vec3 normal = normals_[size_t(y) * width_ + size_t(x)];
    // The pattern repeats each 64 pixels, and the noise index shifts the sequence by 288 per step,
    // wrapping after 64.
    const uint32_t index = hilbert_index(uint32_t(x) % 64, uint32_t(y) % 64) + 288u * (uint32_t(c_.noise_index) % 64);
    const float noise_slice = float(index) * 0.75487766624669276005f;
    const float noise_step = float(index) * 0.5698402909980532659114f;
    const float noise_x = (0.5f + noise_slice) - std::floor(0.5f + noise_slice);
    const float noise_y = (0.5f + noise_step) - std::floor(0.5f + noise_step);

    // Moves the centre slightly toward the camera, while the samples keep their depth.
    const float viewspace_z = center_z * 0.99999f;
    const Vec3 center = view_position(u, v, viewspace_z);
    const Vec3 view_vec = normalize(Vec3{0, 0, 0} - center);
    const float effect_radius = c_.effect_radius * c_.radius_multiplier;
    const float falloff_range = c_.effect_falloff_range * effect_radius;
    const float falloff_from = effect_radius * (1.0f - c_.effect_falloff_range);
    const float falloff_mul = -1.0f / falloff_range;
    const float falloff_add = falloff_from / falloff_range + 1.0f;
    float visibility = 0.0f;
    const float pixel_x = viewspace_z * c_.ndc_to_view_mul_x_pixel_size[0];
    // The view-space radius divided by the width of one pixel at this depth: the search radius in
    // pixels.
    const float screen_radius = effect_radius / pixel_x;
    // Lightens pixels whose radius covers under 10 pixels. A radius of 4 adds 0.03 here, which the
    // division by the slice count makes 0.01 with three slices.
    visibility += std::clamp((10.0f - screen_radius) / 100.0f, 0.0f, 1.0f) * 0.5f;
    // Puts the nearest sample at least 1.3 pixels out, so its larger component is at least 0.92
    // and rounding cannot return it to the centre pixel.
    const float min_s = 1.3f / screen_radius;

    for (uint32_t slice = 0; slice < slice_count; ++slice) {
      // Half a turn is enough, since each slice is searched to both sides.
      const float phi = (float(slice) + noise_x) / float(slice_count) * kPi;
      const float cos_phi = std::cos(phi), sin_phi = std::sin(phi);
      // The sign of y flips because pixel rows grow downward while view-space y grows upward.
      const float omega_x = cos_phi * screen_radius, omega_y = -sin_phi * screen_radius;
      const Vec3 direction{cos_phi, sin_phi, 0.0f};
      const Vec3 ortho = direction - view_vec * dot(direction, view_vec);
      const Vec3 axis = normalize(cross(ortho, view_vec));
      // The normal's part within the slice plane; n is its signed angle from the view vector.
      const Vec3 projected = normal - axis * dot(normal, axis);
      const float sign_norm = dot(ortho, projected) > 0.0f ? 1.0f : dot(ortho, projected) < 0.0f ? -1.0f : 0.0f;
      float projected_length = length(projected);
      const float cos_norm = std::clamp(dot(projected, view_vec) / projected_length, 0.0f, 1.0f);
      const float n = sign_norm * fast_acos(cos_norm);
      // Cosines of the horizons of an unoccluded surface, a quarter turn to either side of the
      // projected normal. Samples can only raise them.
      const float low0 = std::cos(n + kHalfPi), low1 = std::cos(n - kHalfPi);
      float horizon0 = low0, horizon1 = low1;
      for (uint32_t step = 0; step < step_count; ++step) {
        const float base_noise = float(slice + step * step_count) * 0.6180339887498948482f;
        const float step_noise = (noise_y + base_noise) - std::floor(noise_y + base_noise);
        float s = (float(step) + step_noise) / float(step_count);
        s = std::pow(s, c_.sample_distribution_power) + min_s;
        float offset_x = s * omega_x, offset_y = s * omega_y;
        const float offset_length = std::sqrt(offset_x * offset_x + offset_y * offset_y);
        // Farther samples read coarser levels. The level comes from the offset before it is
        // rounded to whole pixels.
        const float lod = std::clamp(std::log2(offset_length) - c_.depth_mip_sampling_offset, 0.0f, float(kLevels));
        offset_x = std::round(offset_x);
        offset_y = std::round(offset_y);
        for (int side = 0; side < 2; ++side) {
          const float sign = side == 0 ? 1.0f : -1.0f;
          const float pixel_x_pos = float(x) + 0.5f + sign * offset_x;
          const float pixel_y_pos = float(y) + 0.5f + sign * offset_y;
          const float su = pixel_x_pos * c_.viewport_pixel_size[0];
          const float sv = pixel_y_pos * c_.viewport_pixel_size[1];
          const float sz = sample_depth(su, sv, lod);
          const Vec3 delta = view_position(su, sv, sz) - center;
          const float dist = length(delta);
          float weight = std::clamp(dist * falloff_mul + falloff_add, 0.0f, 1.0f);
          // The depth lookup clamps to the edge, so a sample outside the picture would repeat a
          // border depth; weight 0 makes it leave the horizon at its open value.
          if (!inside(int(std::floor(pixel_x_pos)), int(std::floor(pixel_y_pos)))) weight = 0.0f;
          const float low = side == 0 ? low0 : low1;
          float shc = dot(delta * (1.0f / dist), view_vec);
          shc = weight > 0.0f ? low + (shc - low) * weight : low;
          float& horizon = side == 0 ? horizon0 : horizon1;
          horizon = std::max(horizon, shc);
        }
      }
      // Moves the weight of the slice 5% toward 1, such as 0.2 to 0.24. This comes after cos_norm,
      // which needs the unchanged length.
      projected_length = projected_length + (1.0f - projected_length) * 0.05f;
      float h0 = -fast_acos(horizon1);
      float h1 = fast_acos(horizon0);
      // Holds both horizons within the hemisphere around the projected normal.
      h0 = n + std::clamp(h0 - n, -kHalfPi, kHalfPi);
      h1 = n + std::clamp(h1 - n, -kHalfPi, kHalfPi);
      // Closed-form integral of the cosine-weighted arc from the view vector to a horizon. With n
      // = 0 and open horizons at -pi/2 and pi/2, each arc gives 0.5 and the slice 1.
      const float arc0 = (cos_norm + 2.0f * h0 * std::sin(n) - std::cos(2.0f * h0 - n)) / 4.0f;
      const float arc1 = (cos_norm + 2.0f * h1 * std::sin(n) - std::cos(2.0f * h1 - n)) / 4.0f;
      visibility += projected_length * (arc0 + arc1);
    }
    visibility /= float(slice_count);
    visibility = std::pow(visibility, c_.final_value_power);
    visibility = std::max(0.03f, visibility);
    // Dividing by 1.5 leaves room for terms above 1 before they are cut off. A visibility of 1 is
    // stored as 170, and the 0.03 minimum as 5.
    return uint8_t(std::clamp(visibility / 1.5f, 0.0f, 1.0f) * 255.0f + 0.5f);
  }

  // Held by reference, so the scene must outlive the model.
  const DepthScene& scene_;
  GtaoSceneParams params_;
  uint32_t width_, height_, padded_width_ = 0, padded_height_ = 0;
  GtaoConstants c_{};
  std::array<Level, kLevels> levels_;
  std::vector<Vec3> normals_;
};

}  // namespace

std::vector<uint8_t> main_pass_on_cpu(const DepthScene& scene, const GtaoSceneParams& params) {
  return Model(scene, params).run();
}

}  // namespace vorla::effects::testing
