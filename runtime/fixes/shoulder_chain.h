#pragma once
// The shoulder chain correction of the shoot-dodge: from the skinning
// palette the game has just filled, corrected entries for both arms' chains
// while the player aims upward. The upper arm's twist is unwound and shared
// with the shoulder and clavicle bones, the clavicle swings a few degrees
// toward the hand, the shoulder is raised into a raised-arm pose, the elbow
// is solved again so that the wrist stays exactly where the game put it,
// and the forearm twist bones roll to follow. The hand and every other bone
// keep the game's matrices. Pure single-precision computation.

#include <array>
#include <cstdint>
#include <optional>

#include "runtime/fixes/bone_matrix.h"

namespace vorla::fixes {

// The seven bones of an arm, in map order.
enum ArmBone : uint32_t { kShoulderBone, kClavicle, kUpperArm, kForearm, kForeTwist, kForeTwist1, kHand };
inline constexpr uint32_t kArmChainBones = 7;
inline constexpr uint32_t kLargestSkeleton = 128;
inline constexpr uint32_t kMostCorrectionEntries = 12;

// Palette indices: the neck, and each arm's seven bones (left arm first).
struct ArmBoneMap {
  uint32_t neck;
  std::array<std::array<uint32_t, kArmChainBones>, 2> arms;
};

struct ShoulderCorrectionEntry {
  uint32_t index;
  Matrix4x3 native;     // the game's palette entry
  Matrix4x3 corrected;
};

// Per-arm values, left arm first.
using ArmPair = std::array<float, 2>;

struct ShoulderCorrection {
  std::array<ShoulderCorrectionEntry, kMostCorrectionEntries> entries;
  // The unwind stage's measurements: twist angle and weight of the
  // upper arm against the shoulder bone and against the clavicle.
  ArmPair shoulder_twist, shoulder_twist_weight, clavicle_twist, clavicle_twist_weight;
  ArmPair upper_unwind, clavicle_swing, shoulder_motion, elbow_before, elbow_after, chain_strength, pose_weight,
      pose_motion_weight, fore_twist_roll;
  uint32_t entry_count;
};

enum class ChainResult : uint32_t { Unchanged = 0, Corrected = 1, Refused = 2 };

// The palettes as the game holds them: at least bone_count entries each.
struct SkinPalettes {
  const Matrix4x3* bind_inverse;
  const Matrix4x3* palette;
  uint32_t bone_count;
};

// Corrects both arms into `result` (reset by the caller). Refused results
// must not be published.
ChainResult correct_shoulder_chain(const SkinPalettes& palettes, const ArmBoneMap& map, float pitch, float blend,
                                   ShoulderCorrection& result);

// The unwind stage alone: the upper arms' twist shared with the shoulder
// and clavicle bones. Leaves `result` untouched unless it makes an entry.
ChainResult unwind_upper_arm(const SkinPalettes& palettes, const ArmBoneMap& map, float pitch, float blend,
                             ShoulderCorrection& result);

struct HingeTwist {
  float angle;
  float weight;
};

// The twist of the upper arm about its hinge relative to bone j since the
// bind pose (bind and current worlds of both), weighted by `strength`.
HingeTwist measure_hinge_twist(const Matrix4x3& bind_upper, const Matrix4x3& world_upper, const Matrix4x3& bind_bone,
                               const Matrix4x3& world_bone, float strength);

// World matrices of one arm's seven bones.
using ArmWorlds = std::array<Matrix4x3, kArmChainBones>;

// How far the arm is raised toward the head, faded in with the pitch.
float raised_arm_weight(const Matrix4x3& neck, const Matrix4x3& left_clavicle, const Matrix4x3& right_clavicle,
                        const ArmWorlds& arm, float pitch, float blend);

struct ArmChainSolution {
  Matrix4x3 clavicle;
  Matrix4x3 upper_arm;
  Matrix4x3 forearm;
  float swing;            // radians
  float shoulder_motion;  // distance the shoulder joint moved
  float elbow_after;      // angle between the new upper arm and forearm
};

// The clavicle swung toward the hand by at most 5 degrees (a 0.015 chord)
// times `strength`; `adjusted` holds the unwound worlds.
std::optional<ArmChainSolution> swing_clavicle(const ArmWorlds& worlds, const ArmWorlds& adjusted, float strength);

struct RaisedArm {
  ArmChainSolution solution;
  Matrix4x3 shoulder_bone;
};

// The raised-arm pose over the clavicle stage's solution: arm 0 left, 1
// right; a negative motion weight means `weight`.
std::optional<RaisedArm> raise_arm_pose(const ArmWorlds& worlds, const ArmChainSolution& from, float weight,
                                        uint32_t arm, const Matrix4x3& shoulder_bone, float motion_weight);

// The shoulder joint placed at `shoulder` and the elbow solved again with
// the wrist fixed; none when out of reach, bent beyond `angle_limit` or not
// keeping the bone lengths.
std::optional<ArmChainSolution> solve_arm_chain(const ArmWorlds& worlds, const Matrix4x3& clavicle,
                                                const Matrix4x3& upper_arm, const Vector3& shoulder,
                                                float angle_limit);

// The roll of the forearm twist bones toward the mean of where the upper
// arm and the hand would carry the forearm from the bind pose.
float fore_twist_roll(const Matrix4x3& bind_forearm, const Matrix4x3& bind_upper, const Matrix4x3& bind_hand,
                      const Matrix4x3& new_upper, const Matrix4x3& world_hand, const Matrix4x3& new_forearm,
                      float weight);

}  // namespace vorla::fixes
