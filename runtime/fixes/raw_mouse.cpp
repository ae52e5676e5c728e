// The raw mouse's life on the game window: settings, verification once,
// attaching to the game's mouse instance, the window's raw input and focus
// messages, the clip rule and the update that replaces the game's own.

#include <windows.h>

#include <commctrl.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/input_module.h"
#include "runtime/fixes/mouse_settings.h"
#include "runtime/fixes/raw_mouse_state.h"
#include "runtime/fixes/raw_mouse_testing.h"

namespace vorla::fixes {

#if defined(__i386__)
// The replacement table's slots stand for the class's members.
static_assert(std::is_same_v<decltype(&raw_mouse_update), GameMouseUpdate>);
static_assert(std::is_same_v<decltype(&mouse_release_hook), GameMouseSlot>);
static_assert(std::is_same_v<decltype(&mouse_take_hook), GameMouseSlot>);
#endif

namespace {

namespace fields = mouse_instance;

using namespace input_module;

// Windows tells subclasses apart by procedure and id together, so installing and removing must
// both use this same pair.
constexpr UINT_PTR kMouseSubclassId = 0x564D4F55;  // 'VMOU'
constexpr USHORT kGenericDesktopPage = 1;
constexpr USHORT kMouseUsage = 2;
// With more registrations than this the query fails as a whole instead of returning part of the
// list, and registration_free then refuses the raw mouse.
constexpr UINT kMostRegistrations = 32;
constexpr double kUpdateStep = 0.0025;  // seconds one update's counts stand for
// In milliseconds, like mouse_tick: the counter line comes at most every 10 seconds.
constexpr uint64_t kMouseCounterInterval = 10'000;
// The game's own device (a DirectInput device) gives up the mouse through
// this slot of its interface (Unacquire).
constexpr uint32_t kDeviceReleaseSlot = 8;
using DeviceRelease = long(__stdcall*)(void* device);

// Shared by the window procedure, the per-Present call and the mouse update without a lock.
// attach_mouse insists on the window's own thread, and mouse_hooked turns away calls from other
// threads.
RawMouse g_mouse;
RawMouseSeams g_mouse_seams{};

uint32_t mouse_message_time() {
  // The time of the message being handled, not of its processing, so transitions that waited in
  // the message queue keep the moment they arrived.
  return g_mouse_seams.message_time ? g_mouse_seams.message_time() : static_cast<uint32_t>(GetMessageTime());
}

// The replacement table's address as the game stores it in the first word of an instance; 0 when
// it does not fit a game word.
uint32_t mouse_table_word() { return game_word_of(g_mouse.table.data()).value_or(0); }

// Logs the reason and sets the flag that ensure_raw_mouse tests before verifying or attaching, so
// a refusal ends further attempts for the process.
void refuse_mouse(const char* format, unsigned long error = 0) {
  log_message(LogLevel::Error, format, error);
  g_mouse.refused = true;
}

LRESULT CALLBACK raw_mouse_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                         DWORD_PTR data);

void remove_subclass(HWND window) { RemoveWindowSubclass(window, raw_mouse_subclass_proc, kMouseSubclassId); }

struct Registrations {
  RAWINPUTDEVICE devices[kMostRegistrations];
  UINT count;
};

// The process's raw input registrations; false (with the last error) when
// they cannot be read.
bool query_registrations(Registrations& out) {
  // Capacity in devices on the way in. When it is too small Windows returns -1, which count then
  // holds, so count may be used as a loop bound after a true result only.
  UINT room = kMostRegistrations;
  out.count = GetRegisteredRawInputDevices(out.devices, &room, sizeof(RAWINPUTDEVICE));
  return out.count != static_cast<UINT>(-1);
}

bool is_mouse(const RAWINPUTDEVICE& device) {
  return device.usUsagePage == kGenericDesktopPage && device.usUsage == kMouseUsage;
}

// Ours: the mouse with the window as target and no flags.
bool is_our_registration(const RAWINPUTDEVICE& device, HWND window) {
  return is_mouse(device) && device.hwndTarget == window && device.dwFlags == 0;
}

// A failed query counts as not ours: the callers then leave the registration alone rather than
// remove one they cannot identify.
bool holds_our_registration(HWND window) {
  Registrations registrations;
  if (!query_registrations(registrations)) return false;
  for (UINT i = 0; i < registrations.count; ++i)
    if (is_our_registration(registrations.devices[i], window)) return true;
  return false;
}

void remove_registration() {
  // RIDEV_REMOVE demands a null target and takes away the process's mouse registration whatever
  // window it names. Callers therefore check holds_our_registration first.
  const RAWINPUTDEVICE removal{kGenericDesktopPage, kMouseUsage, RIDEV_REMOVE, nullptr};
  RegisterRawInputDevices(&removal, 1, sizeof removal);
}

// Reads one WM_INPUT packet into a fixed buffer on the stack and adds it to the sums and the
// button queue, which the next raw_mouse_update consumes.
void read_packet(HRAWINPUT handle) {
  RAWINPUT packet{};
  UINT size = sizeof packet;
  const UINT read = g_mouse_seams.raw_input_data
                        ? g_mouse_seams.raw_input_data(handle, &packet, &size)
                        : GetRawInputData(handle, RID_INPUT, &packet, &size, sizeof(RAWINPUTHEADER));
  if (read == static_cast<UINT>(-1)) {
    log_message(LogLevel::Debug, "Raw mouse packet rejected: error=%lu size=%u",
                static_cast<unsigned long>(GetLastError()), static_cast<unsigned>(size));
    return;
  }
  // Other device types and packets shorter than the full structure are dropped, so the fields
  // below are read from complete data.
  if (packet.header.dwType != RIM_TYPEMOUSE || read < sizeof packet) return;
  const RAWMOUSE& mouse = packet.data.mouse;
  // The button data is unsigned in the Windows structure but carries a signed wheel turn: 65416
  // becomes -120, one notch back.
  const MousePacket values{mouse.usFlags, mouse.usButtonFlags, static_cast<int16_t>(mouse.usButtonData),
                           static_cast<int32_t>(mouse.lLastX), static_cast<int32_t>(mouse.lLastY)};
  accumulate_mouse_packet(*g_mouse.input, values, mouse_message_time(), g_mouse.counters.packets);
}

void set_focus(bool focused) {
  // Stored before the clip rule runs, because mouse_input_accepted reads this flag. On focus loss
  // the rule gets false at once, which releases held buttons and the cursor.
  g_mouse.focused = focused;
  apply_clip_rule(focused && mouse_input_accepted());
}

void detach(HWND window) {
  apply_clip_rule(false);
  // Checked before the attached flag is cleared below. The registration is removed if it still
  // names this window without flags; one that someone else has put in its place stays.
  if (g_mouse.attached && holds_our_registration(window)) remove_registration();
  // Clearing these lets attach_mouse take up a new window later, since its early return needs the
  // attached flag.
  if (g_mouse.window == window) {
    g_mouse.window = nullptr;
    g_mouse.attached = false;
  }
  remove_subclass(window);
  log_message(LogLevel::Info, "Raw mouse detached: frames=%llu packets=%llu",
              static_cast<unsigned long long>(g_mouse.counters.frames),
              static_cast<unsigned long long>(g_mouse.counters.packets.packets));
}

// Watches messages without swallowing them: each one goes on to DefSubclassProc, which WM_INPUT
// also needs so that the system can clean up the packet.
LRESULT CALLBACK raw_mouse_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                         DWORD_PTR) {
  switch (message) {
    case WM_INPUT:
      // Packets that arrive while input is not accepted are left unread, so no motion piles up to
      // be played back when the game takes input again.
      if (mouse_input_accepted()) read_packet(reinterpret_cast<HRAWINPUT>(lparam));
      break;
    case WM_KILLFOCUS:
      set_focus(false);
      break;
    case WM_SETFOCUS:
      set_focus(true);
      break;
    case WM_ACTIVATEAPP:
      set_focus(wparam != FALSE);
      break;
    case WM_ACTIVATE:
      // The high word holds the minimized state, so the low word alone is compared.
      set_focus(LOWORD(wparam) != WA_INACTIVE);
      break;
    case WM_MOUSEMOVE:
      // The clip is shared by the whole desktop and may be changed by others; each mouse move puts
      // it back. When it is already right the rule returns without setting it.
      if (mouse_input_accepted()) apply_clip_rule(true);
      break;
    case WM_NCDESTROY:
      // The subclass has to be removed before the window is gone, and this is the last message the
      // window gets.
      detach(window);
      break;
    default:
      break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

void release_game_device(uint32_t device) {
  const uint32_t table = read_game_word(game_pointer(device));
  // The interface's first word points to its function table, whose entries are 4 bytes wide: slot
  // 8 lies at byte 32. A fault on the way is caught by the guard around attach_mouse.
  const uint32_t slot = read_game_word(static_cast<uint8_t*>(game_pointer(table)) + 4 * kDeviceReleaseSlot);
  reinterpret_cast<DeviceRelease>(game_pointer(slot))(game_pointer(device));
}

// Another mouse registration in the process (not our own of the attached
// window) would take the raw input from the game window; none is refused.
bool registration_free() {
  Registrations registrations;
  if (!query_registrations(registrations)) {
    refuse_mouse("Raw mouse registration query failed: error=%lu; native mouse retained", GetLastError());
    return false;
  }
  for (UINT i = 0; i < registrations.count; ++i) {
    const RAWINPUTDEVICE& device = registrations.devices[i];
    // When the game changes its mouse instance but keeps the window, our own registration is still
    // there and must not be taken for a foreign one.
    if (!is_mouse(device) || (g_mouse.attached && is_our_registration(device, g_mouse.window))) continue;
    log_message(LogLevel::Error, "Raw mouse refused: existing mouse registration target=%p flags=%lu",
                static_cast<void*>(device.hwndTarget), static_cast<unsigned long>(device.dwFlags));
    // Set by hand because refuse_mouse passes a single value and this log line needs two.
    g_mouse.refused = true;
    return false;
  }
  return true;
}

// Zeroes the leading history bytes of each record and leaves the rest of it as it was. The caller
// must have limited count to the buttons the instance holds.
void clear_button_history(uint8_t* object, uint32_t count) {
  auto* records = static_cast<uint8_t*>(game_pointer(read_game_word(object + fields::kButtonRecords)));
  for (uint32_t i = 0; i < count; ++i) std::memset(records + i * kRecordSize, 0, kRecordHistoryBytes);
}

// With axis locking Y and both sliders follow X.
void lock_axes_to_x(uint8_t* object) {
  // X is the leading value: Y is set through the game's own setter, then both stored slider values
  // are overwritten with it, so a differing Y is lost.
  const float x = read_game_float(object + fields::kSensitivityX);
  g_mouse.binding.set_y(object, x);
  write_game_float(g_mouse.binding.storage_x, x);
  write_game_float(g_mouse.binding.storage_y, x);
}

// Takes over the game's current instance in an order that leaves the game's table in place until
// all else has succeeded. Runs at each Present and returns early while instance and window are
// unchanged.
void attach_mouse() {
  const MouseBinding& binding = g_mouse.binding;
  const uint32_t instance = read_game_word(binding.instance_slot);
  const auto window = reinterpret_cast<HWND>(static_cast<uintptr_t>(read_game_word(binding.window_slot)));
  // A window can be subclassed from its own thread only. None of these conditions is a refusal,
  // since the game may still be creating its mouse or window.
  if (instance == 0 || !window || !IsWindow(window) ||
      GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId())
    return;
  if (g_mouse.attached && instance == g_mouse.instance && window == g_mouse.window) return;
  auto* object = static_cast<uint8_t*>(game_pointer(instance));
  const uint32_t table = read_game_word(object);
  const uint32_t buttons = read_game_word(object + fields::kButtonCount);
  const uint32_t device = read_game_word(object + fields::kDevice);
  // The replacement table is accepted too, because the same instance may already carry it when
  // just the window has changed.
  if ((table != binding.class_table && table != mouse_table_word()) || buttons < 1 || buttons > kMouseButtons ||
      read_game_word(object + fields::kButtonRecords) == 0 || device == 0)
    return;  // tried again at the next call
  // Released before the registrations are examined, so that one the device gives up here no longer
  // counts as foreign.
  release_game_device(device);
  if (!registration_free()) return;
  // The procedure is in place before the registration, so the first WM_INPUT already reaches it.
  if (!SetWindowSubclass(window, raw_mouse_subclass_proc, kMouseSubclassId, 0))
    return refuse_mouse("Raw mouse subclass failed: error=%lu; native mouse retained", GetLastError());
  // Without flags the ordinary mouse messages keep coming, which the WM_MOUSEMOVE case and the
  // menus' desktop cursor rely on.
  const RAWINPUTDEVICE mouse{kGenericDesktopPage, kMouseUsage, 0, window};
  if (!RegisterRawInputDevices(&mouse, 1, sizeof mouse)) {
    // Saved first, as removing the subclass may overwrite the thread's last error.
    const DWORD error = GetLastError();
    remove_subclass(window);
    return refuse_mouse("Raw mouse registration failed: error=%lu; native mouse retained", error);
  }
  // The former window is let go after the new one is fully registered. The registration itself
  // needs no removal: a process has one target per device class, and the new call has moved it.
  if (g_mouse.window && g_mouse.window != window) remove_subclass(g_mouse.window);
  // Counts and buttons gathered for the former instance must not be replayed into this one.
  std::memset(g_mouse.input.get(), 0, sizeof(RawMouseState));
  clear_button_history(object, buttons);
  std::memset(object + fields::kButtonStates, 0, kMouseButtons);
  // With previous and current wheel equal, the first update does not see an old difference as a
  // turn.
  std::memcpy(object + fields::kPreviousWheel, object + fields::kWheel, sizeof(float));
  g_mouse.instance = instance;
  g_mouse.window = window;
  g_mouse.thread = GetCurrentThreadId();
  // Has to precede the clip rule below, since mouse_input_accepted answers false while unattached.
  g_mouse.attached = true;
  g_mouse.focused = GetForegroundWindow() == window;
  apply_clip_rule(mouse_input_accepted());
  // From here on the game's virtual calls on this instance reach the hooks, so the state they use
  // is set up above. Other instances of the class keep the game's table.
  write_game_word(object, mouse_table_word());
  if (g_mouse.settings.lock_axes) lock_axes_to_x(object);
  log_message(LogLevel::Info,
              "Raw mouse installed: dpi=%u sensitivity_percent=%u lock_axes=%u native_mouse_update_bypassed=1 "
              "smoothing=0 fractional_motion=1",
              g_mouse.settings.dpi, g_mouse.settings.sensitivity_percent, g_mouse.settings.lock_axes);
}

void verify() {
  if (!mouse_modules_loaded()) return;  // tried again at the next call
  bool verified = false;
  const bool lock_axes = g_mouse.settings.lock_axes != 0;
  // A fault while reading the modules counts like a failed check, and both refuse for good;
  // modules that are not loaded yet do not.
  if (!call_guarded([&] { verified = verify_mouse_imports(lock_axes, g_mouse.binding); }) || !verified)
    return refuse_mouse("Raw mouse refused: module/import/slider validation failed; native mouse retained");
  if (g_mouse_seams.comic_update && g_mouse.binding.comic_update)
    g_mouse.binding.comic_update = g_mouse_seams.comic_update;
  // Slot 0 stays the class's own; slots 1 to 3 become the release, take and update hooks.
  // Instances point into this array, so it must stay in place while one is attached.
  g_mouse.table = {g_mouse.binding.class_slots[0], *game_word_of(reinterpret_cast<const void*>(&mouse_release_hook)),
                   *game_word_of(reinterpret_cast<const void*>(&mouse_take_hook)),
                   *game_word_of(reinterpret_cast<const void*>(&raw_mouse_update))};
  g_mouse.verified = true;
}

// Buttons into the instance's records: in order, or after an overflow (or
// without input) the records cleared and the held buttons pressed anew.
void replay_buttons(uint8_t* object, uint32_t buttons, float delta, bool accepted) {
  ButtonQueue& queue = g_mouse.input->buttons;
  const MouseBinding& binding = g_mouse.binding;
  auto* records = static_cast<uint8_t*>(game_pointer(read_game_word(object + fields::kButtonRecords)));
  // Without acceptance the loop below is skipped and the buttons stay up. After an overflow the
  // queued order is incomplete, so the final state is used instead of the transitions.
  if (!accepted || queue.overflow != 0) {
    clear_button_history(object, buttons);
    const auto now = static_cast<uint32_t>(mouse_tick());
    for (uint32_t i = 0; accepted && i < buttons; ++i)
      if (queue.state[i] != 0) binding.transition(records + i * kRecordSize, 1, now);
    if (queue.overflow != 0) {
      ++g_mouse.counters.queue_overflows;
      log_message(LogLevel::Error, "Raw mouse button queue overflow: count=%llu state_resynchronized=1",
                  static_cast<unsigned long long>(g_mouse.counters.queue_overflows));
    }
  } else {
    // All records are advanced first, then the transitions follow in order of arrival. A press and
    // release between two updates thus both reach the record instead of cancelling out.
    for (uint32_t i = 0; i < buttons; ++i) binding.record_update(records + i * kRecordSize, delta);
    for (uint32_t i = 0; i < queue.length; ++i) {
      const KeyTransition& button = queue.transitions[i];
      // The mouse may report more buttons than the instance has records: with 5 records positions
      // 0 to 4 pass and 5 is skipped, which would write past the end.
      if (button.position < buttons)
        binding.transition(records + button.position * kRecordSize, button.pressed, button.time);
    }
  }
  std::memcpy(object + fields::kButtonStates, queue.state, kMouseButtons);
  // The queue is emptied but its state array stays, as it carries the buttons still held into the
  // next update.
  queue.length = 0;
  queue.overflow = 0;
}

void turn_wheel(uint8_t* object) {
  const int32_t step = take_wheel_notch(g_mouse.input->sum_wheel);
  const float wheel = read_game_float(object + fields::kWheel);
  // The old value is kept so that the difference is this update's step: at 7 with a step of -1,
  // previous becomes 7 and the wheel 6. A step of 0 makes both equal and ends the last turn.
  write_game_float(object + fields::kPreviousWheel, wheel);
  write_game_float(object + fields::kWheel, wheel + static_cast<float>(step));
}

void move(uint8_t* object) {
  const RawMouseState& input = *g_mouse.input;
  // The fixed step goes in instead of the frame's delta, so equal counts give equal motion at any
  // frame rate. The sensitivities are read anew because the sliders can change them.
  const MouseConversion conversion{kUpdateStep,
                                   g_mouse.settings.dpi,
                                   g_mouse.settings.sensitivity_percent,
                                   read_game_float(object + fields::kSensitivityX),
                                   read_game_float(object + fields::kSensitivityY),
                                   read_game_float(object + fields::kScale),
                                   false,
                                   false};
  const MouseMotion motion = convert_mouse_counts(input.snapshot_x, input.snapshot_y, conversion);
  const float x = read_game_float(object + fields::kPositionX);
  const float y = read_game_float(object + fields::kPositionY);
  // Position accumulates and the previous one is kept beside it: from 100 with a motion of 2.5,
  // previous is 100 and position 102.5, fraction included.
  write_game_float(object + fields::kPreviousX, x);
  write_game_float(object + fields::kPreviousY, y);
  write_game_float(object + fields::kPositionX, x + motion.x);
  write_game_float(object + fields::kPositionY, y + motion.y);
}

void log_counters(const uint8_t* object, bool accepted) {
  const uint64_t now = mouse_tick();
  // The flag lets the first line out at once. After a line at tick 50000 the next can come at
  // 60000.
  if (g_mouse.counter_logged && now < g_mouse.next_counter_line) return;
  g_mouse.counter_logged = true;
  g_mouse.next_counter_line = now + kMouseCounterInterval;
  const RawMouseCounters& counters = g_mouse.counters;
  log_message(LogLevel::Debug,
              "Raw mouse: frames=%llu packets=%llu absolute_ignored=%llu active=%u delta=[%lld %lld] dpi=%u "
              "sensitivity=%u axes=[%.4f %.4f] queue_overflows=%llu clip_repairs=%llu desktop_menu_updates=%llu "
              "desktop_comic_updates=%llu",
              static_cast<unsigned long long>(counters.frames),
              static_cast<unsigned long long>(counters.packets.packets),
              static_cast<unsigned long long>(counters.packets.absolute_ignored), accepted ? 1u : 0u,
              static_cast<long long>(g_mouse.input->snapshot_x), static_cast<long long>(g_mouse.input->snapshot_y),
              g_mouse.settings.dpi, g_mouse.settings.sensitivity_percent,
              static_cast<double>(read_game_float(object + fields::kSensitivityX)),
              static_cast<double>(read_game_float(object + fields::kSensitivityY)),
              static_cast<unsigned long long>(counters.queue_overflows),
              static_cast<unsigned long long>(counters.clip_repairs),
              static_cast<unsigned long long>(counters.desktop_menu_updates),
              static_cast<unsigned long long>(counters.desktop_comic_updates));
}

}  // namespace

RawMouse& raw_mouse() { return g_mouse; }

uint64_t mouse_tick() { return g_mouse_seams.tick ? g_mouse_seams.tick() : GetTickCount64(); }

// True for the attached instance on the attaching thread while the update is enabled. Otherwise
// raw_mouse_update hands the call to the game's own update.
bool mouse_hooked(const void* instance) {
  const std::optional<uint32_t> word = game_word_of(instance);
  return g_mouse.attached && !g_mouse.update_disabled && word && *word == g_mouse.instance &&
         GetCurrentThreadId() == g_mouse.thread;
}

Canvas window_canvas(const RawMouse& mouse) {
  RECT client{};
  // Without a window or its client area the result is an empty canvas.
  if (!mouse.window || !GetClientRect(mouse.window, &client)) return {};
  return menu_canvas(static_cast<float>(client.right - client.left), static_cast<float>(client.bottom - client.top),
                     mouse.fitted, mouse.aspect);
}

// Called with false it lets go of everything: held buttons, gathered motion, the menu state and
// the cursor. Called with true it confines the cursor to the client area or the menu canvas.
void apply_clip_rule(bool accepted) {
  RawMouse& mouse = g_mouse;
  if (!accepted) {
    RawMouseState& input = *mouse.input;
    // Held buttons are released through the queue, so the game does not keep one pressed whose
    // release went to another window.
    release_all_keys(input.buttons, static_cast<uint32_t>(mouse_tick()));
    input.sum_x = input.sum_y = input.sum_wheel = 0;
    input.snapshot_x = input.snapshot_y = 0;
    mouse.last_mode = nullptr;
    mouse.cursor.valid = false;
    RECT current{};
    // The clip is lifted if it is still the one set here; a clip that another program has set
    // since stays.
    if (mouse.clipped && GetClipCursor(&current) && EqualRect(&current, &mouse.clip)) ClipCursor(nullptr);
    mouse.clipped = false;
    return;
  }
  RECT area{};
  if (!mouse.window || !GetClientRect(mouse.window, &area)) return;
  // A menu or comic mode counts as current in the Present that recorded it and the next: recorded
  // at 500, it holds at 500 and 501 and has lapsed at 502.
  if (mouse.last_mode && mouse.presents - mouse.last_mode_frame <= 1) {
    // The menu canvas, whole pixels inside it.
    const Canvas canvas = window_canvas(mouse);
    // Rounding inward keeps the cursor off the bars: a canvas from 240.5 to 1679.5 gives 241 to
    // 1679.
    area = {static_cast<LONG>(std::ceil(canvas.left)), static_cast<LONG>(std::ceil(canvas.top)),
            static_cast<LONG>(std::floor(canvas.left + canvas.width)),
            static_cast<LONG>(std::floor(canvas.top + canvas.height))};
  }
  // ClipCursor works in screen coordinates. The rectangle is converted as two points, its top left
  // and bottom right corners.
  MapWindowPoints(mouse.window, nullptr, reinterpret_cast<POINT*>(&area), 2);
  RECT current{};
  // A minimized window has an empty client area, and clipping to that would pin the cursor to one
  // spot.
  if (IsRectEmpty(&area) || (GetClipCursor(&current) && EqualRect(&current, &area))) return;
  if (!ClipCursor(&area)) return;
  // Counts each renewal while a clip was already held, so a moved or resized window adds to it as
  // well.
  if (mouse.clipped) ++mouse.counters.clip_repairs;
  mouse.clip = area;
  mouse.clipped = true;
}

void ensure_raw_mouse() {
  if (!g_mouse.settings_read) {
    read_mouse_settings(g_mouse.settings);
    g_mouse.settings_read = true;
  }
  if (!g_mouse.settings.enabled || g_mouse.refused) return;
  // The clock by which apply_clip_rule judges whether a menu mode is recent. It stands still while
  // the raw mouse is disabled or refused.
  ++g_mouse.presents;
  if (!g_mouse.verified) verify();
  if (!g_mouse.verified) return;
  // The guard turns a fault on a stale game pointer into a refusal instead of a crash.
  if (!call_guarded([] { attach_mouse(); })) refuse_mouse("Raw mouse installation refused: inaccessible native state");
}

void set_desktop_cursor_fit(bool fitted, float aspect) {
  g_mouse.fitted = fitted;
  g_mouse.aspect = aspect;
}

bool mouse_input_accepted() {
  RawMouse& mouse = g_mouse;
  // The focus flag follows window messages, so the foreground window is asked as well.
  if (!mouse.attached || !mouse.focused || mouse.update_disabled || !mouse.window ||
      GetForegroundWindow() != mouse.window)
    return false;
  uint8_t active = 0;
  // An unreadable flag counts as inactive.
  if (!read_value(mouse.binding.application_active, active) || active == 0) return false;
  GameProcess& process = game_process();
  const ModuleHandle overlay = process.module(kOverlayModule);
  if (!overlay) return true;
  // The exports are looked up once per module handle, and again if the overlay is loaded at
  // another address.
  if (overlay != mouse.overlay) {
    mouse.overlay = overlay;
    mouse.overlay_keyboard = reinterpret_cast<bool (*)()>(process.find_export(overlay, kOverlayKeyboardExport));
    mouse.overlay_mouse = reinterpret_cast<bool (*)()>(process.find_export(overlay, kOverlayMouseExport));
  }
  // With the overlay present its keyboard export is required: if it is missing, input is not
  // accepted. A missing mouse export is tolerated.
  return mouse.overlay_keyboard && !mouse.overlay_keyboard() && (!mouse.overlay_mouse || !mouse.overlay_mouse());
}

void VORLA_GAME_THISCALL raw_mouse_update(void* mouse, float delta) {
  if (!mouse_hooked(mouse)) return g_mouse.binding.update(mouse, delta);
  auto* object = static_cast<uint8_t*>(mouse);
  const bool accepted = mouse_input_accepted();
  // Must run before the sums are taken: without acceptance it zeroes them and queues the releases,
  // so the steps below replay no motion.
  apply_clip_rule(accepted);
  RawMouseState& input = *g_mouse.input;
  // The sums move to a snapshot that stays readable until the next update, while new packets start
  // from zero: 12 and -3 gathered give a snapshot of 12 and -3.
  input.snapshot_x = input.sum_x;
  input.snapshot_y = input.sum_y;
  input.sum_x = input.sum_y = 0;
  write_game_float(object + fields::kDelta, delta);
  const uint32_t buttons = read_game_word(object + fields::kButtonCount);
  if (read_game_word(object + fields::kButtonRecords) == 0 || buttons > kMouseButtons) {
    // The game's own update takes over for good, so the player keeps the
    // buttons and the getters stop answering a stale snapshot.
    log_message(LogLevel::Error, "Raw mouse button layout changed; update disabled");
    g_mouse.update_disabled = true;
    g_mouse.refused = true;
    // Done here because later calls take the early return above and would not lift the clip.
    apply_clip_rule(false);
    return g_mouse.binding.update(mouse, delta);
  }
  replay_buttons(object, buttons, delta, accepted);
  turn_wheel(object);
  move(object);
  ++g_mouse.counters.frames;
  log_counters(object, accepted);
}

#if defined(VORLA_TEST_SEAMS)
void forget_raw_mouse_for_testing() {
  // Window and registration are released while the state still names them; the assignment below
  // forgets both.
  if (g_mouse.window) {
    remove_subclass(g_mouse.window);
    if (holds_our_registration(g_mouse.window)) remove_registration();
  }
  RECT current{};
  if (g_mouse.clipped && GetClipCursor(&current) && EqualRect(&current, &g_mouse.clip)) ClipCursor(nullptr);
  g_mouse = RawMouse{};
  g_mouse_seams = {};
}

void set_raw_mouse_seams_for_testing(const RawMouseSeams& seams) { g_mouse_seams = seams; }
#endif

}  // namespace vorla::fixes
