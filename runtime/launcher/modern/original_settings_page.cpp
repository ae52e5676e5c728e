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

namespace vorla::launcher {
namespace {

// The dialog's phases: 0 none, 1 Setup pressed, 2 attached, 3 Save pressed,
// 4 cancelled or closed, 5 Setup returned without a dialog.
constexpr int32_t kPhaseAttached = 2;
constexpr int32_t kPhaseSaving = 3;
constexpr int32_t kPhaseCancelled = 4;

bool owned_by_launcher(const LauncherContext& context, HWND dialog) {
  const HWND owner = GetWindow(dialog, GW_OWNER);
  if (owner != context.game_dialog && owner != context.own_window) return false;
  return GetWindowThreadProcessId(dialog, nullptr) == GetWindowThreadProcessId(context.game_dialog, nullptr);
}

void detach(LauncherContext& context, HWND dialog) {
  const int32_t phase = context.original_settings_phase;
  bool filtering_saved = true;
  if (phase == kPhaseSaving && context.filtering_save_pending)
    filtering_saved = save_texture_filtering(context, context.filtering_at_save, context.anisotropic_at_save);
  RemoveWindowSubclass(dialog, original_settings_subclass_proc, kNativeDialogSubclass);
  if (context.filtering_combo) DestroyWindow(context.filtering_combo);
  context.filtering_combo = nullptr;
  destroy_option_group_mirrors(context);
  context.original_settings_dialog = nullptr;
  context.current_page = 0;
  context.scroll_offset = 0;
  rebuild_launcher_page(context);
  if (context.own_window) EnableWindow(context.own_window, TRUE);
  context.original_settings_phase = 0;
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
    PostMessageW(context.own_window, kRepeatPlayMessage, 0, 0);
    return;
  }
  context.play_pending = 0;
  if (context.own_window) SetFocus(context.own_window);
}

}  // namespace

bool attach_original_settings_page(HWND dialog) {
  LauncherContext* context = current_launcher_context();
  if (!context || (context->configuration && context->configuration->settings_backend) || !dialog ||
      dialog == context->game_dialog || !window_class_equals_nocase(dialog, L"#32770"))
    return false;
  if (!owned_by_launcher(*context, dialog)) return false;
  const LauncherHostDescription& host = launcher_host_description();
  if ((host.is_original_settings_dialog && !host.is_original_settings_dialog(dialog)) || !GetDlgItem(dialog, IDOK) ||
      !GetDlgItem(dialog, IDCANCEL))
    return false;
  if (context->original_settings_dialog == dialog) return true;
  if (!SetWindowSubclass(dialog, original_settings_subclass_proc, kNativeDialogSubclass,
                         reinterpret_cast<DWORD_PTR>(context)))
    return false;
  context->original_settings_dialog = dialog;
  create_option_group_mirrors(*context);
  if (host.filtering_flag) create_hidden_filtering_choice(*context);
  admit_texture_filtering(*context);
  context->original_settings_phase = kPhaseAttached;
  if (context->current_page != 1 && context->current_page != 2) context->current_page = 1;
  context->scroll_offset = 0;
  ShowWindow(dialog, SW_HIDE);
  EnableWindow(context->own_window, TRUE);
  rebuild_launcher_page(*context);
  SetForegroundWindow(context->own_window);
  SetFocus(context->own_window);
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
  auto* context = reinterpret_cast<LauncherContext*>(data);
  switch (message) {
    case WM_WINDOWPOSCHANGING:
      keep_hidden(lparam);
      break;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        context->original_settings_phase = kPhaseSaving;
        refresh_native_option_availability(*context);
        note_filtering_at_save(*context);
      }
      if (LOWORD(wparam) == IDCANCEL) {
        revert_filtering_choice(*context);
        context->original_settings_phase = kPhaseCancelled;
      }
      break;
    case WM_CLOSE:
      revert_filtering_choice(*context);
      context->original_settings_phase = kPhaseCancelled;
      break;
    case WM_NCDESTROY:
      detach(*context, dialog);
      break;
    default:
      break;
  }
  return DefSubclassProc(dialog, message, wparam, lparam);
}

}  // namespace vorla::launcher
