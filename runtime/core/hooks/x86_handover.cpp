#include "runtime/core/hooks/x86_handover.h"

#include <algorithm>

namespace vorla {

std::optional<X86Code> encode_handover_trampoline(uintptr_t at, uintptr_t handler,
                                                  uintptr_t continuation) {
  constexpr uint8_t kPushEsi = 0x56;
  const std::optional<X86Code> call = encode_call_rel32(at + 1, handler);
  const std::optional<X86Code> jump = encode_jump_rel32(at + 1 + call.value_or(X86Code{}).length,
                                                        continuation, 5);
  if (!call || !jump) return std::nullopt;
  X86Code code;
  code.bytes[0] = kPushEsi;
  std::copy_n(call->bytes.begin(), call->length, code.bytes.begin() + 1);
  std::copy_n(jump->bytes.begin(), jump->length, code.bytes.begin() + 1 + call->length);
  code.length = 1 + call->length + jump->length;
  return code;
}

}  // namespace vorla
