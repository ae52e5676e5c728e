/*
 * Keeps the launcher's settings from the configuration file in a ConfigFileSettings cache, shows
 * that cache as rows and writes back a single changed row. The cache has to be read first, since
 * both the rows and the changes work from it. To apply a change, the rows are built again from the
 * cache and the action is checked against them, so only what would be offered at that moment can
 * be saved. The file is written before the cache is touched, which leaves the cache as it was when
 * a write fails. Choice keys start at 1, and the code that builds a row and the code that writes
 * it must agree on how a key maps to a value.
 */
#include "runtime/launcher/settings/config_file_settings.h"

#include <wchar.h>

#include <algorithm>
#include <array>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/mouse_settings.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/settings/ini_settings.h"
#include "runtime/launcher/settings/settings_rows.h"

namespace vorla::launcher {
namespace {

using startup::HostAction;
using startup::SettingsDescribeRequest;
using startup::SnapshotRow;

// A row is found by its group and id together. An id added here needs both a row in one of the
// append functions and a case in write_row, which otherwise answers false for it.
enum ConfigRow : uint32_t {
  kFullscreenMode = 0x10000,
  kVsync = 0x10001,
  kFrameLimiter = 0x10002,
  kFpsLimit = 0x10003,
  kRemasteredFonts = 0x10004,
  kSkipStartupMovies = 0x10005,
  kGtao = 0x10006,
  kGtaoQuality = 0x10007,
  kRagdollCollisions = 0x10008,
  kHudSafeArea = 0x10009,
  kShootdodgeShoulders = 0x1000A,
  kDisableLetterbox = 0x1000B,
  kArtworkPack = 0x1000C,
  kDebugLine = 0x1000D,
  kLoggingLevel = 0x1000E,
  kDiagnosticsMode = 0x1000F,
  kRawMouse = 0x10010,
  kMouseDpi = 0x10011,
  kLockMouseAxes = 0x10012,
};
// Belongs to the launcher group, unlike the rows above, so it never reaches write_row.
constexpr uint32_t kLanguageRow = 6;

// These numbers are the page positions in the settings window, so they must match the order of the
// page titles.
constexpr uint8_t kPresentationPage = 3;
constexpr uint8_t kOverhaulPage = 4;
constexpr uint8_t kMousePage = 5;

// Suggestions, not limits: values_with adds the configured value when it is not listed.
constexpr std::array<uint32_t, 6> kFpsPresets{60, 90, 120, 144, 165, 240};
constexpr std::array<uint32_t, 5> kMouseDpis{400, 800, 1600, 3200, 8000};
// The strings serve as labels and also as the text stored in the file, and the position is the
// value kept in hud_safe_area. Translating them would break the comparison made when the file is
// read.
constexpr std::array<const wchar_t*, 3> kHudSafeAreas{L"16:9", L"21:9", L"32:9"};
// The names stored as Diagnostics.Mode, in the order of the values 0 to 2. What the user sees
// comes from the interface texts instead, which must keep the same order.
constexpr std::array<const wchar_t*, 3> kDiagnosticsModes{L"Overlay", L"Diagnostics", L"None"};

struct LocalizedText {
  const wchar_t* english;
  const wchar_t* russian;
};
// The position is the log level, 0 to 4.
constexpr std::array<LocalizedText, 5> kLogLevels{{{L"Off", L"Выкл."},
                                                   {L"Error", L"Ошибки"},
                                                   {L"Info", L"Информация"},
                                                   {L"Debug", L"Отладка"},
                                                   {L"Trace", L"Трассировка"}}};

// The interface texts the rows use, by number.
enum UiText : size_t {
  kUiLetterbox = 2,
  kUiFullscreenMode = 6,
  kUiBorderless = 7,
  kUiExclusive = 8,
  kUiVsync = 9,
  kUiFrameLimiter = 10,
  kUiLanguage = 14,
  kUiAutomaticLanguage = 15,
  kUiRemasteredFonts = 18,
  kUiGtao = 20,
  kUiRagdolls = 27,
  kUiRawMouse = 29,
  kUiDpiTarget = 30,
  kUiLockAxes = 32,
  kUiGtaoQuality = 38,
  // The first of three consecutive texts: the quality row adds the choice index 0 to 2 to it,
  // giving 39 to 41.
  kUiQuarterResolution = 39,
  kUiDiagnostics = 42,
  // Also the first of three, used as 43 to 45 by the diagnostics row.
  kUiOverlay = 43,
  // The first of four, reached as 46 + key - 1: keys 1 to 4 give 46 to 49.
  kUiVsyncOff = 46,
};

bool equals_ignoring_case(const std::wstring& text, const wchar_t* expected) {
  return _wcsicmp(text.c_str(), expected) == 0;
}

// Any non-zero number counts as on, including a negative one, so the switches hold only 0 or 1.
uint8_t flag(int value) { return value != 0 ? 1 : 0; }

const VulkanPresentationSettings& presentation_of(const ConfigFileSettings& settings, bool vulkan) {
  return vulkan ? settings.vulkan_presentation : settings.native_presentation;
}

// Gives an index into kDiagnosticsModes. A Mode that is set decides alone. Without one the mode is
// derived from single switches: the overlay wins and gives 0, any of the three traces or captures
// gives 1, and otherwise the result is 2.
uint32_t read_diagnostics_mode() {
  const std::wstring mode = read_setting_string(L"Diagnostics", L"Mode", L"");
  if (mode.empty()) {
    if (read_setting_int(L"Diagnostics", L"Overlay", 0) != 0) return 0;
    const bool tracing = read_setting_int(L"Diagnostics", L"RenderTrace", 0) != 0 ||
                         read_setting_int(L"Diagnostics", L"ScriptTrace", 0) != 0 ||
                         read_setting_int(L"Audio", L"DiagnosticCapture", 0) != 0;
    return tracing ? 1 : 2;
  }
  for (uint32_t i = 0; i < kDiagnosticsModes.size(); ++i)
    if (equals_ignoring_case(mode, kDiagnosticsModes[i])) return i;
  // An unknown name falls to None, so a typing error in the file turns the diagnostics off rather
  // than on.
  log_message(LogLevel::Error, "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys");
  return 2;
}

// A drop-down of numbered labels: keys 1, 2, ..., details "0", "1", ....
template <size_t N>
void add_numbered_choices(SnapshotRow& row, const std::array<const wchar_t*, N>& labels) {
  // For the HUD row, i = 1 gives key 2, label 21:9 and details "1".
  for (size_t i = 0; i < N; ++i) add_choice(row, i + 1, labels[i], std::to_wstring(i));
}

// A switch carries its state in `value`; it has no choices and no selected key.
SnapshotRow switch_row(uint32_t id, uint8_t page, const wchar_t* label, uint8_t value) {
  SnapshotRow row = new_row(kGroupGame, id, page, startup::kSwitch, label);
  row.value = value;
  return row;
}

// The state of such a row is the key of the selected choice, so the caller must also add a choice
// with that key.
SnapshotRow choice_row(uint32_t id, uint8_t page, uint8_t control, const wchar_t* label, uint64_t selected) {
  SnapshotRow row = new_row(kGroupGame, id, page, control, label);
  row.value_kind = 1;
  row.selected_key = selected;
  return row;
}

// The listed values with `extra` among them, ascending, once each.
template <size_t N>
std::vector<uint32_t> values_with(const std::array<uint32_t, N>& listed, uint32_t extra) {
  // Without the extra value, a number typed into the file by hand would leave the row with a
  // selected key that no choice has. With 100 the FPS list becomes 60, 90, 100, 120 and so on;
  // with 144 it stays as it is.
  std::vector<uint32_t> values(listed.begin(), listed.end());
  if (std::find(values.begin(), values.end(), extra) == values.end()) values.push_back(extra);
  std::sort(values.begin(), values.end());
  return values;
}

void append_presentation_rows(const ConfigFileSettings& settings, bool vulkan, std::vector<SnapshotRow>& rows) {
  const VulkanPresentationSettings& presentation = presentation_of(settings, vulkan);

  // Key 1 is borderless and key 2 exclusive; write_row gets key - 1 and treats 0 as borderless.
  SnapshotRow mode = choice_row(kFullscreenMode, kPresentationPage, startup::kDropDown, ui_text(kUiFullscreenMode),
                                presentation.exclusive_fullscreen ? 2 : 1);
  add_choice(mode, 1, ui_text(kUiBorderless), L"0");
  add_choice(mode, 2, ui_text(kUiExclusive), L"1");
  rows.push_back(std::move(mode));

  // The key is the policy plus 1, so Off, On and Fast are 1, 2 and 3. Key 4 stands for no
  // override, where the game decides.
  SnapshotRow vsync = choice_row(kVsync, kPresentationPage, startup::kDropDown, ui_text(kUiVsync),
                                 presentation.vsync ? *presentation.vsync + 1 : 4);
  // The same list decides which keys are offered, so Fast, key 3, appears only with Vulkan and the
  // native row has keys 1, 2 and 4.
  for (const VsyncChoice& choice : vsync_choices(vulkan, 0)) {
    const uint32_t key = choice.override_game ? choice.policy + 1 : 4;
    add_choice(vsync, key, ui_text(kUiVsyncOff + key - 1), vsync_setting_text(choice.policy, choice.override_game));
  }
  rows.push_back(std::move(vsync));

  // There is no separate on/off setting: the limiter counts as on while the limit is not 0.
  rows.push_back(switch_row(kFrameLimiter, kPresentationPage, ui_text(kUiFrameLimiter),
                            flag(static_cast<int>(presentation.fps_limit))));

  // The key is the rate plus 1, so that key - 1 in apply_config_change gives the rate itself: 144
  // is offered as key 145 and arrives in write_row as index 144.
  SnapshotRow fps = choice_row(kFpsLimit, kPresentationPage, startup::kDropDown,
                               localized(L"FPS limit", L"Предел FPS"), settings.fps_choice + 1);
  for (uint32_t value : values_with(kFpsPresets, settings.fps_choice))
    add_choice(fps, value + 1, std::to_wstring(value), std::to_wstring(value));
  // With the limiter off the row still shows the remembered rate but cannot be changed.
  fps.enabled = presentation.fps_limit != 0 ? 1 : 0;
  rows.push_back(std::move(fps));
}

void append_overhaul_rows(const ConfigFileSettings& settings, bool vulkan, std::vector<SnapshotRow>& rows) {
  rows.push_back(switch_row(kRemasteredFonts, kOverhaulPage, ui_text(kUiRemasteredFonts), settings.remastered_fonts));
  rows.push_back(switch_row(kSkipStartupMovies, kOverhaulPage,
                            localized(L"Skip startup movies", L"Пропускать стартовые ролики"),
                            settings.skip_startup_movies));

  SnapshotRow gtao = switch_row(kGtao, kOverhaulPage, ui_text(kUiGtao), settings.gtao);
  // The row keeps showing the saved switch without Vulkan, but a change to it is refused as
  // disabled.
  if (!vulkan) {
    gtao.enabled = 0;
    gtao.unavailable_text = localized(L"Requires Vulkan.", L"Требуется Vulkan.");
  }
  rows.push_back(std::move(gtao));

  // Quality runs against the divisor: 4 is key 1, 2 is key 2 and 1 is key 3. write_row reverses
  // this with 4 >> index.
  const uint64_t quality = settings.gtao_divisor == 4 ? 1 : settings.gtao_divisor == 2 ? 2 : 3;
  SnapshotRow gtao_quality =
      choice_row(kGtaoQuality, kOverhaulPage, startup::kDropDown, ui_text(kUiGtaoQuality), quality);
  for (size_t i = 0; i < 3; ++i) add_choice(gtao_quality, i + 1, ui_text(kUiQuarterResolution + i), std::to_wstring(i));
  // Needs both Vulkan and GTAO itself; the chosen quality stays visible either way.
  gtao_quality.enabled = vulkan && settings.gtao ? 1 : 0;
  rows.push_back(std::move(gtao_quality));

  rows.push_back(switch_row(kRagdollCollisions, kOverhaulPage, ui_text(kUiRagdolls), settings.ragdoll_collisions));

  SnapshotRow hud = choice_row(kHudSafeArea, kOverhaulPage, startup::kCyclingChoice,
                               localized(L"HUD Safe Area", L"Область HUD"), settings.hud_safe_area + 1);
  add_numbered_choices(hud, kHudSafeAreas);
  rows.push_back(std::move(hud));

  rows.push_back(switch_row(kShootdodgeShoulders, kOverhaulPage,
                            localized(L"Fix ShootDodge IK", L"Исправить IK ShootDodge"),
                            settings.shootdodge_shoulders));
  rows.push_back(switch_row(kDisableLetterbox, kOverhaulPage, ui_text(kUiLetterbox), settings.disable_letterbox));

  SnapshotRow artwork = switch_row(kArtworkPack, kOverhaulPage, localized(L"Artwork pack", L"Набор иллюстраций"),
                                   settings.artwork_pack);
  artwork.description = localized(
      L"Use an installed compatible artwork pack. The game validates the pack when loading it.",
      L"Использовать установленный совместимый набор иллюстраций. Игра проверит набор при загрузке.");
  rows.push_back(std::move(artwork));

  SnapshotRow debug = new_row(kGroupGame, kDebugLine, kOverhaulPage, startup::kInformation,
                              localized(L"Debug", L"Отладка"));
  // A line of information with nothing to set; being disabled, it is refused before any write is
  // tried.
  debug.enabled = 0;
  rows.push_back(std::move(debug));

  // Level 0 to 4 becomes key 1 to 5. The level is clamped when it is read, so the selected key has
  // a choice here.
  SnapshotRow logging = choice_row(kLoggingLevel, kOverhaulPage, startup::kDropDown,
                                   localized(L"Logging level", L"Уровень журнала"), settings.log_level + 1);
  for (size_t i = 0; i < kLogLevels.size(); ++i)
    add_choice(logging, i + 1, localized(kLogLevels[i].english, kLogLevels[i].russian), std::to_wstring(i));
  rows.push_back(std::move(logging));

  SnapshotRow diagnostics = choice_row(kDiagnosticsMode, kOverhaulPage, startup::kDropDown, ui_text(kUiDiagnostics),
                                       settings.diagnostics_mode + 1);
  for (size_t i = 0; i < 3; ++i) add_choice(diagnostics, i + 1, ui_text(kUiOverlay + i), std::to_wstring(i));
  rows.push_back(std::move(diagnostics));
}

void append_mouse_rows(const ConfigFileSettings& settings, std::vector<SnapshotRow>& rows) {
  rows.push_back(switch_row(kRawMouse, kMousePage, ui_text(kUiRawMouse), settings.raw_mouse));

  // Here the key is the DPI itself, without the plus 1 used in the FPS row, and write_row
  // therefore reads `key` and not `index`. 1600 DPI is key 1600.
  SnapshotRow dpi = choice_row(kMouseDpi, kMousePage, startup::kDropDown, ui_text(kUiDpiTarget), settings.mouse_dpi);
  for (uint32_t value : values_with(kMouseDpis, settings.mouse_dpi))
    add_choice(dpi, value, std::to_wstring(value), std::to_wstring(value));
  // The target DPI and the axis lock below can be changed only while raw mouse input is on. Their
  // saved values stay in the cache meanwhile.
  dpi.enabled = settings.raw_mouse;
  rows.push_back(std::move(dpi));

  SnapshotRow lock = switch_row(kLockMouseAxes, kMousePage, ui_text(kUiLockAxes), settings.lock_mouse_axes);
  lock.enabled = settings.raw_mouse;
  rows.push_back(std::move(lock));
}

const wchar_t* switch_text(bool on) { return on ? L"1" : L"0"; }

// The write of one row; false when it failed (nothing cached changed).
bool write_row(ConfigFileSettings& settings, bool vulkan, uint32_t id, bool on, uint32_t index, uint64_t key) {
  // Fullscreen mode and frame limit are shared by the two renderers, so both cached copies change
  // together. Otherwise the page would show an old value after the user switches the renderer.
  // VSync is the exception and is kept for each renderer.
  auto both = [&](auto change) {
    change(settings.native_presentation);
    change(settings.vulkan_presentation);
  };
  switch (id) {
    case kFullscreenMode:
      if (!write_ini_setting(L"Vulkan", L"FullscreenMode", index == 0 ? L"Borderless" : L"Exclusive")) return false;
      both([&](VulkanPresentationSettings& p) { p.exclusive_fullscreen = index != 0; });
      return true;
    case kVsync: {
      // Key 4 arrives with index 3, which is not a policy. vsync_setting_text ignores the policy
      // when there is no override, and the cache gets an empty value.
      const bool override_game = key != 4;
      if (!write_ini_setting(vulkan ? L"Vulkan" : L"Native", L"VSync", vsync_setting_text(index, override_game)))
        return false;
      VulkanPresentationSettings& presentation = vulkan ? settings.vulkan_presentation : settings.native_presentation;
      presentation.vsync = override_game ? std::optional<uint32_t>(index) : std::nullopt;
      return true;
    }
    case kFrameLimiter: {
      // Switching off writes 0 but leaves fps_choice alone, so switching on again brings the rate
      // back: 144, then 0, then 144.
      const uint32_t limit = on ? settings.fps_choice : 0;
      if (!write_ini_setting(L"Vulkan", L"FPSLimit", std::to_wstring(limit))) return false;
      both([&](VulkanPresentationSettings& p) { p.fps_limit = limit; });
      return true;
    }
    case kFpsLimit: {
      // Choosing a rate must not turn the limiter on, so a limit of 0 stays 0 and only the preset
      // changes. The native copy can stand for both, since the two limits are always changed
      // together.
      const uint32_t limit = settings.native_presentation.fps_limit != 0 ? index : 0;
      const ConfigWrite batch[] = {{L"Vulkan", L"FPSLimitPreset", std::to_wstring(index)},
                                   {L"Vulkan", L"FPSLimit", std::to_wstring(limit)}};
      // The two values belong together: on the next read a non-zero FPSLimit wins over the preset.
      // If only one of them were saved, the file could bring back a rate the user did not choose,
      // so a failed batch is rolled back.
      if (!write_ini_setting_with_rollback(batch, 2)) return false;
      settings.fps_choice = index;
      both([&](VulkanPresentationSettings& p) {
        p.fps_preset = index;
        p.fps_limit = limit;
      });
      return true;
    }
    case kRemasteredFonts:
      if (!save_shared_setting(L"Overhaul", L"RemasteredFontsAndUI", switch_text(on))) return false;
      settings.remastered_fonts = on;
      log_message(LogLevel::Info, "VORLA overhaul saved: remastered_fonts_and_ui=%u apply=next_game_start",
                  on ? 1u : 0u);
      return true;
    case kSkipStartupMovies:
      if (!save_shared_setting(L"Overhaul", L"SkipStartupMovies", switch_text(on))) return false;
      settings.skip_startup_movies = on;
      // Comes after the save, so a failed write does not trigger the refresh.
      refresh_skip_startup_movies_option();
      return true;
    case kGtao: {
      // A change of GTAO also sets View, in one batch with the switch, so that neither is saved
      // without the other. The quality row does the same.
      const ConfigWrite batch[] = {{L"Overhaul", L"GTAO", switch_text(on)}, {L"GTAO", L"View", L"5"}};
      if (!write_ini_setting_with_rollback(batch, 2)) return false;
      settings.gtao = on;
      return true;
    }
    case kGtaoQuality: {
      // Index 0, 1 and 2 give the divisors 4, 2 and 1, the only ones the reader accepts.
      const uint32_t divisor = 4u >> index;
      const ConfigWrite batch[] = {{L"GTAO", L"ResolutionDivisor", std::to_wstring(divisor)}, {L"GTAO", L"View", L"5"}};
      if (!write_ini_setting_with_rollback(batch, 2)) return false;
      settings.gtao_divisor = divisor;
      return true;
    }
    case kRagdollCollisions:
      if (!save_shared_setting(L"Overhaul", L"RagdollCollisions", switch_text(on))) return false;
      settings.ragdoll_collisions = on;
      log_message(LogLevel::Info, "Ragdoll collisions configured: enabled=%d; applies on next game launch", on ? 1 : 0);
      return true;
    case kHudSafeArea:
      // Writes the label itself, for example 21:9 for index 1, because the reader compares the
      // stored text with the same table.
      if (!write_ini_setting(L"Visuals", L"HUDSafeArea", kHudSafeAreas[index])) return false;
      settings.hud_safe_area = index;
      return true;
    case kShootdodgeShoulders:
      if (!write_ini_setting(L"Fixes", L"ShootdodgeShoulders", switch_text(on))) return false;
      settings.shootdodge_shoulders = on;
      return true;
    case kDisableLetterbox:
      if (!save_disable_cutscene_letterbox(on)) return false;
      settings.disable_letterbox = on;
      return true;
    case kArtworkPack:
      if (!write_ini_setting(L"Overhaul", L"ArtworkPack", switch_text(on))) return false;
      settings.artwork_pack = on;
      return true;
    case kLoggingLevel:
      if (!set_log_level(static_cast<int>(index))) return false;
      settings.log_level = index;
      return true;
    case kDiagnosticsMode:
      if (!save_shared_setting(L"Diagnostics", L"Mode", kDiagnosticsModes[index])) return false;
      settings.diagnostics_mode = index;
      log_message(LogLevel::Info, "Diagnostics settings saved: mode=%ls overlay=%u debug_keys=%u; log level unchanged",
                  kDiagnosticsModes[index], index == 0 ? 1u : 0u, index != 2 ? 1u : 0u);
      return true;
    case kRawMouse:
      if (!write_ini_setting(L"Input", L"RawMouse", switch_text(on))) return false;
      settings.raw_mouse = on;
      return true;
    case kMouseDpi:
      // The key is written as it is, since it already is the DPI.
      if (!write_ini_setting(L"Input", L"MouseDPI", std::to_wstring(key))) return false;
      settings.mouse_dpi = static_cast<uint32_t>(key);
      return true;
    case kLockMouseAxes:
      if (!write_ini_setting(L"Input", L"LockMouseAxes", switch_text(on))) return false;
      settings.lock_mouse_axes = on;
      return true;
    default:
      // An id without a case is reported to the user like a failed write.
      return false;
  }
}

}  // namespace

// Fills the cache from the configuration; nothing is written. Values that later serve as an index
// or a choice key are brought into their range here, so the rows can use them without further
// checks.
ConfigFileSettings read_config_file_settings() {
  ConfigFileSettings settings;
  settings.vulkan_presentation = read_vulkan_presentation_settings();
  // The native renderer takes the shared fullscreen and limiter settings from this copy, and only
  // its VSync is replaced below. The copy therefore has to come before the switch.
  settings.native_presentation = settings.vulkan_presentation;
  switch (read_native_vsync_override()) {
    case NativeVsync::On:
      settings.native_presentation.vsync = 1;
      break;
    case NativeVsync::Off:
      settings.native_presentation.vsync = 0;
      break;
    default:
      // Clears the VSync value copied from Vulkan, so that the native row shows the game's own
      // choice, key 4.
      settings.native_presentation.vsync.reset();
      break;
  }
  const VulkanPresentationSettings& vulkan = settings.vulkan_presentation;
  // An active limit is the user's rate. With a limit of 0 the preset remembers it: limit 0 and
  // preset 120 show 120 with the limiter off.
  settings.fps_choice = vulkan.fps_limit != 0 ? vulkan.fps_limit : vulkan.fps_preset;

  fixes::MouseSettings mouse;
  fixes::read_mouse_settings(mouse);
  settings.raw_mouse = static_cast<uint8_t>(mouse.enabled);
  settings.mouse_dpi = mouse.dpi;
  settings.mouse_sensitivity = mouse.sensitivity_percent;
  settings.lock_mouse_axes = static_cast<uint8_t>(mouse.lock_axes);

  settings.remastered_fonts =
      flag(read_setting_int(L"Overhaul", L"RemasteredFontsAndUI", read_setting_int(L"Fonts", L"Enabled", 1)));
  settings.skip_startup_movies = flag(read_setting_int(L"Overhaul", L"SkipStartupMovies", 0));
  settings.gtao = flag(static_cast<int>(read_ini_uint(L"Overhaul", L"GTAO", 0, 1)));
  settings.gtao_divisor = read_ini_uint(L"GTAO", L"ResolutionDivisor", 2, 4);
  // Rejects values such as 3 that have no quality choice; they count as 2.
  if (settings.gtao_divisor != 1 && settings.gtao_divisor != 2 && settings.gtao_divisor != 4) settings.gtao_divisor = 2;
  settings.ragdoll_collisions = flag(static_cast<int>(read_ini_uint(L"Overhaul", L"RagdollCollisions", 0, 1)));

  const std::wstring hud = read_setting_string(L"Visuals", L"HUDSafeArea", L"32:9");
  // The text must match exactly. Anything unknown becomes index 2, which is also the default,
  // 32:9.
  settings.hud_safe_area = hud == kHudSafeAreas[0] ? 0 : hud == kHudSafeAreas[1] ? 1 : 2;
  settings.shootdodge_shoulders = flag(static_cast<int>(read_ini_uint(L"Fixes", L"ShootdodgeShoulders", 0, 1)));
  settings.disable_letterbox = flag(static_cast<int>(read_ini_uint(L"Visuals", L"DisableCutsceneLetterbox", 0, 1)));
  settings.artwork_pack = flag(static_cast<int>(read_ini_uint(L"Overhaul", L"ArtworkPack", 1, 1)));
  // Clamped because the level becomes the key of one of the five entries in kLogLevels.
  settings.log_level = static_cast<uint32_t>(std::clamp(current_log_level(), 0, 4));
  settings.diagnostics_mode = read_diagnostics_mode();
  return settings;
}

void append_config_rows(const ConfigFileSettings& settings, const SettingsDescribeRequest& request,
                        std::vector<SnapshotRow>& rows) {
  // The renderer selected in the request, not the one running, decides which presentation copy is
  // shown and whether the GTAO rows can be changed.
  const bool vulkan = startup::vulkan_selected(request);
  append_presentation_rows(settings, vulkan, rows);
  append_overhaul_rows(settings, vulkan, rows);
  append_mouse_rows(settings, rows);
}

void append_language_row(std::vector<SnapshotRow>& rows) {
  SnapshotRow row = new_row(kGroupLauncher, kLanguageRow, 0, startup::kDropDown, ui_text(kUiLanguage));
  row.pinned = 1;
  row.value_kind = 1;
  // Mode 0 is automatic and becomes key 1. The two language names are not translated, so users can
  // find their own whatever the interface language is.
  row.selected_key = language_override_mode() + 1;
  add_choice(row, 1, ui_text(kUiAutomaticLanguage), L"0");
  add_choice(row, 2, L"English", L"1");
  add_choice(row, 3, L"Русский", L"2");
  rows.push_back(std::move(row));
}

// Refusals are checked in a fixed order: unknown row, disabled row, wrong kind of action, value
// not accepted. `message` is set only when a save failed; for the other refusals the return code
// is the whole answer.
uint8_t apply_config_change(ConfigFileSettings& settings, const SettingsDescribeRequest& request,
                            const HostAction& action, std::wstring& message) {
  // The rows are built anew because the action may come from an older view. If raw mouse input has
  // been switched off since then, a DPI change finds its row disabled and is refused.
  std::vector<SnapshotRow> rows;
  append_config_rows(settings, request, rows);
  append_language_row(rows);
  const SnapshotRow* row = find_row(rows, action.row_group, action.row_id);
  if (!row) return startup::kRowNotFound;
  if (!row->enabled) return startup::kRowDisabled;
  if (action.kind != startup::kSetValue && action.kind != startup::kSetLanguage) return startup::kKindRefused;
  if (!row_accepts_value(*row, action)) return startup::kValueRefused;

  const bool on = action.value != 0;
  // Turns the key, which starts at 1, into a position or value starting at 0. Switch rows use only
  // `on`, and the DPI row uses the key itself.
  const uint32_t index = static_cast<uint32_t>(action.choice_key - 1);
  if (row->group == kGroupLauncher) {
    if (row->id != kLanguageRow) return startup::kRowNotFound;
    // The index is the override mode to save: key 1 gives 0, automatic.
    if (!save_language_override(index)) {
      message = localized(L"Could not save the UI language.", L"Не удалось сохранить язык интерфейса.");
      return kChangeRefused;
    }
    return startup::kAccepted;
  }
  if (row->id == kDebugLine) return startup::kRowNotFound;
  if (!write_row(settings, startup::vulkan_selected(request), row->id, on, index, action.choice_key)) {
    message = localized(L"Could not save settings. Check that the VORLA configuration is writable.",
                        L"Не удалось сохранить настройки. Проверьте доступ на запись к конфигурации VORLA.");
    return kChangeRefused;
  }
  log_message(LogLevel::Info, "MP2 declarative setting saved: key=%u apply=upcoming_game", row->id);
  return startup::kAccepted;
}

// Each pair is a policy and whether it overrides the game. Order 0 starts with Off and any other
// order with On; Fast follows only for Vulkan, and the game's own choice comes last.
std::vector<VsyncChoice> vsync_choices(bool vulkan, int order) {
  std::vector<VsyncChoice> choices;
  if (order == 0) {
    choices = {{0, 1}, {1, 1}};
  } else {
    choices = {{1, 1}, {0, 1}};
  }
  if (vulkan) choices.push_back({2, 1});
  choices.push_back({0, 0});
  return choices;
}

const wchar_t* vsync_setting_text(uint32_t policy, bool override_game) {
  // Tested first because the entry without an override carries policy 0, which would otherwise be
  // written as Off.
  if (!override_game) return L"Game";
  return policy == 0 ? L"Off" : policy == 1 ? L"On" : L"Fast";
}

}  // namespace vorla::launcher
