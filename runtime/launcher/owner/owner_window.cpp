// The hidden owner window: its timer drives the step inside the game's own
// modal loops, and its messages carry Play and the end of retirement.

#include <windows.h>

#include "runtime/core/log.h"
#include "runtime/launcher/launcher_configuration.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

// Null until WM_NCCREATE has stored the pointer and again after WM_NCDESTROY, so the caller has to
// check it.
LauncherContext* context_of(HWND window) {
  return reinterpret_cast<LauncherContext*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT handle_busy_message(LauncherContext& context, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  LauncherConfiguration* c = context.configuration.get();
  // Once the configuration is finished, a late Play, save report or close request is swallowed and
  // cannot act on it; other messages still reach the switch.
  if (c->finished && (message == kOriginalSaveReportMessage || message == kPlayMessage || message == WM_CLOSE))
    return 0;
  switch (message) {
    case kOriginalSaveReportMessage:
      // Only the report of the Save still awaited counts.
      if (context.original_settings_phase == kOriginalSaving && context.original_settings_dialog != nullptr &&
          static_cast<int32_t>(wparam) == context.original_save_sequence)
        refuse_original_settings_save(context, owner_text(OwnerText::kOriginalNotSaved));
      return 0;
    case kPlayMessage:
      apply_launcher_play(context);
      return 0;
    case WM_CLOSE:
      // Answering 0 without DefWindowProcW keeps the owner window alive, because the default
      // handling of WM_CLOSE would destroy it.
      c->quit_requested = 1;
      c->host_window.request_close();
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

void end_busy_section(LauncherContext* context, LauncherConfiguration* configuration) {
  if (configuration == nullptr) return;
  --configuration->busy_count;
  // Only the outermost section starts retirement. If a nested message finishes the configuration
  // at count 2, its exit leaves 1 and does nothing; the outer exit reaches 0 and begins it.
  if (configuration->busy_count == 0 && configuration->finished && context != nullptr)
    begin_launcher_retirement(*context);
}

LRESULT CALLBACK launcher_owner_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* context = static_cast<LauncherContext*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
    // Set here so that own_window is already valid while CreateWindowExW is still running.
    if (context) context->own_window = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  LauncherContext* context = context_of(window);
  if (context == nullptr || !context->configuration) return DefWindowProcW(window, message, wparam, lparam);
  if (message == WM_TIMER && wparam == kOwnerTimerId) {
    run_launcher_configuration_step();
    return 0;
  }
  if (message == kFinishRetirementMessage) {
    retire_modern_launcher();
    return 0;
  }
  if (message == WM_NCDESTROY) {
    // Both links are cut, so a message that still arrives finds no context and gets the default
    // handling.
    context->own_window = nullptr;
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return DefWindowProcW(window, message, wparam, lparam);
  }
  LauncherConfiguration* configuration = context->configuration.get();
  // Raised before the handler runs, since a modal loop inside it can re-enter this procedure.
  ++configuration->busy_count;
  LRESULT answer = 0;
  // An exception must not escape through the system's message dispatch. A failure becomes a quit
  // request, and the busy count is still lowered below.
  try {
    answer = handle_busy_message(*context, window, message, wparam, lparam);
  } catch (...) {
    configuration->quit_requested = 1;
    log_message(LogLevel::Error, "Launcher hidden configuration owner failed");
    answer = 0;
  }
  end_busy_section(context, configuration);
  return answer;
}

}  // namespace vorla::launcher
