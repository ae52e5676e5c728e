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

// Up to 16 bytes of code, the longest site a patch transaction writes.
struct X86Code {
  X86Code() = default;
  X86Code(const NearBranch& branch);  // NOLINT: a branch is code of five bytes
  std::array<uint8_t, 16> bytes{};
  uint32_t length = 0;
};

// The jump padded with nops (90) to `length` (5 to 16) bytes. None for another
// length or an unreachable target.
std::optional<X86Code> encode_jump_rel32(uintptr_t site, uintptr_t target, uint32_t length);

// The jump padded to six bytes with a nop (90), for a six-byte site.
std::optional<std::array<uint8_t, 6>> encode_jump_rel32_padded(uintptr_t site, uintptr_t target);

// "mov al, [absolute]; ret": A0 <address> C3, the shape of the game's getter.
// None when the address does not fit 32 bits.
std::optional<std::array<uint8_t, 6>> encode_load_byte_and_return(uintptr_t absolute);

}  // namespace vorla
