/*
 * Fits each cascade by unprojecting the corners of its depth slice to world space, enclosing them
 * in a sphere and building an orthographic light matrix around it. The settings, the sun direction
 * and both camera matrices are checked first, then splits and blend bands are placed, and last the
 * cascades are fitted in order. The work fills a private result that reaches the caller only when
 * every cascade succeeded. The same inversion and point projection serve the camera helpers.
 */
#include "runtime/effects/sun/sun_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorla::vk::sun {
namespace {

constexpr double kMaxFar = 100000.0;
constexpr double kMaxCasterExtension = 100000.0;
constexpr double kMaxMargin = 10000.0;
constexpr double kMaxSnapStep = 100.0;

bool finite(double v) { return std::isfinite(v); }

Double3 cross(const Double3& a, const Double3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

bool invert_matrix(const Matrix4f& m, Matrix4d& out, double limit) {
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const double value = m[static_cast<size_t>(r * 4 + c)];
      if (!finite(value)) return false;
      a[r][c] = value;
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    // The negated comparison also refuses a NaN pivot, which a plain less-than test would let
    // through.
    if (!(std::fabs(a[pivot][c]) >= limit)) return false;
    if (pivot != c) std::swap(a[pivot], a[c]);
    // Copied first, because the division turns a[c][c] into 1 and the elements after it would then
    // stay undivided.
    const double divisor = a[c][c];
    for (double& value : a[c]) value /= divisor;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double factor = a[r][c];
      if (factor == 0.0) continue;
      for (int k = 0; k < 8; ++k) a[r][k] -= factor * a[c][k];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const double value = a[r][c + 4];
      if (!finite(value)) return false;
      out[static_cast<size_t>(r * 4 + c)] = value;
    }
  }
  return true;
}

bool transform_point(const Matrix4d& m, double x, double y, double z, Double3& out, double limit) {
  double v[4];
  for (int c = 0; c < 4; ++c) v[c] = x * m[static_cast<size_t>(c)] + y * m[static_cast<size_t>(4 + c)] +
                                       z * m[static_cast<size_t>(8 + c)] + m[static_cast<size_t>(12 + c)];
  const double w = v[3];
  if (!finite(w) || std::fabs(w) < limit) return false;
  for (int c = 0; c < 3; ++c) {
    out[static_cast<size_t>(c)] = v[c] / w;
    if (!finite(out[static_cast<size_t>(c)])) return false;
  }
  return true;
}

namespace {

bool in_range(double value, double low, double high) { return finite(value) && value >= low && value <= high; }

// A right-handed rotation with no scale: the only views whose frustum the
// fitter's corner reconstruction can trust.
bool rigid_view(const Matrix4f& view) {
  if (view[3] != 0.0f || view[7] != 0.0f || view[11] != 0.0f || view[15] != 1.0f) return false;
  auto column = [&](int i) -> Double3 { return {view[static_cast<size_t>(i)], view[static_cast<size_t>(4 + i)],
                                                view[static_cast<size_t>(8 + i)]}; };
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) {
      const double expected = i == j ? 1.0 : 0.0;
      if (!(std::fabs(dot(column(i), column(j)) - expected) <= 1e-4)) return false;
    }
  }
  // Orthonormal columns also allow a mirrored view, whose determinant is near -1; this refuses it.
  const double determinant = dot(column(0), cross(column(1), column(2)));
  return determinant >= 0.9999;
}

Matrix4d widen(const Matrix4f& m) {
  Matrix4d out{};
  for (size_t i = 0; i < 16; ++i) out[i] = m[i];
  return out;
}

// The light-space fit of one cascade after its slice was chosen.
bool fit_cascade(const Matrix4d& projection, const Matrix4d& inverse_projection, const Matrix4d& inverse_view,
                 const CascadeSettings& settings, SunCascade& cascade) {
  Double3 centroid{};
  size_t next = 0;
  // Corners 0 to 3 lie on the near plane of the slice and 4 to 7 on the far one, with x changing
  // fastest.
  for (const double depth : {cascade.fit_near, cascade.fit_far}) {
    Double3 projected{};
    if (!transform_point(projection, 0.0, 0.0, -depth, projected, kFitterPivotLimit)) return false;
    for (const double y : {-1.0, 1.0}) {
      for (const double x : {-1.0, 1.0}) {
        Double3 in_view{};
        if (!transform_point(inverse_projection, x, y, projected[2], in_view, kFitterPivotLimit)) return false;
        // The round trip must return to the depth it started from, within 0.001 at depth 100 and
        // never tighter than 0.00001, or the reconstructed corners would not bound the slice.
        if (!(std::fabs(in_view[2] + depth) <= std::max(depth * 1e-5, 1e-5))) return false;
        Double3 world{};
        if (!transform_point(inverse_view, in_view[0], in_view[1], in_view[2], world, kFitterPivotLimit))
          return false;
        cascade.corners[next++] = world;
        for (size_t k = 0; k < 3; ++k) centroid[k] += 0.125 * world[k];
      }
    }
  }

  // A sphere around the corners keeps its size when the camera only turns, so the map's scale
  // stays the same; a tight box would grow and shrink.
  double radius = 0.0;
  for (const Double3& corner : cascade.corners) {
    const Double3 offset{corner[0] - centroid[0], corner[1] - centroid[1], corner[2] - centroid[2]};
    radius = std::max(radius, std::sqrt(dot(offset, offset)));
  }
  const double resolution = cascade.resolution;
  // Dividing by 1 - 1/resolution reserves half a texel on each side, the most the centre can move
  // when it is snapped below. Radius 49, margin 1, resolution 1024 and snap step 1 give 50.05,
  // rounded up to a half-size of 51.
  const double half =
      std::ceil((radius + settings.margin) / (1.0 - 1.0 / resolution) / settings.snap_step) * settings.snap_step;
  if (!finite(half) || !(half > 0.0)) return false;
  cascade.texel_size = 2.0 * half / resolution;
  // Snapping keeps the map's texel grid fixed in world space while the camera moves.
  const double cx = std::round(dot(centroid, cascade.right) / cascade.texel_size) * cascade.texel_size;
  const double cy = std::round(dot(centroid, cascade.up) / cascade.texel_size) * cascade.texel_size;

  double lowest = dot(cascade.corners[0], cascade.direction);
  double highest = lowest;
  for (const Double3& corner : cascade.corners) {
    lowest = std::min(lowest, dot(corner, cascade.direction));
    highest = std::max(highest, dot(corner, cascade.direction));
  }
  // Smaller values along the direction lie nearer the sun, so only this side takes the caster
  // extension. Corners from 10 to 60 with margin 1 and extension 200 give a range of -191 to 61,
  // 252 long.
  const double zn = lowest - (settings.margin + settings.caster_extension);
  const double zf = highest + settings.margin;
  cascade.bounds_min = {cx - half, cy - half, zn};
  cascade.bounds_max = {cx + half, cy + half, zf};
  cascade.depth_range = zf - zn;
  if (!finite(cascade.depth_range) || !(cascade.depth_range > 0.0)) return false;

  // Each axis fills a column, since points are row vectors. Dividing by half maps cx - half to -1
  // and cx + half to 1; the z column maps zn to 0 and zf to 1.
  Matrix4d light{};
  for (size_t r = 0; r < 3; ++r) {
    light[r * 4 + 0] = cascade.right[r] / half;
    light[r * 4 + 1] = cascade.up[r] / half;
    light[r * 4 + 2] = cascade.direction[r] / cascade.depth_range;
  }
  light[12] = -cx / half;
  light[13] = -cy / half;
  light[14] = -zn / cascade.depth_range;
  light[15] = 1.0;
  for (size_t i = 0; i < 16; ++i) {
    cascade.light_matrix[i] = static_cast<float>(light[i]);
    if (!std::isfinite(cascade.light_matrix[i])) return false;
  }
  return true;
}

bool fit(const Matrix4f& view, const Matrix4f& projection, Double3 d, const CascadeSettings& settings,
         SunCascadeSet& result) {
  // The settings come first, because the split formula divides by near_depth and cascade_count
  // bounds the array indices below.
  if (!validate_cascade_settings(settings) || !normalize_direction(d)) return false;
  Matrix4d inverse_view{};
  Matrix4d inverse_projection{};
  if (!invert_matrix(view, inverse_view, kFitterPivotLimit) ||
      !invert_matrix(projection, inverse_projection, kFitterPivotLimit) || !rigid_view(view))
    return false;

  const Matrix4d wide_projection = widen(projection);
  Double3 near_point{};
  Double3 far_point{};
  if (!transform_point(wide_projection, 0.0, 0.0, -settings.near_depth, near_point, kFitterPivotLimit) ||
      !transform_point(wide_projection, 0.0, 0.0, -settings.far_depth, far_point, kFitterPivotLimit))
    return false;
  // The requested range must lie inside the projection's 0 to 1 depth, with a small tolerance, and
  // grow with distance. A reversed projection that puts the near plane at 1 is refused.
  if (!(near_point[2] >= -1e-5 && far_point[2] <= 1.00001 && near_point[2] < far_point[2])) return false;

  const uint32_t n = settings.cascade_count;
  double splits[kMaxSunCascades + 1] = {};
  splits[0] = settings.near_depth;
  // Blends a logarithmic and a uniform split. For near 1, far 100, two cascades and lambda 0.5,
  // the middle split is 0.5 * 10 + 0.5 * 50.5 = 30.25.
  for (uint32_t j = 1; j <= n; ++j) {
    const double t = static_cast<double>(j) / n;
    splits[j] = settings.split_lambda * settings.near_depth * std::pow(settings.far_depth / settings.near_depth, t) +
                (1.0 - settings.split_lambda) * (settings.near_depth + (settings.far_depth - settings.near_depth) * t);
  }
  if (settings.use_explicit_splits) {
    for (uint32_t j = 1; j < n; ++j) splits[j] = settings.explicit_splits[j - 1];
  }
  splits[n] = settings.far_depth;

  // Entries 0 and n stay 0, so the outer ends of the range are not widened and the last cascade
  // has an empty blend band. Explicit splits may narrow with distance, so there the smaller
  // neighbour sets the band.
  double bands[kMaxSunCascades + 1] = {};
  for (uint32_t j = 1; j < n; ++j) {
    const double before = splits[j] - splits[j - 1];
    bands[j] = settings.overlap *
               (settings.use_explicit_splits ? std::min(before, splits[j + 1] - splits[j]) : before);
  }

  const Double3 forward{-d[0], -d[1], -d[2]};
  // The auxiliary axis switches to y when the light runs nearly along z, since the cross product
  // of almost parallel vectors would be close to zero.
  const Double3 auxiliary = std::fabs(d[2]) > 0.95 ? Double3{0.0, 1.0, 0.0} : Double3{0.0, 0.0, 1.0};
  Double3 right = cross(auxiliary, forward);
  if (!normalize_direction(right)) return false;
  const Double3 up = cross(forward, right);

  for (uint32_t i = 0; i < n; ++i) {
    SunCascade& cascade = result.cascades[i];
    const uint64_t resolution = settings.resolutions[i];
    const uint64_t need = resolution * resolution * 4;
    // The running total never exceeds the budget, so this unsigned subtraction cannot wrap. A 2048
    // map needs 16 MiB, so four of them exactly fill a budget of 64 MiB.
    if (need > settings.byte_budget - result.total_bytes) return false;
    result.total_bytes += need;
    cascade.split_near = splits[i];
    cascade.split_far = splits[i + 1];
    // With splits 1, 30.25 and 100 and overlap 0.1 the band is 2.925: the first cascade covers
    // depths 1 to 33.175, the second 27.325 to 100, so both hold the whole band in which they
    // blend.
    cascade.fit_near = std::max(splits[i] - bands[i], settings.near_depth);
    cascade.fit_far = std::min(splits[i + 1] + bands[i + 1], settings.far_depth);
    cascade.blend_begin = splits[i + 1] - bands[i + 1];
    cascade.blend_end = splits[i + 1] + bands[i + 1];
    cascade.right = right;
    cascade.up = up;
    cascade.direction = d;
    cascade.resolution = static_cast<uint32_t>(resolution);
    if (!fit_cascade(wide_projection, inverse_projection, inverse_view, settings, cascade)) return false;
  }
  result.count = n;
  return true;
}

}  // namespace

bool validate_cascade_settings(const CascadeSettings& s) {
  if (s.cascade_count < 1 || s.cascade_count > kMaxSunCascades) return false;
  if (!finite(s.near_depth) || !finite(s.far_depth) || !(s.near_depth > 0.0) || !(s.near_depth < s.far_depth) ||
      !(s.far_depth <= kMaxFar))
    return false;
  if (!in_range(s.split_lambda, 0.0, 1.0) || !in_range(s.overlap, 0.0, 0.25) ||
      !in_range(s.caster_extension, 0.0, kMaxCasterExtension) || !in_range(s.margin, 0.0, kMaxMargin))
    return false;
  if (!finite(s.snap_step) || !(s.snap_step > 0.0) || !(s.snap_step <= kMaxSnapStep)) return false;
  for (uint32_t i = 0; i < s.cascade_count; ++i) {
    const uint32_t r = s.resolutions[i];
    if (r < 32 || r > 16384 || (r & (r - 1)) != 0) return false;
  }
  if (s.use_explicit_splits) {
    if (s.explicit_split_count != s.cascade_count - 1) return false;
    double previous = s.near_depth;
    for (uint32_t i = 0; i < s.explicit_split_count; ++i) {
      const double split = s.explicit_splits[i];
      // Strictly rising splits between near and far give every cascade a positive depth width.
      if (!finite(split) || !(split > previous) || !(split < s.far_depth)) return false;
      previous = split;
    }
  }
  return true;
}

bool fit_sun_cascades(const Matrix4f& view, const Matrix4f& projection, Double3 light_direction,
                      const CascadeSettings& settings, SunCascadeSet& out) {
  out = SunCascadeSet{};
  SunCascadeSet result;
  if (!fit(view, projection, light_direction, settings, result)) return false;
  out = result;
  return true;
}

bool normalize_direction(Double3& v) {
  const double length = std::sqrt(dot(v, v));
  if (!finite(length) || length < 1e-12) return false;
  for (double& component : v) component /= length;
  return true;
}

void clear_sun_cascades(SunCascade* cascades, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) cascades[i] = SunCascade{};
}

bool invert_float_matrix(const Matrix4f& m, Matrix4f& out) {
  Matrix4d inverse{};
  if (!invert_matrix(m, inverse)) return false;
  for (size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<float>(inverse[i]);
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

bool camera_position_from_view(const Matrix4f& view, Float3& out) {
  Matrix4d inverse{};
  Double3 eye{};
  // The camera sits at the origin of view space, so the inverse view carries that origin to the
  // eye position.
  if (!invert_matrix(view, inverse) || !transform_point(inverse, 0.0, 0.0, 0.0, eye)) return false;
  for (size_t i = 0; i < 3; ++i) {
    out[i] = static_cast<float>(eye[i]);
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

bool camera_relative_inverse(const Matrix4f& m, const Float3& eye, Matrix4f& out) {
  for (const float value : eye) {
    if (!std::isfinite(value)) return false;
  }
  Matrix4d inverse{};
  if (!invert_matrix(m, inverse)) return false;
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      // Subtracting eye times the w column shifts the result by -eye after the divide by w. Doing
      // it in doubles before narrowing keeps small offsets: 10001.25 with eye 10000 and w 1 leaves
      // 1.25.
      const double value = c < 3 ? inverse[r * 4 + c] - static_cast<double>(eye[c]) * inverse[r * 4 + 3]
                                 : inverse[r * 4 + 3];
      out[r * 4 + c] = static_cast<float>(value);
      if (!std::isfinite(out[r * 4 + c])) return false;
    }
  }
  return true;
}

float half_to_float(uint16_t half) {
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  const uint32_t mantissa = half & 0x3FFu;
  float value = 0.0f;
  if (exponent == 31) {
    value = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  } else if (exponent == 0) {
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else {
    // The added 1024 is the implicit leading bit. For 0xC000 the exponent is 16 and the mantissa
    // 0, giving 1024 * 2^-9 = 2, and the sign makes it -2.
    value = std::ldexp(static_cast<float>(mantissa + 1024), static_cast<int>(exponent) - 25);
  }
  return (half & 0x8000u) != 0 ? -value : value;
}

}  // namespace vorla::vk::sun
