#pragma once
// Inside the raw mouse: what verification bound in the game's modules, the
// fix's one state and the steps its parts share. The game window's thread
// owns the state; hooks called on other threads only read whether they
// stand for the attached instance, and forward.

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/fixes/game_keyboard.h"
#include "runtime/fixes/mouse_motion.h"
#include "runtime/fixes/raw_mouse.h"
#include "runtime/fixes/raw_mouse_input.h"

namespace vorla::fixes {

struct MouseBinding {
  // The input module's statics.
  const uint8_t* instance_slot;
  const uint8_t* window_slot;
  const uint8_t* application_active;
  uint32_t class_table;
  std::array<uint32_t, 4> class_slots;
  // The game's members the hooks stand in for, and the record routines.
  GameMouseUpdate update;
  GameMouseRelative relative;
  GameMouseRelative relative_no_invert;
  GameMouseSetter set_x;
  GameMouseSetter set_y;
  GameKeyRecordUpdate record_update;
  GameKeyTransition transition;
  // The modes.
  GameModeUpdate menu_update;
  GameModeUpdate comic_update;  // null when the comic routine was not found
  GameTimeUpdate time_update;
  GameRelativeTime relative_time;  // null when the helpers do not export it
  // The options sliders' floats; null when not found.
  uint8_t* storage_x;
  uint8_t* storage_y;
};

// The mouse device instance of the input module (packed, byte offsets).
namespace mouse_instance {
inline constexpr uint32_t kDevice = 5;  // the game's own device object
inline constexpr uint32_t kButtonStates = 0x15;
inline constexpr uint32_t kButtonCount = 0x2D;
inline constexpr uint32_t kButtonRecords = 0x49;
inline constexpr uint32_t kDelta = 0x4D;
inline constexpr uint32_t kInvert = 0x51;
inline constexpr uint32_t kSensitivityX = 0x53;
inline constexpr uint32_t kSensitivityY = 0x57;
inline constexpr uint32_t kPositionX = 0x5B;
inline constexpr uint32_t kPositionY = 0x5F;
inline constexpr uint32_t kPreviousX = 0x63;
inline constexpr uint32_t kPreviousY = 0x67;
inline constexpr uint32_t kWheel = 0x7B;
inline constexpr uint32_t kPreviousWheel = 0x7F;
inline constexpr uint32_t kScale = 0x87;
}  // namespace mouse_instance

// Game fields need not be aligned.
inline float read_game_float(const uint8_t* at) {
  float value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
inline void write_game_float(uint8_t* at, float value) { std::memcpy(at, &value, sizeof value); }

// Whether the game's X_Inputmfc.dll and X_BasicModesMFC.dll are loaded.
bool mouse_modules_loaded();

// Verifies the game's modules and swaps the hooks into the game's slots as
// one transaction; false (nothing swapped) when anything fails. `binding`
// is complete before the first slot is swapped, since a hook may run at
// once. Logs the verified line and, when the comic routine is missing, why.
bool verify_mouse_imports(bool lock_axes, MouseBinding& binding);

// The mode whose update runs now and whose cursor follows the desktop's.
struct DesktopCursor {
  const uint8_t* mode;
  uint32_t cursor_field;  // offset of the mode's cursor object pointer
  float speed;            // canvas units per second the mode moves its cursor
  CanvasPoint desktop;    // the desktop cursor in canvas units
  bool menu;
  bool valid;
};

struct RawMouseCounters {
  uint64_t frames;
  PacketCounts packets;
  uint64_t queue_overflows;
  uint64_t clip_repairs;
  uint64_t desktop_menu_updates;
  uint64_t desktop_comic_updates;
};

struct RawMouse {
  bool settings_read = false;
  bool verified = false;
  bool refused = false;
  bool attached = false;
  bool focused = false;
  bool update_disabled = false;  // the button layout changed: the game's own update runs
  MouseSettings settings{};
  MouseBinding binding{};
  // The replacement table: 4-byte slots, as the game reads them.
  std::array<uint32_t, 4> table{};
  uint32_t instance = 0;
  HWND window = nullptr;
  DWORD thread = 0;
  std::unique_ptr<RawMouseState> input = std::make_unique<RawMouseState>();
  RECT clip{};
  bool clipped = false;
  DesktopCursor cursor{};
  const void* last_mode = nullptr;  // the last mode activated, null when none
  uint64_t last_mode_frame = 0;     // the Present count at its last update
  uint64_t presents = 0;
  bool fitted = false;
  float aspect = 0;
  RawMouseCounters counters{};
  uint64_t next_counter_line = 0;
  bool counter_logged = false;
  // The Steam overlay's exports, resolved again when its handle changes.
  const void* overlay = nullptr;
  bool (*overlay_keyboard)() = nullptr;
  bool (*overlay_mouse)() = nullptr;
};

RawMouse& raw_mouse();

// The 64-bit tick count (the test's clock in test builds).
uint64_t mouse_tick();

// The call stands for the attached instance on its thread, and the raw
// update is in use: otherwise a hook forwards to the game.
bool mouse_hooked(const void* instance);

// With `accepted`: confines the cursor to the client area (or the canvas of
// a desktop cursor activated at most a frame ago). Without: releases the
// buttons, clears the motion, ends the desktop cursor and removes our clip.
void apply_clip_rule(bool accepted);

// The window's client area and the menu canvas in it.
Canvas window_canvas(const RawMouse& mouse);

}  // namespace vorla::fixes
