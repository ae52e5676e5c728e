#pragma once
// Where the game executable keeps what the native launcher handoff reads and
// writes: its capability record and words of its application object.

#include <cstdint>

namespace vorla::launcher {

// The capability record, relative to the executable's image base.
inline constexpr uint32_t kCapabilityRecordRva = 0x156980;

// Words of the application object.
inline constexpr uint32_t kLauncherDialogOffset = 0xA4;
inline constexpr uint32_t kEngineOwnerOffset = 0xF2;

}  // namespace vorla::launcher
