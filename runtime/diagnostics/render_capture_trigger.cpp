/*
 * Turns a sampled key level into one start per press; the caller's `held` flag is the only state
 * carried from call to call.
 */
#include "runtime/diagnostics/render_capture_trigger.h"

namespace vorla {

bool capture_game_in_foreground(const CaptureForegroundFacts& facts) {
  if (facts.foreground == 0 || facts.foreground_process != facts.own_process) return false;
  return facts.foreground == facts.game_window || facts.foreground == facts.game_root;
}

bool capture_key_press_starts(bool game_in_foreground, bool key_down, bool& held) {
  if (!game_in_foreground || !key_down) {
    // Coming back to the game with the key still down therefore counts as a new press.
    held = false;
    return false;
  }
  if (held) return false;
  held = true;
  return true;
}

}  // namespace vorla
