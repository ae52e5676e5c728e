#pragma once
// The x86 instructions the runtime writes into the game's code: near calls
// and jumps to its own code, and the startup getter's byte load. Every patch
// site is encoded here, so that a displacement is computed one way only.

#include <array>
#include <cstdint>
#include <optional>

namespace vorla {

using NearBranch = std::array<uint8_t, 5>;

// "call rel32" (E8) and "jmp rel32" (E9) at `site` to `target`, the
// displacement counted from the end of the instruction. None when a 32-bit
// displacement cannot reach the target (possible only in 64-bit processes).
std::optional<NearBranch> encode_call_rel32(uintptr_t site, uintptr_t target);
std::optional<NearBranch> encode_jump_rel32(uintptr_t site, uintptr_t target);

// The jump padded to six bytes with a nop (90), for a six-byte site.
std::optional<std::array<uint8_t, 6>> encode_jump_rel32_padded(uintptr_t site, uintptr_t target);

// "mov al, [absolute]; ret": A0 <address> C3, the shape of the game's getter.
// None when the address does not fit 32 bits.
std::optional<std::array<uint8_t, 6>> encode_load_byte_and_return(uintptr_t absolute);

}  // namespace vorla
