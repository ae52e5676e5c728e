#pragma once
// The raw mouse's input between two game updates, as values: sensor counts,
// wheel and button transitions gathered from raw packets, the wheel turned
// into whole notches, and the geometry of the desktop cursor over the
// game's 640 × 480 menu canvas. Portable.

#include <cstdint>

#include "runtime/fixes/key_transitions.h"

namespace vorla::fixes {

inline constexpr uint32_t kMouseButtons = 8;
inline constexpr uint32_t kPacketButtons = 5;  // a raw packet reports five
using ButtonQueue = TransitionQueue<kMouseButtons>;

// The parts of a raw mouse packet the fix uses.
struct MousePacket {
  uint16_t flags;         // bit 0: absolute position
  uint16_t button_flags;  // bit 2i: button i down, 2i + 1: up; 0x400: wheel
  int16_t wheel_delta;
  int32_t x;
  int32_t y;
};

struct RawMouseState {
  int64_t sum_x;
  int64_t sum_y;
  int64_t sum_wheel;
  int64_t snapshot_x;  // the counts of the last update
  int64_t snapshot_y;
  ButtonQueue buttons;
};

struct PacketCounts {
  uint64_t packets;
  uint64_t absolute_ignored;
};

// Adds one packet: relative motion to the sums (an absolute position only
// counts), button changes to the queue with `time`, the wheel to its sum.
void accumulate_mouse_packet(RawMouseState& state, const MousePacket& packet, uint32_t time, PacketCounts& counts);

// One notch per update at most: +1 (the sum reduced by 120), -1, or 0.
int32_t take_wheel_notch(int64_t& wheel_sum);

// The menu canvas in client pixels: the whole client area, or when fitted
// the largest area of `aspect` centred in it.
struct Canvas {
  float left;
  float top;
  float width;
  float height;
};
Canvas menu_canvas(float client_width, float client_height, bool fitted, float aspect);

// The game draws its menu cursor this far above the desktop's position
// when the menu is fitted to a wide aspect.
float desktop_cursor_offset(bool menu, bool fitted, float aspect);

struct CanvasPoint {
  float x;
  float y;
};
struct ClientPixel {
  int32_t x;
  int32_t y;
};
// A canvas position (640 × 480 units) as the nearest client pixel.
ClientPixel canvas_to_client(const Canvas& canvas, CanvasPoint point);
// A client pixel in canvas units, clamped to the canvas; zero for an empty one.
CanvasPoint client_to_canvas(const Canvas& canvas, ClientPixel pixel);

}  // namespace vorla::fixes
