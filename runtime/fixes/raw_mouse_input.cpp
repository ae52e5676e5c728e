/*
 * Turns raw mouse packets into running sums and queued button changes, and maps points between
 * client pixels and the 640 × 480 canvas. Packets add to the state's sums, while the wheel sum is
 * drained a notch at a time by a separate call. The geometry functions keep no state: the canvas
 * computed first is passed to both conversions, and the caller applies the cursor offset itself.
 */
#include "runtime/fixes/raw_mouse_input.h"

#include <algorithm>
#include <cmath>

namespace vorla::fixes {
namespace {

constexpr uint16_t kAbsolutePosition = 0x1;
constexpr uint16_t kWheel = 0x400;
constexpr int64_t kNotch = 120;
constexpr float kCanvasWidth = 640.0f;
constexpr float kCanvasHeight = 480.0f;
constexpr float kMenuCursorOffset = 13.333335f;
constexpr float kWideAspect = 1.7f;

}  // namespace

void accumulate_mouse_packet(RawMouseState& state, const MousePacket& packet, uint32_t time, PacketCounts& counts) {
  ++counts.packets;
  if ((packet.flags & kAbsolutePosition) != 0) {
    ++counts.absolute_ignored;
  } else {
    state.sum_x += packet.x;
    state.sum_y += packet.y;
  }
  // Down is queued before up, so a packet carrying both for one button reads as a click.
  for (uint32_t button = 0; button < kPacketButtons; ++button) {
    if ((packet.button_flags & (1u << (2 * button))) != 0) queue_key_transition(state.buttons, button, true, time);
    if ((packet.button_flags & (1u << (2 * button + 1))) != 0)
      queue_key_transition(state.buttons, button, false, time);
  }
  if ((packet.button_flags & kWheel) != 0) state.sum_wheel += packet.wheel_delta;
}

int32_t take_wheel_notch(int64_t& wheel_sum) {
  // The remainder stays in the sum: 300 gives 1, 1, then 0 with 60 left over.
  if (wheel_sum >= kNotch) {
    wheel_sum -= kNotch;
    return 1;
  }
  if (wheel_sum <= -kNotch) {
    wheel_sum += kNotch;
    return -1;
  }
  return 0;
}

Canvas menu_canvas(float client_width, float client_height, bool fitted, float aspect) {
  // The negated test also turns away a NaN aspect.
  if (!fitted || !(aspect > 0) || !std::isfinite(aspect)) return {0, 0, client_width, client_height};
  // A 1920 × 1080 client at aspect 4/3 gives 1440 × 1080 with left at 240.
  const float width = std::min(client_height * aspect, client_width);
  const float height = std::min(client_width / aspect, client_height);
  return {(client_width - width) / 2, (client_height - height) / 2, width, height};
}

float desktop_cursor_offset(bool menu, bool fitted, float aspect) {
  return menu && fitted && aspect > kWideAspect ? kMenuCursorOffset : 0.0f;
}

ClientPixel canvas_to_client(const Canvas& canvas, CanvasPoint point) {
  return {static_cast<int32_t>(std::lround(canvas.left + canvas.width * point.x / kCanvasWidth)),
          static_cast<int32_t>(std::lround(canvas.top + canvas.height * point.y / kCanvasHeight))};
}

CanvasPoint client_to_canvas(const Canvas& canvas, ClientPixel pixel) {
  // Keeps the divisions below from an empty canvas.
  if (!(canvas.width > 0) || !(canvas.height > 0)) return {0, 0};
  const float x = (static_cast<float>(pixel.x) - canvas.left) * kCanvasWidth / canvas.width;
  const float y = (static_cast<float>(pixel.y) - canvas.top) * kCanvasHeight / canvas.height;
  return {std::clamp(x, 0.0f, kCanvasWidth), std::clamp(y, 0.0f, kCanvasHeight)};
}

}  // namespace vorla::fixes
