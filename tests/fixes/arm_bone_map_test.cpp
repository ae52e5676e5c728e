// The player's arm bones found by mesh name in a fixture skeleton of game
// mesh objects (packed 32-bit layout, names inline or on the heap), and
// the fade of the shoulder correction.

#include <gtest/gtest.h>

#include "runtime/fixes/arm_bone_map.h"
#include "runtime/fixes/shoulder_blend.h"
#include "tests/fixes/mesh_fixture.h"

namespace vorla::fixes {
namespace {

using mesh_fixture::kSkeleton;

// The fixture meshes as the bone map reaches them.
class FixtureSkeleton final : public SkeletonMeshes, public mesh_fixture::FixtureMeshes {
 public:
  bool read(uint32_t at, void* out, size_t length) override { return FixtureMeshes::read(at, out, length); }
  uint32_t mesh(uint32_t skeleton, uint32_t index) override {
    EXPECT_EQ(skeleton, kSkeleton);
    ++mesh_calls;
    return FixtureMeshes::mesh(index);
  }
  int mesh_calls = 0;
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
