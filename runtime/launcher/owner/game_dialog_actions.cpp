#include "runtime/launcher/owner/game_dialog_actions.h"

#include <array>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/dialogs/settings_dialog.h"
#include "runtime/launcher/owner/graphics_requests.h"
#include "runtime/launcher/owner/launcher_owner.h"

namespace vorla::launcher {
namespace {

constexpr int kAdapterList = 1000;
constexpr int kCustomGameList = 1001;
constexpr int kResolutionList = 1002;
constexpr int kAccelerationList = 1003;
constexpr int kSettingsButton = 3;
constexpr std::array<int, 7> kRequiredControls{kAdapterList, kCustomGameList, kResolutionList, kAccelerationList,
                                                kSettingsButton, IDOK, IDCANCEL};
constexpr wchar_t kContextProperty[] = L"VORLA.ModernLauncher";

// The text of the selected row of a list, or nothing when none is selected.
bool selected_row_text(HWND list, std::wstring& text) {
  const LRESULT row = SendMessageW(list, CB_GETCURSEL, 0, 0);
  if (row == CB_ERR) return false;
  const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(row), 0);
  if (length == CB_ERR) return false;
  text.assign(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT copied = SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(text.data()));
  text.resize(copied == CB_ERR ? 0 : static_cast<size_t>(copied));
  return copied != CB_ERR;
}

// Runs `step`, logging its duration under `operation`.
template <typename Step>
auto timed(const char* operation, Step step) {
  log_message(LogLevel::Debug, "Launcher CPU settings operation begin: operation=%s", operation);
  LARGE_INTEGER frequency{}, start{}, end{};
  const bool counter = QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 &&
                       QueryPerformanceCounter(&start);
  auto result = step();
  if (counter && QueryPerformanceCounter(&end))
    log_message(LogLevel::Debug, "Launcher CPU settings operation completed: operation=%s elapsed_ms=%llu", operation,
                static_cast<unsigned long long>((end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart));
  else
    log_message(LogLevel::Debug, "Launcher CPU settings operation completed: operation=%s elapsed_ms=unavailable",
                operation);
  return result;
}

}  // namespace

uint8_t original_launcher_state(const LauncherContext& context) {
  const LauncherConfiguration& c = *context.configuration;
  const uint8_t binding = c.graphics_status.native_binding_state;
  if (binding >= 2 && binding <= 4) return binding;
  HWND dialog = context.game_dialog;
  if (dialog == nullptr || !context.game_dialog_imported || !(c.pending_request_state & kGameDialogBound) ||
      c.graphics_pending)
    return 0;
  if (GetWindowThreadProcessId(dialog, nullptr) != c.owner_thread ||
      GetPropW(dialog, kContextProperty) != static_cast<HANDLE>(const_cast<LauncherContext*>(&context)))
    return 0;
  for (int control : kRequiredControls)
    if (GetDlgItem(dialog, control) == nullptr) return 0;
  return 1;
}

uint8_t open_original_settings(LauncherContext& context, bool user_initiated) {
  LauncherConfiguration& c = *context.configuration;
  if (context.original_settings_dialog != nullptr || context.original_settings_phase == kOriginalRequested) return 0;
  if (original_settings_busy(context) || (context.original_settings_phase == kOriginalFailed && !user_initiated) ||
      context.game_dialog == nullptr || original_launcher_state(context) != 1)
    return startup::kNotReady;
  c.snapshot_dirty = 1;
  if (PostMessageW(context.game_dialog, WM_COMMAND, MAKEWPARAM(kSettingsButton, BN_CLICKED), 0)) {
    context.original_settings_phase = kOriginalRequested;
    return startup::kAccepted;
  }
  const unsigned long error = GetLastError();
  context.original_settings_phase = kOriginalFailed;
  context.status_text = L"Could not open original game settings.";
  log_message(LogLevel::Error, "Launcher original settings request refused: win32=%lu", error);
  return startup::kNotReady;
}

// Every posted Save takes the next number, and a refusal keeps counting, so
// that the report of an earlier Save that arrives late never matches.
bool request_original_settings_save(LauncherContext& context, bool play_after_save) {
  if (context.original_settings_dialog == nullptr || original_settings_busy(context)) return false;
  if (!PostMessageW(context.original_settings_dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0)) {
    refuse_original_settings_save(context, L"Could not request original settings Save.");
    return false;
  }
  context.original_settings_phase = kOriginalSaving;
  ++context.original_save_sequence;
  context.play_after_save = play_after_save ? 1 : 0;
  context.configuration->snapshot_dirty = 1;
  context.status_text = L"Saving original settings...";
  return true;
}

void refuse_original_settings_save(LauncherContext& context, const std::wstring& text) {
  LauncherConfiguration& c = *context.configuration;
  context.play_after_save = 0;
  context.original_settings_phase = context.original_settings_dialog != nullptr ? kOriginalOpen : kOriginalNone;
  c.play_requested = 0;
  c.play_forwarded = 0;
  refuse_settings_persistence(context, text, kOriginalSettingsSaveFailed);
  log_message(LogLevel::Error, "Launcher original settings Save refused; launcher remains available");
}

uint8_t save_game_dialog_settings(LauncherContext& context) {
  if (original_settings_busy(context) || !save_launcher_settings(context)) return startup::kNotReady;
  if (context.original_settings_dialog != nullptr)
    return request_original_settings_save(context, false) ? startup::kAccepted : startup::kNotReady;
  context.status_text = L"Settings saved.";
  return startup::kAccepted;
}

// A Cancel that cannot reach the original settings dialog stops the Discard
// there: the dialog keeps its changes, so nothing may be reported discarded.
uint8_t discard_game_dialog_settings(LauncherContext& context) {
  if (original_settings_busy(context)) return startup::kNotReady;
  if (context.original_settings_dialog != nullptr) {
    if (!PostMessageW(context.original_settings_dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0))
      return refuse_settings_persistence(context, L"Could not discard original settings.", kGameSettingSaveFailed);
    context.original_settings_phase = kOriginalClosing;
  }
  if (context.embedded_settings_dialog != nullptr) DestroyWindow(context.embedded_settings_dialog);
  context.embedded_settings_dialog = create_native_controls_settings_dialog(context);
  context.status_text = L"Changes discarded.";
  return context.embedded_settings_dialog != nullptr ? startup::kAccepted : startup::kNotReady;
}

HWND create_native_controls_settings_dialog(LauncherContext& context) {
  const LauncherHostDescription& host = owner_host_description();
  LauncherConfiguration& c = *context.configuration;
  timed("profile", [] { return 0; });
  const bool vulkan = timed("backend_policy", [&] {
    return host.vulkan_backend_selected ? host.vulkan_backend_selected() : c.selection.api == 1;
  });
  HWND dialog = timed("game_settings", [&] { return create_embedded_settings_dialog(context.own_window); });
  if (dialog != nullptr) c.vsync_backend = vulkan ? 1 : 0;
  return dialog;
}

bool save_launcher_settings(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  const auto save_backend = owner_host_description().save_backend;
  const bool saved = (context.embedded_settings_dialog == nullptr ||
                      save_embedded_settings(context.embedded_settings_dialog)) &&
                     (save_backend == nullptr || save_backend(c.selection.api)) &&
                     save_shared_setting(L"Renderer", L"GPU", c.selection.gpu_preference.c_str()) &&
                     save_launcher_resolution_choices(context);
  if (!saved) {
    refuse_settings_persistence(context, L"Could not save settings.", kGameSettingSaveFailed);
    return false;
  }
  c.save_failures &= kOriginalSettingsSaveFailed;
  return true;
}

bool save_launcher_resolution_choices(const LauncherContext& context) {
  if (context.game_dialog == nullptr) return true;
  std::wstring text;
  if (selected_row_text(GetDlgItem(context.game_dialog, kResolutionList), text) &&
      !save_launcher_choice(L"Resolution", text))
    return false;
  if (!selected_row_text(GetDlgItem(context.game_dialog, kCustomGameList), text)) text.clear();
  return save_launcher_choice(L"CustomGame", text);
}

}  // namespace vorla::launcher
