// Built by the i686 cross compiler for the emulated CPU: a hand-over handler
// of the type the trampoline calls, doing with a resolved selection what the
// runtime's does: start the engine as the game's replaced code would have,
// and fill the registers record.

#include <type_traits>

#include "runtime/core/hooks/x86_handover.h"
#include "tests/core/hooks/handover_fixture.h"

namespace fixture = vorla::testing::handover_fixture;

using EngineRoutine = uint32_t(VORLA_GAME_THISCALL*)(uint32_t owner, uint32_t driver_item, uint32_t cpu_driver_id,
                                                     uint32_t level);

extern "C" uint32_t VORLA_GAME_STDCALL hand_over(uintptr_t application, vorla::HandoverRegisters* registers) {
  const uint32_t owner = *reinterpret_cast<const uint32_t*>(application + fixture::kEngineOwnerOffset);
  *registers = {fixture::kAccelerationLevel, fixture::kCpuDriverId};
  const auto engine = reinterpret_cast<EngineRoutine>(fixture::kEngineRoutine);
  return engine(owner, fixture::kDriverItem, fixture::kCpuDriverId, fixture::kAccelerationLevel);
}
static_assert(std::is_same_v<decltype(&hand_over), vorla::HandoverHandler>);
