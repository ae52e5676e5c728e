#pragma once
// The verdict every shader translation step ends with: an ok flag, a reason
// code shared by the whole shader layer, the token index where the stream went
// wrong and the token found there. Reason texts are static.

#include <cstdint>

namespace vorla::shader {

enum class DecodeReason : uint32_t {
  None = 0,
  EmptyInput = 1,
  TokenLimit = 2,
  UnsupportedVersion = 3,
  MissingEnd = 4,
  TrailingTokens = 5,
  Truncated = 6,
  UnsupportedOpcode = 7,
  ReservedBits = 8,
  InvalidRegister = 9,
  InvalidOperand = 10,
  UnsupportedModifier = 11,
  InvalidPhase = 12,
  InstructionLimit = 13,
  InvalidDeclaration = 14,
  UnsupportedDeclaration = 15,
  OutOfMemory = 16,
  InaccessibleInput = 17,
  InvalidControlFlow = 18,
  ControlFlowLimit = 19,
  SourceLimit = 20,
};

struct DecodeStatus {
  bool ok = true;
  DecodeReason code = DecodeReason::None;
  uint32_t offset = 0;
  uint32_t token = 0;
  const char* reason = "";

  static DecodeStatus failure(DecodeReason code, uint32_t offset, uint32_t token,
                              const char* reason) noexcept {
    return DecodeStatus{false, code, offset, token, reason};
  }
};

// "none", "empty_input", ... ; "unknown" for a value outside the enumeration.
const char* decode_reason_name(uint32_t code) noexcept;
inline const char* decode_reason_name(DecodeReason code) noexcept {
  return decode_reason_name(static_cast<uint32_t>(code));
}

}  // namespace vorla::shader
