/*
 * Carries the saved graphics selection into the game's startup dialog and the launcher's hidden
 * combo boxes when there is no settings backend. apply_renderer_choice is the entry: it waits
 * until discovery, the display and the dialog are ready, then hands over the renderer and, if the
 * game's dialog exists, binds the display to it. Progress is kept in two bits of
 * pending_request_state, kRendererApplied and then kGameDialogBound, so a later call resumes at
 * the unfinished step. A new graphics selection clears both bits and the sequence starts again.
 */
#include "runtime/launcher/owner/game_dialog_binding.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <string>

#include "runtime/core/log.h"
#include "runtime/launcher/dialogs/settings_dialog_controls.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/owner_texts.h"
#include "runtime/vk/gpu_selection.h"

namespace vorla::launcher {
namespace {

void add_row(HWND list, const std::wstring& text) {
  SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// -1 stands for a missing list as well as for a list with no selection, because CB_GETCURSEL then
// returns CB_ERR.
int selected_row(HWND list) { return list ? static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0)) : -1; }

// Displays are matched by device name, not by position. Null means the selected display is not
// among the current choices.
const DisplayChoice* selected_display(const LauncherConfiguration& c) {
  for (const DisplayChoice& choice : display_choices())
    if (choice.device_name == c.selection.display_device_name) return &choice;
  return nullptr;
}

// The row of the game's adapter list that names the selected display, or -1.
int adapter_row_for_selection(const LauncherContext& context) {
  // A missing list counts as zero rows, so it ends in the same -1 as a display the list does not
  // name.
  const HWND adapters = GetDlgItem(context.game_dialog, kGameAdapterList);
  const int count = adapters ? static_cast<int>(SendMessageW(adapters, CB_GETCOUNT, 0, 0)) : 0;
  for (int row = 0; row < count; ++row) {
    const DisplayChoice* choice = display_choice_for_row(adapters, row);
    if (choice && choice->device_name == context.configuration->selection.display_device_name) return row;
  }
  return -1;
}

// Hands the effective renderer to the runtime and to the embedded settings
// dialog's VSync list; false when the runtime refused it.
bool apply_renderer(LauncherContext& context, uint8_t effective, int adapter) {
  LauncherConfiguration& c = *context.configuration;
  const LauncherHostDescription& host = owner_host_description();
  // With the bit already set, an earlier call got this far but the dialog was not bound. The host
  // callbacks are then skipped, and only the launcher's own state is brought up to date.
  const bool applied = (c.pending_request_state & kRendererApplied) != 0;
  if (!applied && host.select_graphics_backend &&
      !host.select_graphics_backend(effective, static_cast<uint32_t>(adapter))) {
    // The applied bit stays clear on this path, so the next call asks the runtime again.
    context.status_text = owner_text(OwnerText::kRendererNotApplied);
    return false;
  }
  context.vulkan_selected = c.selection.api == 1 ? 1 : 0;
  // The comparison must come before vsync_backend is overwritten below. The list is refreshed only
  // when the renderer really changes, with the row remembered for the new one.
  if (!applied && host.refresh_vsync_choices && c.vsync_backend != effective)
    host.refresh_vsync_choices(context.embedded_settings_dialog, context.remembered_vsync_rows[effective]);
  c.vsync_backend = effective;
  c.pending_request_state |= kRendererApplied;
  // The combo's rows run opposite to the renderer values: renderer 1 is row 0 and renderer 0 is
  // row 1.
  if (context.api_combo) SendMessageW(context.api_combo, CB_SETCURSEL, effective == 1 ? 0 : 1, 0);
  ::vorla::startup::stage_launcher_gpu_preference(c.selection.gpu_preference);
  return true;
}

// Chooses the selected display in the game's dialog and lets the game's
// own choices follow it.
void bind_game_dialog(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  // Without a matching row the bound bit stays clear, so the binding is tried again on a later
  // call.
  const int row = adapter_row_for_selection(context);
  if (row < 0) {
    context.status_text = owner_text(OwnerText::kNoDisplayBinding);
    return;
  }
  // The adapter is selected with its notification first; the saved choices and the resolution list
  // are handled afterwards, so that they apply to the chosen adapter.
  select_combo_row_and_notify(GetDlgItem(context.game_dialog, kGameAdapterList), row);
  enforce_hardware_tnl(context);
  restore_launcher_saved_choices(context);
  refresh_resolution_choices(context);
  apply_texture_filtering_choice(context);
  // When the list has rows but no saved resolution took hold, the native mode is chosen and the
  // list is read again to show it. An empty list is left alone.
  if (context.resolution_combo && selected_row(context.resolution_combo) < 0 &&
      SendMessageW(context.resolution_combo, CB_GETCOUNT, 0, 0) > 0) {
    select_native_mode(context);
    refresh_resolution_choices(context);
  }
  // Set last, so that only a complete pass counts as bound; clearing the text then removes the
  // message of an earlier failed attempt.
  c.pending_request_state |= kGameDialogBound;
  context.status_text.clear();
}

}  // namespace

// Keeps gpu_identifiers parallel to the combo's rows: index 0 is "auto" and index n the nth
// discovered GPU. Both must be refilled together, or a row would stand for the wrong identifier.
void fill_configuration_gpu_list(LauncherContext& context) {
  if (!context.configuration || context.configuration->settings_backend) return;
  const LauncherConfiguration& c = *context.configuration;
  // The combo is created without WS_VISIBLE and only holds state. If creation fails, gpu_combo
  // stays null and the next call tries again.
  if (!context.gpu_combo) {
    context.gpu_combo = CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 1, 1,
                                        context.own_window, reinterpret_cast<HMENU>(static_cast<intptr_t>(kGpuList)),
                                        GetModuleHandleW(nullptr), nullptr);
    if (!context.gpu_combo) {
      log_message(LogLevel::Error, "Launcher CPU GPU control creation failed: win32=%lu continuation=1",
                  static_cast<unsigned long>(GetLastError()));
      return;
    }
  }
  SendMessageW(context.gpu_combo, CB_RESETCONTENT, 0, 0);
  context.gpu_identifiers.assign(1, L"auto");
  add_row(context.gpu_combo, owner_text(OwnerText::kAutomaticGpu, current_ui_language()));
  // A preference that matches no discovered GPU leaves -1, which clears the combo's selection. If
  // the second of two GPUs is preferred, there are three identifiers after it is added, so the row
  // is 2.
  int selected = c.selection.gpu_preference == L"auto" ? 0 : -1;
  for (const GpuRecord& gpu : c.graphics_status.gpus) {
    context.gpu_identifiers.push_back(gpu.identifier);
    add_row(context.gpu_combo, gpu.label);
    if (gpu.identifier == c.selection.gpu_preference) selected = static_cast<int>(context.gpu_identifiers.size()) - 1;
  }
  SendMessageW(context.gpu_combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

void apply_renderer_choice(LauncherContext& context) {
  if (!context.configuration || context.configuration->settings_backend) return;
  LauncherConfiguration& c = *context.configuration;
  // The bound bit makes repeated calls cheap: the owner's step calls this on each ordinary pass,
  // and nothing happens until a new selection clears the bit.
  if (c.graphics_pending || c.renderer_apply_in_progress || (c.pending_request_state & kGameDialogBound) ||
      c.quit_requested)
    return;
  // The renderer may be applied before the game's dialog exists. The display half then waits for
  // the dialog, and after that for the import of its choices.
  if ((c.pending_request_state & kRendererApplied) && context.game_dialog == nullptr) return;
  if (context.game_dialog != nullptr && !context.game_dialog_imported) return;

  const DisplayChoice* display = selected_display(c);
  const GraphicsStatusRecord& g = c.graphics_status;
  // Discovery's answer outranks the saved choice. With api 1 selected but 0 reported as effective,
  // the native renderer's availability is the one tested here.
  const uint8_t effective = g.effective_renderer_known ? g.effective_renderer : c.selection.api;
  if (g.renderer_status[effective == 1 ? kVulkanRenderer : kNativeRenderer].availability != 1) return;
  if (display == nullptr) {
    context.status_text = owner_text(OwnerText::kDisplayUnavailable);
    c.snapshot_dirty = 1;
    return;
  }

  // Compared after the apply, so that the form is republished only when a bit or the message
  // changed.
  const uint16_t state_before = c.pending_request_state;
  const std::wstring notice_before = context.status_text;
  c.renderer_apply_in_progress = 1;
  // The apply ends here however it ends: a flag left set would hold back
  // every later graphics result, Save and retirement. A binding left half
  // done is completed by the next apply (the bound bit is not set yet).
  try {
    // Read before apply_renderer, which may refill the list. The row is stored under the renderer
    // the list was showing, so switching back can restore it.
    const int vsync = selected_row(GetDlgItem(context.embedded_settings_dialog, settings_dialog::kVsyncList));
    context.remembered_vsync_rows[c.vsync_backend == 1 ? 1 : 0] = vsync;
    if (apply_renderer(context, effective, static_cast<int>(display->adapter_index)) && context.game_dialog != nullptr)
      bind_game_dialog(context);
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Launcher renderer binding failed: %s", error.what());
    context.status_text = owner_text(OwnerText::kRendererNotApplied);
  }
  c.renderer_apply_in_progress = 0;
  // begin_launcher_retirement does not post its finishing message while an apply is in progress.
  // If retirement began during this one, it is called again now that the flag is clear.
  if (c.finished)
    begin_launcher_retirement(context);
  else if (c.pending_request_state != state_before || context.status_text != notice_before)
    c.snapshot_dirty = 1;
}

bool launcher_attachment_active(const LauncherContext& context) {
  if (context.dialog_import_running) return true;
  const LauncherConfiguration* c = context.configuration.get();
  return c != nullptr && (c->step_running || c->renderer_apply_in_progress || c->save_in_progress);
}

}  // namespace vorla::launcher
