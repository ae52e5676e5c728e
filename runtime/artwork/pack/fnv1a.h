#pragma once
// The 32-bit FNV-1a hash by which the artwork pack's name maps are keyed,
// and string maps and sets over it that looks up by string_view without a copy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vorla::asset_pack {

constexpr uint32_t fnv1a32(std::string_view bytes) {
  uint32_t hash = 0x811C9DC5u;
  for (const char byte : bytes) {
    hash ^= static_cast<uint8_t>(byte);
    hash *= 0x01000193u;
  }
  return hash;
}
static_assert(fnv1a32("") == 0x811C9DC5u);
static_assert(fnv1a32("a") == 0xE40C292Cu);

struct Fnv1aHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const { return fnv1a32(bytes); }
};

// Keys compare by exact bytes. Callers size it for the expected count with a
// maximum load factor of 1.0.
template <typename Value>
using FnvStringMap = std::unordered_map<std::string, Value, Fnv1aHash, std::equal_to<>>;
using FnvStringSet = std::unordered_set<std::string, Fnv1aHash, std::equal_to<>>;

}  // namespace vorla::asset_pack
