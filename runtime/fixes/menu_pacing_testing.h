#pragma once
// Test seams of the menu and comic frame pacing. The clock, the refresh
// query and the timer go through PacingSystem, so that tests drive the
// schedule as values. Compiled into test builds only (the runtime binds the
// system's services).

#include <windows.h>

#include <cstdint>
#include <optional>

#include "runtime/core/window/window_state_manager.h"
#include "runtime/fixes/menu_pacing.h"

namespace vorla::fixes {

struct PacingSystem {
  int64_t (*counter)();             // the performance counter
  int64_t (*counter_frequency)();   // 0 when it cannot be read
  uint64_t (*tick_count)();         // milliseconds
  RefreshRate (*refresh_rate)(HMONITOR monitor);
  HANDLE (*create_timer)(bool high_resolution);  // null when refused
  // Relative due time in 100-nanosecond units (negative); false when refused.
  bool (*set_timer)(HANDLE timer, int64_t due_time);
  uint32_t (*wait_timer)(HANDLE timer, uint32_t timeout_ms);  // WAIT_OBJECT_0 when signalled
  void (*close_timer)(HANDLE timer);
};

#if defined(VORLA_TEST_SEAMS)
// The system's services.
const PacingSystem& system_pacing_for_testing();
// Null restores the system's.
void set_pacing_system_for_testing(const PacingSystem* system);
// The executable's identity in place of the launcher's; none restores it.
void set_menu_executable_known_for_testing(std::optional<bool> known);
// Called by the comic boundary in place of the game's i686 routine.
void set_comic_game_render_for_testing(GameModeRender render);
// Unbound, boundaries not attempted, every callback gone, the timer closed.
void forget_menu_pacing_for_testing();

struct MenuPacingSnapshot {
  bool enabled;
  bool disabled;
  uint64_t period;
  int64_t deadline;
  bool deadline_set;
  bool has_timer;
  HMONITOR monitor;
};
MenuPacingSnapshot menu_pacing_state_for_testing();
#endif

}  // namespace vorla::fixes
