#pragma once
// The game objects of one character that the AI movement recovery reads and
// writes, in their packed 32-bit layout inside one block of memory reached
// by 4-byte addresses: the movement system with its run-time type chain,
// the actor, the route nodes, the movement call's position, ground point
// and mode word, and stand-ins for the time, goal and collision world.

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/fixes/route_geometry.h"

namespace vorla::fixes::movement_objects {

inline constexpr uint32_t kBlockSize = 0x4000;
// Offsets in the block.
inline constexpr uint32_t kTypeDescriptor = 0x100;
inline constexpr uint32_t kLocator = 0x180;
inline constexpr uint32_t kVirtualTable = 0x1C4;  // the locator's word just before it
inline constexpr uint32_t kSystem = 0x200;
inline constexpr uint32_t kActor = 0x300;
inline constexpr uint32_t kPosition = 0x380;
inline constexpr uint32_t kGround = 0x390;
inline constexpr uint32_t kMode = 0x3A0;
inline constexpr uint32_t kTime = 0x3B0;
inline constexpr uint32_t kGoal = 0x3C0;
inline constexpr uint32_t kWorld = 0x3D0;
inline constexpr uint32_t kNodes = 0x1000;
inline constexpr char kTypeName[] = ".?AVMP_AI_MovementSystem@@";

// `memory.put(address, value)` writes a value at a 4-byte address.
template <typename Memory>
void set_route(Memory& memory, uint32_t block, const std::vector<Vector3>& nodes, uint32_t cursor) {
  for (size_t i = 0; i < nodes.size(); ++i)
    memory.put(block + kNodes + static_cast<uint32_t>(i) * 48 + 0x24, nodes[i]);
  memory.put(block + kSystem + 0x25, block + kNodes);
  memory.put(block + kSystem + 0x29, block + kNodes + static_cast<uint32_t>(nodes.size()) * 48);
  memory.put(block + kSystem + 0x31, cursor);
}

// A movement system moving its actor on `nodes` toward node `cursor`,
// standing at `position`, in mode 2.
template <typename Memory>
void lay_out(Memory& memory, uint32_t block, const std::vector<Vector3>& nodes, uint32_t cursor,
             const Vector3& position) {
  memory.put(block + kTypeDescriptor + 8, std::to_array(kTypeName));
  memory.put(block + kLocator + 12, block + kTypeDescriptor);
  memory.put(block + kVirtualTable - 4, block + kLocator);
  memory.put(block + kSystem, block + kVirtualTable);
  memory.put(block + kSystem + 0x11, block + kWorld);
  memory.put(block + kSystem + 0x15, block + kActor);
  set_route(memory, block, nodes, cursor);
  memory.put(block + kMode, int32_t{2});
  memory.put(block + kPosition, position);
  memory.put(block + kGround, position);
}

}  // namespace vorla::fixes::movement_objects
