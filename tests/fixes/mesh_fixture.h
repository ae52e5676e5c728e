#pragma once
// Game memory of a skeleton's mesh objects for tests: an arena of bytes
// reached by 4-byte addresses, one mesh object per palette index with its
// name (the game's string, inline or on the heap) and its parent, the arm
// bone table's names scattered among others.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/fixes/arm_bone_map.h"

namespace vorla::fixes::mesh_fixture {

inline constexpr uint32_t kArena = 0x00200000;
inline constexpr uint32_t kArenaSize = 0x20000;
inline constexpr uint32_t kMeshSize = 0x110;
inline constexpr uint32_t kHeap = kArena + 0x8000;
inline constexpr uint32_t kFree = kArena + 0xC000;  // for the test's own objects
inline constexpr uint32_t kSkeleton = 0x7000;
inline constexpr uint32_t kMeshName = 24;  // the mesh object's name string

class FixtureMeshes {
 public:
  static constexpr uint32_t kBones = 24;

  FixtureMeshes() : arena_(kArenaSize, 0) {
    for (uint32_t row = 0; row < kArmBoneNames; ++row) rows[row] = 3 + row;  // meshes 3 to 17
    for (uint32_t i = 0; i < kBones; ++i) name(i, "Bip01 Other" + std::to_string(i));
    for (uint32_t row = 0; row < kArmBoneNames; ++row) name(rows[row], kArmBoneTable[row].name);
    for (uint32_t row = 1; row < kArmBoneNames; ++row)
      parent(rows[row], rows[static_cast<uint32_t>(kArmBoneTable[row].parent)]);
  }

  uint32_t address(uint32_t mesh) const { return kArena + mesh * kMeshSize; }
  void put_u32(uint32_t at, uint32_t value) { write(at, &value, 4); }
  // The game's string object at `at`: an allocator word, the characters
  // inline below capacity 16 or else a heap pointer, the length and the
  // capacity. The characters are written with a terminating zero.
  void game_string(uint32_t at, const std::string& text, uint32_t capacity = 0) {
    if (capacity == 0) capacity = text.size() < 16 ? 15 : static_cast<uint32_t>(text.size()) + 8;
    uint32_t characters = at + kMeshNameBuffer - kMeshName;
    if (capacity >= 16) {
      characters = kHeap + heap_used_;
      heap_used_ += static_cast<uint32_t>(std::max<size_t>(capacity, text.size())) + 1;
      put_u32(at + kMeshNameBuffer - kMeshName, characters);
    }
    write(characters, text.c_str(), text.size() + 1);
    put_u32(at + kMeshNameLength - kMeshName, static_cast<uint32_t>(text.size()));
    put_u32(at + kMeshNameCapacity - kMeshName, capacity);
  }
  void name(uint32_t mesh, const std::string& text, uint32_t capacity = 0) {
    game_string(address(mesh) + kMeshName, text, capacity);
  }
  void parent(uint32_t mesh, uint32_t of) { put_u32(address(mesh) + kMeshParent, address(of)); }

  bool read(uint32_t at, void* out, size_t length) const {
    if (!inside(at, length)) return false;
    std::memcpy(out, &arena_[at - kArena], length);
    return true;
  }
  bool write(uint32_t at, const void* in, size_t length) {
    if (!inside(at, length)) return false;
    std::memcpy(&arena_[at - kArena], in, length);
    return true;
  }
  uint32_t mesh(uint32_t index) const { return index < kBones ? address(index) : 0; }

  std::array<uint32_t, kArmBoneNames> rows{};

 private:
  bool inside(uint32_t at, size_t length) const {
    return at >= kArena && at - kArena <= arena_.size() && length <= arena_.size() - (at - kArena);
  }
  std::vector<uint8_t> arena_;
  uint32_t heap_used_ = 0;
};

}  // namespace vorla::fixes::mesh_fixture
