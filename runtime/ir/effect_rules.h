#pragma once
// Validation of an effect command before the back end acts on it: the
// validating side's session and epoch, the owned-byte budget, then the field
// rules of the command's alternative. Pure: it never logs and never
// allocates; a command that holds no alternative throws.

#include <cstdint>

#include "runtime/ir/command_verdict.h"
#include "runtime/ir/effect_command.h"

namespace vorla::ir {

struct EffectValidationContext {
  std::uint64_t session = 0;
  std::uint64_t epoch = 0;
  std::uint64_t owned_budget = 0;
};

// Limits of the depth batch lists a command carries.
inline constexpr std::uint32_t kEffectBatchLimit = 1024;
inline constexpr std::uint64_t kEffectInstanceLimit = 32768;
inline constexpr std::uint64_t kEffectExpandedIndexLimit = 33554432;
inline constexpr std::uint64_t kSharedSunInstanceLimit = 399457;
inline constexpr std::uint32_t kEffectBatchInstanceLimit = 2048;
inline constexpr std::uint32_t kEffectBatchIndexLimit = 4194304;
inline constexpr std::uint32_t kEffectPixelBudgetLimit = 16777216;

// Owned bytes of one batch and one cascade besides their own vectors.
inline constexpr std::uint64_t kDepthBatchRecordBytes = 448;
inline constexpr std::uint64_t kSunCascadeRecordBytes = 128;

// The bytes the command owns: its record, its vectors' elements and the
// bytes its owned draws carry. Throws std::length_error on overflow.
std::uint64_t effect_owned_bytes(const EffectCommand& command);

// Throws std::bad_variant_access for a command that holds no alternative.
CommandVerdict validate_owned_effect_plan(const EffectCommand& command, const EffectValidationContext& context);

}  // namespace vorla::ir
