#pragma once
// The loading splash: a small borderless window with the game's cover, the
// title, a status line and an endless progress bar, painted on a thread of
// its own while the runtime probes the hardware and opens the launcher.
// Both DLLs carry it: the bootstrap exports it, and the runtime shows its own
// copy when it was loaded without the bootstrap. Free of Windows types.

#include <cstddef>
#include <cstdint>

#include "bootstrap/window_hooks/bootstrap_status.h"

namespace vorla::splash {

// Caller-allocated, crosses the DLL boundary: every field is 32-bit
// little-endian at a fixed offset.
struct LoadingStatus {
  uint32_t size;           // 28 on input and output
  uint32_t version;        // 1
  uint32_t begin_tick;     // GetTickCount at the first begin, 0 when never begun
  uint32_t shown_tick;     // GetTickCount right after the window was shown
  uint32_t ended_tick;     // GetTickCount after the window was destroyed
  uint32_t error;          // Windows error code of the last failure
  uint32_t bitmap_loaded;  // 1 when the cover bitmap was loaded for the window
};
static_assert(sizeof(LoadingStatus) == 28);
static_assert(offsetof(LoadingStatus, begin_tick) == 8);
static_assert(offsetof(LoadingStatus, bitmap_loaded) == 24);

inline constexpr uint32_t kLoadingStatusSize = 28;
inline constexpr uint32_t kLoadingStatusVersion = 1;

// Starts the splash once per process. `cover_module` (an HMODULE) holds the
// cover bitmap; null means the host executable, and then only a host named
// maxpayne2.exe gets a splash. Any later call does nothing.
void begin_loading(void* cover_module);

// begin_loading for the host executable.
void begin_loading_splash();

// Signals the splash thread and waits for it at most 1000 ms; when it did not
// end in time, a later call signals and waits again.
void end_loading_splash();

// Fills the record when it is not null and its size field is 28; otherwise
// writes nothing and answers false.
bool loading_splash_status(LoadingStatus* status);

}  // namespace vorla::splash

// The bootstrap's loading exports (winmm.dll only; the runtime binds them by
// name). BOOL results are int.
extern "C" {
void __stdcall VorlaBeginLoading();
void __stdcall VorlaEndLoading();
int __stdcall VorlaGetBootstrapStatus(vorla::bootstrap::BootstrapStatus* status);
int __stdcall VorlaGetLoadingStatus(vorla::splash::LoadingStatus* status);
}
