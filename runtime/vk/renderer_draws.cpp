// Draw-constant reuse and the scissor of a draw.

#include <algorithm>
#include <cstring>

#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

bool PrimitiveRenderer::constants_unchanged(const FixedFunctionConstants& draw,
                                            const shader::VertexGlslUniforms* vertex,
                                            const shader::PixelGlslUniforms* pixel) const {
  const FrameContext& frame = active_frame();
  if (frame.last_constants_offset == kNone32) return false;
  // The blocks hold no padding, so byte equality is value equality (and
  // keeps a NaN constant from forcing an upload on every draw).
  if (std::memcmp(&draw, &frame.last_draw_constants, sizeof(draw)) != 0) return false;
  if (vertex != nullptr &&
      (!frame.last_had_vertex_constants ||
       std::memcmp(vertex, &frame.last_vertex_constants, sizeof(*vertex)) != 0)) {
    return false;
  }
  if (pixel != nullptr &&
      (!frame.last_had_pixel_constants || std::memcmp(pixel, &frame.last_pixel_constants, sizeof(*pixel)) != 0)) {
    return false;
  }
  return true;
}

VkRect2D PrimitiveRenderer::scissor_rectangle(const float (&viewport)[4], const DrawStateA& state) const {
  int64_t left = static_cast<int64_t>(viewport[0]);
  int64_t top = static_cast<int64_t>(viewport[1]);
  int64_t right = left + static_cast<int64_t>(viewport[2]);
  int64_t bottom = top + static_cast<int64_t>(viewport[3]);
  if (state.scissor_enable != 0) {
    left = std::max<int64_t>(left, state.scissor_left);
    top = std::max<int64_t>(top, state.scissor_top);
    right = std::min<int64_t>(right, state.scissor_right);
    bottom = std::min<int64_t>(bottom, state.scissor_bottom);
  }
  const int64_t width = target_width_;
  const int64_t height = target_height_;
  left = std::clamp<int64_t>(left, 0, width);
  right = std::clamp<int64_t>(right, 0, width);
  top = std::clamp<int64_t>(top, 0, height);
  bottom = std::clamp<int64_t>(bottom, 0, height);
  VkRect2D rect{};
  rect.offset = {static_cast<int32_t>(left), static_cast<int32_t>(top)};
  rect.extent = {static_cast<uint32_t>(std::max<int64_t>(right - left, 0)),
                 static_cast<uint32_t>(std::max<int64_t>(bottom - top, 0))};
  return rect;
}

}  // namespace vorla::vk
