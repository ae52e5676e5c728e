#pragma once
// The two small pieces of i686 code the launcher handoff places in memory of
// its own for the game's code to reach: a routine that returns at once, and
// the trampoline of the driver hand-over site.

#include <cstdint>
#include <optional>

#include "runtime/core/game_abi.h"
#include "runtime/core/hooks/x86_encoding.h"

namespace vorla {

// "ret": stands in for a game call that must not run; the caller's
// arguments stay on the stack, as after the cdecl call it replaces.
inline constexpr uint8_t kX86Return = 0xC3;

// The two words the game's code after the hand-over site expects in
// registers: the instructions the trampoline replaces load them there
// before they call the engine.
struct HandoverRegisters {
  uint32_t ebx;
  uint32_t edi;
};
static_assert(sizeof(HandoverRegisters) == 8);

// The handler the trampoline calls: the game's object from ESI and the
// record to fill; its answer is left in EAX.
using HandoverHandler = uint32_t(VORLA_GAME_STDCALL*)(uintptr_t application, HandoverRegisters* registers);

// At `at`, 16 bytes:
//   push eax; push eax        room for the HandoverRegisters record
//   push esp; push esi        the record's address and the game's object
//   call handler              stdcall: pops both
//   pop ebx; pop edi          the record, into the registers it names
//   jmp continuation
// (50 50 54 56 E8 <rel32> 5B 5F E9 <rel32>). The game holds its application
// object in ESI at the site; ESI, EBP and ESP reach the continuation as
// they were, and EAX carries the handler's answer.
// None when a displacement cannot reach (possible only in 64-bit processes).
std::optional<X86Code> encode_handover_trampoline(uintptr_t at, uintptr_t handler,
                                                  uintptr_t continuation);

}  // namespace vorla
