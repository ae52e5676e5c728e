/*
 * Turns several settings stores into one list of launcher rows and routes each change back to the
 * store that owns the row. The list is rebuilt from the current state on request, and both
 * changing a value and starting the game run that same describe step first, so an action is judged
 * by the rules that drew the row. Row group and id decide where a change goes. Starting needs a
 * ready description and a finished display check, then commits the registry, and last passes the
 * mode and flags to the startup handoff.
 */
#include "runtime/launcher/settings/game_settings_backend.h"

#include <windows.h>

#include <string>

#include "runtime/core/log.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/native_handoff.h"
#include "runtime/launcher/settings/config_file_settings.h"
#include "runtime/launcher/settings/display_settings.h"
#include "runtime/launcher/settings/game_registry_settings.h"
#include "runtime/launcher/settings/settings_rows.h"

namespace vorla::mp2 {
namespace {

using launcher::ConfigFileSettings;
using launcher::DisplaySettings;
using launcher::GameRegistrySettings;
using launcher::kGroupGame;
using launcher::kCustomGameRow;
using launcher::kGroupLauncher;
using launcher::kNativeResolutionRow;
using launcher::kResolutionRow;
using launcher::localized;
using launcher::RegistryResult;
using launcher::startup::HostAction;
using launcher::startup::SettingsDescribeRequest;
using launcher::startup::SettingsDescription;
using launcher::startup::SnapshotRow;

constexpr wchar_t kGameKey[] = L"Software\\Remedy Entertainment\\Max Payne 2";
// Row ids are a base plus an offset: registry field 3 is row 0x20003. apply_change subtracts the
// base again, so these ranges must not overlap each other or other ids in the same group.
constexpr uint32_t kRegistryRows = 0x20000;
constexpr uint32_t kPresetRows = 0x30000;
// Positions in the registry field table, used to index the cached values. They must follow the
// table if its order changes.
constexpr size_t kAntialiasing = 0;
constexpr size_t kTripleBuffering = 4;
constexpr size_t kTaskSwitching = 5;
constexpr DWORD kMostPath = 32768;

// The folder of the host executable, without trailing separators (but never
// cut into its root); empty when the path cannot be had.
std::wstring host_folder() {
  std::wstring path(kMostPath, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kMostPath);
  // A result that fills the buffer means the path was cut off, so it is treated as a failure
  // instead of yielding part of a path.
  if (length == 0 || length >= kMostPath) return {};
  path.resize(length);
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return {};
  path.resize(separator + 1);
  const size_t root = path.size() >= 2 && path[1] == L':' ? 3 : 1;
  while (path.size() > root && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

struct ChoiceTexts {
  const wchar_t* english;
  const wchar_t* russian;
};

// Labels of the three-level fields' values, per field kind.
constexpr ChoiceTexts kLevels[3] = {{L"Low", L"Низкое"}, {L"Medium", L"Среднее"}, {L"High", L"Высокое"}};
// The label arrays are indexed directly by the stored value and have three entries, so a field
// shown through them must keep its values within 0 to 2.
constexpr ChoiceTexts kPostProcessLevels[3] = {{L"Off", L"Выкл."}, {L"Medium", L"Среднее"}, {L"High", L"Высокое"}};
constexpr ChoiceTexts kFilteringLevels[3] = {
    {L"Bilinear", L"Билинейная"}, {L"Trilinear", L"Трилинейная"}, {L"Anisotropic", L"Анизотропная"}};
constexpr ChoiceTexts kColorDepths[3] = {{L"16 bit", L"16 bit"}, {L"Automatic", L"Автоматически"}, {L"32 bit", L"32 bit"}};
// These repeat positions from the enum in game_registry_settings.cpp. The two must agree, or a
// field gets the labels and capability checks of another.
constexpr size_t kTextureColorDepth = 1;
constexpr size_t kTextureFiltering = 3;
constexpr size_t kPostProcessEffects = 10;

// Holds the stores behind the rows but no copy of the rows. A changed registry value therefore
// shows up in the next description without a separate refresh.
class GameSettingsBackend final : public launcher::startup::SettingsBackend {
 public:
  // The registry is read during construction. A failure is not thrown but kept in
  // registry_load_status_; the cache then still holds the defaults, and describe_settings keeps
  // Play blocked.
  GameSettingsBackend(std::wstring game_key, std::wstring game_folder)
      : game_key_(std::move(game_key)),
        game_folder_(std::move(game_folder)),
        registry_(HKEY_CURRENT_USER, game_key_, &RegSetValueExW),
        config_(launcher::read_config_file_settings()),
        registry_load_status_(registry_.load_game_video_settings()),
        display_(game_key_, game_folder_) {
    log_message(registry_load_status_.status == 0 ? LogLevel::Info : LogLevel::Error,
                "MP2 declarative settings loaded: advanced_fields=%zu native_dialog=0 defaults_read_only=1",
                launcher::kGameSettingsFieldCount);
  }

  SettingsDescription describe_settings(const SettingsDescribeRequest& request) override;
  uint8_t apply_change(const SettingsDescribeRequest& request, const HostAction& action,
                       std::wstring& message) override;
  uint8_t play(const SettingsDescribeRequest& request, std::wstring& message) override;
  void cancel() override { launcher::cancel_native_launcher_handoff(); }

 private:
  // Whether the selected renderer presents in exclusive full screen.
  bool exclusive_presentation(const SettingsDescribeRequest& request) const {
    // Each renderer has its own presentation setting, and the answer decides which multisample
    // entry the sample counts are checked against.
    return (launcher::startup::vulkan_selected(request) ? config_.vulkan_presentation : config_.native_presentation)
        .exclusive_fullscreen;
  }
  uint8_t antialiasing_support(const SettingsDescribeRequest& request) const;
  void append_registry_rows(const SettingsDescribeRequest& request, std::vector<SnapshotRow>& rows) const;
  // 0 or 4 with the game-settings message.
  uint8_t registry_outcome(const RegistryResult& result, std::wstring& message) const;

  // Members are built in declaration order and later ones use earlier ones: registry_ needs
  // game_key_, registry_load_status_ runs the load on registry_, and display_ needs both strings.
  // Moving a declaration could make one read a member that is not built yet.
  std::wstring game_key_;
  std::wstring game_folder_;
  GameRegistrySettings registry_;
  ConfigFileSettings config_;
  RegistryResult registry_load_status_;
  DisplaySettings display_;
};

// Judges the cached sample count against the mode and renderer selected now, so the answer can
// change without the setting being touched: 4 samples supported in a 32-bit mode give 1 after a
// switch to 16 bits.
uint8_t GameSettingsBackend::antialiasing_support(const SettingsDescribeRequest& request) const {
  return launcher::multisample_support(request.capabilities, exclusive_presentation(request),
                                       display_.selected_mode(request).bits_per_pixel,
                                       registry_.values()[kAntialiasing]);
}

// Makes one row per table field and then the preset buttons. Switches carry the raw value;
// drop-downs use the value plus 1 as key, because describe_settings reads key 0 as nothing
// selected.
void GameSettingsBackend::append_registry_rows(const SettingsDescribeRequest& request,
                                               std::vector<SnapshotRow>& rows) const {
  const auto fields = launcher::game_settings_fields();
  const auto russian = launcher::game_settings_russian_labels();
  const launcher::FieldMask availability = launcher::field_availability(request.capabilities);
  const bool exclusive = exclusive_presentation(request);
  const uint32_t bits = display_.selected_mode(request).bits_per_pixel;
  const launcher::CapabilitySummary& capabilities = request.capabilities;

  for (size_t n = 0; n < launcher::kGameSettingsFieldCount; ++n) {
    const launcher::GameSettingsField& field = fields[n];
    const uint32_t value = registry_.values()[n];
    SnapshotRow row = launcher::new_row(
        kGroupGame, kRegistryRows + static_cast<uint32_t>(n), n < 18 ? 1 : 2,
        field.kind == launcher::kFieldOnOff ? launcher::startup::kSwitch : launcher::startup::kDropDown,
        localized(field.label, russian[n]));
    row.enabled = availability[n];
    if (!row.enabled)
      row.unavailable_text = localized(L"Unsupported by the selected renderer.", L"Не поддерживается выбранным рендерером.");
    if (field.kind == launcher::kFieldOnOff) {
      row.value = value;
      rows.push_back(std::move(row));
      continue;
    }

    row.value_kind = 1;
    if (field.kind == launcher::kFieldSampleCount) {
      // Keys are the sample count plus 1: Off is 1, 2x is 3 and 16x is 17. Key 2 would mean one
      // sample and is not handed out.
      launcher::add_choice(row, 1, localized(L"Off", L"Выкл."), L"0");
      // Only supported counts become choices, so a cached count without support finds no match
      // further down and is shown as text.
      for (uint32_t samples = 2; samples <= 16; ++samples)
        if (launcher::multisample_support(capabilities, exclusive, bits, samples) == 2)
          launcher::add_choice(row, samples + 1, std::to_wstring(samples) + L"x", std::to_wstring(samples));
    } else {
      const ChoiceTexts* labels = n == kTextureFiltering     ? kFilteringLevels
                                  : n == kTextureColorDepth  ? kColorDepths
                                  : n == kPostProcessEffects ? kPostProcessLevels
                                                             : kLevels;
      // Unlike sample counts, unsupported levels stay in the list and are marked unavailable. Only
      // a definite kCapabilityNo does that; with another capability state the level remains
      // selectable.
      for (uint32_t v = field.minimum; v <= field.maximum; ++v) {
        bool available = true;
        if (n == kTextureFiltering && v == 1) available = capabilities.trilinear != launcher::kCapabilityNo;
        if (n == kTextureFiltering && v == 2) available = capabilities.anisotropic != launcher::kCapabilityNo;
        if (n == kTextureColorDepth && v == 2) available = capabilities.texture32 != launcher::kCapabilityNo;
        launcher::add_choice(row, v + 1, localized(labels[v].english, labels[v].russian), std::to_wstring(v), available);
      }
    }
    // Searches for the key built above. An available match becomes the selection; otherwise only a
    // text is set, and describe_settings treats the row as lacking a selection.
    const launcher::startup::SnapshotChoice* current = launcher::startup::find_choice(row, uint64_t{value} + 1);
    if (current && current->available) {
      row.selected_key = current->key;
    } else {
      // Value 2 of filtering without anisotropic support reads "Anisotropic (unavailable)". A
      // cached 8 samples in a 32-bit mode reads "8x (unavailable)" when listed but unsupported,
      // and plain "8x" when not listed.
      row.value_text = current ? current->label : std::to_wstring(value) + L"x";
      // A sample count the renderer does not even list is shown as it is.
      const bool unlisted = field.kind == launcher::kFieldSampleCount && value >= 2 && value <= 16 && bits == 32 &&
                            launcher::multisample_support(capabilities, exclusive, bits, value) == 0;
      if (!unlisted) row.value_text += localized(L" (unavailable)", L" (недоступно)");
    }
    rows.push_back(std::move(row));
  }

  // A button's position is its preset level: the id carries v, and apply_change adds that offset
  // to kPresetLow, so the order here must stay Low, Medium, High.
  for (uint32_t v = 0; v < 3; ++v)
    rows.push_back(launcher::new_row(kGroupGame, kPresetRows + v, 1, launcher::startup::kButton,
                                     localized(kLevels[v].english, kLevels[v].russian)));
}

// The rows must be complete before readiness is worked out, because the check for missing
// selections scans them.
SettingsDescription GameSettingsBackend::describe_settings(const SettingsDescribeRequest& request) {
  SettingsDescription description;
  display_.append_rows(request, description.rows);
  append_registry_rows(request, description.rows);
  launcher::append_config_rows(config_, request, description.rows);
  launcher::append_language_row(description.rows);

  const uint8_t aa = antialiasing_support(request);
  bool selection_missing = false;
  for (const SnapshotRow& row : description.rows) {
    // A disabled row offers the user nothing to correct, so it does not hold up Play.
    if (!row.enabled || row.selected_key != 0) continue;
    if (row.control != launcher::startup::kDropDown && row.control != launcher::startup::kCyclingChoice) continue;
    // An unlisted sample count already blocks Play through aa. Counted here too, it would bring up
    // the text about choosing supported settings instead of the waiting message from play.
    if (row.group == kGroupGame && row.id == kRegistryRows + kAntialiasing && aa == 0) continue;
    selection_missing = true;
    break;
  }
  const bool registry_loaded = registry_load_status_.status == 0;
  const bool custom_game_present = display_.custom_game_present();
  const bool mode_selectable = launcher::mode_selectable(display_.selected_mode(request));
  // Only aa == 2 passes. With aa == 0 as the sole obstacle the blocked text stays empty, and play
  // then answers with its waiting message.
  description.play_ready =
      registry_loaded && custom_game_present && mode_selectable && aa == 2 && !selection_missing ? 1 : 0;

  // The order is a precedence, since only the first reason that applies is shown. The antialiasing
  // case must precede selection_missing: an unsupported count also leaves its own row without a
  // selection, and the general text would hide the specific one.
  if (!registry_loaded) {
    description.play_blocked_text =
        localized(L"The original game settings cannot be read.", L"Не удалось прочитать настройки игры.");
  } else if (!custom_game_present) {
    description.play_blocked_text =
        localized(L"The selected custom game is missing. Choose another or None.",
                  L"Выбранная модификация отсутствует. Выберите другую или «Нет».");
  } else if (!mode_selectable) {
    description.play_blocked_text = localized(L"The selected display has no available modes.",
                                              L"Для выбранного монитора нет доступных режимов.");
  } else if (aa == 1) {
    description.play_blocked_text = localized(L"Choose an antialiasing mode supported by the selected renderer.",
                                              L"Выберите поддерживаемый режим сглаживания.");
  } else if (selection_missing) {
    description.play_blocked_text = localized(L"Choose supported settings for the selected renderer.",
                                              L"Выберите настройки, поддерживаемые рендерером.");
  }
  return description;
}

// The Win32 code is not passed on; fail has already logged it, and the user gets one general
// message.
uint8_t GameSettingsBackend::registry_outcome(const RegistryResult& result, std::wstring& message) const {
  if (result.status == 0) return launcher::startup::kAccepted;
  message = launcher::game_settings_message();
  return launcher::kChangeRefused;
}

// Checks the action against a fresh description before touching a store, so one based on an
// outdated list is refused. The row must exist, be enabled, accept this kind of action and offer
// the value; after that its group and id select the handler.
uint8_t GameSettingsBackend::apply_change(const SettingsDescribeRequest& request, const HostAction& action,
                                          std::wstring& message) {
  const SettingsDescription description = describe_settings(request);
  const SnapshotRow* row = launcher::find_row(description.rows, action.row_group, action.row_id);
  if (!row) return launcher::startup::kRowNotFound;
  if (!row->enabled) return launcher::startup::kRowDisabled;

  if (row->control == launcher::startup::kButton) {
    if (action.kind != launcher::startup::kPress) return launcher::startup::kKindRefused;
    if (row->group == kGroupLauncher && row->id == kNativeResolutionRow)
      return display_.use_native_resolution(request, message);
    // Row 0x30002 gives offset 2 and so preset 7, High.
    if (row->group == kGroupGame && row->id >= kPresetRows && row->id < kPresetRows + 3) {
      const RegistryResult result = registry_.apply_game_preset(
          launcher::kPresetLow + (row->id - kPresetRows), launcher::field_availability(request.capabilities));
      return registry_outcome(result, message);
    }
    return launcher::startup::kKindRefused;
  }

  if (action.kind != launcher::startup::kSetValue && action.kind != launcher::startup::kSetLanguage)
    return launcher::startup::kKindRefused;
  // The decoding further down relies on this check: subtracting 1 from choice_key assumes a key of
  // at least 1, as the registry rows hand them out.
  if (!launcher::row_accepts_value(*row, action)) return launcher::startup::kValueRefused;
  if (row->group == kGroupLauncher && row->id == kResolutionRow)
    return display_.choose_resolution(request, action.choice_key, message);
  if (row->group == kGroupLauncher && row->id == kCustomGameRow)
    return display_.choose_custom_game(action.choice_key, message);
  if (row->group == kGroupGame && row->id >= kRegistryRows && row->id < kRegistryRows + launcher::kGameSettingsFieldCount) {
    const uint32_t n = row->id - kRegistryRows;
    // Reverses the encoding of append_registry_rows: a switch sends the raw value, a drop-down the
    // value plus 1, so key 5 in the antialiasing row saves 4 samples.
    const uint32_t value =
        row->control == launcher::startup::kSwitch ? static_cast<uint32_t>(action.value)
                                                   : static_cast<uint32_t>(action.choice_key - 1);
    return registry_outcome(registry_.save_game_setting_value(n, value), message);
  }
  // Rows not claimed above end up here, so a row with its own handler needs its branch before this
  // line.
  return launcher::apply_config_change(config_, request, action, message);
}

// Goes from checks to lasting effects: readiness, display and renderer state, registry commit,
// handoff. A refusal returns 0 with a message. If the handoff fails, the committed registry values
// stay written.
uint8_t GameSettingsBackend::play(const SettingsDescribeRequest& request, std::wstring& message) {
  const wchar_t* waiting =
      localized(L"Wait for the selected display and renderer to finish checking.",
                L"Дождитесь проверки монитора и рендерера.");
  const SettingsDescription description = describe_settings(request);
  if (!description.play_ready) {
    message = description.play_blocked_text.empty() ? std::wstring(waiting) : description.play_blocked_text;
    return 0;
  }
  const uint8_t effective = request.effective_renderer == 1 ? 1 : 0;
  // play_ready does not cover these conditions, so they are tested here. The index must be known
  // not to be -1 before the cast to unsigned below, which would turn it into 4294967295.
  if (!request.renderer_fallback || request.renderer_status[effective].availability != launcher::kBackendReady ||
      !request.catalog_matches || request.adapter_index == -1 || request.graphics_generation == 0 ||
      request.display_name.empty()) {
    message = waiting;
    return 0;
  }
  // The sample count and flags handed over below come from the cache just written, so the registry
  // and the handoff agree.
  if (registry_.commit_game_settings().status != 0) {
    message = launcher::game_settings_message();
    return 0;
  }

  const launcher::DisplayModeRecord mode = display_.selected_mode(request);
  const launcher::FieldValues& values = registry_.values();
  launcher::NativeLauncherSelection selection;
  selection.display_device_name = request.display_name;
  selection.adapter = static_cast<uint32_t>(request.adapter_index);
  selection.width = mode.width;
  selection.height = mode.height;
  selection.bits_per_pixel = mode.bits_per_pixel;
  selection.samples = values[kAntialiasing];
  selection.triple_buffering = values[kTripleBuffering] != 0 ? 1 : 0;
  selection.second_video_flag = values[kTaskSwitching] != 0 ? 1 : 0;
  selection.custom_game = display_.custom_game();
  selection.catalog_generation = request.graphics_generation;

  std::string reason;
  if (!launcher::begin_native_launcher_handoff(selection, reason)) {
    log_message(LogLevel::Error, "MP2 declarative Play refused: reason=%s", reason.c_str());
    message = localized(L"The game startup handoff could not be prepared. See VORLA.log.",
                        L"Не удалось подготовить запуск игры. Подробности в VORLA.log.");
    return 0;
  }
  log_message(LogLevel::Info, "MP2 declarative Play accepted: adapter=%u extent=%ux%u bits=%u generation=%llu",
              selection.adapter, selection.width, selection.height, selection.bits_per_pixel,
              static_cast<unsigned long long>(selection.catalog_generation));
  return 1;
}

}  // namespace
}  // namespace vorla::mp2

namespace vorla::launcher {

// host_folder can return an empty string, which is passed on to the backend unchanged.
std::unique_ptr<startup::SettingsBackend> create_game_settings_backend() {
  return std::make_unique<mp2::GameSettingsBackend>(mp2::kGameKey, mp2::host_folder());
}

#if defined(VORLA_TEST_SEAMS)
std::unique_ptr<startup::SettingsBackend> create_game_settings_backend_for_testing(const std::wstring& game_key,
                                                                                   const std::wstring& game_folder) {
  return std::make_unique<mp2::GameSettingsBackend>(game_key, game_folder);
}
#endif

}  // namespace vorla::launcher
