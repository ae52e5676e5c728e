/*
 * Feeds the game's keyboard device from window messages when the setting asks for it.
 * install_game_keyboard reads the setting once, bind checks the input module and builds a
 * replacement class table, and attach_keyboard subclasses the window and points the keyboard
 * instance at that table. From then on the window procedure queues key transitions, and
 * game_keyboard_update replays them into the instance's key records. The queue has no lock:
 * attaching requires the window's own thread, and updates from other threads go to the game's
 * routine.
 */
#include "runtime/fixes/game_keyboard.h"

#include <windows.h>

#include <commctrl.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/game_keyboard_testing.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/input_module.h"
#include "runtime/fixes/key_transitions.h"

namespace vorla::fixes {

#if defined(__i386__)
// Slot 3 of the table stands for the class's update.
static_assert(std::is_same_v<decltype(&game_keyboard_update), GameKeyboardUpdate>);
#endif

namespace {

using namespace input_module;

// Addresses inside the input module, filled by bind. The instance and window slots are read again
// at each attach, so a new device or window is noticed.
struct Exports {
  const uint8_t* instance_slot;  // holds the keyboard instance
  const uint8_t* application_active;
  const uint8_t* window_slot;
  uint8_t* head;
  uint8_t* virtual_head;
  const uint8_t* class_table;
  void* update;
};
struct ExportName {
  const char* name;
};
// In the order of the fields of Exports, because bind assigns the results by index.
constexpr std::array<ExportName, 7> kExportNames{{
    {"?s_pKeyboard@X_Input@@0PAVX_InputDeviceKeyboard@@A"},
    {kApplicationActiveExport},
    {kWindowExport},
    {"?sm_head@X_InputDeviceKeyboard@@2HA"},
    {"?sm_virtualHead@X_InputDeviceKeyboard@@2HA"},
    {"??_7X_InputDeviceKeyboard@@6B@"},
    {"?update@X_InputDeviceKeyboard@@UAEXM@Z"},
}};

// The keyboard instance and its key records.
constexpr uint32_t kInstanceKeyState = 9;
// The key state starts at 9 and this pointer at 0x109 = 265, which leaves 256 bytes between them.
// kKeyPositions must not exceed that, or the copy in replay would overwrite the pointer.
constexpr uint32_t kInstanceRecords = 0x109;
constexpr UINT_PTR kKeyboardSubclassId = 0x564B4244;  // 'VKBD'

constexpr uint64_t kKeyboardTotalsInterval = 10'000;
constexpr size_t kLongestChoice = 32;

// Unread lasts until the first install call. The setting is not read again after that, so a change
// needs a restart.
enum class Choice { Unread, Native, WindowMessages };

// The state of the one hooked keyboard. Outside the tests, bound and refused are not cleared once
// set. The table must keep its address, since the game's instance points to it after attaching.
struct Keyboard {
  Choice choice = Choice::Unread;
  bool bound = false;
  bool refused = false;
  Exports exports{};
  GameKeyRecordUpdate record_update = nullptr;
  GameKeyTransition transition = nullptr;
  // The replacement table: 4-byte slots, as the game reads them.
  std::array<uint32_t, 4> table{};
  // Window, instance and thread are set together by attach_keyboard. The window alone goes back to
  // null when it is destroyed.
  HWND window = nullptr;
  uint32_t instance = 0;
  DWORD thread = 0;
  uint64_t frames = 0;
  uint64_t events = 0;
  uint64_t overflows = 0;
  uint64_t next_totals_line = 0;
  bool totals_logged = false;
  std::unique_ptr<KeyTransitionQueue> queue = std::make_unique<KeyTransitionQueue>();
};

Keyboard g_keyboard;
GameKeyboardSeams g_keyboard_seams{};

uint64_t keyboard_tick() { return g_keyboard_seams.tick ? g_keyboard_seams.tick() : GetTickCount64(); }
uint32_t keyboard_message_time() {
  return g_keyboard_seams.message_time ? g_keyboard_seams.message_time() : static_cast<uint32_t>(GetMessageTime());
}
// Cut to 32 bits to share the millisecond scale of GetMessageTime, so synthetic releases and real
// key messages carry comparable times. Both wrap after about 49.7 days.
uint32_t tick_time() { return static_cast<uint32_t>(keyboard_tick()); }

// A test's routine goes before the bound one, here and in the two accessors below.
GameKeyboardUpdate game_update() {
  return g_keyboard_seams.update ? g_keyboard_seams.update
                                 : reinterpret_cast<GameKeyboardUpdate>(g_keyboard.exports.update);
}
GameKeyRecordUpdate record_update() {
  return g_keyboard_seams.record_update ? g_keyboard_seams.record_update : g_keyboard.record_update;
}
GameKeyTransition transition() {
  return g_keyboard_seams.transition ? g_keyboard_seams.transition : g_keyboard.transition;
}

// bind refuses a table whose address has no 32-bit form, so the 0 does not occur once bound.
uint32_t keyboard_table_word() { return game_word_of(g_keyboard.table.data()).value_or(0); }

// The comparison ignores case, and any other text means Native, which leaves the game's keyboard
// alone. Cutting a long value cannot create a match, since the wanted name is shorter than the
// limit.
Choice read_choice() {
  std::wstring value = read_setting_string(L"Input", L"KeyboardBackend", L"Native");
  if (value.size() > kLongestChoice) value.resize(kLongestChoice);
  return CompareStringOrdinal(value.c_str(), -1, L"WindowMessages", -1, TRUE) == CSTR_EQUAL ? Choice::WindowMessages
                                                                                            : Choice::Native;
}

// A refusal is final: later install calls return before bind, so the line is logged once.
void refuse_keyboard(const char* line) {
  log_message(LogLevel::Error, "%s", line);
  g_keyboard.refused = true;
}

// Every check comes before the first write to the binding, and bound is set last, so a refusal
// leaves nothing half bound. The digest is checked first because the record routines are taken at
// fixed offsets, which hold only for that exact file.
void bind() {
  GameProcess& process = game_process();
  const ModuleHandle module = process.module(kName);
  if (!module) return;  // tried again at the next call
  if (!process.module_file_digest_equals(module, kDigest))
    return refuse_keyboard("Game keyboard refused: unsupported input module hash");
  std::array<void*, kExportNames.size()> found{};
  for (size_t i = 0; i < kExportNames.size(); ++i) {
    found[i] = process.find_export(module, kExportNames[i].name);
    if (!found[i] || !game_word_of(found[i])) return refuse_keyboard("Game keyboard refused: required exports absent");
  }
  Exports exports{static_cast<const uint8_t*>(found[0]), static_cast<const uint8_t*>(found[1]),
                  static_cast<const uint8_t*>(found[2]), static_cast<uint8_t*>(found[3]),
                  static_cast<uint8_t*>(found[4]),       static_cast<const uint8_t*>(found[5]),
                  found[6]};
  // The table's update slot must hold the exported update routine. This shows that the slot about
  // to be replaced is the right one.
  std::array<uint32_t, 4> class_slots{};
  if (!read_memory(exports.class_table, class_slots.data(), sizeof class_slots) ||
      class_slots[kUpdateSlot] != *game_word_of(exports.update))
    return refuse_keyboard("Game keyboard refused: update slot mismatch");
  const std::optional<uint32_t> hook = game_word_of(reinterpret_cast<const void*>(&game_keyboard_update));
  if (!hook || !game_word_of(g_keyboard.table.data()))
    return refuse_keyboard("Game keyboard refused: update slot mismatch");
  // The game will call into this module through the replaced slot, so the module must not be
  // unloaded while the process runs.
  if (!process.pin_module_at(reinterpret_cast<const void*>(&game_keyboard_update)))
    return refuse_keyboard("Game keyboard refused: module pin failed");
  // Only the update changes; the first three slots still lead to the game's own routines.
  g_keyboard.table = {class_slots[0], class_slots[1], class_slots[2], *hook};
  auto* base = reinterpret_cast<uint8_t*>(module);
  g_keyboard.record_update = reinterpret_cast<GameKeyRecordUpdate>(base + kRecordUpdate);
  g_keyboard.transition = reinterpret_cast<GameKeyTransition>(base + kRecordTransition);
  g_keyboard.exports = exports;
  g_keyboard.bound = true;
}

// Clears the key state as well as the pending transitions, unlike the end of replay, which keeps
// the state.
void reset_queue() { std::memset(g_keyboard.queue.get(), 0, sizeof(KeyTransitionQueue)); }

LRESULT CALLBACK keyboard_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                        DWORD_PTR data);

void detach_window(HWND window) { RemoveWindowSubclass(window, keyboard_subclass_proc, kKeyboardSubclassId); }

// Watches messages without consuming them: each one goes on to DefSubclassProc, so the window's
// other procedures still see it.
LRESULT CALLBACK keyboard_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                        DWORD_PTR) {
  KeyTransitionQueue& queue = *g_keyboard.queue;
  switch (message) {
    case WM_KILLFOCUS:
      // After focus is lost the key-up messages go to another window, so keys held now would
      // otherwise stay down.
      release_all_keys(queue, tick_time());
      break;
    case WM_ACTIVATEAPP:
      if (wparam == FALSE) release_all_keys(queue, tick_time());
      break;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      const bool pressed = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
      const std::optional<uint32_t> position =
          key_position(static_cast<uint32_t>(wparam), static_cast<uint32_t>(lparam));
      // A key without a position in the game's table is passed on without being queued.
      if (!position) break;
      if (keyboard_input_accepted()) {
        queue_key_transition(queue, *position, pressed, keyboard_message_time());
      } else {
        // A key message that arrives while input is refused, even a key-up, lets go of all keys
        // instead of being queued.
        release_all_keys(queue, tick_time());
      }
      break;
    }
    // The subclass must be removed before the window is gone. Clearing the window makes
    // keyboard_input_accepted false and lets a later install call attach to a new window.
    case WM_NCDESTROY:
      release_all_keys(queue, tick_time());
      detach_window(window);
      if (g_keyboard.window == window) g_keyboard.window = nullptr;
      log_message(LogLevel::Debug, "Game keyboard window detached: frames=%llu events=%llu overflows=%llu",
                  static_cast<unsigned long long>(g_keyboard.frames),
                  static_cast<unsigned long long>(g_keyboard.events),
                  static_cast<unsigned long long>(g_keyboard.overflows));
      break;
    default:
      break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

// Runs at each install call and mostly returns at the comparison with the attached pair. The
// thread test is needed because SetWindowSubclass does not work across threads.
void attach_keyboard() {
  const Exports& exports = g_keyboard.exports;
  const uint32_t instance = read_game_word(exports.instance_slot);
  const auto window = reinterpret_cast<HWND>(static_cast<uintptr_t>(read_game_word(exports.window_slot)));
  if (instance == 0 || !window || !IsWindow(window) ||
      GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId())
    return;
  if (instance == g_keyboard.instance && window == g_keyboard.window) return;
  const uint32_t table = read_game_word(game_pointer(instance));
  const uint32_t class_table = *game_word_of(exports.class_table);
  // The replacement table is accepted too, for an attached instance whose window has changed. Any
  // other table belongs to an unknown class or another hook and is left in place.
  if (table != class_table && table != keyboard_table_word()) {
    log_error_thinned("game_keyboard_vtable", "Game keyboard refused: unexpected instance vtable");
    return;
  }
  // Done before the instance is touched, so a failure leaves it with the table it had. Repeating
  // the call for a window that is already subclassed does not add a second entry.
  if (!SetWindowSubclass(window, keyboard_subclass_proc, kKeyboardSubclassId, 0)) {
    log_error_thinned("game_keyboard_subclass", "Game keyboard window subclass failed: error=%lu",
                      static_cast<unsigned long>(GetLastError()));
    return;
  }
  if (g_keyboard.window && g_keyboard.window != window) detach_window(g_keyboard.window);
  // Transitions and held keys of the previous window or instance must not be replayed into the new
  // one.
  reset_queue();
  g_keyboard.window = window;
  g_keyboard.instance = instance;
  g_keyboard.thread = GetCurrentThreadId();
  // Written last, because from here the game's updates reach game_keyboard_update, which compares
  // the instance and thread stored above.
  write_game_word(game_pointer(instance), keyboard_table_word());
  log_message(LogLevel::Info,
              "Game keyboard source=WindowMessages installed: window=%p thread=%lu native bindings/transitions "
              "preserved; Steam keyboard capture respected",
              static_cast<void*>(window), static_cast<unsigned long>(g_keyboard.thread));
}

void log_totals() {
  const uint64_t now = keyboard_tick();
  // The first call logs at once, later ones at most every 10 seconds.
  if (g_keyboard.totals_logged && now < g_keyboard.next_totals_line) return;
  g_keyboard.totals_logged = true;
  g_keyboard.next_totals_line = now + kKeyboardTotalsInterval;
  log_message(LogLevel::Debug, "Game keyboard messages: frames=%llu events=%llu overflows=%llu accepting=%d",
              static_cast<unsigned long long>(g_keyboard.frames), static_cast<unsigned long long>(g_keyboard.events),
              static_cast<unsigned long long>(g_keyboard.overflows), keyboard_input_accepted() ? 1 : 0);
}

// Replays the queue into the instance's key records.
void replay(uint8_t* instance, float delta) {
  KeyTransitionQueue& queue = *g_keyboard.queue;
  const uint32_t records_word = read_game_word(instance + kInstanceRecords);
  // Returning here leaves the queue as it is, so its transitions wait for an update that finds the
  // records.
  if (records_word == 0) {
    log_error_thinned("game_keyboard_records", "Game keyboard update refused: button records absent");
    return;
  }
  auto* records = static_cast<uint8_t*>(game_pointer(records_word));
  const GameKeyRecordUpdate update = record_update();
  // All records take the frame's time step first, so the transitions below land on records already
  // updated for this frame.
  for (uint32_t i = 0; i < kKeyPositions; ++i) update(records + i * kRecordSize, delta);
  const GameKeyTransition apply = transition();
  // After an overflow the queued history has gaps and cannot be replayed. The records' histories
  // are cleared and each key still held is pressed anew: with two keys down, two presses are
  // applied, both at the current time.
  if (queue.overflow != 0) {
    const uint32_t now = tick_time();
    for (uint32_t i = 0; i < kKeyPositions; ++i) std::memset(records + i * kRecordSize, 0, kRecordHistoryBytes);
    for (uint32_t i = 0; i < kKeyPositions; ++i) {
      if (queue.state[i] != 0) apply(records + i * kRecordSize, 1, now);
    }
    ++g_keyboard.overflows;
    log_message(LogLevel::Error, "Game keyboard queue overflow: count=%llu transition history resynchronized",
                static_cast<unsigned long long>(g_keyboard.overflows));
  } else {
    // Arrival order and the message times are kept, so a key pressed and released between two
    // updates still reaches its record as both.
    for (uint32_t i = 0; i < queue.length; ++i) {
      const KeyTransition& key = queue.transitions[i];
      apply(records + key.position * kRecordSize, key.pressed, key.time);
    }
  }
  if (queue.length != 0)
    log_message(LogLevel::Trace, "Game keyboard batch: events=%zu delta=%g overflow=%d",
                static_cast<size_t>(queue.length), static_cast<double>(delta), queue.overflow != 0 ? 1 : 0);
  g_keyboard.events += queue.length;
  ++g_keyboard.frames;
  // The state is copied and not cleared, because a held key must stay down in later frames. Only
  // the length and the overflow mark start anew.
  std::memcpy(instance + kInstanceKeyState, queue.state, kKeyPositions);
  queue.length = 0;
  queue.overflow = 0;
  log_totals();
}

}  // namespace

// Meant to be called repeatedly: it tries again while the input module is not loaded, and follows
// a changed instance or window once bound.
void install_game_keyboard() {
  if (g_keyboard.choice == Choice::Unread) g_keyboard.choice = read_choice();
  if (g_keyboard.choice != Choice::WindowMessages || g_keyboard.refused) return;
  if (!g_keyboard.bound) bind();
  if (!g_keyboard.bound) return;
  // Attaching follows pointers read from game memory, which may be stale. A fault is logged and
  // the next call tries again.
  if (!call_guarded([] { attach_keyboard(); }))
    log_error_thinned("game_keyboard_instance", "Game keyboard installation refused: inaccessible game instance");
}

// Both addresses must match: the instance attached last and the replacement table itself.
bool is_game_keyboard_hooked(const void* instance, const void* table) {
  const std::optional<uint32_t> instance_word = game_word_of(instance);
  return g_keyboard.bound && g_keyboard.instance != 0 && instance_word && *instance_word == g_keyboard.instance &&
         table == static_cast<const void*>(g_keyboard.table.data());
}

// Requires the attached window in the foreground, the game's own active flag and an overlay that
// is not using the keyboard. A flag that cannot be read counts as inactive.
bool keyboard_input_accepted() {
  if (!g_keyboard.window || GetForegroundWindow() != g_keyboard.window) return false;
  uint8_t active = 0;
  if (!read_value(g_keyboard.exports.application_active, active) || active == 0) return false;
  GameProcess& process = game_process();
  const ModuleHandle overlay = process.module(kOverlayModule);
  if (!overlay) return true;
  const auto using_keyboard = reinterpret_cast<bool (*)()>(process.find_export(overlay, kOverlayKeyboardExport));
  // An overlay without the export refuses input, because there is no way to tell whether it is
  // using the keyboard.
  return using_keyboard && !using_keyboard();
}

// An instance attached earlier may still hold the replacement table after a newer one took its
// place, so calls for other instances go to the game's own update.
void VORLA_GAME_THISCALL game_keyboard_update(void* keyboard, float delta) {
  const std::optional<uint32_t> instance = game_word_of(keyboard);
  if (!instance || *instance != g_keyboard.instance || GetCurrentThreadId() != g_keyboard.thread)
    return game_update()(keyboard, delta);
  // Tested at every update because the overlay can take the keyboard without any key or focus
  // message. It comes before replay, so the releases take effect in this same frame.
  if (!keyboard_input_accepted()) release_all_keys(*g_keyboard.queue, tick_time());
  write_game_word(g_keyboard.exports.virtual_head, read_game_word(g_keyboard.exports.head));
  replay(static_cast<uint8_t*>(keyboard), delta);
}

#if defined(VORLA_TEST_SEAMS)
void forget_game_keyboard_for_testing() {
  // Detached first, or the old window would go on queuing keys into the fresh state.
  if (g_keyboard.window) detach_window(g_keyboard.window);
  g_keyboard = Keyboard{};
  g_keyboard_seams = {};
}

void set_game_keyboard_seams_for_testing(const GameKeyboardSeams& seams) { g_keyboard_seams = seams; }
#endif

}  // namespace vorla::fixes
