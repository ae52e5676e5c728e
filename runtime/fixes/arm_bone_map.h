#pragma once
// The player's fifteen arm bones found in the game's skeleton by their mesh
// names, checked against the expected hierarchy, and cached per skeleton.
// Game objects keep their packed 32-bit layout and are reached through
// 4-byte addresses, so the search runs on fixture memory in every build.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/fixes/shoulder_chain.h"

namespace vorla::fixes {

inline constexpr uint32_t kArmBoneNames = 15;

struct ArmBoneName {
  const char* name;
  int32_t parent;  // row of the expected parent; negative for none
};

// The bone table: the neck, then each arm's seven bones in map order.
inline constexpr std::array<ArmBoneName, kArmBoneNames> kArmBoneTable = {{
    {"Bip01 Neck", -1},
    {"Bip01 L Shoulder", 2},
    {"Bip01 L Clavicle", 0},
    {"Bip01 L UpperArm", 2},
    {"Bip01 L Forearm", 3},
    {"Bip01 L ForeTwist", 4},
    {"Bip01 L ForeTwist1", 5},
    {"Bip01 L Hand", 4},
    {"Bip01 R Shoulder", 9},
    {"Bip01 R Clavicle", 0},
    {"Bip01 R UpperArm", 9},
    {"Bip01 R Forearm", 10},
    {"Bip01 R ForeTwist", 11},
    {"Bip01 R ForeTwist1", 12},
    {"Bip01 R Hand", 11},
}};

// The skeleton as the map reaches it.
class SkeletonMeshes {
 public:
  virtual ~SkeletonMeshes() = default;
  // Copies game memory; false when any byte cannot be read.
  virtual bool read(uint32_t address, void* out, size_t length) = 0;
  // The skeleton's i-th mesh object (getMesh); 0 when none.
  virtual uint32_t mesh(uint32_t skeleton, uint32_t index) = 0;
};

// The game's mesh object: its name string and its parent.
inline constexpr uint32_t kMeshNameBuffer = 28;  // inline characters, or the heap pointer
inline constexpr uint32_t kMeshNameLength = 44;
inline constexpr uint32_t kMeshNameCapacity = 48;
inline constexpr uint32_t kMeshParent = 256;
inline constexpr uint32_t kLongestGameString = 16777216;

enum class MeshRead { Yes, No, Fault };

// Whether the mesh's name is `name` exactly: its length, a capacity from
// the length up to kLongestGameString, the characters and a zero after them.
MeshRead mesh_name_equals(SkeletonMeshes& meshes, uint32_t mesh, const char* name);

// Maps the skeleton's bones to the table and keeps the answer for the next
// call on the same skeleton, checked again by name.
class ArmBoneMapper {
 public:
  // Yes with `map` filled; No when a name is missing or found twice, an
  // index is out of range or a parent is not the expected bone; Fault when
  // the game's objects could not be read.
  MeshRead map(SkeletonMeshes& meshes, uint32_t skeleton, uint32_t bone_count, ArmBoneMap& map);

 private:
  MeshRead cached_map_holds(SkeletonMeshes& meshes, uint32_t skeleton, uint32_t bone_count);

  uint32_t skeleton_ = 0;
  uint32_t bone_count_ = 0;
  std::array<uint32_t, kArmBoneNames> indices_{};
};

}  // namespace vorla::fixes
