// The modern launcher's creation over the game's dialog, its fonts, the
// subclass that keeps that dialog hidden, and the forwarding of Play and
// Exit to it.

#include "runtime/launcher/modern/modern_launcher.h"

#include <commctrl.h>

#include <cmath>
#include <memory>

#include "runtime/core/host_icon.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/launcher/dialogs/settings_dialog.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/owner/game_dialog_binding.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

// The context of the covered dialog; it goes with that dialog.
// The context this launcher made, while it lives.
std::unique_ptr<LauncherContext> g_modern_context;

// Design heights in LauncherFont order, from title 27 to text 20. create_launcher_fonts walks this
// table and its list of faces with the same index, so a new font needs an entry in both and in the
// enum.
constexpr float kFontSizes[] = {27, 54, 38, 26, 20, 20};
static_assert(std::size(kFontSizes) == 6);


bool is_combo(HWND dialog, int control) { return window_class_equals_nocase(GetDlgItem(dialog, control), L"ComboBox"); }

// The path is copied into kept before registration and stays there even when that fails; a null or
// empty path leaves kept alone. FR_PRIVATE limits the font to this process.
bool register_file_font(const wchar_t* path, std::wstring& kept) {
  if (!path || !*path) return false;
  kept = path;
  return AddFontResourceExW(path, FR_PRIVATE, nullptr) > 0;
}

// Asks the host for each font by role number and registers it from memory. A role that fails is
// logged and skipped, so the remaining roles still load and the launcher falls back to other
// faces.
void register_embedded_fonts(LauncherContext& context) {
  const LauncherHostDescription& host = launcher_host_description();
  if (!host.font_payload) return;
  // Role 2 is the title font and is requested only when the host also names its face, because
  // create_launcher_fonts could not select it without that name.
  const uint32_t roles = host.title_face ? 3 : 2;
  for (uint32_t role = 0; role < roles; ++role) {
    const FontPayload payload = host.font_payload(role);
    DWORD installed = 0;
    // An empty payload leaves the handle null and so takes the same path as a failed registration.
    HANDLE handle = payload.data && payload.size
                        ? AddFontMemResourceEx(const_cast<void*>(payload.data), payload.size, nullptr, &installed)
                        : nullptr;
    if (!handle) {
      log_message(LogLevel::Error, "Launcher embedded font registration failed: role=%u", role);
      continue;
    }
    context.memory_fonts.push_back(handle);
    if (role == 2) context.embedded_title_font_registered = 1;
  }
}

// A face named by the host wins even if no font was registered here. Otherwise the choice rests on
// whether the first font file loaded.
const wchar_t* display_face(const LauncherContext& context) {
  const LauncherHostDescription& host = launcher_host_description();
  if (host.display_face) return host.display_face;
  return context.file_font_1_registered ? L"Univers LT CYR 59 UltraCn" : L"Segoe UI";
}

// Returns 0 on failure, which includes the class being registered already; the caller tells the
// two apart through GetLastError.
ATOM register_launcher_class() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = modern_launcher_window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kModernLauncherClass;
  return RegisterClassExW(&window_class);
}

RECT primary_work_area() {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // The full primary screen is the fallback should the monitor query fail.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) work = info.rcWork;
  return work;
}

// Scales the design size by dpi_scale and centres it in the primary work area, so dpi_scale must
// be set first. A work area 1920 wide starting at 0 and a scaled width of 1000 give left = (1920 -
// 1000) / 2 = 460.
void place_window(LauncherContext& context) {
  const RECT work = primary_work_area();
  const int width = static_cast<int>(std::lround(kDesignWidth * context.dpi_scale));
  const int height = static_cast<int>(std::lround(kDesignHeight * context.dpi_scale));
  const int left = work.left + (work.right - work.left - width) / 2;
  const int top = work.top + (work.bottom - work.top - height) / 2;
  SetWindowPos(context.own_window, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// All three callbacks are required together. create_modern_launcher relies on this when it calls
// vulkan_backend_selected without testing it again.
bool hosts_api_choice() {
  const LauncherHostDescription& host = launcher_host_description();
  return host.adapter_supports_vulkan && host.select_graphics_backend && host.vulkan_backend_selected;
}

// The list has no WS_VISIBLE and no size; it only holds rows and a selection. As a child of the
// own window it is destroyed with that window, and for a child the menu argument carries the
// control identifier.
HWND create_hidden_list(const LauncherContext& context, int identifier) {
  return CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 0, 0, context.own_window,
                         reinterpret_cast<HMENU>(static_cast<intptr_t>(identifier)), GetModuleHandleW(nullptr),
                         nullptr);
}

// Shows the window in front; a foreground lock of another thread is worked
// around once by sharing its input state, else the task bar button flashes.
void bring_to_front(HWND window) {
  ShowWindow(window, SW_SHOWNORMAL);
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  if (!SetForegroundWindow(window)) {
    const DWORD foreground_thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    const DWORD own_thread = GetCurrentThreadId();
    // Attaching is skipped when there is no foreground window or when it already belongs to this
    // thread; attached records whether there is something to undo.
    const bool attached = foreground_thread && foreground_thread != own_thread &&
                          AttachThreadInput(own_thread, foreground_thread, TRUE);
    SetForegroundWindow(window);
    SetFocus(window);
    // The detach has to follow at once, since threads that share input state can stall each other.
    if (attached) AttachThreadInput(own_thread, foreground_thread, FALSE);
    if (GetForegroundWindow() != window) {
      FLASHWINFO flash{sizeof(flash), window, FLASHW_ALL, 2, 0};
      FlashWindowEx(&flash);
    }
  }
  log_message(LogLevel::Debug, "Modern launcher: initial foreground=%d", GetForegroundWindow() == window ? 1 : 0);
}

// Runs when the posted kResynchroniseMessage arrives. It reads the game's choices into the
// context, then rebuilds the page from them, so the import must come first. Without a
// configuration the window is brought to the front; with one, the snapshot is published instead.
void resynchronise(LauncherContext& context) {
  LauncherConfiguration* c = context.configuration.get();
  // The game's choices are imported only over a settled graphics result;
  // the owner's step runs the import once it is.
  if (c && (c->graphics_pending || launcher_attachment_active(context))) {
    // Both flags are set so that the skipped import and the stale snapshot are remembered. The
    // page is not rebuilt and launcher_ready is not called on this path.
    c->snapshot_dirty = 1;
    c->refresh_deferred = 1;
    return;
  }
  import_game_dialog_choices(context);
  rebuild_launcher_page(context);  // refreshes the API choice
  if (c) {
    c->snapshot_dirty = 1;
    republish_launcher_snapshot(context);
  } else {
    bring_to_front(context.own_window);
  }
  // The host is told last, when the imported values and the page are in place.
  if (const auto ready = launcher_host_description().launcher_ready) ready();
}

// Configuration mode: the game's dialog joins the running configuration,
// hidden; the settings window stays the visible launcher.
bool attach_to_configuration(LauncherContext& context, HWND dialog) {
  const LauncherConfiguration& c = *context.configuration;
  // Only the owner thread may attach, only while the configuration is unfinished, and only one
  // game dialog at a time. The thread matters also because a window can be subclassed only from
  // its own thread.
  if (c.owner_thread != GetCurrentThreadId() || c.finished || context.game_dialog != nullptr) return false;
  if (!is_combo(dialog, kGameCustomGame) || !is_combo(dialog, kGameAcceleration) || !GetDlgItem(dialog, kGameSetup) ||
      !GetDlgItem(dialog, kGameExit))
    return false;
  // The subclass and the property are set before the context is changed, so a failure of either
  // leaves the context as it was.
  if (!SetWindowSubclass(dialog, native_dialog_subclass_proc, kNativeDialogSubclass,
                         reinterpret_cast<DWORD_PTR>(&context)))
    return false;
  // This property marks the dialog as covered; create_modern_launcher returns true at once when it
  // finds it. If it cannot be set, the subclass is taken off again.
  if (!SetPropW(dialog, kModernLauncherClass, reinterpret_cast<HANDLE>(&context))) {
    RemoveWindowSubclass(dialog, native_dialog_subclass_proc, kNativeDialogSubclass);
    return false;
  }
  context.game_dialog = dialog;
  ShowWindow(dialog, SW_HIDE);
  context.configuration->snapshot_dirty = 1;
  // Posted rather than called, so that the import waits until the thread takes messages again
  // instead of running inside the present call.
  PostMessageW(dialog, kResynchroniseMessage, 0, 0);
  return true;
}

// Called while the dialog is being destroyed. The property and the subclass go first, because both
// carry the context pointer. A launcher with a configuration then starts its retirement and keeps
// its context; one made over the dialog is torn down here.
void release_dialog(HWND dialog, LauncherContext* context) {
  RemovePropW(dialog, kModernLauncherClass);
  RemoveWindowSubclass(dialog, native_dialog_subclass_proc, kNativeDialogSubclass);
  if (!context) return;
  if (context->configuration) {
    // The owner retires once nothing of the game's is attached any more.
    context->game_dialog = nullptr;
    context->configuration->pending_request_state = 0;
    begin_launcher_retirement(*context);
    return;
  }
  // The window goes before the context, whose pointer it was given on creation.
  if (context->own_window) DestroyWindow(context->own_window);
  // Only the context owned here is freed. The current-context pointer is cleared beforehand so
  // that it does not outlive the object.
  if (g_modern_context.get() == context) {
    set_current_launcher_context(nullptr);
    g_modern_context.reset();
  }
}

std::wstring selected_row_text(HWND combo) {
  return read_combo_row_text(combo, static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0)));
}

// Writes everything Play depends on and stops at the first failure, in which case
// forward_launcher_play does not send Play. Values saved before the failure stay saved.
bool commit_start_page(LauncherContext& context) {
  const LauncherHostDescription& host = launcher_host_description();
  enforce_hardware_tnl(context);
  const HWND acceleration = GetDlgItem(context.game_dialog, kGameAcceleration);
  // enforce_hardware_tnl reports nothing back, so its success is checked here by reading the
  // selected row again and looking for the fragment.
  const std::wstring acceleration_text = selected_row_text(acceleration);
  if (host.acceleration_fragment && find_wide_substring(acceleration_text, host.acceleration_fragment) < 0)
    return false;
  if (log_level_enabled(LogLevel::Debug)) {
    const HWND adapters = GetDlgItem(context.game_dialog, kGameAdapterList);
    const HWND modes = GetDlgItem(context.game_dialog, kGameModeList);
    log_message(LogLevel::Debug, "Launcher Play: acceleration_index=%lld label=%ls adapter_index=%lld mode=%ls",
                static_cast<long long>(SendMessageW(acceleration, CB_GETCURSEL, 0, 0)), acceleration_text.c_str(),
                static_cast<long long>(SendMessageW(adapters, CB_GETCURSEL, 0, 0)), selected_row_text(modes).c_str());
  }
  if (!context.embedded_settings_dialog || !save_embedded_settings(context.embedded_settings_dialog)) return false;
  // The API choice is written before the GPU, which is saved only if the host reports Vulkan as
  // selected or has no way to report it.
  if (context.api_combo && host.save_backend && !host.save_backend(context.vulkan_selected)) return false;
  if (context.gpu_combo && (!host.vulkan_backend_selected || host.vulkan_backend_selected())) {
    const int row = static_cast<int>(SendMessageW(context.gpu_combo, CB_GETCURSEL, 0, 0));
    // With no row selected CB_GETCURSEL gives -1; the stored GPU is then left as it is and Play
    // still goes on.
    if (row >= 0 && static_cast<size_t>(row) < context.gpu_identifiers.size() &&
        !save_shared_setting(L"Renderer", L"GPU", context.gpu_identifiers[static_cast<size_t>(row)].c_str()))
      return false;
  }
  // The first-run mark is cleared last, so a failed save above leaves it untouched.
  if (!save_shared_setting(L"Launcher", host.first_run_key ? host.first_run_key : L"FirstRun", L"0")) return false;
  log_message(LogLevel::Info, "Modern launcher: Play forwarded to native launcher; custom-game selection preserved");
  return true;
}

}  // namespace

float fit_launcher_scale(float dpi_scale, const RECT& work) {
  // The tighter of the two axes decides, which keeps the proportions. If the work area is exactly
  // 32 pixels larger than the design both ways, fit is 1.0: a dpi_scale of 1.5 comes down to 1.0,
  // and one of 1.0 stays.
  const float fit = std::min(static_cast<float>(work.right - work.left - 32) / kDesignWidth,
                             static_cast<float>(work.bottom - work.top - 32) / kDesignHeight);
  return fit < dpi_scale ? fit : dpi_scale;
}

// Needs dpi_scale and the font registration flags to be set. It may be called again, since the
// previous fonts are deleted before new ones are made.
void create_launcher_fonts(LauncherContext& context) {
  const LauncherHostDescription& host = launcher_host_description();
  for (HFONT& font : context.fonts) {
    if (font) DeleteObject(font);
    font = nullptr;
  }
  context.fitted_fonts.clear();
  const wchar_t* display = display_face(context);
  // The title face falls back in steps: the host's embedded font if it was registered, the second
  // font file, then Impact.
  const wchar_t* title = context.embedded_title_font_registered && host.title_face ? host.title_face
                         : context.file_font_2_registered                        ? L"ITCMachine-Medium"
                                                                                 : L"Impact";
  const wchar_t* heading = host.heading_face ? host.heading_face : display;
  const wchar_t* faces[] = {title, heading, heading, display, display, host.text_face ? host.text_face : display};
  for (size_t i = 0; i < context.fonts.size(); ++i) {
    // A negative height asks for the character height without internal leading. At a scale of 1.5
    // the title's 27 becomes 40.5, rounded to 41 and passed as -41.
    const int height = -static_cast<int>(std::lround(context.dpi_scale * kFontSizes[i]));
    context.fonts[i] = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                   CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, faces[i]);
  }
}

void repaint_launcher(const LauncherContext& context) {
  // The check matters: InvalidateRect with a null window would invalidate every window on the
  // desktop.
  if (context.own_window) InvalidateRect(context.own_window, nullptr, FALSE);
}

// Either joins the dialog to a running configuration or builds a new launcher over it. In the
// second case the context stays local until the last step that can fail has succeeded, so an
// earlier return frees it and leaves the game's dialog visible.
bool create_modern_launcher(HWND dialog) {
  LauncherContext* running = current_launcher_context();
  // A configuration with a settings backend refuses the dialog even before the check for one
  // already covered.
  if (running && running->configuration && running->configuration->settings_backend) return false;
  if (GetPropW(dialog, kModernLauncherClass)) return true;
  if (running && running->configuration) return attach_to_configuration(*running, dialog);
  // A second modern launcher is never made.
  if (running) return false;
  // These four controls identify the game's startup dialog; any other dialog is turned away before
  // something is created.
  if (!is_combo(dialog, kGameCustomGame) || !is_combo(dialog, kGameAcceleration) || !GetDlgItem(dialog, kGameSetup) ||
      !GetDlgItem(dialog, kGameExit))
    return false;
  // The scope lasts to the end of the function and so spans both the window's creation and the
  // measurements that follow it.
  PerMonitorDpiScope dpi_scope;
  std::unique_ptr<LauncherContext> context = create_launcher_context();
  context->game_dialog = dialog;
  const LauncherHostDescription& host = launcher_host_description();
  context->file_font_1_registered = register_file_font(host.font_file_1, context->font_path_1);
  context->file_font_2_registered = register_file_font(host.font_file_2, context->font_path_2);
  register_embedded_fonts(*context);

  const ATOM atom = register_launcher_class();
  // The atom is recorded only if this call registered the class, not when the class existed
  // already.
  if (atom) context->owner_class_atom = atom;
  // The error is read straight away, before another call can overwrite it. An already existing
  // class is no obstacle to creating the window.
  const DWORD class_error = atom ? ERROR_SUCCESS : GetLastError();
  HWND window = nullptr;
  if (atom || class_error == ERROR_CLASS_ALREADY_EXISTS)
    window = CreateWindowExW(WS_EX_APPWINDOW, kModernLauncherClass, host.window_title,
                             WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, kDesignWidth, kDesignHeight, nullptr,
                             nullptr, GetModuleHandleW(nullptr), context.get());
  if (!window) {
    log_message(LogLevel::Error, "Modern launcher creation failed=%lu; native launcher retained",
                atom || class_error == ERROR_CLASS_ALREADY_EXISTS ? GetLastError() : class_error);
    return false;
  }
  assign_window_icons(window);
  // The DPI can be asked only of an existing window, so the window is created at design size and
  // scaled afterwards. A result of 0 counts as 96, hence scale 1.0; 144 gives 1.5 before fitting.
  const UINT dpi = GetDpiForWindow(window);
  context->dpi_scale = fit_launcher_scale(static_cast<float>(dpi ? dpi : 96) / 96.0f, primary_work_area());
  create_launcher_fonts(*context);
  place_window(*context);
  context->embedded_settings_dialog = create_embedded_settings_dialog(window);
  if (hosts_api_choice()) {
    // The configured backend is preferred; the currently selected one is used only when the host
    // cannot report the configuration.
    context->vulkan_selected = (host.configured_backend_is_vulkan ? host.configured_backend_is_vulkan()
                                                                  : host.vulkan_backend_selected())
                                   ? 1
                                   : 0;
    context->api_combo = create_hidden_list(*context, kApiList);
  }
  if (host.resolution_picker) context->resolution_combo = create_hidden_list(*context, kResolutionList);
  if (!context->api_combo) fill_modern_gpu_list(*context);

  if (!context->embedded_settings_dialog ||
      !SetWindowSubclass(dialog, native_dialog_subclass_proc, kNativeDialogSubclass,
                         reinterpret_cast<DWORD_PTR>(context.get()))) {
    // Destroying the window takes its child lists with it. Nothing has been published yet, so no
    // global refers to the context that is about to be freed.
    DestroyWindow(window);
    return false;
  }
  // The reference is taken before the move, after which the local pointer is empty; the object
  // itself stays at the same address that the window and subclass hold.
  LauncherContext& live = *context;
  g_modern_context = std::move(context);
  set_current_launcher_context(&live);
  SetPropW(dialog, kModernLauncherClass, reinterpret_cast<HANDLE>(&live));
  ShowWindow(dialog, SW_HIDE);
  // This first page is built before the game's choices are read; the message posted next imports
  // them and builds it again.
  rebuild_launcher_page(live);
  PostMessageW(dialog, kResynchroniseMessage, 0, 0);
  log_message(LogLevel::Info, "Modern launcher attached: borderless pages; font=%s; original handlers retained",
              !live.memory_fonts.empty()     ? "embedded Univers"
              : live.file_font_1_registered ? "Univers condensed"
                                            : "Segoe UI fallback");
  return true;
}

namespace {

LRESULT handle_native_dialog_message(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam,
                                     LauncherContext* context) {
  switch (message) {
    case WM_WINDOWPOSCHANGING:
      // The position record is changed before the message is passed on, so the dialog's own
      // handling already sees the hide.
      keep_hidden(lparam);
      break;
    case kResynchroniseMessage:
      if (context) resynchronise(*context);
      return 0;
    case WM_NCDESTROY:
      // The context may be freed by this call, so only the dialog's default handling follows.
      release_dialog(dialog, context);
      break;
    case WM_COMMAND:
      if (LOWORD(wparam) == kGameSetup && context) {
        // The game's handler runs to its end first. If the phase is still 1 afterwards, no
        // settings dialog was attached while it ran, and the page reports that.
        const LRESULT result = DefSubclassProc(dialog, message, wparam, lparam);
        if (context->original_settings_phase == 1) {
          context->original_settings_phase = 5;
          context->status_text = owner_text(OwnerText::kOriginalNotAttached);
          if (context->configuration) context->configuration->snapshot_dirty = 1;
          repaint_launcher(*context);
          log_message(LogLevel::Error, "Launcher original settings handler returned without a matching dialog");
        }
        return result;
      }
      break;
    default:
      break;
  }
  return DefSubclassProc(dialog, message, wparam, lparam);
}

}  // namespace

LRESULT CALLBACK native_dialog_subclass_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                             DWORD_PTR data) {
  // The pointer stored by SetWindowSubclass; release_dialog removes the subclass before it frees
  // the context.
  auto* context = reinterpret_cast<LauncherContext*>(data);
  // In configuration mode every message holds off retirement while it runs.
  return run_busy_section(context,
                          [&] { return handle_native_dialog_message(dialog, message, wparam, lparam, context); });
}

// Searches for the first row whose text contains the host's fragment and selects it. Without a
// fragment the list stays free. Without a match the selection stays too, and commit_start_page
// then refuses Play because the selected text lacks the fragment.
void enforce_hardware_tnl(LauncherContext& context) {
  const LauncherHostDescription& host = launcher_host_description();
  if (!host.acceleration_fragment) return;
  const HWND list = GetDlgItem(context.game_dialog, kGameAcceleration);
  // A missing list counts as empty and so ends in the error below.
  const int count = list ? static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0)) : 0;
  int found = -1;
  for (int row = 0; row < count && found < 0; ++row)
    if (find_wide_substring(read_combo_row_text(list, row), host.acceleration_fragment) >= 0) found = row;
  if (found < 0) {
    log_message(LogLevel::Error, "Launcher: native Hardware T&L entry unavailable; launch blocked");
    return;
  }
  // The game is notified only if the selection really changes.
  if (SendMessageW(list, CB_GETCURSEL, 0, 0) != found) {
    select_combo_row_and_notify(list, found);
    log_message(LogLevel::Info, "Launcher: Software T&L replaced by Hardware T&L through native selection");
  }
  EnableWindow(list, FALSE);
}

// Routes the request by page. An open original settings dialog takes it on pages 0 to 2; otherwise
// page 0 goes to the game's dialog and the other pages save or discard the embedded settings.
bool forward_launcher_play(LauncherContext& context, bool commit) {
  context.open_dropdown = -1;
  const int32_t page = context.current_page;
  if (context.original_settings_dialog && page <= 2) {
    // From the start page the settings dialog must close first, so the flags keep whether Play or
    // Exit was asked for.
    if (page == 0) {
      context.play_pending = commit ? 1 : 0;
      context.cancel_pending = commit ? 0 : 1;
    }
    PostMessageW(context.original_settings_dialog, WM_COMMAND, commit ? IDOK : IDCANCEL, 0);
    return true;
  }
  // A filtering choice whose save failed is written again before anything else.
  if (commit && context.filtering_staged &&
      !save_texture_filtering(context, context.staged_filtering, context.staged_filtering_maximum))
    return false;
  if (page == 0) {
    // A failed save returns before the command is posted, so the game does not start on
    // half-written values.
    if (commit && !commit_start_page(context)) return false;
    // With no dialog, or a finished configuration, no command is sent but the request still counts
    // as done.
    if (context.game_dialog && (!context.configuration || !context.configuration->finished)) {
      const int command = commit ? kGamePlay : kGameExit;
      // This has the form of a real button click: identifier, BN_CLICKED and the button's handle.
      // Being posted, it is handled after this function has returned.
      PostMessageW(context.game_dialog, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(context.game_dialog, command)));
    }
    return true;
  }
  if (commit && !(context.embedded_settings_dialog && save_embedded_settings(context.embedded_settings_dialog)))
    return false;
  // Reached after a successful save or a discard. Replacing the dialog drops edits that were not
  // saved; a failed save returns earlier and keeps them on screen.
  if (context.embedded_settings_dialog) DestroyWindow(context.embedded_settings_dialog);
  context.embedded_settings_dialog = create_embedded_settings_dialog(context.own_window);
  context.status_text = owner_text(commit ? OwnerText::kSettingsSaved : OwnerText::kChangesDiscarded);
  rebuild_launcher_page(context);
  SetFocus(context.own_window);
  return true;
}

void rebuild_launcher_page(LauncherContext& context) {
  // The refreshes come before build_page_rows so that the rows are built from current choices and
  // availability.
  refresh_api_choice(context);
  refresh_native_option_availability(context);
  refresh_resolution_choices(context);
  build_page_rows(context.page_rows, context, context.current_page);
  // Dropdown, hover and tooltip refer to the old rows and are reset. Focus keeps its index while
  // that exists: with 4 rows, row 3 stays focused and row 5 goes back to 0.
  context.open_dropdown = -1;
  context.hovered_row = -1;
  context.tooltip_text.clear();
  const int32_t rows = static_cast<int32_t>(context.page_rows.size());
  if (rows < 2 || context.focused_row >= rows || context.focused_row < 0) context.focused_row = 0;
  repaint_launcher(context);
}

}  // namespace vorla::launcher
