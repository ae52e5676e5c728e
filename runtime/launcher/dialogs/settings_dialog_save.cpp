// The settings dialog's OK: the input is checked first, then each group of
// keys is written and logged in turn. A failing step tells the user and
// leaves the dialog open; groups written before it stay written (each write
// is its own unit in the shared writer).

#include <cwchar>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/core/window/presentation_settings.h"
#include "runtime/fixes/mouse_settings.h"
#include "runtime/launcher/dialogs/settings_dialog.h"
#include "runtime/launcher/dialogs/settings_dialog_controls.h"
#include "runtime/launcher/language/interface_language.h"

namespace vorla::launcher::settings_dialog {
namespace {

// Turns the state of the dialog's controls into configuration keys. The mouse, frame rate,
// fullscreen and VSync choices are gathered into a SaveInput before anything is written; the other
// values are read from their controls while their own group is being saved. A writer returns false
// at its first refusal, and that result climbs through save_all to save_settings_dialog, which
// shows one general message. The back end is sampled once at the top and passed down, so the VSync
// list is interpreted and stored for the same one.
constexpr size_t kTextNotSaved = 5;
constexpr size_t kTextChooseFps = 12;
constexpr size_t kTextMouseRange = 34;
constexpr uint32_t kMostFpsLimit = 1000;

// Blocks until the user closes the box; text 1 serves as its caption.
void tell(HWND dialog, size_t text) { MessageBoxW(dialog, ui_text(text), ui_text(1), MB_OK | MB_ICONERROR); }

const wchar_t* flag_text(bool on) { return on ? L"1" : L"0"; }

std::wstring number_text(uint32_t value) { return std::to_wstring(value); }

// The DPI list's text as an unsigned number: digits only, at most 32 bits.
bool read_dpi(HWND dialog, uint32_t& out) {
  // Longer than the ten digits accepted, so text cut to fit this buffer is still over the limit
  // and is refused below.
  wchar_t text[24]{};
  const int length = GetDlgItemTextW(dialog, kDpiList, text, 24);
  // Ten digits are enough for 4294967295, the largest 32-bit value. They also keep the sum at or
  // below 9999999999, so the 64-bit accumulator cannot overflow before the range check.
  if (length <= 0 || length > 10) return false;
  uint64_t value = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
  }
  if (value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// Writes every entry in order; the first refusal stops.
struct Key {
  const wchar_t* section;
  const wchar_t* key;
  // Owned text, because number_text returns a temporary that a bare pointer would outlive.
  std::wstring value;
};
template <size_t N>
bool save_keys(const Key (&keys)[N]) {
  for (const Key& key : keys)
    if (!save_shared_setting(key.section, key.key, key.value.c_str())) return false;
  return true;
}

const wchar_t* vsync_name(const VsyncChoice& choice) {
  // Decided before the policy is looked at, since the policy only counts when the game's own
  // setting is overridden.
  if (!choice.override_game) return L"Game";
  static constexpr const wchar_t* kNames[] = {L"Off", L"On", L"Fast"};
  // Needs a policy of 0 to 2; find_vsync_choice has already turned away any other.
  return kNames[choice.policy];
}

struct SaveInput {
  fixes::MouseSettings mouse;
  // Kept apart from the limit so that the chosen rate survives switching the limiter off: 144 with
  // the box cleared is stored as limit 0 and preset 144.
  uint32_t fps_preset;
  uint32_t fps_limit;
  bool exclusive;
  VsyncChoice vsync;
};

// Steps that only read the controls; false after telling the user (or, for
// an impossible VSync entry, silently).
bool read_input(HWND dialog, bool vulkan, SaveInput& in) {
  // Loaded first, then partly overwritten: the sensitivity is not taken from a control here, so it
  // keeps the value read and is written back with the rest.
  fixes::read_mouse_settings(in.mouse);
  in.mouse.enabled = checked(dialog, kRawMouseBox) ? 1 : 0;
  in.mouse.lock_axes = checked(dialog, kLockAxesBox) ? 1 : 0;
  if (!read_dpi(dialog, in.mouse.dpi) || !fixes::mouse_settings_valid(in.mouse)) {
    tell(dialog, kTextMouseRange);
    return false;
  }
  const int preset = selection(dialog, kFpsList);
  // An empty selection arrives as CB_ERR, which is -1, so the sign has to be tested before the
  // cast to an unsigned index.
  if (preset < 0 || static_cast<size_t>(preset) >= kFpsPresets.size()) {
    tell(dialog, kTextChooseFps);
    return false;
  }
  in.fps_preset = kFpsPresets[static_cast<size_t>(preset)];
  in.fps_limit = checked(dialog, kLimiterBox) ? in.fps_preset : 0;
  // Entry 1 means exclusive; anything else, including no selection, counts as borderless.
  in.exclusive = selection(dialog, kFullscreenList) == 1;
  // The list index only has meaning against the choices of the same back end, so they are rebuilt
  // here for the one being saved.
  return find_vsync_choice(vsync_choices(vulkan, 0), selection(dialog, kVsyncList), in.vsync);
}

bool save_overhaul_flags(HWND dialog) {
  const Key keys[] = {{L"Overhaul", L"SkipStartupMovies", flag_text(checked(dialog, kSkipMoviesBox))},
                      {L"Overhaul", L"ArtworkPack", flag_text(checked(dialog, kArtworkBox))}};
  return save_keys(keys);
}

bool save_hud_and_diagnostics(HWND dialog) {
  const int area = selection(dialog, kHudSafeAreaList);
  // Guards the array index below; with nothing selected the save stops here.
  if (area < 0 || area > 2) return false;
  if (!save_shared_setting(L"Visuals", L"HUDSafeArea", kHudSafeAreas[static_cast<size_t>(area)])) return false;
  const int mode = selection(dialog, kDiagnosticsList);
  // The HUD area is already stored when this check refuses.
  if (mode < 0 || mode > 2) return false;
  if (!save_shared_setting(L"Diagnostics", L"Mode", kDiagnosticsModes[static_cast<size_t>(mode)])) return false;
  // Mode 0 reports both the overlay and the debug keys, mode 1 the debug keys alone, mode 2
  // neither.
  log_message(LogLevel::Info, "Diagnostics settings saved: mode=%ls overlay=%u debug_keys=%u; log level unchanged",
              kDiagnosticsModes[static_cast<size_t>(mode)], mode == 0 ? 1u : 0u, mode != 2 ? 1u : 0u);
  return true;
}

bool save_mouse(const fixes::MouseSettings& mouse) {
  const Key keys[] = {{L"Input", L"RawMouse", flag_text(mouse.enabled != 0)},
                      {L"Input", L"MouseDPI", number_text(mouse.dpi)},
                      {L"Input", L"MouseSensitivityPercent", number_text(mouse.sensitivity_percent)},
                      {L"Input", L"LockMouseAxes", flag_text(mouse.lock_axes != 0)}};
  if (!save_keys(keys)) return false;
  log_message(LogLevel::Info,
              "Mouse settings saved: raw=%u dpi=%u sensitivity_percent=%u lock_axes=%u apply=next_game_start",
              mouse.enabled, mouse.dpi, mouse.sensitivity_percent, mouse.lock_axes);
  return true;
}

bool save_gtao(HWND dialog) {
  const int quality = selection(dialog, kGtaoQualityList);
  // Entries 0, 1 and 2 give divisors 4, 2 and 1. The index is clamped first, so an empty selection
  // of -1 becomes 4 and the shift count stays within 0 to 2.
  const uint32_t divisor = 4u >> (quality < 0 ? 0 : quality > 2 ? 2 : quality);
  const bool enabled = checked(dialog, kGtaoBox);
  const Key keys[] = {{L"Overhaul", L"GTAO", flag_text(enabled)},
                      {L"GTAO", L"ResolutionDivisor", number_text(divisor)},
                      {L"GTAO", L"View", L"5"}};
  if (!save_keys(keys)) return false;
  log_message(LogLevel::Info, "GTAO settings saved: enabled=%u resolution_divisor=%u view=5 apply=next_start",
              enabled ? 1u : 0u, divisor);
  return true;
}

bool save_presentation(const SaveInput& in, bool vulkan) {
  // Policy 2, "Fast", is accepted on Vulkan only; the native back end stops at "On".
  const uint32_t most_policy = vulkan ? 2 : 1;
  if (in.fps_limit > kMostFpsLimit || (in.vsync.override_game && in.vsync.policy > most_policy)) return false;
  const Key mode{L"Vulkan", L"FullscreenMode", in.exclusive ? L"Exclusive" : L"Borderless"};
  const Key limit{L"Vulkan", L"FPSLimit", number_text(in.fps_limit)};
  const Key preset{L"Vulkan", L"FPSLimitPreset", number_text(in.fps_preset)};
  // Each back end has its own VSync key, so saving under one leaves the other's choice alone. The
  // remaining three keys live in the Vulkan section for both.
  if (!vulkan) {
    const Key keys[] = {{L"Native", L"VSync", vsync_name(in.vsync)}, mode, limit, preset};
    return save_keys(keys);
  }
  const Key keys[] = {mode, {L"Vulkan", L"VSync", vsync_name(in.vsync)}, limit, preset};
  if (!save_keys(keys)) return false;
  log_message(LogLevel::Info, "VORLA presentation settings saved: fullscreen=%s vsync=%ls fps_limit=%u apply=next_device",
              in.exclusive ? "Exclusive" : "Borderless", vsync_name(in.vsync), in.fps_limit);
  return true;
}

// The writes in their order; false at the first that fails.
bool save_all(HWND dialog, const SaveInput& in, bool vulkan) {
  if (!save_overhaul_flags(dialog) || !save_hud_and_diagnostics(dialog)) return false;
  if (!set_log_level(selection(dialog, kLogLevelList))) return false;
  if (!save_shared_setting(L"Fixes", L"ShootdodgeShoulders", flag_text(checked(dialog, kShootdodgeBox)))) return false;
  if (!save_mouse(in.mouse)) return false;
  const bool ragdoll = checked(dialog, kRagdollBox);
  if (!save_shared_setting(L"Overhaul", L"RagdollCollisions", flag_text(ragdoll))) return false;
  log_message(LogLevel::Info, "Ragdoll collisions configured: enabled=%d; applies on next game launch", ragdoll ? 1 : 0);
  // The ambient occlusion box is disabled on the native back end, so its state there is not the
  // user's choice and the stored keys are left untouched.
  if (vulkan && !save_gtao(dialog)) return false;
  if (!save_presentation(in, vulkan)) return false;
  if (!save_disable_cutscene_letterbox(checked(dialog, kLetterboxBox))) return false;
  const bool remastered = checked(dialog, kRemasteredBox);
  if (!save_shared_setting(L"Overhaul", L"RemasteredFontsAndUI", flag_text(remastered))) return false;
  log_message(LogLevel::Info, "VORLA overhaul saved: remastered_fonts_and_ui=%u apply=next_game_start",
              remastered ? 1u : 0u);
  const int language = selection(dialog, kLanguageList);
  // The list index itself is the language number stored; the sign test keeps an empty selection
  // from turning into a huge unsigned value.
  return language >= 0 && save_language_override(static_cast<uint32_t>(language));
}

}  // namespace

void save_settings_dialog(HWND dialog) {
  const bool vulkan = vulkan_active();
  SaveInput in{};
  // No general message here: read_input has already told the user where it has something to say,
  // and nothing has been written yet.
  if (!read_input(dialog, vulkan, in)) return;
  if (!save_all(dialog, in, vulkan)) {
    tell(dialog, kTextNotSaved);
    return;
  }
  // Reached only once every write succeeded, so the refresh follows the newly stored values; the
  // dialog is finished last because that may end it.
  refresh_skip_startup_movies_option();
  finish_settings_dialog(dialog, 1);
}

}  // namespace vorla::launcher::settings_dialog
