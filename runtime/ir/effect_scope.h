#pragma once
// The effect scope operation: effect scope boundaries around draws, the replay
// of deferred effects at the end of a scene, and the ambient-occlusion frame
// handed to the composition.

#include <cstdint>

#include "runtime/ir/command_header.h"

namespace vorla::ir {

inline constexpr std::uint8_t kScopeActionBoundary = 0;
inline constexpr std::uint8_t kScopeActionFinish = 1;
inline constexpr std::uint8_t kScopeActionAmbientOcclusion = 2;

// The block the render profile fills for one frame of ambient occlusion.
struct AmbientOcclusionFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float projection[16] = {};
  float depth_near = 0.0f;
  float depth_far = 1.0f;
  float radius = 50.0f;
  std::uint32_t denoise_passes = 3;
  std::uint32_t smooth_radius = 0;
  std::uint32_t quality = 2;
  std::uint32_t resolution_divisor = 1;
  std::uint32_t view = 0;
  std::uint8_t frame_flags[2] = {};
  std::uint32_t temporal_neighborhood_radius = 1;
  float temporal_variance_clamp = 0.0f;
};
static_assert(sizeof(AmbientOcclusionFrame) == 116);

struct EffectScope {
  CommandHeader header;
  std::uint8_t scope_action = kScopeActionBoundary;
  std::uint8_t scope_phase = 0;
  std::uint8_t scope_value = 0;
  AmbientOcclusionFrame ao_frame;
  std::uint8_t has_ao_frame = 0;
  float clear_depth = 1.0f;
  float camera_rows[16] = {};
  std::uint8_t has_camera = 0;
  std::uint8_t boundary_phase = 0;
  std::uint8_t effect_kind = 0;  // at most 5
  std::uint32_t ao_word = 0;
  std::uint32_t ao_word2 = 0;
};
static_assert(sizeof(EffectScope) == 240);

}  // namespace vorla::ir
