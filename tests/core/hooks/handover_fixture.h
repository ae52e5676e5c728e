#pragma once
// The game's driver hand-over site as the emulated CPU lays it out, shared
// by the test and the i686 handler it runs: where the engine routine is,
// and the selection the engine's getters answer and the handler has
// resolved.

#include <cstdint>

namespace vorla::testing::handover_fixture {

inline constexpr uint32_t kGameImage = 0x00400000;
inline constexpr uint32_t kSite = kGameImage + 0x2F64;
inline constexpr uint32_t kSiteLength = 51;
inline constexpr uint32_t kContinuation = kSite + kSiteLength;
// The routines the site's calls reach.
inline constexpr uint32_t kLevelGetter = kSite + 11 + 0x72D1;
inline constexpr uint32_t kCpuDriverGetter = kSite + 24 + 0x72B4;
inline constexpr uint32_t kDriverItemGetter = kSite + 37 + 0x7267;
inline constexpr uint32_t kEngineRoutine = kContinuation + 0x102F9;

inline constexpr uint32_t kEngineOwnerOffset = 0xF2;  // in the application object
inline constexpr uint32_t kAccelerationLevel = 5;
inline constexpr uint32_t kCpuDriverId = 1;
inline constexpr uint32_t kDriverItem = 0x00A0B0C0;

}  // namespace vorla::testing::handover_fixture
