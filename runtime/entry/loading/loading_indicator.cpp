/*
 * Drives the startup splash through one of two owners and reports the state of the game window's
 * DPI handling. The first begin call picks the owner: the loaded bootstrap if it has the full set
 * of loading exports, otherwise the in-process splash. That choice sits in a shared record which
 * the end and logging calls follow. The DPI report is independent of it and looks the bootstrap up
 * again on each call, keeping the last logged status to suppress repeats.
 */
#include "runtime/entry/loading/loading_indicator.h"

#include <windows.h>

#include <cstdint>
#include <string>

#include "bootstrap/splash/loading_splash.h"
#include "bootstrap/window_hooks/bootstrap_status.h"
#include "runtime/core/log.h"

namespace vorla {
namespace {

using bootstrap::BootstrapStatus;
using splash::LoadingStatus;

using BeginLoadingFn = void(__stdcall*)();
using EndLoadingFn = void(__stdcall*)();
using LoadingStatusFn = int(__stdcall*)(LoadingStatus*);
using BootstrapStatusFn = int(__stdcall*)(BootstrapStatus*);

enum class Owner : uint8_t { InProcess = 0, Bootstrap = 1 };

// Touched only from the game thread during start-up and device creation.
struct IndicatorState {
  // Never cleared, so later begin calls do nothing and the owner stays fixed for the process.
  bool begun = false;
  Owner owner = Owner::InProcess;
  // Set together with status, and only when the bootstrap is the owner; both stay null for the
  // in-process splash.
  EndLoadingFn end = nullptr;
  LoadingStatusFn status = nullptr;
};
IndicatorState g_indicator;

// The part of the bootstrap's record that gets logged. The defaulted comparison covers every
// field, so a change in any one of them produces a new log line.
struct DpiStatus {
  uint32_t installed;
  uint32_t error;
  uint32_t atom;
  uint32_t window;
  int32_t awareness;
  uint32_t dpi;
  uint32_t context_applied;
  bool operator==(const DpiStatus&) const = default;
};
struct DpiReport {
  // Tells "nothing logged yet" apart from a first status whose fields are all zero and would equal
  // the initial value of last.
  bool seen = false;
  DpiStatus last{};
  bool unavailable_logged = false;
};
DpiReport g_dpi;

// An export that is absent gives a null pointer, which callers must test before calling.
template <typename Fn>
Fn bound(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The bootstrap is the winmm.dll of the game executable's folder, and only
// when a module with exactly that path is already loaded: the runtime never
// loads it, and a system winmm.dll of the same base name does not count.
HMODULE loaded_bootstrap() {
  std::wstring image(32767, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, image.data(), static_cast<DWORD>(image.size()));
  // GetModuleFileNameW returns 0 on failure and the buffer size when it had to truncate, so both
  // cases are refused instead of building a path from a cut-off name.
  if (length == 0 || length >= image.size()) return nullptr;
  image.resize(length);
  const size_t separator = image.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return nullptr;
  // Keeping the separator turns "C:\Game\game.exe" into "C:\Game\winmm.dll".
  const std::wstring path = image.substr(0, separator + 1) + L"winmm.dll";
  // GetModuleHandleW adds no reference, so the handle must not be freed.
  HMODULE module = GetModuleHandleW(path.c_str());
  if (!module) return nullptr;
  std::wstring actual(32767, L'\0');
  const DWORD actual_length =
      GetModuleFileNameW(module, actual.data(), static_cast<DWORD>(actual.size()));
  if (actual_length == 0 || actual_length >= actual.size()) return nullptr;
  actual.resize(actual_length);
  // Compares ordinally and without regard to case, because the loader may report the same path
  // with different capitals.
  return CompareStringOrdinal(actual.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL ? module
                                                                                       : nullptr;
}

// The log formats use %lu, which needs an unsigned long argument.
unsigned long as_ul(uint32_t value) { return static_cast<unsigned long>(value); }

void log_dpi_status(const DpiStatus& s) {
  // Installed without error but with no window yet is a normal waiting state, so it is kept out of
  // the error test below.
  if (s.installed != 0 && s.error == 0 && s.window == 0) {
    log_message(LogLevel::Info,
                "Game window DPI bootstrap armed: installed=%lu error=%lu atom=%lu; awaiting game "
                "window creation; launcher context unchanged",
                as_ul(s.installed), as_ul(s.error), as_ul(s.atom));
    return;
  }
  const bool good = s.installed != 0 && s.error == 0 && s.window != 0 && s.context_applied != 0 &&
                    s.awareness == 2 && s.dpi != 0;
  log_message(good ? LogLevel::Info : LogLevel::Error,
              "Game window DPI bootstrap: installed=%lu error=%lu atom=%lu window=%p awareness=%d "
              "dpi=%u context_applied=%lu; launcher context unchanged",
              as_ul(s.installed), as_ul(s.error), as_ul(s.atom),
              reinterpret_cast<void*>(static_cast<uintptr_t>(s.window)), static_cast<int>(s.awareness),
              static_cast<unsigned>(s.dpi), as_ul(s.context_applied));
}

}  // namespace

void begin_loading_indicator(bool force_in_process) {
  if (g_indicator.begun) return;
  g_indicator.begun = true;
  HMODULE bootstrap = force_in_process ? nullptr : loaded_bootstrap();
  const auto begin = bootstrap ? bound<BeginLoadingFn>(bootstrap, "VorlaBeginLoading") : nullptr;
  const auto end = bootstrap ? bound<EndLoadingFn>(bootstrap, "VorlaEndLoading") : nullptr;
  const auto status = bootstrap ? bound<LoadingStatusFn>(bootstrap, "VorlaGetLoadingStatus") : nullptr;
  // All three exports are required; with only some of them, a splash could be started that could
  // not be ended or queried.
  if (begin && end && status) {
    g_indicator.owner = Owner::Bootstrap;
    g_indicator.end = end;
    g_indicator.status = status;
    begin();
  } else {
    g_indicator.owner = Owner::InProcess;
    g_indicator.end = nullptr;
    g_indicator.status = nullptr;
    splash::begin_loading_splash();
  }
  // Must follow the owner choice, because the logging call reads its status from the owner.
  log_loading_indicator_phase("renderer reached");
}

void end_loading_indicator() {
  if (!g_indicator.begun) return;
  if (g_indicator.owner == Owner::Bootstrap) g_indicator.end();
  else splash::end_loading_splash();
  log_loading_indicator_phase("launcher ready");
}

void log_loading_indicator_phase(const char* phase) {
  // Tested first so that the splash isn't queried for a line that would be dropped.
  if (!log_level_enabled(LogLevel::Debug)) return;
  LoadingStatus status{};
  status.size = splash::kLoadingStatusSize;
  if (g_indicator.owner == Owner::Bootstrap) {
    if (!g_indicator.status || !g_indicator.status(&status) ||
        status.version != splash::kLoadingStatusVersion)
      return;
  } else {
    splash::loading_splash_status(&status);
  }
  // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms. A
  // zero begin tick counts as no request and reports 0.
  const uint32_t elapsed = status.begin_tick ? GetTickCount() - status.begin_tick : 0;
  log_message(LogLevel::Debug,
              "Launcher startup indicator: phase=%s owner=%s requested_tick=%lu visible_tick=%lu "
              "closed_tick=%lu error=%lu artwork=%lu elapsed_since_request_ms=%lu",
              phase ? phase : "", g_indicator.owner == Owner::Bootstrap ? "winmm" : "d3d8 fallback",
              as_ul(status.begin_tick), as_ul(status.shown_tick), as_ul(status.ended_tick),
              as_ul(status.error), as_ul(status.bitmap_loaded), as_ul(elapsed));
}

void arm_game_window_dpi_bootstrap() {
  BootstrapStatus record{};
  record.size = bootstrap::kBootstrapStatusSize;
  HMODULE bootstrap = loaded_bootstrap();
  const auto query = bootstrap ? bound<BootstrapStatusFn>(bootstrap, "VorlaGetBootstrapStatus") : nullptr;
  // The version is read only after a successful query; a missing module, a missing export, a
  // failed query and another version all count as unavailable.
  if (!query || !query(&record) || record.version != bootstrap::kBootstrapStatusVersion) {
    if (!g_dpi.unavailable_logged) {
      g_dpi.unavailable_logged = true;
      log_message(LogLevel::Info,
                  "Game window DPI: early bootstrap unavailable; EXE compatibility settings remain "
                  "authoritative");
    }
    return;
  }
  const DpiStatus current{record.hooks_installed, record.error,    record.class_atom,
                          record.game_window,     record.awareness, record.dpi,
                          record.context_applied};
  // Repeated calls stay silent until some field differs from the last logged status.
  if (g_dpi.seen && current == g_dpi.last) return;
  g_dpi.seen = true;
  g_dpi.last = current;
  log_dpi_status(current);
}

}  // namespace vorla
