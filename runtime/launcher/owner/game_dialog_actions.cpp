/*
 * Carries out the launcher's edits, saves and discards on the game's own dialogs by driving their
 * controls with window messages. An edit finds its bound control, sets it and notifies the parent
 * so that the game's handlers run, then saves: pages 1 and 2 through the original settings dialog,
 * other pages directly. Commands to that dialog are posted, so `original_settings_phase` on the
 * shared context records the step in progress and holds back overlapping requests. The resolution
 * and custom game choices are written on save and put back into the dialog's lists by the restore
 * routine.
 */
#include "runtime/launcher/owner/game_dialog_actions.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/qpc.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/dialogs/settings_dialog.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_mirror.h"
#include "runtime/launcher/owner/graphics_requests.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/settings/ini_settings.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

constexpr std::array<int, 7> kRequiredControls{kGameAdapterList, kGameCustomGame, kGameModeList, kGameAcceleration,
                                                kGameSetup, IDOK, IDCANCEL};

// The text of the selected row of a list, or nothing when none is selected.
bool selected_row_text(HWND list, std::wstring& text) {
  const LRESULT row = SendMessageW(list, CB_GETCURSEL, 0, 0);
  if (row == CB_ERR) return false;
  const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(row), 0);
  if (length == CB_ERR) return false;
  // One character more than the reported length, because CB_GETLBTEXT also writes a terminator.
  // The resize below then cuts the text to the characters actually copied.
  text.assign(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT copied = SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(text.data()));
  text.resize(copied == CB_ERR ? 0 : static_cast<size_t>(copied));
  return copied != CB_ERR;
}

// Runs `step`, logging its duration under `operation`.
template <typename Step>
auto timed(const char* operation, Step step) {
  // `step` must return a value, since its result is passed through. Elapsed time is cut to whole
  // milliseconds: 25,000 ticks at 10 MHz are logged as 2. A frequency of 0 would divide by zero,
  // so that case logs no number.
  log_message(LogLevel::Debug, "Launcher CPU settings operation begin: operation=%s", operation);
  const uint64_t frequency = qpc_frequency();
  const uint64_t start = qpc_now();
  auto result = step();
  if (frequency > 0)
    log_message(LogLevel::Debug, "Launcher CPU settings operation completed: operation=%s elapsed_ms=%llu", operation,
                static_cast<unsigned long long>((qpc_now() - start) * 1000 / frequency));
  else
    log_message(LogLevel::Debug, "Launcher CPU settings operation completed: operation=%s elapsed_ms=unavailable",
                operation);
  return result;
}

}  // namespace

// Yields binding states 2 to 4 unchanged. Otherwise the result is 1 when the imported game dialog
// is bound, idle and complete, and 0 when one of those conditions fails.
uint8_t original_launcher_state(const LauncherContext& context) {
  const LauncherConfiguration& c = *context.configuration;
  const uint8_t binding = c.graphics_status.native_binding_state;
  if (binding >= 2 && binding <= 4) return binding;
  HWND dialog = context.game_dialog;
  if (dialog == nullptr || !context.game_dialog_imported || !(c.pending_request_state & kGameDialogBound) ||
      c.graphics_pending)
    return 0;
  // The window must belong to the owner thread and carry this very context as its property, so a
  // dialog tied to another context, or to none, does not count as ready.
  if (GetWindowThreadProcessId(dialog, nullptr) != c.owner_thread ||
      GetPropW(dialog, kModernLauncherClass) != static_cast<HANDLE>(const_cast<LauncherContext*>(&context)))
    return 0;
  for (int control : kRequiredControls)
    if (GetDlgItem(dialog, control) == nullptr) return 0;
  return 1;
}

uint8_t open_original_settings(LauncherContext& context, bool user_initiated) {
  LauncherConfiguration& c = *context.configuration;
  // An open dialog or a request still under way returns 0 without posting a second command.
  if (context.original_settings_dialog != nullptr || context.original_settings_phase == kOriginalRequested) return 0;
  // After a failed attempt only the user can try again; automatic calls are turned away, so they
  // do not repeat the failure.
  if (original_settings_busy(context) || (context.original_settings_phase == kOriginalFailed && !user_initiated) ||
      context.game_dialog == nullptr || original_launcher_state(context) != 1)
    return startup::kNotReady;
  c.snapshot_dirty = 1;
  // Posted rather than sent: the call returns before the game handles the click, so acceptance
  // means only that the command is queued. The requested phase covers the time in between.
  if (PostMessageW(context.game_dialog, WM_COMMAND, MAKEWPARAM(kGameSetup, BN_CLICKED), 0)) {
    context.original_settings_phase = kOriginalRequested;
    return startup::kAccepted;
  }
  // Read straight after the failed post, before another call can overwrite the thread's error
  // code.
  const unsigned long error = GetLastError();
  context.original_settings_phase = kOriginalFailed;
  context.status_text = owner_text(OwnerText::kCouldNotOpenOriginal);
  log_message(LogLevel::Error, "Launcher original settings request refused: win32=%lu", error);
  return startup::kNotReady;
}

// Every posted Save takes the next number, and a refusal keeps counting, so
// that the report of an earlier Save that arrives late never matches.
bool request_original_settings_save(LauncherContext& context, bool play_after_save) {
  // True means the OK click is queued, not that anything is saved yet. The phase, the sequence
  // number and the play flag change only after the post succeeds; a failed post goes through the
  // common refusal, which clears the play flag.
  if (context.original_settings_dialog == nullptr || original_settings_busy(context)) return false;
  if (!PostMessageW(context.original_settings_dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0)) {
    refuse_original_settings_save(context, owner_text(OwnerText::kCouldNotRequestOriginalSave));
    return false;
  }
  context.original_settings_phase = kOriginalSaving;
  ++context.original_save_sequence;
  context.play_after_save = play_after_save ? 1 : 0;
  context.configuration->snapshot_dirty = 1;
  context.status_text = owner_text(OwnerText::kSavingOriginal);
  return true;
}

// Returns the launcher to a usable state after a failed Save: the phase goes back to open or none,
// depending on whether the dialog still exists, and a pending start of the game is cancelled so
// that it does not run with unsaved settings.
void refuse_original_settings_save(LauncherContext& context, const std::wstring& text) {
  LauncherConfiguration& c = *context.configuration;
  context.play_after_save = 0;
  context.original_settings_phase = context.original_settings_dialog != nullptr ? kOriginalOpen : kOriginalNone;
  c.play_requested = 0;
  c.play_forwarded = 0;
  refuse_settings_persistence(context, text, kOriginalSettingsSaveFailed);
  log_message(LogLevel::Error, "Launcher original settings Save refused; launcher remains available");
}

// The launcher's own settings are written first and stay written even if the original dialog then
// refuses. With that dialog open the status is left at "saving", as its outcome is not known here.
uint8_t save_game_dialog_settings(LauncherContext& context) {
  if (original_settings_busy(context) || !save_launcher_settings(context)) return startup::kNotReady;
  if (context.original_settings_dialog != nullptr)
    return request_original_settings_save(context, false) ? startup::kAccepted : startup::kNotReady;
  context.status_text = owner_text(OwnerText::kSettingsSaved);
  return startup::kAccepted;
}

namespace {

// Sets a bound control as the user would, so the game's handlers run; 0, or
// the refusal of a value the control cannot take.
uint8_t set_bound_control(LauncherContext& context, const NativeBinding& binding, const startup::HostAction& action) {
  HWND control = binding.control;
  switch (binding.kind) {
    case kRowChoice:
    case kRowStepped: {
      // Choice keys count from 1, rows from 0: key 3 selects row 2, and key 0 is refused. A failed
      // count of -1 is raised to 0, so every key is refused instead of being compared with a huge
      // unsigned number.
      const LRESULT count = SendMessageW(control, CB_GETCOUNT, 0, 0);
      if (action.choice_key == 0 || action.choice_key > static_cast<uint64_t>(std::max<LRESULT>(count, 0)) ||
          !option_row_available(context, control, static_cast<int>(action.choice_key - 1)))
        return startup::kValueRefused;
      SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(action.choice_key - 1), 0);
      // CB_SETCURSEL does not notify the parent by itself, so the selection change is sent
      // explicitly; without it the game's handler would not see the new row.
      notify_control_parent(control, CBN_SELCHANGE);
      // A failed language save shows only on the context; watch it across
      // the change.
      context.language_saved = 1;
      handle_launcher_control_change(context, control);
      if (action.kind == startup::kSetLanguage) context.configuration->presentation_refresh_pending = 1;
      if (!context.language_saved)
        return refuse_settings_persistence(context, owner_text(OwnerText::kCouldNotSaveLanguage), kGameSettingSaveFailed);
      return startup::kAccepted;
    }
    case kRowCheckBox:
      SendMessageW(control, BM_SETCHECK, action.value != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
      // BM_SETCHECK changes the mark silently, so the click notification has to follow it.
      notify_control_parent(control, BN_CLICKED);
      apply_option_group_mirror(context, control);
      return startup::kAccepted;
    case kRowOption:
      // An option button can only be switched on here. BM_CLICK makes the button notify its parent
      // itself, so no separate notification follows.
      if (action.value == 0) return startup::kValueRefused;
      SendMessageW(control, BM_CLICK, 0, 0);
      return startup::kAccepted;
    case kRowSlider: {
      const LPARAM position = static_cast<LPARAM>(action.value);
      SendMessageW(control, TBM_SETPOS, TRUE, position);
      const HWND parent = GetParent(control);
      // TBM_SETPOS moves the thumb without telling the parent. The two scroll messages imitate the
      // end of a drag: the new position, then the release.
      SendMessageW(parent, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, static_cast<WORD>(position)),
                   reinterpret_cast<LPARAM>(control));
      SendMessageW(parent, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(control));
      return startup::kAccepted;
    }
    case kRowNumber:
      SetWindowTextW(control, std::to_wstring(action.value).c_str());
      notify_control_parent(control, EN_CHANGE);
      return startup::kAccepted;
    default:
      return startup::kRowDisabled;
  }
}

// A button row: the game's own button, or the two rows that stand for an
// action of the game's startup dialog.
void press_bound_button(LauncherContext& context, const NativeBinding& binding) {
  if (binding.control != nullptr) {
    // The click is sent, not posted, so the game's handler has finished when the choice is read
    // again. On pages 1 and 2 a difference means the button changed the filtering, and the hidden
    // choice must follow.
    const int filtering = read_texture_filtering_choice(context);
    SendMessageW(binding.control, BM_CLICK, 0, 0);
    if ((binding.page == 1 || binding.page == 2) && read_texture_filtering_choice(context) != filtering)
      sync_hidden_filtering_choice(context);
  } else if (binding.action == kActionNativeResolution) {
    select_native_mode(context);
    refresh_resolution_choices(context);
  } else if (binding.action == kActionParentalLock && context.game_dialog != nullptr) {
    // Imitates the button's own notification, with its id in the low word and its handle as the
    // second parameter.
    SendMessageW(context.game_dialog, WM_COMMAND, MAKEWPARAM(kGameParentalLock, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(context.game_dialog, kGameParentalLock)));
  }
}

}  // namespace

uint8_t apply_game_dialog_edit(LauncherContext& context, const startup::HostAction& action) {
  // These rows have no entry in the binding table, so they are handled before the lookup, which
  // would report them as not found.
  if (action.row_group == 2 && action.row_id >= kOpenOriginalSettingsRow) return open_original_settings(context, true);
  const NativeBinding* found = find_native_binding(*context.configuration, action.row_group, action.row_id);
  if (found == nullptr) return startup::kRowNotFound;
  const NativeBinding binding = *found;  // the table is rebuilt by the next form
  if (binding.kind == kRowAction) {
    press_bound_button(context, binding);
  } else {
    // The binding may outlive its window, so the handle is checked before messages go to it.
    if (binding.control == nullptr || !IsWindow(binding.control) || !IsWindowEnabled(binding.control))
      return startup::kRowDisabled;
    if (const uint8_t refused = set_bound_control(context, binding, action); refused != startup::kAccepted)
      return refused;
  }
  // Pages 1 and 2 are saved by the original settings dialog. If it is closed or busy the request
  // fails, although the control has already been changed.
  if (binding.page == 1 || binding.page == 2)
    return request_original_settings_save(context, false) ? startup::kAccepted : startup::kNotReady;
  if (!save_launcher_settings(context)) return startup::kNotReady;
  context.status_text = owner_text(OwnerText::kSettingsSaved);
  return startup::kAccepted;
}

// A Cancel that cannot reach the original settings dialog stops the Discard
// there: the dialog keeps its changes, so nothing may be reported discarded.
uint8_t discard_game_dialog_settings(LauncherContext& context) {
  if (original_settings_busy(context)) return startup::kNotReady;
  if (context.original_settings_dialog != nullptr) {
    if (!PostMessageW(context.original_settings_dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0))
      return refuse_settings_persistence(context, owner_text(OwnerText::kCouldNotDiscardOriginal), kGameSettingSaveFailed);
    context.original_settings_phase = kOriginalClosing;
  }
  // Edits in the embedded dialog are dropped by destroying it without saving and creating a new
  // one. If that creation fails, the context is left with no embedded dialog.
  if (context.embedded_settings_dialog != nullptr) DestroyWindow(context.embedded_settings_dialog);
  context.embedded_settings_dialog = create_native_controls_settings_dialog(context);
  context.status_text = owner_text(OwnerText::kChangesDiscarded);
  return context.embedded_settings_dialog != nullptr ? startup::kAccepted : startup::kNotReady;
}

HWND create_native_controls_settings_dialog(LauncherContext& context) {
  const LauncherHostDescription& host = owner_host_description();
  LauncherConfiguration& c = *context.configuration;
  timed("profile", [] { return 0; });
  const bool vulkan = timed("backend_policy", [&] {
    // The host's answer takes precedence; without a callback, the selected API value 1 means
    // Vulkan.
    return host.vulkan_backend_selected ? host.vulkan_backend_selected() : c.selection.api == 1;
  });
  HWND dialog = timed("game_settings", [&] { return create_embedded_settings_dialog(context.own_window); });
  // Recorded only for a dialog that exists, so a failed creation keeps the previous value.
  if (dialog != nullptr) c.vsync_backend = vulkan ? 1 : 0;
  return dialog;
}

bool save_launcher_settings(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  const auto save_backend = owner_host_description().save_backend;
  // A filtering choice whose earlier save failed goes first; while the
  // original settings are open their own Save writes it.
  const bool filtering_saved = context.original_settings_dialog != nullptr || !context.filtering_staged ||
                               save_texture_filtering(context, context.staged_filtering,
                                                      context.staged_filtering_maximum);
  // The chain stops at the first failure, and steps already done are not undone. A missing
  // embedded dialog or backend callback counts as success, so it does not block the rest.
  const bool saved = filtering_saved &&
                     (context.embedded_settings_dialog == nullptr ||
                      save_embedded_settings(context.embedded_settings_dialog)) &&
                     (save_backend == nullptr || save_backend(c.selection.api)) &&
                     save_shared_setting(L"Renderer", L"GPU", c.selection.gpu_preference.c_str()) &&
                     save_launcher_resolution_choices(context);
  if (!saved) {
    refuse_settings_persistence(context, owner_text(OwnerText::kCouldNotSaveSettings), kGameSettingSaveFailed);
    return false;
  }
  // Success clears every failure bit except the original settings' own, which this save cannot
  // vouch for. A filtering choice that is still staged sets that bit, because it is not yet
  // written.
  c.save_failures &= kOriginalSettingsSaveFailed;
  if (context.filtering_staged) c.save_failures |= kOriginalSettingsSaveFailed;
  return true;
}

bool save_launcher_resolution_choices(const LauncherContext& context) {
  if (context.game_dialog == nullptr) return true;
  std::wstring text;
  // With no mode selected the stored resolution is left as it is, unlike the custom game below,
  // where no selection is stored as an empty value.
  if (selected_row_text(GetDlgItem(context.game_dialog, kGameModeList), text) &&
      !save_launcher_choice(L"Resolution", text))
    return false;
  // `text` may still hold the resolution from above. Without the clear, that text would be stored
  // as the custom game.
  if (!selected_row_text(GetDlgItem(context.game_dialog, kGameCustomGame), text)) text.clear();
  return save_launcher_choice(L"CustomGame", text);
}

}  // namespace vorla::launcher

namespace vorla::launcher {
namespace {

// Selects and then notifies, as CB_SETCURSEL sends no notification. Row -1 clears the selection.
void select_and_notify_dialog(HWND dialog, int control, int row) {
  SendMessageW(GetDlgItem(dialog, control), CB_SETCURSEL, static_cast<WPARAM>(row), 0);
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(control, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, control)));
}

// Whether the key is written in the configuration file with an empty value
// (an absent key keeps the game's own choice).
bool saved_choice_present_and_empty(const wchar_t* key) {
  const std::wstring path = settings_file_path();
  wchar_t value[2] = {};
  // The default, character 1, tells the cases apart: an absent key returns it, while a key written
  // with nothing after it returns an empty string. The two-character buffer holds one character
  // and the terminator, enough to tell whether there is a value.
  GetPrivateProfileStringW(L"Launcher", key, L"\x0001", value, 2, path.c_str());
  return value[0] == L'\0';
}

}  // namespace

// Puts the saved choices back by matching row text, so a changed row order does no harm. A saved
// text that is no longer in the list leaves the current selection alone.
void restore_launcher_saved_choices(LauncherContext& context) {
  const HWND dialog = context.game_dialog;
  if (dialog == nullptr) return;
  struct SavedChoice {
    int control;
    const wchar_t* key;
  };
  static constexpr SavedChoice kSavedChoices[] = {{kGameModeList, L"Resolution"}, {kGameCustomGame, L"CustomGame"}};
  for (const SavedChoice& saved : kSavedChoices) {
    const HWND list = GetDlgItem(dialog, saved.control);
    if (list == nullptr) continue;
    const std::wstring choice = read_launcher_saved_choice(saved.key);
    const int selected = static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0));
    if (!choice.empty()) {
      const int count = static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0));
      for (int row = 0; row < count; ++row) {
        if (read_combo_row_text(list, row) != choice) continue;
        // A row that is already selected is not notified again, so the game's handlers run only on
        // a real change. The first row with the saved text wins.
        if (row != selected) select_and_notify_dialog(dialog, saved.control, row);
        break;
      }
    } else if (saved.control == kGameCustomGame && selected >= 0 && saved_choice_present_and_empty(saved.key)) {
      // Reached only when the key was stored empty, meaning that no custom game was selected at
      // the last save. An absent key keeps the game's own selection, and an empty resolution never
      // clears the mode list.
      select_and_notify_dialog(dialog, saved.control, -1);
    }
  }
}

}  // namespace vorla::launcher
