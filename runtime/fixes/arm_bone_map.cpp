/*
 * Finds the index of each arm bone of kArmBoneTable in a skeleton by comparing mesh names, then
 * confirms the bones hang together through their parent links. ArmBoneMapper::map tries the
 * remembered result first and scans the meshes only if that no longer fits. An unreadable address
 * gives Fault, kept apart from No, which means a readable skeleton that doesn't match.
 */
#include "runtime/fixes/arm_bone_map.h"

#include <cstring>
#include <optional>

namespace vorla::fixes {
namespace {

// Game strings hold their characters inline below this capacity.
constexpr uint32_t kInlineCapacity = 16;
constexpr uint32_t kLongestBoneName = 64;

// An empty result means unreadable memory, which differs from a value of zero.
template <typename T>
std::optional<T> read_value(SkeletonMeshes& meshes, uint32_t address) {
  T value{};
  if (!meshes.read(address, &value, sizeof value)) return std::nullopt;
  return value;
}

// Row 0 is the neck, then come the whole chain of arm 0 and that of arm 1, so kArmBoneTable must
// keep this order.
ArmBoneMap map_of(const std::array<uint32_t, kArmBoneNames>& indices) {
  ArmBoneMap map{};
  map.neck = indices[0];
  for (uint32_t arm = 0; arm < 2; ++arm)
    for (uint32_t bone = 0; bone < kArmChainBones; ++bone) map.arms[arm][bone] = indices[1 + arm * kArmChainBones + bone];
  return map;
}

}  // namespace

MeshRead mesh_name_equals(SkeletonMeshes& meshes, uint32_t mesh, const char* name) {
  if (mesh == 0) return MeshRead::No;
  const size_t wanted = std::strlen(name);
  const auto length = read_value<uint32_t>(meshes, mesh + kMeshNameLength);
  const auto capacity = read_value<uint32_t>(meshes, mesh + kMeshNameCapacity);
  if (!length || !capacity) return MeshRead::Fault;
  // Comparing lengths first dismisses most meshes without touching their characters, and the limit
  // on the wanted name keeps the read below inside its buffer.
  if (*length != wanted || *capacity < *length || *capacity > kLongestGameString || wanted >= kLongestBoneName)
    return MeshRead::No;
  uint32_t characters = mesh + kMeshNameBuffer;
  if (*capacity >= kInlineCapacity) {
    const auto heap = read_value<uint32_t>(meshes, mesh + kMeshNameBuffer);
    if (!heap) return MeshRead::Fault;
    characters = *heap;
  }
  if (characters == 0) return MeshRead::No;
  char text[kLongestBoneName + 1];
  // Reads one character more than the name, to check the terminating zero as well.
  if (!meshes.read(characters, text, wanted + 1)) return MeshRead::Fault;
  return std::memcmp(text, name, wanted) == 0 && text[wanted] == '\0' ? MeshRead::Yes : MeshRead::No;
}

// Checks the names again on every use, since the same address and bone count don't prove that the
// skeleton still has the same meshes.
MeshRead ArmBoneMapper::cached_map_holds(SkeletonMeshes& meshes, uint32_t skeleton, uint32_t bone_count) {
  if (skeleton_ == 0 || skeleton != skeleton_ || bone_count != bone_count_) return MeshRead::No;
  for (uint32_t row = 0; row < kArmBoneNames; ++row) {
    if (indices_[row] >= bone_count) return MeshRead::No;
    const MeshRead same = mesh_name_equals(meshes, meshes.mesh(skeleton, indices_[row]), kArmBoneTable[row].name);
    if (same != MeshRead::Yes) return same;
  }
  return MeshRead::Yes;
}

// Writes the caller's map only when it returns Yes.
MeshRead ArmBoneMapper::map(SkeletonMeshes& meshes, uint32_t skeleton, uint32_t bone_count, ArmBoneMap& map) {
  const MeshRead cached = cached_map_holds(meshes, skeleton, bone_count);
  if (cached == MeshRead::Fault) return cached;
  if (cached == MeshRead::Yes) {
    map = map_of(indices_);
    return MeshRead::Yes;
  }
  std::array<uint32_t, kArmBoneNames> indices{};
  std::array<uint32_t, kArmBoneNames> objects{};
  std::array<bool, kArmBoneNames> found{};
  for (uint32_t i = 0; i < bone_count; ++i) {
    const uint32_t mesh = meshes.mesh(skeleton, i);
    if (mesh == 0) continue;
    for (uint32_t row = 0; row < kArmBoneNames; ++row) {
      const MeshRead same = mesh_name_equals(meshes, mesh, kArmBoneTable[row].name);
      if (same == MeshRead::Fault) return same;
      if (same == MeshRead::No) continue;
      // Two meshes with the same name leave the bone ambiguous, so the skeleton is rejected.
      if (found[row]) return MeshRead::No;
      found[row] = true;
      indices[row] = i;
      objects[row] = mesh;
    }
  }
  for (const bool row_found : found)
    if (!row_found) return MeshRead::No;
  // Starts at 1 because the neck's own parent is not checked. Parents are compared by mesh
  // address, hence the objects kept beside the indices.
  for (uint32_t row = 1; row < kArmBoneNames; ++row) {
    const auto parent = read_value<uint32_t>(meshes, objects[row] + kMeshParent);
    if (!parent) return MeshRead::Fault;
    if (*parent != objects[static_cast<uint32_t>(kArmBoneTable[row].parent)]) return MeshRead::No;
  }
  // Stored only after all checks, so a failed scan leaves the remembered skeleton as it was.
  skeleton_ = skeleton;
  bone_count_ = bone_count;
  indices_ = indices;
  map = map_of(indices);
  return MeshRead::Yes;
}

}  // namespace vorla::fixes
