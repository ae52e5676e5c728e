#pragma once
// Framing constants of the discovery block, shared by its writer and reader.

#include <cstddef>
#include <cstdint>

#include "runtime/startup/discovery/d3d8_records.h"

namespace vorla::startup::discovery::wire {

inline constexpr uint8_t kMagic[4] = {'V', 'Z', 'D', 'C'};
inline constexpr uint32_t kVersion = 3;
// A fixed constant of format version 3: written and compared, nothing more.
inline constexpr uint32_t kLayoutWord = 0x00030820;
static_assert(kLayoutWord == 198688);

inline constexpr size_t kHeaderSize = 72;
inline constexpr size_t kLengthOffset = 8;
inline constexpr size_t kMaxBlockSize = 33554432;  // 32 MiB

inline constexpr size_t kIdentifierSize = 1072;
inline constexpr size_t kCapsSize = 212;
inline constexpr size_t kModeEntrySize = 24;      // index, result, four mode words
inline constexpr size_t kDisplayModeSize = 44;    // eleven words
inline constexpr size_t kKey3EntrySize = 16;
inline constexpr size_t kKey4EntrySize = 20;
inline constexpr size_t kInitialReservation = 4096;

// Upper bounds of the adapter maps: what the native probe can ever query with
// all six display formats seen.
inline constexpr uint32_t kMaxDeviceTypes = 84;
inline constexpr uint32_t kMaxDeviceFormats = 4096;
inline constexpr uint32_t kMaxMultisampleTypes = 204;
inline constexpr uint32_t kMaxDepthStencilMatches = 72;

static_assert(sizeof(Caps8) == kCapsSize);

}  // namespace vorla::startup::discovery::wire
