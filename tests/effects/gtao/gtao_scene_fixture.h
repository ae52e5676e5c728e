#pragma once
// What the ambient-occlusion scene tests on the renderer share: the
// Direct3D 8 comparison and blend values their draws use, the states of an
// opaque world surface and of a decal over it, a clear of the whole target
// that starts a scene, and a count of log lines.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/vk/renderer_draw_fixture.h"

namespace vorla::vk::testing {

inline constexpr uint32_t kCompareLessEqual = 4;
inline constexpr uint32_t kCompareAlways = 8;
inline constexpr uint32_t kBlendZero = 1;
inline constexpr uint32_t kBlendSourceAlpha = 5;
inline constexpr uint32_t kBlendInverseSourceAlpha = 6;
inline constexpr uint32_t kBlendDestinationColor = 9;

inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

// A blended, depth-tested surface that does not write depth.
inline DrawStateA decal_state(uint32_t comparison = kCompareLessEqual) {
  DrawStateA state;
  state.depth_enable = 1;
  state.depth_write_enable = 0;
  state.depth_comparison = comparison;
  state.blend_enable = 1;
  state.source_blend = kBlendSourceAlpha;
  state.destination_blend = kBlendInverseSourceAlpha;
  return state;
}

inline DrawStateA opaque_state() {
  DrawStateA state;
  state.depth_enable = 1;
  state.depth_write_enable = 1;
  state.depth_comparison = kCompareLessEqual;
  return state;
}

// Black colour and far depth over the whole `size` x `size` target: a new scene.
inline bool clear_scene(PrimitiveRenderer& renderer, uint32_t size) {
  PrimitiveRenderer::ClearRequest request;
  request.flags = 3;
  request.color = 0xFF000000u;
  request.depth = 1.0f;
  request.rectangles.push_back({0, 0, static_cast<int32_t>(size), static_cast<int32_t>(size)});
  return renderer.clear(request);
}

}  // namespace vorla::vk::testing
