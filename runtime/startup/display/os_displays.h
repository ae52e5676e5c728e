#pragma once
// The system's displays read through the window manager only: no graphics
// runtime is loaded for this.

#include <string>
#include <vector>

#include "runtime/startup/display/os_display_list.h"

namespace vorla::startup {

// Every monitor of the virtual desktop, logged.
MonitorList enumerate_os_monitors();

// The display to start on: the primary, or the launcher's saved display.
std::wstring choose_startup_display(const MonitorList& monitors, bool launcher_enabled,
                                    bool game_adapter_mode);

// One choice per monitor in enumeration order; with their display modes in
// game-adapter mode.
std::vector<OsDisplayRecord> build_os_display_choices(const MonitorList& monitors,
                                                    bool game_adapter_mode);

// The current mode and the usable modes of the choice's display.
void fill_display_choice_modes(OsDisplayRecord& choice);

}  // namespace vorla::startup
