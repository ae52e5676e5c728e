// The game's original settings dialog hosted as pages 1 and 2 of the modern
// launcher: the dialog stays hidden, its controls are the pages' rows, and
// the launcher's Save and Cancel press its own OK and Cancel.

#include <windows.h>

#include <commctrl.h>

#include "runtime/core/log.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

// The dialog's phases: 0 none, 1 Setup pressed, 2 attached, 3 Save pressed,
// 4 cancelled or closed, 5 Setup returned without a dialog.
constexpr int32_t kPhaseAttached = 2;
// Set just before the game's OK handler runs. It is the one phase in which detach saves the
// texture filtering or lets a pending Play continue.
constexpr int32_t kPhaseSaving = 3;
// Covers a Cancel, a WM_CLOSE and a dialog that arrived too late. detach then leaves the filtering
// unsaved.
constexpr int32_t kPhaseCancelled = 4;

// Accepts a dialog owned by the game's dialog or by the launcher window, provided it lives on the
// game dialog's thread. With no game dialog the thread lookup gives 0, which matches no real
// window, so nothing is accepted.
bool owned_by_launcher(const LauncherContext& context, HWND dialog) {
  const HWND owner = GetWindow(dialog, GW_OWNER);
  if (owner != context.game_dialog && owner != context.own_window) return false;
  return GetWindowThreadProcessId(dialog, nullptr) == GetWindowThreadProcessId(context.game_dialog, nullptr);
}

// Configuration mode: the end of the exchange as the owner sees it.
void finish_configuration_exchange(LauncherContext& context, int32_t phase, bool filtering_saved) {
  LauncherConfiguration& c = *context.configuration;
  // Marked before the outcome is examined, so a cancelled, a failed and a successful exchange all
  // leave the snapshot to be refreshed.
  c.snapshot_dirty = 1;
  if (phase != kPhaseSaving) {
    context.original_settings_phase = 0;
    return;
  }
  if (!filtering_saved) {
    refuse_original_settings_save(context, context.status_text);
    return;
  }
  // The phase argument was read before the teardown began. If the field has since left phase 3,
  // the outcome was settled elsewhere and no success may be reported.
  if (context.original_settings_phase != kPhaseSaving) return;
  context.original_settings_phase = 0;
  // Clears the bit of this one save and keeps the failures recorded for others.
  c.save_failures &= static_cast<uint8_t>(~kOriginalSettingsSaveFailed);
  if (!context.play_after_save) context.status_text = owner_text(OwnerText::kSettingsSaved);
  context.play_after_save = 0;
}

// Runs on WM_NCDESTROY, the last moment the handle is valid. The phase is copied first because the
// code below resets it, while the decisions about Play at the end still need the old value.
void detach(LauncherContext& context, HWND dialog) {
  const int32_t phase = context.original_settings_phase;
  bool filtering_saved = true;
  if (phase == kPhaseSaving && context.filtering_save_pending)
    filtering_saved = save_texture_filtering(context, context.filtering_at_save, context.anisotropic_at_save);
  RemoveWindowSubclass(dialog, original_settings_subclass_proc, kNativeDialogSubclass);
  if (context.filtering_combo) DestroyWindow(context.filtering_combo);
  context.filtering_combo = nullptr;
  destroy_option_group_mirrors(context);
  // Cleared before the page is rebuilt, so that build_page_rows finds no dialog and gives pages 1
  // and 2 no option rows.
  context.original_settings_dialog = nullptr;
  if (context.configuration) {
    finish_configuration_exchange(context, phase, filtering_saved);
  } else {
    context.current_page = 0;
    context.scroll_offset = 0;
    rebuild_launcher_page(context);
    context.original_settings_phase = 0;
  }
  // A modal dialog disables its owner, so the launcher window is enabled again before it takes
  // focus or input.
  if (context.own_window) EnableWindow(context.own_window, TRUE);
  // A pending cancel goes ahead of a pending Play. The game's Exit command is posted, not sent, so
  // it runs after this dialog has finished its destruction.
  if (context.cancel_pending && context.game_dialog) {
    context.cancel_pending = 0;
    PostMessageW(context.game_dialog, WM_COMMAND, MAKEWPARAM(kGameExit, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(context.game_dialog, kGameExit)));
    return;
  }
  // A Play pressed while the page was open goes on once the game has saved;
  // after a Cancel or a close it is dropped.
  if (context.play_pending && phase == kPhaseSaving && filtering_saved) {
    context.play_pending = 0;
    // Posted for the same reason: Play starts over from the message queue, not from inside the
    // dialog's teardown.
    PostMessageW(context.own_window, kRepeatPlayMessage, 0, 0);
    return;
  }
  context.play_pending = 0;
  if (context.own_window && !context.configuration) SetFocus(context.own_window);
}

// Configuration mode: a dialog that appears after the launcher was told to
// end is cancelled at once.
void join_configuration(LauncherContext& context, HWND dialog) {
  LauncherConfiguration& c = *context.configuration;
  c.snapshot_dirty = 1;
  // While the launcher is still in use the dialog stays attached in phase 2 and nothing more
  // happens here.
  if (!context.cancel_posted && !c.finished) return;
  context.original_settings_phase = kPhaseCancelled;
  // Posted because attach_original_settings_page is still working with the dialog. A Cancel sent
  // here could destroy it before that function has counted its controls.
  if (!PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0))
    log_message(LogLevel::Error, "Launcher late original settings Cancel refused: win32=%lu",
                static_cast<unsigned long>(GetLastError()));
}

// Configuration mode, OK: the game's own handler runs; a Save it refused
// leaves the dialog open in phase 3, which the owner hears of through its
// window (the Save's number tells a late report from the current one).
LRESULT save_for_configuration(LauncherContext& context, HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  LauncherConfiguration& c = *context.configuration;
  // The earlier value is kept and handed to restore_save_in_progress at the end, so a save that
  // already encloses this one is not ended early.
  const uint8_t saving = c.save_in_progress;
  c.save_in_progress = 1;
  // Phase and filtering must be recorded before the game's handler runs, since that handler may
  // destroy the dialog and detach reads both.
  context.original_settings_phase = kPhaseSaving;
  note_filtering_at_save(context);
  const LRESULT answer = DefSubclassProc(dialog, message, wparam, lparam);
  // detach clears original_settings_dialog, so a match means the window still exists. That alone
  // does not prove a refusal, because a dialog closed with EndDialog is destroyed later; hence a
  // posted report and no verdict here. If posting fails, the Save is refused directly.
  if (context.original_settings_phase == kPhaseSaving && context.original_settings_dialog == dialog &&
      !PostMessageW(context.own_window, kOriginalSaveReportMessage, static_cast<WPARAM>(context.original_save_sequence),
                    0))
    refuse_original_settings_save(context, owner_text(OwnerText::kCouldNotConfirmOriginalSave));
  restore_save_in_progress(&c, saving);
  return answer;
}

LRESULT handle_original_settings_message(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam,
                                         LauncherContext* context) {
  switch (message) {
    case WM_WINDOWPOSCHANGING:
      // lparam is the WINDOWPOS, which can still be changed before the dialog's own procedure
      // receives it.
      keep_hidden(lparam);
      break;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        refresh_native_option_availability(*context);
        // Returns directly because save_for_configuration has already passed the message on;
        // falling through would run the game's OK handler twice.
        if (context->configuration) return save_for_configuration(*context, dialog, message, wparam, lparam);
        context->original_settings_phase = kPhaseSaving;
        note_filtering_at_save(*context);
      }
      if (LOWORD(wparam) == IDCANCEL) {
        // The staged filtering is reverted first, and the old phase is tested before it is
        // overwritten: a Cancel during an unfinished Save has to end that Save as refused.
        revert_filtering_choice(*context);
        if (context->configuration && context->original_settings_phase == kPhaseSaving)
          refuse_original_settings_save(*context, owner_text(OwnerText::kOriginalSaveCancelled));
        context->original_settings_phase = kPhaseCancelled;
      }
      break;
    case WM_CLOSE:
      revert_filtering_choice(*context);
      context->original_settings_phase = kPhaseCancelled;
      break;
    case WM_NCDESTROY:
      // The subclass is removed in detach, yet the message still travels on to the dialog through
      // DefSubclassProc below.
      detach(*context, dialog);
      break;
    default:
      break;
  }
  return DefSubclassProc(dialog, message, wparam, lparam);
}

}  // namespace

// Returns true when the dialog is hosted, including a repeated call for the same one. Every
// rejection comes before the context is changed, so a false result leaves the launcher as it was.
bool attach_original_settings_page(HWND dialog) {
  LauncherContext* context = current_launcher_context();
  if (!context || (context->configuration && context->configuration->settings_backend) || !dialog ||
      dialog == context->game_dialog || !window_class_equals_nocase(dialog, L"#32770"))
    return false;
  if (!owned_by_launcher(*context, dialog)) return false;
  const LauncherHostDescription& host = launcher_host_description();
  // Both buttons are required because the launcher saves and cancels by pressing them. A host
  // without a recognition callback accepts any dialog that has them.
  if ((host.is_original_settings_dialog && !host.is_original_settings_dialog(dialog)) || !GetDlgItem(dialog, IDOK) ||
      !GetDlgItem(dialog, IDCANCEL))
    return false;
  if (context->original_settings_dialog == dialog) return true;
  if (!SetWindowSubclass(dialog, original_settings_subclass_proc, kNativeDialogSubclass,
                         reinterpret_cast<DWORD_PTR>(context)))
    return false;
  // Set ahead of the calls below, which receive the context but not the dialog.
  context->original_settings_dialog = dialog;
  create_option_group_mirrors(*context);
  if (host.filtering_flag) create_hidden_filtering_choice(*context);
  admit_texture_filtering(*context);
  context->original_settings_phase = kPhaseAttached;
  // A user already on page 1 or 2 stays there; from another page the launcher moves to page 1.
  if (context->current_page != 1 && context->current_page != 2) context->current_page = 1;
  context->scroll_offset = 0;
  ShowWindow(dialog, SW_HIDE);
  EnableWindow(context->own_window, TRUE);
  if (context->configuration) {
    join_configuration(*context, dialog);
  } else {
    rebuild_launcher_page(*context);
    SetForegroundWindow(context->own_window);
    SetFocus(context->own_window);
  }
  // Absent controls are counted and logged but do not stop the attachment;
  // build_original_settings_page leaves their rows out.
  uint32_t missing = 0;
  for (uint32_t i = 0; i < host.native_option_count; ++i) {
    const NativeOptionRow& option = host.native_options[i];
    if (GetDlgItem(dialog, static_cast<int>(option.control))) continue;
    ++missing;
    log_message(LogLevel::Debug, "Launcher declared native field missing: id=%d page=%u",
                static_cast<int>(option.control), option.page);
  }
  log_message(LogLevel::Debug,
              "Modern launcher: native advanced settings hosted as page; controls=%zu declared=%zu missing=%u "
              "owner=%p modern_owner=%d",
              context->page_rows.size(), static_cast<size_t>(host.native_option_count + host.extra_native_option_count),
              missing, static_cast<void*>(GetWindow(dialog, GW_OWNER)),
              GetWindow(dialog, GW_OWNER) == context->own_window ? 1 : 0);
  return true;
}

LRESULT CALLBACK original_settings_subclass_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                                 DWORD_PTR data) {
  // The pointer is the one given to SetWindowSubclass on attachment, so the context has to outlive
  // the subclass.
  auto* context = reinterpret_cast<LauncherContext*>(data);
  // In configuration mode every message holds off retirement while it runs.
  return run_busy_section(context,
                          [&] { return handle_original_settings_message(dialog, message, wparam, lparam, context); });
}

}  // namespace vorla::launcher
