#pragma once
// Calls into the game that may raise a hardware fault, run under a guard of
// their own so that a fault in one step does not end the caller's work. The
// Windows side brings a faulting call back to the guard; fixtures answer
// with the fault they stand for.

#include <cstdint>

namespace vorla::fixes {

// A game object that could not be read or written, thrown inside a
// correction or a pose collection and caught where it began; it counts as
// the access violation the game's own code would have met.
struct GameMemoryFault {};
inline constexpr uint32_t kGameMemoryFault = 0xC0000005;

// A value of game memory through `game.read`; GameMemoryFault when it
// cannot be read.
template <typename T, typename Game>
T read_or_fault(Game& game, uint32_t address) {
  T value{};
  if (!game.read(address, &value, sizeof value)) throw GameMemoryFault{};
  return value;
}

class GuardedGameCalls {
 public:
  virtual ~GuardedGameCalls() = default;

  // Runs `call(context)`: 0 when it returned, else the fault's exception
  // code. Nothing of the call after the fault runs, and no destructor of
  // its frames either: what it leaves must live outside the call.
  virtual uint32_t run_guarded(void (*call)(void* context), void* context) = 0;

  template <typename Function>
  uint32_t guarded(Function&& function) {
    return run_guarded([](void* context) { (*static_cast<Function*>(context))(); },
                       const_cast<void*>(static_cast<const void*>(&function)));
  }
};

}  // namespace vorla::fixes
