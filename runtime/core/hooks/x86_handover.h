#pragma once
// The two small pieces of i686 code the launcher handoff places in memory of
// its own for the game's code to reach: a routine that returns at once, and
// the trampoline of the driver hand-over site.

#include <cstdint>
#include <optional>

#include "runtime/core/hooks/x86_encoding.h"

namespace vorla {

// "ret": stands in for a game call that must not run; the caller's
// arguments stay on the stack, as after the cdecl call it replaces.
inline constexpr uint8_t kX86Return = 0xC3;

// At `at`: "push esi; call handler; jmp continuation"
// (56 E8 <rel32> E9 <rel32>, 11 bytes). The game holds its application
// object in ESI at the hand-over site, so the handler (stdcall, one argument)
// receives it and pops it; EBX, ESI, EDI and EBP are preserved by any
// handler, and EAX carries the handler's result on to the continuation.
// None when a displacement cannot reach (possible only in 64-bit processes).
std::optional<X86Code> encode_handover_trampoline(uintptr_t at, uintptr_t handler,
                                                  uintptr_t continuation);

}  // namespace vorla
