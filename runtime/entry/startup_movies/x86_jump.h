#pragma once
// The x86 instructions the runtime writes into the game's code: relative
// calls and jumps to the runtime, and the shape of the startup-movie getter.

#include <array>
#include <cstdint>
#include <optional>

namespace vorla {

// Up to 16 bytes of code, the longest site a patch transaction writes.
struct X86Code {
  std::array<uint8_t, 16> bytes{};
  uint32_t length = 0;
};

// "call rel32" at `site` to `target`: E8 <displacement from the end of the
// call>. None when a 32-bit displacement cannot reach the target (possible
// only in 64-bit processes).
std::optional<X86Code> encode_call_rel32(uintptr_t site, uintptr_t target);

// "jmp rel32" at `site` to `target`, padded with nops to `length` (5 to 16)
// bytes: E9 <displacement> 90... None for another length or an unreachable
// target.
std::optional<X86Code> encode_jump_rel32(uintptr_t site, uintptr_t target, uint32_t length);

// The startup-movie getter's jump: encode_jump_rel32 with six bytes.
std::optional<std::array<uint8_t, 6>> encode_jump_rel32_padded(uintptr_t site, uintptr_t target);

// "mov al, [absolute]; ret": A0 <address> C3, the shape of the game's getter.
// None when the address does not fit 32 bits.
std::optional<std::array<uint8_t, 6>> encode_load_byte_and_return(uintptr_t absolute);

}  // namespace vorla
