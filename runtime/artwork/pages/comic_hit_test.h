#pragma once
// The game's comic control hit test in its executable: the signature that
// finds it, and the trampoline that keeps it callable once its first
// instruction is a jump to the runtime's point mapping. Plain data work on
// image bytes, free of platform headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/core/hooks/import_slot.h"

namespace vorla::artwork {

inline constexpr size_t kComicHitTestLength = 146;
// mov al, [ecx + 0x709]: the control's enabled byte, moved to the trampoline.
inline constexpr std::array<uint8_t, 6> kComicHitTestEntry{0x8A, 0x81, 0x09, 0x07, 0x00, 0x00};

// Whether the kComicHitTestLength bytes at `at` are the game's hit test
// (the displacement of its one call, bytes 53 to 56, is not compared).
bool comic_hit_test_matches(const uint8_t* at);

// The one place in the executable sections of the image where the hit test
// stands; null when it stands nowhere or more than once.
const uint8_t* find_comic_hit_test(const LoadedModuleImage& image);

// The hit test's first instruction at `trampoline`, then a jump to
// `continuation` (the hit test + 6). None when the jump cannot reach.
std::optional<std::array<uint8_t, 11>> encode_comic_hit_trampoline(uintptr_t trampoline, uintptr_t continuation);

}  // namespace vorla::artwork
