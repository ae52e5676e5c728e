#pragma once
// The game is a 32-bit program: every pointer in its objects, virtual
// tables and data slots, and every address field of its code, is a 4-byte
// word. The fixes keep that shape in every build and read and write such
// words only here; in the 64-bit test build the objects and code they point
// to are placed below 4 GiB.

#include <cstdint>
#include <cstring>
#include <optional>

namespace vorla::fixes {

// Game fields need not be aligned.
inline uint32_t read_game_word(const void* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

inline void write_game_word(void* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

// The address as a game word; none when it lies above 4 GiB (only possible
// in a 64-bit process).
inline std::optional<uint32_t> game_word_of(const void* address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The address as a game word, 0 (the game's null) when it has none.
inline uint32_t game_word_or_zero(const void* address) { return game_word_of(address).value_or(0); }

// The address a game word holds.
inline void* game_pointer(uint32_t word) { return reinterpret_cast<void*>(static_cast<uintptr_t>(word)); }

}  // namespace vorla::fixes
