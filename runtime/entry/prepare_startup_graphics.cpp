// The startup export: runs the startup session on the game's thread until it
// yields a Direct3D factory, ends without one, or the user quits.

#include <windows.h>

#include <d3d8.h>

#include <exception>
#include <utility>

#include "runtime/audio/audio_hooks.h"
#include "runtime/core/log.h"
#include "runtime/diagnostics/script_trace.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/entry/entry_points.h"
#include "runtime/core/fp_control.h"
#include "runtime/entry/loading/loading_indicator.h"
#include "runtime/entry/startup_services.h"
#include "runtime/entry/startup_state.h"
#include "runtime/launcher/launcher_configuration.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/settings/game_settings_backend.h"
#include "runtime/startup/startup_session.h"

namespace vorla {
namespace {

// The same number goes into the session's description and is published beside the proxy, so both
// name one SDK version.
constexpr uint32_t kPreparedSdkVersion = 220;
constexpr DWORD kSessionPollMs = 10;

void fail_preparation() {
  StartupState expected = StartupState::Preparing;
  move_startup_state(expected, StartupState::Failed);
}

// The session is told to quit before the process ends; ExitProcess does not return, so callers
// need no path after this.
[[noreturn]] void quit_after_launcher(const StartupServices& services) {
  services.quit_session();
  ExitProcess(0);
}

// After the session began; the factory that ended it, or null.
IDirect3D8* wait_for_factory(const StartupServices& services, bool began) {
  // The factory is asked for before the state is judged, so one delivered by the last pump is not
  // lost when the session has ended by then. Null is returned only while the launcher does not own
  // this thread, and only if the session never began or ended without a factory.
  for (;;) {
    if (IDirect3D8* factory = services.take_factory()) return factory;
    if (!services.launcher_owns_current_thread()) {
      const uint32_t state = services.session_state();
      if (!began || state == startup::kSessionEndedWithoutFactory ||
          state == startup::kSessionFailedWithoutFactory) {
        return nullptr;
      }
    }
    // The wait must keep pumping: the launcher step and the session pump both run on this thread
    // between the 10 ms sleeps.
    Sleep(kSessionPollMs);
    launcher::run_launcher_configuration_step();
    services.pump_session();
    if (services.session_state() == startup::kSessionUserQuit) quit_after_launcher(services);
  }
}

void publish_proxy(IDirect3D8* factory, const StartupServices& services, ULONGLONG started) {
  IDirect3D8* proxy = services.make_proxy(factory);
  if (proxy == nullptr) {
    fail_preparation();
    end_loading_indicator();
    return;
  }
  RuntimeStartup& startup = runtime_startup();
  // The state is read again after the proxy is made. If it has left Preparing, the proxy is not
  // published and its reference is released here.
  if (startup_state() != StartupState::Preparing) {
    proxy->Release();
    fail_preparation();
    end_loading_indicator();
    return;
  }
  // The state is stored last, so that a thread which reads Prepared finds the version and the
  // proxy already in place.
  startup.prepared_sdk_version.store(kPreparedSdkVersion);
  startup.prepared_proxy.store(proxy);
  startup.state.store(static_cast<uint32_t>(StartupState::Prepared));
  log_message(LogLevel::Info,
              "MP2 isolated startup graphics ready: sdk=%u elapsed_ms=%llu selected=%s "
              "retained_reference=1 Native_parent_discovery=0",
              kPreparedSdkVersion, static_cast<unsigned long long>(GetTickCount64() - started),
              vulkan_backend_selected() ? "Vulkan" : "Native");
  const uint32_t refused = startup.refused_requests.load();
  if (refused != 0) {
    log_message(LogLevel::Error,
                "MP2 startup concurrent requests refused without waiting: count=%u", refused);
  }
}

void prepare_after_state_claimed() {
  if (!ensure_runtime_initialized()) {
    fail_preparation();
    return;
  }
  // This only asks whether the module is already in the process; it neither loads it nor adds a
  // reference.
  if (GetModuleHandleW(L"e2_d3d8_driver_mfc.dll") != nullptr) {
    fail_preparation();
    log_message(LogLevel::Error,
                "MP2 early graphics preparation refused: driver already loaded; no Vulkan retry");
    return;
  }
  arm_game_window_dpi_bootstrap();
  launcher::install_launcher_hook();
  begin_loading_indicator(false);
  start_script_trace();
  audio::install_audio_hooks();

  const ULONGLONG started = GetTickCount64();
  const StartupServices& services = startup_services();
  StartupDescription description;
  fill_startup_description(description, kPreparedSdkVersion);
  description.session_pump = pump_startup_session;
  const bool handoff = launcher::probe_native_launcher_handoff();
  // Without the handoff the description keeps the settings authority it was filled with.
  if (handoff) description.settings_authority = launcher::create_game_settings_backend;
  log_message(LogLevel::Info, "MP2 launcher settings authority: game_adapter=%u legacy_retained=%u",
              handoff ? 1u : 0u, handoff ? 0u : 1u);

  // A false result does not stop here: wait_for_factory still looks for a factory and gives up
  // once the launcher does not own the thread.
  const bool began = services.begin_session(std::move(description));
  if (services.launcher_owns_current_thread()) end_loading_indicator();
  launcher::run_launcher_configuration_step();
  services.pump_session();
  // The wait loop checks for a quit only after its own pump, so this first pump needs a check of
  // its own.
  if (services.session_state() == startup::kSessionUserQuit) quit_after_launcher(services);

  publish_proxy(wait_for_factory(services, began), services, started);
}

}  // namespace

void pump_startup_session() { startup_services().pump_session(); }

void prepare_startup_graphics() {
  StartupState expected = StartupState::None;
  // Only a call that makes the move from None to Preparing goes on; another one returns without
  // touching hooks or session.
  if (!move_startup_state(expected, StartupState::Preparing)) return;
  // Declared outside the try block, so it lasts through the catch handlers as well.
  const FloatingPointControlGuard floating_point;
  try {
    prepare_after_state_claimed();
  } catch (const std::exception& error) {
    // Nothing may unwind into the bootstrap; the game then gets no factory.
    fail_preparation();
    log_message(LogLevel::Error, "MP2 early graphics preparation failed: %s", error.what());
    end_loading_indicator();
  } catch (...) {
    fail_preparation();
    log_message(LogLevel::Error, "MP2 early graphics preparation failed: unknown error");
    end_loading_indicator();
  }
}

}  // namespace vorla
