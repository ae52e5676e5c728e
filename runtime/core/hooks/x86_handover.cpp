/*
 * Joins fixed push and pop bytes with two encoded branches into one trampoline, which must run at
 * the address it was encoded for because both displacements are relative to it.
 */
#include "runtime/core/hooks/x86_handover.h"

#include <algorithm>
#include <array>

namespace vorla {

std::optional<X86Code> encode_handover_trampoline(uintptr_t at, uintptr_t handler,
                                                  uintptr_t continuation) {
  // push esp stores the value from before the push, which is the record's address.
  constexpr std::array<uint8_t, 4> kPushRecord = {0x50, 0x50, 0x54, 0x56};  // push eax ×2, esp, esi
  constexpr std::array<uint8_t, 2> kPopRecord = {0x5B, 0x5F};              // pop ebx; pop edi
  const uintptr_t call_at = at + kPushRecord.size();
  // The call starts at offset 4 and the jump at offset 11; 4 + 5 + 2 + 5 fills the 16 bytes
  // exactly.
  const uintptr_t jump_at = call_at + 5 + kPopRecord.size();
  const std::optional<NearBranch> call = encode_call_rel32(call_at, handler);
  const std::optional<NearBranch> jump = encode_jump_rel32(jump_at, continuation);
  if (!call || !jump) return std::nullopt;
  X86Code code;
  auto out = code.bytes.begin();
  out = std::copy(kPushRecord.begin(), kPushRecord.end(), out);
  out = std::copy(call->begin(), call->end(), out);
  out = std::copy(kPopRecord.begin(), kPopRecord.end(), out);
  out = std::copy(jump->begin(), jump->end(), out);
  code.length = static_cast<uint32_t>(out - code.bytes.begin());
  return code;
}

}  // namespace vorla
