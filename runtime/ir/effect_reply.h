#pragma once
// The back end's answer to one effect command: whether the optional work was
// done, the context it made, the values describing it, the bytes of a
// diagnostic and the executor's running statistics.

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/ir/effect_command.h"

namespace vorla::ir {

inline constexpr std::uint8_t kEffectDone = 0;
inline constexpr std::uint8_t kEffectNotPerformed = 1;
inline constexpr std::uint8_t kEffectFailed = 2;

// Payload kinds.
inline constexpr std::uint8_t kEffectPayloadNone = 0;
inline constexpr std::uint8_t kEffectPayloadDepthFloats = 1;
inline constexpr std::uint8_t kEffectPayloadSunReadback = 2;
inline constexpr std::uint8_t kEffectPayloadSceneDepth = 5;

struct EffectReadback {
  std::uint8_t kind = 0;  // 3 receiver normal, 4 receiver auxiliary
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_pitch = 0;
  std::uint8_t present = 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t format_words[4] = {};
};

struct EffectStatistics {
  std::uint64_t forward_draws_banked = 0;
  std::uint64_t draws_executed = 0;
  std::uint64_t draws_executed_forward_sun = 0;
  std::uint64_t forward_sun_refused = 0;
  std::uint64_t native_flushes = 0;
  std::uint64_t pending_retained_draws = 0;
  std::uint32_t forward_bank_bytes = 0;
  std::uint32_t reserved = 0;
};

using EffectPlaneEntry = std::array<std::uint8_t, 16>;

struct EffectReply {
  std::uint8_t status = kEffectNotPerformed;
  EffectContextToken context;
  std::uint64_t context_values[5] = {};  // values 1 to 5
  std::uint32_t value = 0;
  std::uint8_t receiver_match = 0;
  std::uint8_t result = 0;
  std::uint8_t payload_kind = kEffectPayloadNone;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_pitch = 0;
  std::vector<std::uint8_t> payload;
  std::vector<EffectPlaneEntry> planes;
  std::vector<EffectPlaneEntry> corrections;
  std::uint8_t extra[16] = {};
  EffectReadback normal;
  EffectReadback auxiliary;
  EffectStatistics statistics;
};

}  // namespace vorla::ir
