#pragma once
// The outcome of every IR check: a code, a static message and the index of the
// offending element. The codes form one space with a reply's error code.

#include <cstdint>
#include <string_view>

namespace vorla::ir {

namespace verdict_code {
inline constexpr std::uint8_t kAccepted = 0;
inline constexpr std::uint8_t kUnsupportedAbi = 1;
inline constexpr std::uint8_t kIncompleteHeader = 2;
inline constexpr std::uint8_t kForeignSession = 3;
inline constexpr std::uint8_t kForeignEpoch = 4;
inline constexpr std::uint8_t kIncompleteIdentity = 5;
inline constexpr std::uint8_t kGenerationChanged = 6;
inline constexpr std::uint8_t kVersionNotAdvanced = 7;
inline constexpr std::uint8_t kKindMismatch = 8;
inline constexpr std::uint8_t kOutOfRange = 9;
inline constexpr std::uint8_t kInconsistentBinding = 10;
inline constexpr std::uint8_t kEmptyOrUnfit = 11;
inline constexpr std::uint8_t kOverflow = 12;
inline constexpr std::uint8_t kInconsistentForm = 13;
inline constexpr std::uint8_t kUnsupportedOperation = 14;
inline constexpr std::uint8_t kSequenceBroken = 15;
inline constexpr std::uint8_t kEpochCancelled = 16;
inline constexpr std::uint8_t kTerminalFailure = 17;
inline constexpr std::uint8_t kBudgetExceeded = 18;
inline constexpr std::uint8_t kLargest = 18;
}  // namespace verdict_code

struct CommandVerdict {
  std::uint8_t code = verdict_code::kAccepted;
  std::string_view message;  // always a static text; empty on acceptance
  std::int32_t index = -1;   // offending element, -1 for none

  constexpr bool accepted() const { return code == verdict_code::kAccepted; }
};

constexpr CommandVerdict accept() { return {}; }
constexpr CommandVerdict refuse(std::uint8_t code, std::string_view message,
                                std::int32_t index = -1) {
  return {code, message, index};
}

// The side that validates: its session and device epoch, the largest number
// of bytes a command may carry outside its record (also the largest response a
// readback may ask for), and whether nobody waits for the command.
struct CommandValidationContext {
  std::uint64_t session = 0;
  std::uint64_t device_epoch = 0;
  std::uint64_t capture_byte_budget = 0;
  std::uint8_t asynchronous = 0;
};

inline constexpr std::uint64_t kDefaultCaptureByteBudget = 0x8000000;  // 128 MiB

}  // namespace vorla::ir
