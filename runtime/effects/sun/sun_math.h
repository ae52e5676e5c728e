#pragma once
// The numeric core of the sun shadows: the fitting of up to four shadow
// cascades around the camera frustum for a sun direction, and the
// double-precision matrix operations that invert cameras and light matrices
// and project points. Pure computation: no renderer state, no allocation, no
// log line. Every operation answers false on a non-finite value, a degenerate
// matrix or a parameter out of range, and the caller draws without a sun
// shadow.
//
// Matrices are 16 values in row-major order, element (r, c) at 4r + c, used
// with row vectors: p' = (x, y, z, 1) x M, translation in elements 12 to 14.
// Single-precision inputs are widened before any arithmetic and narrowed only
// at the end, each narrowed value tested for finiteness.

#include <array>
#include <cstdint>

#include "runtime/effects/sun/sun_vectors.h"

namespace vorla::vk::sun {

inline constexpr uint32_t kMaxSunCascades = 4;

// A fitting request. The view-depth range is `near_depth` to `far_depth`
// (the platform headers reserve the plain words).
struct CascadeSettings {
  uint32_t cascade_count = 1;                 // 1 to 4
  uint32_t resolutions[kMaxSunCascades] = {};  // powers of two, 32 to 16384
  double near_depth = 0.0;                    // 0 < near < far <= 100000
  double far_depth = 0.0;
  double split_lambda = 0.0;  // 0 uniform to 1 logarithmic split placement
  double overlap = 0.0;       // 0 to 0.25: blend band as a fraction of a cascade's depth width
  double explicit_splits[kMaxSunCascades - 1] = {};
  uint32_t explicit_split_count = 0;  // cascade_count - 1 with use_explicit_splits
  bool use_explicit_splits = false;
  double caster_extension = 0.0;  // 0 to 100000: extra light depth towards the sun
  double margin = 0.0;            // 0 to 10000
  double snap_step = 1.0;         // (0, 100]: the half-size is a multiple of it
  uint64_t byte_budget = 0;       // of all maps at 4 bytes per texel
};

// One fitted cascade.
struct SunCascade {
  Matrix4f light_matrix{};  // world to light space: x, y in -1..1, z in 0..1
  double split_near = 0.0;
  double split_far = 0.0;
  double fit_near = 0.0;  // the split widened by the blend bands, clamped to the settings' range
  double fit_far = 0.0;
  double blend_begin = 0.0;  // the hand-over band to the next cascade
  double blend_end = 0.0;
  double texel_size = 0.0;   // world units per map texel
  double depth_range = 0.0;  // length of the light depth range
  std::array<Double3, 8> corners{};
  Double3 right{};
  Double3 up{};
  Double3 direction{};   // the normalised light direction
  Double3 bounds_min{};  // (left, bottom, near) of the light-space box
  Double3 bounds_max{};  // (right, top, far)
  uint32_t resolution = 0;
};

struct SunCascadeSet {
  std::array<SunCascade, kMaxSunCascades> cascades{};
  uint32_t count = 0;
  uint64_t total_bytes = 0;  // resolution^2 * 4 over the fitted cascades
};

// The range rules of a request, checked in field order.
bool validate_cascade_settings(const CascadeSettings& settings);

// Fits `settings.cascade_count` cascades around the frustum of `view` and
// `projection` (which maps view depth, looking down -z, to 0..1) for light
// travelling along `light_direction`. On false `out` is a cleared set.
bool fit_sun_cascades(const Matrix4f& view, const Matrix4f& projection, Double3 light_direction,
                      const CascadeSettings& settings, SunCascadeSet& out);

// Normalises in place; false when the length is not finite or below 1e-12.
bool normalize_direction(Double3& v);

void clear_sun_cascades(SunCascade* cascades, uint32_t count);

// The smallest pivot (and |w|) the matrix operations accept. The fitter works
// on camera matrices whose entries lie far apart in magnitude and takes the
// smaller limit; everything else the larger.
inline constexpr double kPivotLimit = 1e-12;
inline constexpr double kFitterPivotLimit = 1e-14;

// Gauss-Jordan inversion with partial pivoting in double precision; false on
// a non-finite element, a pivot below the limit or a non-finite result.
bool invert_matrix(const Matrix4f& m, Matrix4d& out, double pivot_limit = kPivotLimit);

// (x, y, z, 1) x m divided by w; false when w is not finite or below the
// limit in magnitude, or a result is not finite.
bool transform_point(const Matrix4d& m, double x, double y, double z, Double3& out,
                     double w_limit = kPivotLimit);

// invert_matrix narrowed to floats. On false `out` may be partly written.
bool invert_float_matrix(const Matrix4f& m, Matrix4f& out);

// The world position of a camera given its view matrix.
bool camera_position_from_view(const Matrix4f& view, Float3& out);

// The inverse of `m` that reconstructs positions relative to `eye` instead
// of absolute ones: out(r, c) = inv(r, c) - eye[c] * inv(r, 3) for c < 3.
bool camera_relative_inverse(const Matrix4f& m, const Float3& eye, Matrix4f& out);

// An IEEE half float widened to a float: exponent 31 gives an infinity or a
// quiet NaN, exponent 0 a subnormal; the sign is applied last.
float half_to_float(uint16_t half);

}  // namespace vorla::vk::sun
