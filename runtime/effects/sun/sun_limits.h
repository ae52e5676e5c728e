#pragma once
// The most work one Sun capture, map or caster batch may expand to: poses,
// indices and instances.

#include <cstddef>
#include <cstdint>

namespace vorla::vk::sun_limits {

inline constexpr size_t kMaxPoses = 2048;
inline constexpr uint64_t kMaxIndices = 0x400000;
inline constexpr uint64_t kMaxInstances = 0x8000;
inline constexpr uint64_t kMaxUnboundedInstances = 399457;
inline constexpr uint64_t kMaxExpandedIndices = 0x2000000;

}  // namespace vorla::vk::sun_limits
