#pragma once
// The engine's HUD objects as the HUD hooks read them: unaligned fields,
// 4-byte game pointers, and the walk over the nodes of one owner group.
// Only read inside a fault guard: nodes may be torn down under the reader.

#include <cstdint>
#include <cstring>

#include "runtime/artwork/pages/engine_objects.h"
#include "runtime/fixes/game_word.h"

namespace vorla::artwork::hud_objects {

inline constexpr uint32_t kNodeFlags = 236;  // bit 0: visible
using engine_objects::kNodeOwner;
inline constexpr uint32_t kNodeNext = 248;
inline constexpr uint32_t kNodeDetached = 256;  // must be 0 for the group walks
inline constexpr uint32_t kNodeAlpha = 372;
inline constexpr uint32_t kGroupFirst = 8;
inline constexpr uint32_t kMaxGroupNodes = 2048;

template <typename T>
T field(const void* object, uint32_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(object) + offset, sizeof value);
  return value;
}
inline uint32_t word(const void* object, uint32_t offset) { return field<uint32_t>(object, offset); }
inline void* pointer(const void* object, uint32_t offset) { return fixes::game_pointer(word(object, offset)); }
inline void put_float(void* object, uint32_t offset, float value) {
  std::memcpy(static_cast<uint8_t*>(object) + offset, &value, sizeof value);
}
inline bool visible(const void* node) { return (field<uint8_t>(node, kNodeFlags) & 1) != 0; }

// Visits the group's nodes from its first while `visit` answers true; false
// when a node belongs to another owner or is detached, or the group holds
// more than the limit.
template <typename Visit>
bool walk_group(uint32_t owner, Visit&& visit) {
  const void* group = fixes::game_pointer(owner);
  if (!group) return false;
  uint32_t node_word = word(group, kGroupFirst);
  for (uint32_t count = 0; node_word != 0; ++count) {
    if (count == kMaxGroupNodes) return false;
    const void* node = fixes::game_pointer(node_word);
    if (word(node, kNodeOwner) != owner || word(node, kNodeDetached) != 0) return false;
    if (!visit(node)) return true;
    node_word = word(node, kNodeNext);
  }
  return true;
}

}  // namespace vorla::artwork::hud_objects
