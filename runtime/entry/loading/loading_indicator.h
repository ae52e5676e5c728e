#pragma once
// The runtime's link to the loading splash: binds the bootstrap's loading
// exports by name from the game folder's winmm.dll when it is loaded, shows
// the runtime's own copy of the splash otherwise, logs the splash's phases,
// and reports the bootstrap's early game-window DPI handling.
// All calls come from the game thread during start-up and device creation.

namespace vorla {

// Once per process. Without `force_in_process`, a loaded bootstrap that
// exports VorlaBeginLoading, VorlaEndLoading and VorlaGetLoadingStatus owns
// the splash; otherwise the in-process copy does. Logs phase "renderer reached".
void begin_loading_indicator(bool force_in_process);

// Ends whichever splash was begun and logs phase "launcher ready"; nothing
// when none was begun.
void end_loading_indicator();

// One DEBUG line with the splash status of the current owner.
void log_loading_indicator_phase(const char* phase);

// Reads the bootstrap's game-window status and logs it when it changed;
// without a usable bootstrap logs once that the early bootstrap is unavailable.
void arm_game_window_dpi_bootstrap();

}  // namespace vorla
