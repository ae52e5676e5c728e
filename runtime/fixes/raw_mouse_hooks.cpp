// The raw mouse's hooks in the game's slots: the device's focus slots, the
// relative getters, the options sliders' setters and the menu and comic
// mode updates, where the game's cursor follows the desktop cursor. Every
// hook forwards to the game for another instance, another thread or while
// no instance is attached.

#include <windows.h>

#include <cmath>
#include <optional>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/raw_mouse_state.h"
#include "runtime/fixes/restore_scope.h"

namespace vorla::fixes {

#if defined(__i386__)
// The hooks take the place of the game's members in their slots.
static_assert(std::is_same_v<decltype(&mouse_relative_hook), GameMouseRelative>);
static_assert(std::is_same_v<decltype(&mouse_relative_noinvert_hook), GameMouseRelative>);
static_assert(std::is_same_v<decltype(&sensitivity_x_hook), GameMouseSetter>);
static_assert(std::is_same_v<decltype(&sensitivity_y_hook), GameMouseSetter>);
static_assert(std::is_same_v<decltype(&menu_update_hook), GameModeUpdate>);
static_assert(std::is_same_v<decltype(&comic_update_hook), GameModeUpdate>);
#endif

namespace {

namespace fields = mouse_instance;

// Where a mode keeps its cursor object, and how fast it moves it.
struct ModeCursor {
  uint32_t field;
  float speed;
  bool menu;
  const char* name;
};
constexpr ModeCursor kMenuCursor{189, 500.0f, true, "menu"};
constexpr ModeCursor kComicCursor{263, 400.0f, false, "comic"};
// The cursor position in the 640 × 480 canvas, in the cursor object.
constexpr uint32_t kCursorX = 0x1A0;
constexpr uint32_t kCursorY = 0x1A4;

GameMouseSlot game_slot(uint32_t index) {
  return reinterpret_cast<GameMouseSlot>(game_pointer(raw_mouse().binding.class_slots[index]));
}

bool positive_finite(float value) { return value > 0 && std::isfinite(value); }

// The motion that moves the mode's cursor onto the desktop cursor in this
// update, given the mode's own integration (speed × time delta).
MouseVector desktop_motion(const RawMouse& mouse) {
  const DesktopCursor& cursor = mouse.cursor;
  const uint32_t object = read_game_word(cursor.mode + cursor.cursor_field);
  if (object == 0 || !mouse.binding.relative_time) return {};
  const auto* at = static_cast<const uint8_t*>(game_pointer(object));
  const float dt = mouse.binding.relative_time(mouse.binding.time_update(cursor.mode));
  const float step = cursor.speed * dt;
  if (!positive_finite(cursor.speed) || !positive_finite(dt) || !positive_finite(step)) return {};
  return {(cursor.desktop.x - read_game_float(at + kCursorX)) / step,
          (cursor.desktop.y - read_game_float(at + kCursorY)) / step};
}

MouseVector relative_motion(const void* instance, bool no_invert) {
  const RawMouse& mouse = raw_mouse();
  if (!mouse_input_accepted()) return {};
  if (no_invert && mouse.cursor.mode && mouse.cursor.valid) return desktop_motion(mouse);
  const auto* object = static_cast<const uint8_t*>(instance);
  const MouseConversion conversion{read_game_float(object + fields::kDelta),
                                   mouse.settings.dpi,
                                   mouse.settings.sensitivity_percent,
                                   read_game_float(object + fields::kSensitivityX),
                                   read_game_float(object + fields::kSensitivityY),
                                   read_game_float(object + fields::kScale),
                                   object[fields::kInvert] != 0,
                                   no_invert};
  const MouseMotion motion = convert_mouse_counts(mouse.input->snapshot_x, mouse.input->snapshot_y, conversion);
  return {motion.x, motion.y};
}

MouseVector* answer_relative(const void* instance, MouseVector* result, bool no_invert) {
  const RawMouse& mouse = raw_mouse();
  if (!mouse_hooked(instance)) {
    const GameMouseRelative game = no_invert ? mouse.binding.relative_no_invert : mouse.binding.relative;
    return game(instance, result);
  }
  MouseVector answer{};
  if (!call_guarded([&] { answer = relative_motion(instance, no_invert); })) answer = {};
  *result = answer;
  return result;
}

// Places the Windows cursor on the mode's cursor when the mode is newly
// activated, then takes the desktop cursor's position in canvas units.
void follow_desktop_cursor(const ModeCursor& kind) {
  RawMouse& mouse = raw_mouse();
  const uint8_t* mode = mouse.cursor.mode;
  const bool activated = mouse.last_mode != mode || mouse.presents - mouse.last_mode_frame > 1;
  mouse.last_mode = mode;
  mouse.last_mode_frame = mouse.presents;
  apply_clip_rule(true);
  const uint32_t object = read_game_word(mode + kind.field);
  const Canvas canvas = window_canvas(mouse);
  if (object == 0 || !(canvas.width > 0) || !(canvas.height > 0)) return;
  const auto* at = static_cast<const uint8_t*>(game_pointer(object));
  const CanvasPoint game_cursor{read_game_float(at + kCursorX), read_game_float(at + kCursorY)};
  if (!std::isfinite(game_cursor.x) || !std::isfinite(game_cursor.y)) return;
  const float offset = desktop_cursor_offset(kind.menu, mouse.fitted, mouse.aspect);
  if (activated) {
    const ClientPixel pixel = canvas_to_client(canvas, {game_cursor.x, game_cursor.y + offset});
    POINT point{pixel.x, pixel.y};
    ClientToScreen(mouse.window, &point);
    SetCursorPos(point.x, point.y);
    log_message(LogLevel::Debug, "Desktop UI cursor activated: mode=%s fitted=%u canvas=[%.1f %.1f %.1f %.1f]",
                kind.name, mouse.fitted ? 1u : 0u, static_cast<double>(canvas.left),
                static_cast<double>(canvas.top), static_cast<double>(canvas.width),
                static_cast<double>(canvas.height));
  }
  POINT desktop{};
  if (!GetCursorPos(&desktop) || !ScreenToClient(mouse.window, &desktop)) return;
  CanvasPoint position = client_to_canvas(canvas, {desktop.x, desktop.y});
  position.y -= offset;
  mouse.cursor.desktop = position;
  mouse.cursor.valid = true;
  ++(kind.menu ? mouse.counters.desktop_menu_updates : mouse.counters.desktop_comic_updates);
}

void run_mode_update(void* mode, float delta, const ModeCursor& kind, GameModeUpdate game) {
  RawMouse& mouse = raw_mouse();
  if (!mouse.attached || GetCurrentThreadId() != mouse.thread) return game(mode, delta);
  // The mode is current only while its own update runs (a mode may run
  // another's update inside its own), and no longer once one of the game's
  // exceptions has left it.
  const DesktopCursor previous = mouse.cursor;
  auto restore = [&mouse, &previous] { mouse.cursor = previous; };
  const RestoreScope scope(restore);
  mouse.cursor = {static_cast<const uint8_t*>(mode), kind.field, kind.speed, {}, kind.menu, false};
  if (mouse_input_accepted() && !call_guarded([&] { follow_desktop_cursor(kind); })) mouse.cursor.valid = false;
  game(mode, delta);
}

void synchronize_axes(void* instance, float sensitivity, bool from_x) {
  const RawMouse& mouse = raw_mouse();
  const MouseBinding& binding = mouse.binding;
  (from_x ? binding.set_x : binding.set_y)(instance, sensitivity);
  const std::optional<uint32_t> word = game_word_of(instance);
  if (!mouse.settings.lock_axes || !mouse.attached || !word || *word != mouse.instance ||
      !std::isfinite(sensitivity))
    return;
  // The other axis's own setter: its hook would call back here.
  (from_x ? binding.set_y : binding.set_x)(instance, sensitivity);
  write_game_float(binding.storage_x, sensitivity);
  write_game_float(binding.storage_y, sensitivity);
  log_message(LogLevel::Debug, "Mouse axes synchronized: source=%s sensitivity=%.6f", from_x ? "X" : "Y",
              static_cast<double>(sensitivity));
}

}  // namespace

void VORLA_GAME_THISCALL mouse_release_hook(void* mouse) {
  if (!mouse_hooked(mouse)) return game_slot(1)(mouse);
  raw_mouse().focused = false;
  apply_clip_rule(false);
}

void VORLA_GAME_THISCALL mouse_take_hook(void* mouse) {
  if (!mouse_hooked(mouse)) return game_slot(2)(mouse);
  raw_mouse().focused = true;
  apply_clip_rule(mouse_input_accepted());
}

MouseVector* VORLA_GAME_THISCALL mouse_relative_hook(const void* mouse, MouseVector* result) {
  return answer_relative(mouse, result, false);
}

MouseVector* VORLA_GAME_THISCALL mouse_relative_noinvert_hook(const void* mouse, MouseVector* result) {
  return answer_relative(mouse, result, true);
}

void VORLA_GAME_THISCALL sensitivity_x_hook(void* mouse, float sensitivity) {
  synchronize_axes(mouse, sensitivity, true);
}

void VORLA_GAME_THISCALL sensitivity_y_hook(void* mouse, float sensitivity) {
  synchronize_axes(mouse, sensitivity, false);
}

void VORLA_GAME_THISCALL menu_update_hook(void* mode, float delta) {
  run_mode_update(mode, delta, kMenuCursor, raw_mouse().binding.menu_update);
}

void VORLA_GAME_THISCALL comic_update_hook(void* mode, float delta) {
  run_mode_update(mode, delta, kComicCursor, raw_mouse().binding.comic_update);
}

}  // namespace vorla::fixes
