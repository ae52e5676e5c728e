#pragma once
// The one x86 instruction the startup-movie patch writes.

#include <array>
#include <cstdint>
#include <optional>

namespace vorla {

// "jmp rel32" at `site` to `target`, padded to six bytes with a nop:
// E9 <displacement from the end of the jump> 90. None when a 32-bit
// displacement cannot reach the target (possible only in 64-bit processes).
std::optional<std::array<uint8_t, 6>> encode_jump_rel32_padded(uintptr_t site, uintptr_t target);

// "mov al, [absolute]; ret": A0 <address> C3, the shape of the game's getter.
// None when the address does not fit 32 bits.
std::optional<std::array<uint8_t, 6>> encode_load_byte_and_return(uintptr_t absolute);

}  // namespace vorla
