// Built by the i686 cross compiler for the emulated CPU: a hook that changes
// game state under a RestoreScope and then calls the game's code.

#include <cstdint>

#include "runtime/fixes/restore_scope.h"

// No C++ exception passes in the emulated CPU (the game's code is called as
// noexcept: the game's own exceptions are not C++ exceptions of this
// compiler), but the compiler's unwind tables name their personality
// routine all the same.
extern "C" void __gxx_personality_v0() {}

struct GameState {
  uint32_t value;
  uint32_t restores;
};

extern "C" void run_hook_with_scope(GameState* state, void (*game_code)() noexcept) {
  auto restore = [state] {
    state->value = 1;
    ++state->restores;
  };
  const vorla::fixes::RestoreScope scope(restore);
  state->value = 2;
  game_code();
}
