// The player's arm bones found by mesh name in a fixture skeleton of game
// mesh objects (packed 32-bit layout, names inline or on the heap), and
// the fade of the shoulder correction.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/fixes/arm_bone_map.h"
#include "runtime/fixes/shoulder_blend.h"

namespace vorla::fixes {
namespace {

constexpr uint32_t kArena = 0x00200000;
constexpr uint32_t kMeshSize = 0x110;
constexpr uint32_t kHeap = kArena + 0x8000;
constexpr uint32_t kSkeleton = 0x7000;

// Meshes in an arena, one per palette index, with the names of the bone
// table scattered among others and each arm bone's parent set.
class FixtureSkeleton final : public SkeletonMeshes {
 public:
  static constexpr uint32_t kBones = 24;

  FixtureSkeleton() : arena_(0x10000, 0) {
    for (uint32_t row = 0; row < kArmBoneNames; ++row) rows[row] = 3 + row;  // meshes 3 to 17
    for (uint32_t i = 0; i < kBones; ++i) name(i, "Bip01 Other" + std::to_string(i));
    for (uint32_t row = 0; row < kArmBoneNames; ++row) name(rows[row], kArmBoneTable[row].name);
    for (uint32_t row = 1; row < kArmBoneNames; ++row)
      parent(rows[row], rows[static_cast<uint32_t>(kArmBoneTable[row].parent)]);
  }

  uint32_t address(uint32_t mesh) const { return kArena + mesh * kMeshSize; }
  void put_u32(uint32_t at, uint32_t value) { std::memcpy(&arena_[at - kArena], &value, 4); }
  // The game's string: inline below capacity 16, else on the heap.
  void name(uint32_t mesh, const std::string& text, uint32_t capacity = 0) {
    const uint32_t at = address(mesh);
    if (capacity == 0) capacity = text.size() < 16 ? 15 : static_cast<uint32_t>(text.size()) + 8;
    uint32_t characters = at + kMeshNameBuffer;
    if (capacity >= 16) {
      characters = kHeap + heap_used_;
      heap_used_ += capacity + 1;
      put_u32(at + kMeshNameBuffer, characters);
    }
    std::memcpy(&arena_[characters - kArena], text.c_str(), text.size() + 1);
    put_u32(at + kMeshNameLength, static_cast<uint32_t>(text.size()));
    put_u32(at + kMeshNameCapacity, capacity);
  }
  void parent(uint32_t mesh, uint32_t of) { put_u32(address(mesh) + kMeshParent, address(of)); }

  bool read(uint32_t at, void* out, size_t length) override {
    if (at < kArena || at - kArena > arena_.size() || length > arena_.size() - (at - kArena)) return false;
    std::memcpy(out, &arena_[at - kArena], length);
    return true;
  }
  uint32_t mesh(uint32_t skeleton, uint32_t index) override {
    EXPECT_EQ(skeleton, kSkeleton);
    ++mesh_calls;
    return index < kBones ? address(index) : 0;
  }

  std::array<uint32_t, kArmBoneNames> rows{};
  int mesh_calls = 0;

 private:
  std::vector<uint8_t> arena_;
  uint32_t heap_used_ = 0;
};

TEST(ArmBoneMap, FindsTheBonesByNameAndKeepsThemForTheSkeleton) {
  FixtureSkeleton s;
  s.name(s.rows[3], "Bip01 L UpperArm", 40);  // a name on the heap
  ArmBoneMapper mapper;
  ArmBoneMap map{};
  ASSERT_EQ(mapper.map(s, kSkeleton, FixtureSkeleton::kBones, map), MeshRead::Yes);
  EXPECT_EQ(map.neck, 3u);
  EXPECT_EQ(map.arms[0][kUpperArm], 6u);
  EXPECT_EQ(map.arms[1][kHand], 17u);
  // The next call checks the cached names only.
  s.mesh_calls = 0;
  ASSERT_EQ(mapper.map(s, kSkeleton, FixtureSkeleton::kBones, map), MeshRead::Yes);
  EXPECT_EQ(s.mesh_calls, static_cast<int>(kArmBoneNames));
  // A renamed mesh is not trusted: the scan finds the name elsewhere.
  s.name(s.rows[0], "Bip01 Neck2");
  s.name(20, "Bip01 Neck");
  for (const uint32_t row : {2u, 9u}) s.parent(s.rows[row], 20);
  ASSERT_EQ(mapper.map(s, kSkeleton, FixtureSkeleton::kBones, map), MeshRead::Yes);
  EXPECT_EQ(map.neck, 20u);
  EXPECT_GT(s.mesh_calls, static_cast<int>(kArmBoneNames + FixtureSkeleton::kBones) - 1);
}

TEST(ArmBoneMap, NamesAndHierarchyMustBeExact) {
  struct Case {
    const char* what;
    void (*change)(FixtureSkeleton&);
  };
  const Case cases[] = {
      {"a name twice", [](FixtureSkeleton& s) { s.name(21, "Bip01 R Forearm"); }},
      {"a bone missing", [](FixtureSkeleton& s) { s.name(s.rows[13], "Bip01 R ForeTwist2"); }},
      {"a wrong parent", [](FixtureSkeleton& s) { s.parent(s.rows[7], s.rows[3]); }},
      {"capacity below the length", [](FixtureSkeleton& s) { s.name(s.rows[0], "Bip01 Neck", 9); }},
      {"capacity beyond the limit", [](FixtureSkeleton& s) { s.name(s.rows[0], "Bip01 Neck", 16777217); }},
      {"no zero after the name",
       [](FixtureSkeleton& s) {
         s.name(s.rows[0], "Bip01 NeckX");
         s.put_u32(s.address(s.rows[0]) + kMeshNameLength, 10);
       }},
  };
  for (const Case& c : cases) {
    FixtureSkeleton s;
    c.change(s);
    ArmBoneMapper mapper;
    ArmBoneMap map{};
    EXPECT_EQ(mapper.map(s, kSkeleton, FixtureSkeleton::kBones, map), MeshRead::No) << c.what;
  }
  // A skeleton whose arm bones lie past the bone count given.
  FixtureSkeleton s;
  ArmBoneMapper mapper;
  ArmBoneMap map{};
  EXPECT_EQ(mapper.map(s, kSkeleton, 17, map), MeshRead::No);
  // Mesh objects that cannot be read.
  s.name(s.rows[5], "Bip01 L ForeTwist", 40);
  s.put_u32(s.address(s.rows[5]) + kMeshNameBuffer, 0x10);
  EXPECT_EQ(mapper.map(s, kSkeleton, FixtureSkeleton::kBones, map), MeshRead::Fault);
}

TEST(ShoulderBlend, FadesOverAHundredAndTwentyMillisecondsAndRestartsFromWhereItIs) {
  ShoulderBlend blend;
  update_shoulder_blend(blend, true, 1000);
  EXPECT_FLOAT_EQ(blend.value, 0.0f);
  const struct {
    uint64_t at;
    bool target;
    float value;
  } steps[] = {
      {1060, true, 0.5f}, {1120, true, 1.0f}, {1500, true, 1.0f},   // in
      {1500, false, 1.0f}, {1560, false, 0.5f}, {1620, false, 0.0f},  // out
      // Toggling every 60 ms from rest: never a jump, never the whole way.
      {1700, true, 0.0f}, {1760, false, 0.5f}, {1820, true, 0.25f}, {1880, false, 0.625f}, {1940, true, 0.3125f},
      {2000, true, 0.65625f},
  };
  for (const auto& step : steps) {
    update_shoulder_blend(blend, step.target, step.at);
    EXPECT_FLOAT_EQ(blend.value, step.value) << step.at;
  }
  // A clock that went back counts as no time since the last flip.
  update_shoulder_blend(blend, true, 1000);
  EXPECT_FLOAT_EQ(blend.value, 0.3125f);
}

}  // namespace
}  // namespace vorla::fixes
