#pragma once
// The sun constant block as the sun fragment code reads it (std140, 1,344
// bytes), shared by the forward sun draws and the sun composite, with the
// cascade constant builder both fill it with.
//
// The shader side declares the same block in its generated text; a test
// compares the offsets of both, so a member moved on one side only fails
// there instead of shading with shifted constants.

#include <cstddef>
#include <cstdint>

#include "runtime/effects/sun/sun_map_layout.h"
#include "runtime/effects/sun/sun_vectors.h"

namespace vorla::vk {

struct SunMapCascade;

namespace sun {

struct SunCascadeConstants {
  float light_relative[16];  // camera-relative positions to light space
  float inverse_light[16];
  float parameters[4];  // depth bias in light depth units, near, far, 0
  float softness[4];    // light depth per metre, texels per metre in x and y, solar angular radius
  float transition[4];  // blend begin, blend end, 0, 0
  float tile[4];        // tile origin x, y and size x, y in texels
};
static_assert(sizeof(SunCascadeConstants) == 192);
static_assert(offsetof(SunCascadeConstants, light_relative) == 0);
static_assert(offsetof(SunCascadeConstants, inverse_light) == 64);
static_assert(offsetof(SunCascadeConstants, parameters) == 128);
static_assert(offsetof(SunCascadeConstants, softness) == 144);
static_assert(offsetof(SunCascadeConstants, transition) == 160);
static_assert(offsetof(SunCascadeConstants, tile) == 176);

// The effect camera of a receiver or the viewmodel: the first 128 bytes of
// an effect camera record, laid out as the record is.
struct SunCameraConstants {
  float inverse_rows[16];
  float viewport[4];
  float clip_scale_bias[4];
  float depth_range[4];
  uint32_t control[4];  // x: camera kind
};
static_assert(sizeof(SunCameraConstants) == 128);

struct SunBlock {
  float inverse_camera_relative[16];
  SunCascadeConstants cascades[4];
  float parameters[4];       // strength, depth-code quantum, agreement metres, cascade count
  float camera_distance[4];  // view depth of a camera-relative position: dot(p, xyz) + w
  float water[4];
  float water_eye[4];
  SunCameraConstants receiver;
  uint32_t receiver_mode[4];  // x: 0 legacy replay, 1 native normal surface, 2 pass-local main depth
  SunCameraConstants viewmodel;
  float viewmodel_clip_rows[16];
  float viewmodel_contact[4];  // range metres, thickness metres, normal bias, strength
  float contact_to_sun[4];
  float model_light_relative[16];
  float model_shadow[4];
};
static_assert(sizeof(SunBlock) == 1344);
static_assert(offsetof(SunBlock, inverse_camera_relative) == 0);
static_assert(offsetof(SunBlock, cascades) == 64);
static_assert(offsetof(SunBlock, parameters) == 832);
static_assert(offsetof(SunBlock, camera_distance) == 848);
static_assert(offsetof(SunBlock, water) == 864);
static_assert(offsetof(SunBlock, water_eye) == 880);
static_assert(offsetof(SunBlock, receiver) + offsetof(SunCameraConstants, inverse_rows) == 896);
static_assert(offsetof(SunBlock, receiver) + offsetof(SunCameraConstants, viewport) == 960);
static_assert(offsetof(SunBlock, receiver) + offsetof(SunCameraConstants, clip_scale_bias) == 976);
static_assert(offsetof(SunBlock, receiver) + offsetof(SunCameraConstants, depth_range) == 992);
static_assert(offsetof(SunBlock, receiver) + offsetof(SunCameraConstants, control) == 1008);
static_assert(offsetof(SunBlock, receiver_mode) == 1024);
static_assert(offsetof(SunBlock, viewmodel) + offsetof(SunCameraConstants, inverse_rows) == 1040);
static_assert(offsetof(SunBlock, viewmodel) + offsetof(SunCameraConstants, viewport) == 1104);
static_assert(offsetof(SunBlock, viewmodel) + offsetof(SunCameraConstants, clip_scale_bias) == 1120);
static_assert(offsetof(SunBlock, viewmodel) + offsetof(SunCameraConstants, depth_range) == 1136);
static_assert(offsetof(SunBlock, viewmodel) + offsetof(SunCameraConstants, control) == 1152);
static_assert(offsetof(SunBlock, viewmodel_clip_rows) == 1168);
static_assert(offsetof(SunBlock, viewmodel_contact) == 1232);
static_assert(offsetof(SunBlock, contact_to_sun) == 1248);
static_assert(offsetof(SunBlock, model_light_relative) == 1264);
static_assert(offsetof(SunBlock, model_shadow) == 1328);

// The solar angular radius in radians the softness row carries.
inline constexpr float kSolarAngularRadius = 0.00465f;

// An effect camera with nothing in it: no inverse and no viewport, an
// identity clip transform with y flipped, the full depth range and a single
// view.
SunCameraConstants default_sun_camera();

// Writes `camera_distance` and all four cascades of `block` from the first
// `count` (1 to 4) cascades, placed as `layout` places them, for the view
// matrix `view` (row vectors) seen from `origin` with a depth bias of
// `depth_bias` world units; cascades past `count` repeat cascade 0. False,
// with the block partly written, on a non-finite value or a light matrix
// that cannot be inverted or has no depth direction.
bool fill_sun_cascade_constants(SunBlock& block, const SunMapCascade* cascades, uint32_t count,
                                const SunMapLayout& layout, const Matrix4f& view, const Float3& origin,
                                float depth_bias);

}  // namespace sun
}  // namespace vorla::vk
