#pragma once
// The platform-free rules of temporal ambient occlusion: the frame record a
// resolve keeps of the previous frame, the rigid camera inverse, the reasons
// a history is dropped, the input checks, the 192-byte block the resolve
// kernel reads, and the depth precision of each depth format. Nothing here
// allocates or touches the GPU.

#include <cstddef>
#include <cstdint>

#include "runtime/effects/gtao/gtao_rules.h"

namespace vorla::effects {

// An image handed between the context, the resolver and the composite.
struct GtaoImageRef {
  uint64_t image = 0;
  uint64_t view = 0;
  uint32_t format = 0;  // Vulkan format
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_count = 0;
};

// One frame as the temporal resolve sees it. `camera` is the world-to-view
// matrix, row-major with the translation in row 3 (row vectors).
struct GtaoTemporalParams {
  GtaoSceneParams scene;
  float camera[16] = {};
  uint64_t sequence = 0;
  uint64_t color_identity = 0;
  uint64_t depth_identity = 0;
  uint32_t color_mip = 0;
  uint32_t depth_mip = 0;
  float clear_view_z = 0.0f;
};

// The resolve kernel's uniform block (std140).
struct GtaoTemporalBlock {
  float ray[4];                   // pixel position (0..1) to a view ray with z = 1: xy scale, zw offset
  float to_previous_view[16];     // current view space to the previous one (rows)
  float previous_projection[16];  // rows
  uint32_t extent[4];             // width, height, history valid, diagnostics on
  float tuning[4];                // full-age history weight, clear view z, current and previous inverse-depth precision
  float clipping[4];              // sigma multiplier, neighbourhood radius, 0, 0
};
static_assert(sizeof(GtaoTemporalBlock) == 192);
static_assert(offsetof(GtaoTemporalBlock, to_previous_view) == 16);
static_assert(offsetof(GtaoTemporalBlock, previous_projection) == 80);
static_assert(offsetof(GtaoTemporalBlock, extent) == 144);
static_assert(offsetof(GtaoTemporalBlock, tuning) == 160);
static_assert(offsetof(GtaoTemporalBlock, clipping) == 176);

inline constexpr float kGtaoFullAgeHistoryWeight = 31.0f / 32.0f;
inline constexpr float kGtaoWidestDepthUlp = 1.5259022e-05f;  // a 16-bit depth step
inline constexpr uint32_t kGtaoTemporalDiagnosticCounters = 7;

// The inverse of a rigid world-to-view matrix: refused unless every element
// is finite, the last column is (0, 0, 0, 1) within 1e-5 and the rotation
// rows are orthonormal within 0.002.
bool invert_rigid_camera(const float camera[16], float inverse[16]);

// Row-major product a . b of two 4x4 matrices.
void multiply_gtao_matrices(const float a[16], const float b[16], float out[16]);

// The 1/z step the depth buffer can resolve: depth_ulp / |mul|. False when
// the depth unpacking refuses the scene or the result is not finite.
bool gtao_inverse_depth_precision(const GtaoSceneParams& scene, float& precision);

// Why the history cannot be blended into the current frame, or null. Runs
// the tests in their fixed order, each clearing `valid`; the last that
// applies is reported. The camera test runs only while the history is still
// valid; `to_previous` is inverse(current camera) . previous camera.
const char* gtao_temporal_reset_reason(const GtaoTemporalParams& current, const GtaoTemporalParams& previous,
                                       const float to_previous[16], bool& valid);

// The input checks of a resolve: null when accepted, else what is wrong.
// On success `inverse_camera` holds the camera's rigid inverse.
const char* gtao_temporal_input_refusal(const GtaoTemporalParams& params, const GtaoImageRef& ao,
                                        const GtaoImageRef& depth, float inverse_camera[16]);

// The kernel's block. `previous_precision` is used only with valid history.
GtaoTemporalBlock build_gtao_temporal_block(const GtaoTemporalParams& params, const GtaoTemporalParams& previous,
                                            const float to_previous[16], bool history_valid, bool diagnostics,
                                            float current_precision, float previous_precision);

// The resolvable depth step of a Vulkan depth format; false for a format
// the effect does not know.
bool gtao_depth_ulp_for_format(uint32_t format, float& ulp);

}  // namespace vorla::effects
