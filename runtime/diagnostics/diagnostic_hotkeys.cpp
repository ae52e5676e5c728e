/*
 * Polls two keys once a frame and turns their presses into changes of the atomics shared with the
 * audio code: F8 raises a request counter, N advances the comparison mode. The first poll settles
 * from the gate and the settings which keys may count. Each later poll works out once whether the
 * keyboard is the game's and gives that answer to both edge detectors, whose histories live in
 * g_state.
 */
#include "runtime/diagnostics/diagnostic_hotkeys.h"

#include <windows.h>

#include "runtime/audio/audio_shared_state.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/diagnostics/diagnostic_hotkey_rules.h"
#include "runtime/diagnostics/diagnostics_gate.h"
#include "runtime/diagnostics/diagnostics_testing.h"

namespace vorla {
namespace {

constexpr int kCaptureKey = VK_F8;
constexpr int kComparisonKey = 'N';

// Game thread only.
struct HotkeyState {
  bool decided = false;
  bool hotkeys_enabled = false;
  bool comparison_enabled = false;
  HotkeyHistory capture;
  HotkeyHistory comparison;
};
HotkeyState g_state;

bool key_down(int virtual_key) {
  // The high bit is the key's present state; the low bit, which can tell of an earlier press, is
  // masked off.
  return (static_cast<uint16_t>(GetAsyncKeyState(virtual_key)) & 0x8000u) != 0;
}

// While the Steam overlay is up it takes the keyboard; an overlay that
// cannot say whether it does is treated as taking it.
bool keyboard_free_for_game() {
  const HMODULE overlay = GetModuleHandleW(L"gameoverlayrenderer.dll");
  if (overlay == nullptr) return true;
  using UsingKeyboard = bool (*)();
  const auto query = reinterpret_cast<UsingKeyboard>(
      reinterpret_cast<void*>(GetProcAddress(overlay, "SteamOverlayIsUsingKeyboard")));
  return query != nullptr && !query();
}

void decide() {
  g_state.decided = true;
  g_state.hotkeys_enabled = diagnostics_enabled();
  if (!g_state.hotkeys_enabled) return;
  g_state.comparison_enabled = read_setting_int(L"Audio", L"DebugToggle", 1) != 0;
  if (g_state.comparison_enabled)
    log_message(LogLevel::Info,
                "Audio: debug comparison enabled; N cycles OFF/ON/DRY/WET for this session; "
                "game EAX setting remains authoritative");
}

void request_capture() {
  audio::audio_capture_requests.fetch_add(1);
  log_message(LogLevel::Info, "Audio: F8 capture requested; previous 8 seconds retained");
}

void cycle_comparison() {
  uint32_t mode = audio::audio_comparison_mode.load();
  // A failed exchange reloads mode, so the successor is worked out again from the current value.
  // After success mode still holds the old value: 3 gives (3 + 1) % 4 = 0.
  while (!audio::audio_comparison_mode.compare_exchange_weak(mode, (mode + 1) % 4)) {
  }
  const uint32_t requested = (mode + 1) % 4;
  const unsigned eax = audio::game_eax_enabled() != 0 ? 1u : 0u;
  log_message(LogLevel::Info, "Audio: N comparison requested=%s game_EAX=%u effective=%s",
              audio::audio_comparison_name(requested), eax,
              audio::audio_comparison_name(eax != 0 ? requested : 0));
}

}  // namespace

void diagnostic_hotkeys_step(HWND__* device_window) {
  if (!g_state.decided) decide();
  if (!g_state.hotkeys_enabled) return;
  const bool capture_available = audio::audio_capture_available.load() != 0;
  if (!g_state.comparison_enabled && !capture_available) return;
  // GetForegroundWindow can return null, so a null device window has to be ruled out before the
  // comparison.
  const bool armed = device_window != nullptr && GetForegroundWindow() == device_window &&
                     keyboard_free_for_game();
  // The press is evaluated before the engine count, so one made while no engine exists is used up,
  // not kept for later.
  if (capture_available && hotkey_pressed(g_state.capture, armed, key_down(kCaptureKey)) &&
      audio::audio_engine_count.load() != 0)
    request_capture();
  if (g_state.comparison_enabled &&
      hotkey_pressed(g_state.comparison, armed, key_down(kComparisonKey)) &&
      audio::audio_engine_count.load() != 0)
    cycle_comparison();
}

#if defined(VORLA_TEST_SEAMS)
void forget_diagnostic_hotkeys_for_testing() { g_state = HotkeyState{}; }
#endif

}  // namespace vorla
