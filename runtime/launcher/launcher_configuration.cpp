// The launcher's configuration owner: its creation on the game's main
// thread, the step, the startup session's queries and results, and
// retirement, after which a small record keeps answering the session.

#include "runtime/launcher/launcher_configuration.h"

#include <windows.h>

#include <commctrl.h>

#include <exception>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "runtime/core/host_icon.h"
#include "runtime/core/log.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_binding.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/launcher_snapshot.h"

namespace vorla::launcher {
namespace {

// Upper bounds that validate_configuration_request applies to a request before any window is
// created.
constexpr size_t kMostDisplays = 64;
constexpr size_t kMostDisplayName = 256;
constexpr size_t kMostDisplayLabel = 1024;
constexpr size_t kMostGpuPreference = 128;
constexpr size_t kMostModes = 16384;
constexpr wchar_t kOwnerTitle[] = L"VORLA launcher configuration owner";

// Child identifiers of the two hidden combo boxes on the owner window.
constexpr int kApiControl = 27937;
constexpr int kResolutionControl = 27939;

#if defined(VORLA_TEST_SEAMS)
// While this is set, the public functions answer from the script and do not touch a real launcher.
LauncherScript* g_script = nullptr;
const LauncherHostDescription* g_test_host = nullptr;
#endif

LauncherScript* script() {
#if defined(VORLA_TEST_SEAMS)
  return g_script;
#else
  // Outside test builds the result is constantly null, so the scripted branches below are never
  // taken.
  return nullptr;
#endif
}

// The one live context; only the owner thread changes it.
RetiredLauncherResult g_retired;

// A refusal of the creation; its stage, category and code are logged.
struct CreationRefused {
  uint32_t stage;
  uint32_t category;
  uint32_t code;
  // 1 when win32 holds an error code worth logging; refuse leaves both at 0.
  uint32_t win32_valid;
  unsigned long win32;
};

// Leaves build_configuration at once; create_launcher_configuration_owner catches the refusal,
// deletes the partial context and logs it.
[[noreturn]] void refuse(uint32_t stage, uint32_t category, uint32_t code) {
  throw CreationRefused{stage, category, code, 0, 0};
}

// The last error is read here, at the throw, and travels in the exception, so the cleanup that
// follows cannot alter the code that is logged.
[[noreturn]] void refuse_with_error(uint32_t stage, uint32_t category, uint32_t code) {
  throw CreationRefused{stage, category, code, 1, GetLastError()};
}

// Process, thread and epoch make the name distinct for each launcher: process 1200, thread 340 and
// epoch 2 give a name ending in ".1200.340.2".
std::wstring owner_class_name(uint32_t owner_thread, uint64_t epoch) {
  return L"VORLA.ModernLauncher.StartupOwner." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(owner_thread) + L"." + std::to_wstring(epoch);
}

// Each face has a fallback. Title and heading fall back to the interface face, already resolved
// above them, so that line has to come first; the secondary face falls back to Segoe UI directly.
startup::host::HostConfiguration host_configuration(uint8_t visible) {
  const LauncherHostDescription& host = owner_host_description();
  startup::host::HostConfiguration configuration;
  configuration.presentation = build_host_presentation();
  configuration.width = 1000;
  configuration.height = 700;
  configuration.show = visible != 0;
  configuration.ui_face = host.display_face ? host.display_face : L"Segoe UI";
  configuration.title_face = host.title_face ? host.title_face : configuration.ui_face;
  configuration.heading_face = host.heading_face ? host.heading_face : configuration.ui_face;
  configuration.secondary_face = host.text_face ? host.text_face : L"Segoe UI";
  return configuration;
}

// Asks the provider for roles 0 to 2. Without a provider the list stays as it is and the sizes are
// logged as 0.
void copy_font_payloads(startup::host::HostConfiguration& configuration) {
  const LauncherHostDescription& host = owner_host_description();
  log_message(LogLevel::Debug, "Launcher CPU font payload copy begin: provider=%u", host.font_payload ? 1u : 0u);
  size_t sizes[3] = {0, 0, 0};
  if (host.font_payload) {
    for (uint32_t role = 0; role < 3; ++role) {
      const FontPayload payload = host.font_payload(role);
      // A role without data adds no entry, so the position in font_payloads is not the role
      // number: with only roles 0 and 2 present, role 2 becomes entry 1. The logged sizes do stay
      // in role order.
      if (payload.data == nullptr || payload.size == 0) continue;
      const auto* bytes = static_cast<const uint8_t*>(payload.data);
      configuration.font_payloads.emplace_back(bytes, bytes + payload.size);
      sizes[role] = payload.size;
    }
  }
  log_message(LogLevel::Debug,
              "Launcher CPU font payload copy complete: assets=%zu role0_bytes=%zu role1_bytes=%zu role2_bytes=%zu",
              configuration.font_payloads.size(), sizes[0], sizes[1], sizes[2]);
}

void copy_icon(startup::host::HostConfiguration& configuration) {
  log_message(LogLevel::Debug, "Launcher CPU icon copy begin");
  HICON source = load_host_icon();
  // The icon is optional; without one the field stays unset and the creation goes on.
  if (source) configuration.icon = startup::host::make_host_icon(source);
  log_message(LogLevel::Debug, "Launcher CPU icon copy complete: source=%u copied=%u required=0", source ? 1u : 0u,
              configuration.icon ? 1u : 0u);
}

// Made without WS_VISIBLE and with no size, so it never appears by itself. For a child window the
// menu argument carries the control identifier. A failure returns null, and the caller decides
// whether that matters.
HWND create_hidden_combo(HWND owner, int identifier) {
  return CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 0, 0, owner,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(identifier)), GetModuleHandleW(nullptr), nullptr);
}

// The hidden choices that later carry the launcher's selection into the
// game's dialog.
void create_owner_controls(LauncherContext& context) {
  const LauncherHostDescription& host = owner_host_description();
  log_message(LogLevel::Debug, "Launcher CPU owner controls begin");
  context.api_combo = create_hidden_combo(context.own_window, kApiControl);
  if (context.api_combo == nullptr) refuse_with_error(6, 2, 1);
  // Without a sort style the rows keep the order in which they are added: Vulkan is row 0 and the
  // native renderer row 1. The selection below depends on this order.
  const LRESULT vulkan_row = SendMessageW(context.api_combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Vulkan"));
  const wchar_t* native_label = host.native_renderer_label ? host.native_renderer_label : L"DirectX 8 (Native)";
  const LRESULT native_row = SendMessageW(context.api_combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(native_label));
  const LRESULT selection = SendMessageW(context.api_combo, CB_SETCURSEL, context.vulkan_selected ? 0 : 1, 0);
  // Combo box errors are negative numbers. They raise the level of the log line but do not stop
  // the creation.
  log_message(vulkan_row < 0 || native_row < 0 || selection < 0 ? LogLevel::Error : LogLevel::Debug,
              "Launcher CPU API control populated: vulkan_row=%lld native_row=%lld selection=%lld",
              static_cast<long long>(vulkan_row), static_cast<long long>(native_row),
              static_cast<long long>(selection));
  // Wanted only by some hosts and not essential: a failure is logged and the field stays null,
  // whereas a missing renderer combo above refuses the creation.
  if (host.resolution_picker) {
    context.resolution_combo = create_hidden_combo(context.own_window, kResolutionControl);
    if (context.resolution_combo == nullptr)
      log_message(LogLevel::Error, "Launcher CPU optional resolution control unavailable: win32=%lu continuation=1",
                  static_cast<unsigned long>(GetLastError()));
  }
  log_message(LogLevel::Debug, "Launcher CPU owner controls complete: api=%u gpu=%u resolution=%u",
              context.api_combo ? 1u : 0u, context.gpu_combo ? 1u : 0u, context.resolution_combo ? 1u : 0u);
}

// The stages of a creation; `stage` follows them for the refusal line.
void build_configuration(LauncherContext& context, LauncherConfigurationRequest& request, uint32_t& stage) {
  // The stage is set before the work it names and is shared with the caller by reference, so an
  // exception from a library call can still be logged with the stage it interrupted.
  stage = 2;
  log_message(LogLevel::Debug, "Launcher CPU state allocation begin: epoch=%llu displays=%zu visible=%u",
              static_cast<unsigned long long>(request.epoch), request.display_choices.size(),
              static_cast<unsigned>(request.visible));
  context.configuration = std::make_unique<LauncherConfiguration>();
  LauncherConfiguration& c = *context.configuration;
  // The creating thread becomes the owner; owned_launcher_context compares later callers with it.
  c.owner_thread = GetCurrentThreadId();
  // Members of the request are moved out one by one. The pump, selection and display list must not
  // be read from the request after this, while its epoch, visibility and settings factory still
  // are.
  c.step_callback = std::move(request.pump);
  c.epoch = request.epoch;
  c.selection = std::move(request.selection);
  // Serial 0 is replaced by 1 here; a graphics result is accepted later only if it carries the
  // selection's serial.
  if (c.selection.serial == 0) c.selection.serial = 1;
  if (c.selection.gpu_preference.empty()) c.selection.gpu_preference = L"auto";
  c.os_displays = std::move(request.display_choices);
  c.bridge = std::make_shared<startup::Bridge>();
  // Turns the selected API into the flag that picks the row of the hidden renderer combo: API 1 is
  // Vulkan.
  context.vulkan_selected = c.selection.api == 1 ? 1 : 0;
  log_message(LogLevel::Debug, "Launcher CPU state allocation complete: owner_thread=%lu",
              static_cast<unsigned long>(c.owner_thread));

  stage = 3;
  log_message(LogLevel::Debug, "Launcher CPU owner class begin");
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const std::wstring class_name = owner_class_name(c.owner_thread, c.epoch);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &launcher_owner_window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = class_name.c_str();
  context.owner_class_atom = RegisterClassExW(&window_class);
  if (context.owner_class_atom == 0) refuse_with_error(3, 2, 0);
  log_message(LogLevel::Debug, "Launcher CPU owner class complete");

  stage = 4;
  log_message(LogLevel::Debug, "Launcher CPU owner window begin");
  // The context goes to the window procedure as the creation parameter. The returned handle is
  // only tested here; the later stages use context.own_window as the parent of controls and the
  // target of the timer.
  if (!CreateWindowExW(WS_EX_TOOLWINDOW, class_name.c_str(), kOwnerTitle, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                       instance, &context))
    refuse_with_error(4, 2, 0);
  log_message(LogLevel::Debug, "Launcher CPU owner window complete");

  stage = 5;
  log_message(LogLevel::Debug, "Launcher CPU settings callback begin");
  // Two ways to hold the settings. A backend made by the factory needs no native dialog and no
  // hidden combos, so stage 6 is skipped; without a factory, the embedded dialog and the owner's
  // controls are created.
  if (request.settings_backend_factory != nullptr) {
    c.settings_backend = request.settings_backend_factory();
    // Code 2 marks a factory that returned nothing, code 1 below a native dialog that could not be
    // created.
    if (!c.settings_backend) refuse(5, 3, 2);
    log_message(LogLevel::Debug, "Launcher game-owned settings backend accepted: native_controls=0");
  } else {
    context.embedded_settings_dialog = create_native_controls_settings_dialog(context);
    if (context.embedded_settings_dialog == nullptr) refuse(5, 3, 1);
    log_message(LogLevel::Debug, "Launcher CPU settings callback complete");
    stage = 6;
    create_owner_controls(context);
  }

  stage = 7;
  log_message(LogLevel::Debug, "Launcher CPU initial snapshot begin");
  // Built from the context, so the selection, the displays and the settings source must be in
  // place by now. It is published before the host thread starts, which gives that thread a
  // snapshot from the beginning.
  std::shared_ptr<startup::Snapshot> snapshot = build_launcher_snapshot(context, 0, 0);
  if (!snapshot) refuse(7, 4, 0);
  // A code other than 0 is the bridge's refusal and becomes the code of the logged line. The
  // snapshot is recorded as current only after the bridge has taken it.
  if (const uint8_t code = c.bridge->publish_snapshot(snapshot); code != 0) refuse(7, 4, code);
  c.current_snapshot = snapshot;
  log_message(LogLevel::Debug, "Launcher CPU initial snapshot complete: fields=%zu", snapshot->rows.size());

  stage = 8;
  log_message(LogLevel::Debug, "Launcher CPU presentation labels begin");
  // Labels, fonts and icon are gathered on the owner thread and then moved into the host's start;
  // the local value is not used after that.
  startup::host::HostConfiguration host = host_configuration(request.visible);
  log_message(LogLevel::Debug, "Launcher CPU presentation labels complete");
  stage = 9;
  copy_font_payloads(host);
  stage = 10;
  copy_icon(host);

  stage = 11;
  log_message(LogLevel::Debug, "Launcher CPU host start begin");
  startup::host::StartedHost started = startup::host::start_cpu_host_thread(std::move(host), c.bridge);
  const startup::host::HostStatus& status = started.status;
  // State 3 is handled as a failed start. The error code comes from the host's status, not from
  // this thread's last error, so the refusal is built by hand.
  if (status.thread_state == 3) {
    log_message(LogLevel::Error, "Launcher CPU host start refused: phase=%u category=%u code=%u win32=%lu thread=%lu",
                status.thread_state, 5u, status.failure_stage, static_cast<unsigned long>(status.failure_code),
                static_cast<unsigned long>(status.thread_id));
    throw CreationRefused{11, 5, status.failure_stage, 1, status.failure_code};
  }
  c.host_window = std::move(started.window);
  log_message(LogLevel::Debug, "Launcher CPU host start accepted: phase=%u code=%u win32=%lu thread=%lu",
              status.thread_state, status.failure_stage, static_cast<unsigned long>(status.failure_code),
              static_cast<unsigned long>(status.thread_id));

  stage = 12;
  log_message(LogLevel::Debug, "Launcher CPU owner timer begin");
  if (!SetTimer(context.own_window, kOwnerTimerId, kOwnerTimerMs, nullptr)) {
    // The host thread is already running at this stage, so it is asked to close before the
    // creation is refused.
    c.host_window.request_close();
    refuse_with_error(12, 2, 0);
  }
  log_message(LogLevel::Debug, "Launcher CPU owner timer complete");
}

// True when no dialog is attached and no step, import, apply or save is in progress.
// retire_modern_launcher frees the context only then, because a call still on the stack would go
// on using it.
bool owner_idle(const LauncherContext& context) {
  const LauncherConfiguration& c = *context.configuration;
  return !context.game_dialog && !context.original_settings_dialog && !context.dialog_import_running &&
         !c.step_running && !c.renderer_apply_in_progress && !c.save_in_progress && c.busy_count == 0;
}

}  // namespace

// Null without a live context or configuration, and on a thread other than the owner. The public
// functions below go through this check before they change a launcher or hand out its selection.
LauncherContext* owned_launcher_context() {
  LauncherContext* context = current_launcher_context();
  if (context == nullptr || !context->configuration) return nullptr;
  return context->configuration->owner_thread == GetCurrentThreadId() ? context : nullptr;
}

const LauncherHostDescription& owner_host_description() {
#if defined(VORLA_TEST_SEAMS)
  if (g_test_host != nullptr) return *g_test_host;
#endif
  return launcher_host_description();
}

// Needs a nonzero epoch, 1 to 64 displays, API 0 or 1 and valid texts and modes. It stops at the
// first failure without saying which test failed; the caller logs one common code.
bool validate_configuration_request(const LauncherConfigurationRequest& request) {
  const GraphicsSelection& selection = request.selection;
  if (request.epoch == 0 || request.display_choices.empty() || request.display_choices.size() > kMostDisplays)
    return false;
  if (!text_is_valid(selection.display_device_name, kMostDisplayName, false) ||
      !text_is_valid(selection.gpu_preference, kMostGpuPreference, true) || selection.api > 1)
    return false;
  // Device names must be unique. The comparison is exact, so names that differ only in case count
  // as two.
  std::set<std::wstring> names;
  for (const OsDisplayRecord& display : request.display_choices) {
    if (!text_is_valid(display.device_name, kMostDisplayName, false) ||
        !text_is_valid(display.label, kMostDisplayLabel, false) || !validate_display_mode(display.current_mode, true) ||
        display.modes.size() > kMostModes || display.position > DisplayPosition::kCenter ||
        !names.insert(display.device_name).second)
      return false;
    for (const DisplayModeRecord& mode : display.modes)
      if (!validate_display_mode(mode, false)) return false;
  }
  return true;
}

// Builds the whole context privately and makes it current only when each stage has succeeded. A
// failure on the way deletes what exists and logs one refusal line, so a partly built launcher is
// never visible to the other functions.
bool create_launcher_configuration_owner(LauncherConfigurationRequest request) {
  if (LauncherScript* scripted = script()) {
    scripted->created = true;
    // A selection the script already holds, recognised by its serial, is kept. It is filled before
    // the request is moved away on the next line.
    if (scripted->selection.serial == 0) scripted->selection = request.selection;
    scripted->startup = std::move(request);
    return scripted->accept_window;
  }
  // Code 1 means that a launcher is already live, code 2 below that the request did not validate.
  if (current_launcher_context() != nullptr) return log_cpu_startup_refusal(1, 1, 1, 0, 0);
  if (!validate_configuration_request(request)) return log_cpu_startup_refusal(1, 1, 2, 0, 0);

  // Also covers create_launcher_context, which runs before build_configuration sets a stage.
  uint32_t stage = 2;
  std::unique_ptr<LauncherContext> context;
  try {
    context = create_launcher_context();
    build_configuration(*context, request, stage);
  } catch (const CreationRefused& refusal) {
    delete_launcher_context(std::move(context));
    return log_cpu_startup_refusal(refusal.stage, refusal.category, refusal.code, refusal.win32_valid, refusal.win32);
  } catch (const std::bad_alloc&) {
    delete_launcher_context(std::move(context));
    // Lack of memory is logged as category 7 and any other foreign exception as 6, each with the
    // stage last entered: an allocation that fails while the fonts are copied reports stage 9.
    return log_cpu_startup_refusal(stage, 7, 1, 0, 0);
  } catch (...) {
    delete_launcher_context(std::move(context));
    return log_cpu_startup_refusal(stage, 6, 1, 0, 0);
  }

  LauncherConfiguration& c = *context->configuration;
  c.snapshot_dirty = 0;
  // Starts the record afresh for this thread, so that the result of an earlier launcher is no
  // longer answered.
  g_retired = {c.owner_thread, 0, 0};
  // Ownership passes to the current-context pointer; retire_modern_launcher takes it back into a
  // unique_ptr.
  set_current_launcher_context(context.release());
  log_message(LogLevel::Info, "Launcher CPU configuration started: epoch=%llu serial=%llu",
              static_cast<unsigned long long>(c.epoch), static_cast<unsigned long long>(c.selection.serial));
  return true;
}

// Runs one round of the launcher's own work and then the session's callback. A nested call, or one
// made during an import, apply or save, returns at once.
void run_launcher_configuration_step() {
  LauncherContext* context = owned_launcher_context();
  if (context == nullptr || context->dialog_import_running) return;
  LauncherConfiguration& c = *context->configuration;
  if (c.step_running || c.renderer_apply_in_progress || c.save_in_progress) return;
  c.step_running = 1;
  try {
    run_launcher_cpu_step(*context);
    if (!c.finished && c.step_callback) {
      // Marks the part of the step in which apply_launcher_graphics_result may accept a record;
      // during the rest of the step it refuses.
      c.step_callback_running = 1;
      c.step_callback();
      c.step_callback_running = 0;
    }
  } catch (...) {
    c.step_callback_running = 0;
    // An exception ends here and becomes a request to quit, which the session sees through
    // launcher_quit_requested.
    c.quit_requested = 1;
    log_message(LogLevel::Error, "Launcher configuration action failed");
  }
  // Cleared before retiring, because owner_idle refuses while a step runs. Until this point the
  // same flag keeps the context from being freed by a retirement asked for inside the step.
  c.step_running = 0;
  if (c.finished && current_launcher_context() == context) retire_modern_launcher();
}

// A live launcher answers first, then the record of the retired one. A thread that owns neither
// gets 0.
uint8_t launcher_configuration_result() {
  if (const LauncherScript* scripted = script()) return scripted->configuration_result;
  if (const LauncherContext* context = owned_launcher_context()) return context->configuration->result;
  return g_retired.owner_thread == GetCurrentThreadId() ? g_retired.result : 0;
}

bool launcher_quit_requested() {
  if (const LauncherScript* scripted = script()) return scripted->quit_requested;
  // The record speaks only when no launcher is live; with a live one, a thread other than its
  // owner gets false.
  if (current_launcher_context() == nullptr || !current_launcher_context()->configuration)
    return g_retired.owner_thread == GetCurrentThreadId() && g_retired.quit != 0;
  const LauncherContext* context = owned_launcher_context();
  if (context == nullptr) return false;
  const LauncherConfiguration& c = *context->configuration;
  // Once play has been forwarded, a closed host window or an earlier quit request no longer counts
  // as quitting.
  if (c.play_forwarded) return false;
  return c.quit_requested || c.host_window.status().close_requested;
}

bool read_launcher_graphics_selection(GraphicsSelection& out) {
  if (const LauncherScript* scripted = script()) {
    if (!scripted->has_selection) return false;
    out = scripted->selection;
    return true;
  }
  const LauncherContext* context = owned_launcher_context();
  if (context == nullptr) return false;
  try {
    // Copying the selection's strings can run out of memory; that is reported as false, and out
    // should be used only after true.
    out = context->configuration->selection;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Takes a discovery result for the current selection, then brings the GPU list, the renderer
// choice and the published snapshot up to date. False means that the record was refused or that
// applying it failed.
bool apply_launcher_graphics_result(GraphicsStatusRecord record) {
  if (LauncherScript* scripted = script()) {
    if (!scripted->take_results) return false;
    scripted->applied.push_back(std::move(record));
    return true;
  }
  LauncherContext* context = owned_launcher_context();
  if (context == nullptr) return false;
  LauncherConfiguration& c = *context->configuration;
  // A running step blocks results except from inside its callback. Applies, saves and phases 3 and
  // 4 of the original settings dialog block them as well.
  if (c.finished || c.quit_requested || (c.step_running && !c.step_callback_running) ||
      c.renderer_apply_in_progress || c.save_in_progress || context->original_settings_phase == 3 ||
      context->original_settings_phase == 4)
    return false;
  // The serial ties a result to the selection in use, and the generation must rise: after
  // generation 4, another 4 is refused and 5 is accepted. Late or repeated results thus cannot
  // replace newer ones.
  if (!validate_graphics_status(record) || record.serial != c.selection.serial ||
      record.generation <= c.graphics_status.generation)
    return false;
  // With a game-owned backend, a catalog must also describe the display that is selected now.
  if (c.settings_backend && record.has_catalog &&
      !display_names_equal(record.catalog_display_name, c.selection.display_device_name))
    return false;
  try {
    // Stored first, because the steps below work from the context and not from the record.
    assign_graphics_status_record(c.graphics_status, record);
    c.graphics_pending = 0;
    c.pending_request_state = 0;
    fill_configuration_gpu_list(*context);
    // The game's dialog that joined before this result imports now.
    if (context->game_dialog && !context->game_dialog_imported)
      PostMessageW(context->game_dialog, kResyncLauncherMessage, 0, 0);
    apply_renderer_choice(*context);
    c.snapshot_dirty = 1;
    republish_launcher_snapshot(*context);
  } catch (...) {
    // The flags go back to a pending request and a dirty snapshot, since the steps above may have
    // been only partly done.
    c.snapshot_dirty = 1;
    c.graphics_pending = 1;
    c.pending_request_state = 0;
    log_message(LogLevel::Error, "Launcher graphics result application failed");
    return false;
  }
  return true;
}

// Ends the launcher in two ways. While something is in use it only begins the retirement and
// leaves the context live, and a later call has to finish it; once idle, it saves the answers the
// session may still ask for and then frees everything.
void retire_modern_launcher() {
  if (LauncherScript* scripted = script()) {
    ++scripted->retired;
    return;
  }
  LauncherContext* context = owned_launcher_context();
  if (context == nullptr) return;
  LauncherConfiguration& c = *context->configuration;
  if (!owner_idle(*context)) {
    begin_launcher_retirement(*context);
    return;
  }
  // With a game-owned backend, an undecided result becomes 2 and the backend is cancelled. This
  // comes before the quit flag is computed, because result 2 counts as quitting.
  if (c.settings_backend && c.result == 0) {
    c.result = 2;
    c.settings_backend->cancel();
  }
  // Result 2 quits in any case. Otherwise a quit request or a closed host window counts only if
  // play was not forwarded, as in launcher_quit_requested.
  const bool quit = c.result == 2 || (!c.play_forwarded && (c.quit_requested || c.host_window.status().close_requested));
  // Filled while the configuration still exists, so that the queries have their answers when the
  // live context is gone.
  g_retired = {c.owner_thread, static_cast<uint8_t>(quit ? 1 : 0), c.result};
  // Cleared before the windows are taken down, so that code run by their messages finds no current
  // launcher.
  set_current_launcher_context(nullptr);
  c.host_window.request_close();
  c.bridge->retire_snapshot(c.epoch);
  // The dialogs hold the context as their subclass data; they let go of it
  // before it is freed.
  if (context->game_dialog) {
    RemovePropW(context->game_dialog, kModernLauncherClass);
    RemoveWindowSubclass(context->game_dialog, native_dialog_subclass_proc, kNativeDialogSubclass);
  }
  if (context->original_settings_dialog)
    RemoveWindowSubclass(context->original_settings_dialog, original_settings_subclass_proc, kNativeDialogSubclass);
  if (context->own_window) {
    // The timer and the window go before the context, since the window procedure was given the
    // context's address at creation.
    KillTimer(context->own_window, kOwnerTimerId);
    DestroyWindow(context->own_window);
  }
  // Takes back the ownership released at creation; the reference c is dangling after this call.
  delete_launcher_context(std::unique_ptr<LauncherContext>(context));
}

#if defined(VORLA_TEST_SEAMS)
// The pointer is stored as it is, so the script must outlive its use; null brings the real
// launcher back.
void script_launcher_for_testing(LauncherScript* script) { g_script = script; }
void set_owner_host_description_for_testing(const LauncherHostDescription* host) { g_test_host = host; }
#endif

}  // namespace vorla::launcher
