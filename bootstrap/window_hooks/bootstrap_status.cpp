/*
 * Holds the one HookState that the window hooks write and the status report reads, and copies it
 * into the caller's record word by word.
 */
#include "bootstrap/window_hooks/bootstrap_status.h"

#include "bootstrap/window_hooks/hook_state.h"

namespace vorla::bootstrap {

HookState& hook_state() {
  // Built on first use, so it is ready whichever caller comes first, and initialised once even if
  // threads race.
  static HookState state;
  return state;
}

void fill_bootstrap_status(BootstrapStatus& status) {
  HookState& state = hook_state();
  status.size = kBootstrapStatusSize;
  status.version = kBootstrapStatusVersion;
  status.hooks_installed = state.hooks_installed.load() ? 1 : 0;
  const uint32_t hook_error = state.hook_error.load();
  // A hook error hides the window error, since failed hooks mean the window was never handled
  // here.
  status.error = hook_error != 0 ? hook_error : state.window_error.load();
  status.class_atom = state.class_atom.load();
  // Window handles are 32-bit values even in 64-bit processes.
  status.game_window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state.window.load()));
  status.awareness = state.awareness.load();
  status.dpi = state.dpi.load();
  status.context_applied = state.context_applied.load() ? 1 : 0;
}

}  // namespace vorla::bootstrap
