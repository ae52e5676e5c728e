/*
 * Corrects the skinning matrices of both arms for a positive pitch, spreading upper-arm twist over
 * the neighbouring bones and moving the shoulder along with a raised arm. Palette entries are
 * turned into world matrices, edited there and stored as corrected entries in the result, while
 * the palette itself is not written. correct_shoulder_chain runs unwind_upper_arm first, because
 * its entries are the starting pose of the clavicle stage, whose solution the raised-arm stage
 * then takes further. Both later stages end in solve_arm_chain, which keeps the hand in place; an
 * empty optional from them shrinks the step or, in the end, becomes Refused.
 */
#include "runtime/fixes/shoulder_chain.h"

#include <algorithm>
#include <cmath>

namespace vorla::fixes {
namespace {

// Arm geometry the correction accepts.
constexpr float kShortestBone = 0.01f;
constexpr float kLongestBone = 2.0f;
constexpr float kLongestClavicle = 1.0f;
constexpr float kAlongAxis = 0.999f;
constexpr float kHingeBendTolerance = 0.0001f;

// The twist unwind.
constexpr float kLeastHingeProjection = 0.05f;
constexpr float kTwistFadeStart = 2.617994f;  // 150 degrees
constexpr float kFadeWidth = 0.43633223f;     // 25 degrees
constexpr float kUpperShare = 0.85f;
constexpr float kShoulderBudget = 0.25f;
constexpr float kShoulderCap = 0.5f;
constexpr float kClavicleBudget = 0.75f;
constexpr float kClavicleCap = 1.0f;
constexpr float kLeastEdit = 0.00001f;

// The clavicle stage.
constexpr float kClavicleChord = 0.015f;
constexpr float kClavicleLimit = 0.08726646f;  // 5 degrees
constexpr float kSwingFadeStart = 2.6179938f;  // 150 degrees
constexpr float kClavicleSolveLimit = 0.20943952f;  // 12 degrees
// Slightly more than kClavicleChord, so that a swing using the whole chord is not refused over
// rounding.
constexpr float kClavicleMotion = 0.01502f;
// Eight halvings narrow the search to 1/256 of the starting strength.
constexpr int kBisectionSteps = 8;

// The raised-arm stage.
constexpr float kPoseReach = 0.067f;
constexpr float kPoseSwingLimit = 0.43633232f;
constexpr float kPoseMotionLimit = 0.075f;
constexpr float kPoseSolveLimit = 0.4363323f;  // 25 degrees
constexpr float kRaiseWidth = 0.78f;
constexpr float kLookStart = 0.05f;
constexpr float kLookWidth = 0.15f;

// The two-bone solve.
constexpr float kReachMargin = 0.00001f;
// Lets a fully stretched arm pass when rounding puts the hand just beyond l1 + l2.
constexpr float kReachSlack = 0.00002f;
constexpr float kLeastHinge = 0.0001f;
// Cosine of about 172 degrees. Between opposite directions the shortest arc has no single axis, so
// near that point the rotation is refused or its effect faded.
constexpr float kFoldedBack = -0.99f;
constexpr float kLengthTolerance = 0.00002f;

// The forearm roll.
constexpr float kRollFadeWidth = 0.09000003f;

constexpr float kLeastLength = 0.00001f;
constexpr float kLeastMotion = 0.0000001f;

const Vector3& point(const Matrix4x3& m) { return m.translation(); }

Matrix4x3 with_translation(Matrix4x3 m, const Vector3& t) {
  m.rows[3] = t;
  return m;
}

// A palette entry is the bind inverse times the bone's world matrix, so undoing the bind inverse
// leaves the world matrix. invert_rigid needs a rigid input, which is why the public functions run
// bones_usable before coming here.
Matrix4x3 world_of(const SkinPalettes& p, uint32_t index) {
  return multiply_affine(invert_rigid(p.bind_inverse[index]), p.palette[index]);
}
Matrix4x3 bind_world_of(const SkinPalettes& p, uint32_t index) { return invert_rigid(p.bind_inverse[index]); }

bool inputs_valid(const SkinPalettes& p, float pitch, float blend) {
  return p.bind_inverse && p.palette && p.bone_count != 0 && p.bone_count <= kLargestSkeleton &&
         std::isfinite(pitch) && std::isfinite(blend) && blend >= 0.0f && blend <= 1.0f;
}

// Each index in range, all different, with rigid bind-inverse and palette entries.
template <size_t N>
bool bones_usable(const SkinPalettes& p, const std::array<uint32_t, N>& indices) {
  for (size_t i = 0; i < N; ++i) {
    const uint32_t index = indices[i];
    if (index >= p.bone_count) return false;
    // Result entries are looked up by bone index, so a bone used in two roles would have one
    // role's correction overwrite the other's.
    for (size_t j = 0; j < i; ++j)
      if (indices[j] == index) return false;
    if (!is_rigid_transform(p.bind_inverse[index]) || !is_rigid_transform(p.palette[index])) return false;
  }
  return true;
}

ShoulderCorrectionEntry* entry_for(ShoulderCorrection& result, uint32_t index) {
  for (uint32_t i = 0; i < result.entry_count; ++i)
    if (result.entries[i].index == index) return &result.entries[i];
  return nullptr;
}

// Replaces the bone's corrected matrix or appends an entry; false when the
// corrected entry is not rigid.
bool set_entry(ShoulderCorrection& result, const SkinPalettes& p, uint32_t index, const Matrix4x3& new_world) {
  // The reverse of world_of: the new world matrix goes back into palette form.
  const Matrix4x3 corrected = multiply_affine(p.bind_inverse[index], new_world);
  if (!is_rigid_transform(corrected)) return false;
  // A later stage replaces the corrected matrix alone; the original palette matrix stored when the
  // entry was appended stays in place.
  if (ShoulderCorrectionEntry* existing = entry_for(result, index)) {
    existing->corrected = corrected;
    return true;
  }
  if (result.entry_count >= kMostCorrectionEntries) return false;
  result.entries[result.entry_count++] = {index, p.palette[index], corrected};
  return true;
}

// With start 150 and width 25 degrees the factor is 0.5 at 162.5 and 0 at 175. It thus reaches
// zero before 180, where the sign of an atan2 angle jumps. Callers pass angles outside the range
// too, so smoothstep01 has to hold its end values there.
float fade_out(float angle, float start, float width) { return 1.0f - smoothstep01((angle - start) / width); }

// The map's fifteen indices in the bone table's order.
std::array<uint32_t, 15> all_indices(const ArmBoneMap& map) {
  // The neck sits at 0, the first arm at 1 to 7 and the second at 8 to 14.
  std::array<uint32_t, 15> indices{};
  indices[0] = map.neck;
  for (uint32_t arm = 0; arm < 2; ++arm)
    std::copy(map.arms[arm].begin(), map.arms[arm].end(), indices.begin() + 1 + arm * kArmChainBones);
  return indices;
}

// World positions of the clavicle, upper arm, forearm and hand origins, in that order.
struct ArmGeometry {
  Vector3 c, u, f, h;
};

ArmGeometry geometry_of(const ArmWorlds& w) {
  return {point(w[kClavicle]), point(w[kUpperArm]), point(w[kForearm]), point(w[kHand])};
}

// Establishes what the later stages take for granted: bone lengths they can divide by, x axes that
// run along the upper arm and forearm, parallel hinge (z) axes, and an elbow that bends to the
// negative side of the hinge. The length test comes first because the directions below divide by
// those lengths, and it also fails for a NaN.
bool arm_geometry_holds(const ArmWorlds& w) {
  const ArmGeometry g = geometry_of(w);
  const float upper = length(g.f - g.u);
  const float fore = length(g.h - g.f);
  const float clavicle = length(g.u - g.c);
  const auto within = [](float value, float low, float high) { return value >= low && value <= high; };
  if (!within(upper, kShortestBone, kLongestBone) || !within(fore, kShortestBone, kLongestBone) ||
      !within(clavicle, kShortestBone, kLongestClavicle))
    return false;
  const Vector3 upper_dir = (g.f - g.u) * (1.0f / upper);
  const Vector3 fore_dir = (g.h - g.f) * (1.0f / fore);
  return dot(upper_dir, w[kUpperArm].x()) >= kAlongAxis && dot(fore_dir, w[kForearm].x()) >= kAlongAxis &&
         dot(w[kUpperArm].z(), w[kForearm].z()) >= kAlongAxis &&
         dot(cross(upper_dir, fore_dir), w[kForearm].z()) <= kHingeBendTolerance;
}

// The clavicle stage with the bisection over its strength; none when even
// strength 0 fails.
std::optional<std::pair<ArmChainSolution, float>> clavicle_stage(const ArmWorlds& w, const ArmWorlds& adjusted,
                                                                  float strength) {
  // Tries the full strength first, which spares the search in the ordinary case. Otherwise
  // strength 0 has to pass before the bisection starts, so that low is a strength that passed
  // throughout.
  if (auto full = swing_clavicle(w, adjusted, strength)) return std::pair{*full, strength};
  std::optional<ArmChainSolution> kept = swing_clavicle(w, adjusted, 0.0f);
  if (!kept) return std::nullopt;
  float low = 0.0f;
  float high = strength;
  for (int step = 0; step < kBisectionSteps; ++step) {
    // If 0.8 fails and 0.4 passes, the next try is 0.6. kept and low change together, so the
    // returned strength belongs to the returned solution. When passing does not depend on one
    // threshold, the result still passes but need not be the largest strength that would.
    const float middle = (low + high) * 0.5f;
    if (auto tried = swing_clavicle(w, adjusted, middle)) {
      low = middle;
      kept = tried;
    } else {
      high = middle;
    }
  }
  return std::pair{*kept, low};
}

// The raised-arm stage with the bisection over its motion weight; none when
// even motion weight 0 fails.
std::optional<std::pair<RaisedArm, float>> raised_arm_stage(const ArmWorlds& w, const ArmChainSolution& from,
                                                            float weight, uint32_t arm, const Matrix4x3& shoulder) {
  // The last argument alone is bisected: the pose keeps its full rotation weight while the
  // sideways shift of the shoulder shrinks until the limits accept it.
  if (auto full = raise_arm_pose(w, from, weight, arm, shoulder, weight)) return std::pair{*full, weight};
  std::optional<std::pair<RaisedArm, float>> kept;
  float low = 0.0f;
  float high = weight;
  for (int step = 0; step < kBisectionSteps; ++step) {
    const float middle = (low + high) * 0.5f;
    if (auto tried = raise_arm_pose(w, from, weight, arm, shoulder, middle)) {
      low = middle;
      kept = std::pair{*tried, middle};
    } else {
      high = middle;
    }
  }
  if (kept) return kept;
  // Motion weight 0 is tried last, since a middle value that passed makes it unnecessary.
  if (auto still = raise_arm_pose(w, from, weight, arm, shoulder, 0.0f)) return std::pair{*still, 0.0f};
  return std::nullopt;
}

// One arm of the correction after the unwind stage; false refuses.
bool correct_arm(const SkinPalettes& p, const ArmBoneMap& map, uint32_t arm, float pitch, float blend,
                 float strength, const Matrix4x3 (&body)[3], ShoulderCorrection& result) {
  const std::array<uint32_t, kArmChainBones>& bones = map.arms[arm];
  ArmWorlds w;
  for (uint32_t i = 0; i < kArmChainBones; ++i) {
    w[i] = world_of(p, bones[i]);
    if (!is_rigid_transform(w[i])) return false;
  }
  // w keeps the uncorrected pose, from which lengths, hinge and hand position are measured.
  // adjusted takes over the bones the unwind stage has changed, so their new orientation is
  // carried on instead of lost.
  ArmWorlds adjusted = w;
  for (const uint32_t bone : {kShoulderBone, kClavicle, kUpperArm})
    if (const ShoulderCorrectionEntry* entry = entry_for(result, bones[bone]))
      adjusted[bone] = multiply_affine(bind_world_of(p, bones[bone]), entry->corrected);
  if (!arm_geometry_holds(w)) return false;

  const auto clavicle = clavicle_stage(w, adjusted, strength);
  if (!clavicle) return false;
  ArmChainSolution solution = clavicle->first;
  result.chain_strength[arm] = clavicle->second;
  result.elbow_before[arm] = angle_between_directions(w[kForearm].x(), w[kUpperArm].x());

  const float weight = raised_arm_weight(body[0], body[1], body[2], w, pitch, blend);
  Matrix4x3 shoulder = adjusted[kShoulderBone];
  float pose_weight = 0.0f;
  // Below this weight pose_weight stays 0, which also makes fore_twist_roll return 0 further down.
  if (weight > kLeastLength) {
    const auto raised = raised_arm_stage(w, solution, weight, arm, adjusted[kShoulderBone]);
    if (!raised) return false;
    solution = raised->first.solution;
    shoulder = raised->first.shoulder_bone;
    pose_weight = weight;
    result.pose_weight[arm] = weight;
    result.pose_motion_weight[arm] = raised->second;
  }
  result.clavicle_swing[arm] = solution.swing;
  result.shoulder_motion[arm] = solution.shoulder_motion;
  result.elbow_after[arm] = solution.elbow_after;
  // With no shoulder movement and no pose there is nothing to add. The arm still succeeds, and
  // entries from the unwind stage remain as they are.
  if (solution.shoulder_motion < kLeastMotion && pose_weight < kLeastLength) return true;

  const float roll = fore_twist_roll(bind_world_of(p, bones[kForearm]), bind_world_of(p, bones[kUpperArm]),
                                     bind_world_of(p, bones[kHand]), solution.upper_arm, w[kHand], solution.forearm,
                                     pose_weight);
  result.fore_twist_roll[arm] = roll;
  // The movement that takes the old forearm to the new one. Applied to the two twist bones it
  // keeps them fixed relative to the forearm, and the roll about the forearm's x axis then comes
  // on top.
  const Matrix4x3 carried = multiply_affine(invert_rigid(w[kForearm]), solution.forearm);
  const auto twisted = [&](uint32_t bone) {
    return rotate_rows_about_axis(multiply_affine(w[bone], carried), solution.forearm.x(), roll);
  };
  // The hand has no entry because the solved chain ends at its existing position.
  const std::pair<uint32_t, Matrix4x3> finished[] = {
      {kShoulderBone, shoulder},       {kClavicle, solution.clavicle},  {kUpperArm, solution.upper_arm},
      {kForearm, solution.forearm},    {kForeTwist, twisted(kForeTwist)}, {kForeTwist1, twisted(kForeTwist1)},
  };
  for (const auto& [bone, world] : finished)
    if (!set_entry(result, p, bones[bone], world)) return false;
  return true;
}

}  // namespace

// The result must arrive empty, as entries already in it would be read as the unwind stage's work.
// A refusal can come after entries were written, for instance when the second arm fails, so the
// contents count only when Corrected is returned.
ChainResult correct_shoulder_chain(const SkinPalettes& p, const ArmBoneMap& map, float pitch, float blend,
                                   ShoulderCorrection& result) {
  if (!inputs_valid(p, pitch, blend)) return ChainResult::Refused;
  // Decided before the bone checks, so an unusable bone map is not reported while there is nothing
  // to correct.
  if (!(pitch > 0.0f) || blend == 0.0f) return ChainResult::Unchanged;
  if (!bones_usable(p, all_indices(map))) return ChainResult::Refused;
  if (unwind_upper_arm(p, map, pitch, blend, result) == ChainResult::Refused) return ChainResult::Refused;
  // A pitch of 30 degrees with blend 0.5 gives 0.25. The lower bound of 0 covers pitches beyond
  // 180 degrees, where the sine turns negative.
  const float strength = blend * std::max(sin_f(pitch), 0.0f);
  const Matrix4x3 body[3] = {world_of(p, map.neck), world_of(p, map.arms[0][kClavicle]),
                             world_of(p, map.arms[1][kClavicle])};
  for (uint32_t arm = 0; arm < 2; ++arm)
    if (!correct_arm(p, map, arm, pitch, blend, strength, body, result)) return ChainResult::Refused;
  return result.entry_count > 0 ? ChainResult::Corrected : ChainResult::Unchanged;
}

ChainResult unwind_upper_arm(const SkinPalettes& p, const ArmBoneMap& map, float pitch, float blend,
                             ShoulderCorrection& result) {
  if (!inputs_valid(p, pitch, blend)) return ChainResult::Refused;
  if (!(pitch > 0.0f) || blend == 0.0f) return ChainResult::Unchanged;
  const std::array<uint32_t, 6> helpers = {map.arms[0][kShoulderBone], map.arms[0][kClavicle],
                                           map.arms[0][kUpperArm],     map.arms[1][kShoulderBone],
                                           map.arms[1][kClavicle],     map.arms[1][kUpperArm]};
  if (!bones_usable(p, helpers)) return ChainResult::Refused;
  const float strength = std::max(sin_f(pitch), 0.0f) * blend;
  // Everything is gathered in a local copy, so a refusal or an unchanged outcome leaves the
  // caller's result untouched.
  ShoulderCorrection work{};
  for (uint32_t arm = 0; arm < 2; ++arm) {
    const std::array<uint32_t, kArmChainBones>& bones = map.arms[arm];
    const Matrix4x3 upper = world_of(p, bones[kUpperArm]);
    if (!is_rigid_transform(upper)) return ChainResult::Refused;
    const Matrix4x3 bind_upper = bind_world_of(p, bones[kUpperArm]);
    struct Joint {
      uint32_t bone;
      float budget;
      float cap;
      Matrix4x3 world;
      HingeTwist twist;
    };
    Joint joints[2] = {{kShoulderBone, kShoulderBudget, kShoulderCap, {}, {}},
                       {kClavicle, kClavicleBudget, kClavicleCap, {}, {}}};
    for (Joint& joint : joints) {
      joint.world = world_of(p, bones[joint.bone]);
      if (!is_rigid_transform(joint.world)) return ChainResult::Refused;
      // Measured for both joints before any edit, because the unwind below depends on the two
      // twists together.
      joint.twist = measure_hinge_twist(bind_upper, upper, bind_world_of(p, bones[joint.bone]), joint.world, strength);
    }
    work.shoulder_twist[arm] = joints[0].twist.angle;
    work.shoulder_twist_weight[arm] = joints[0].twist.weight;
    work.clavicle_twist[arm] = joints[1].twist.angle;
    work.clavicle_twist_weight[arm] = joints[1].twist.weight;

    const HingeTwist& s = joints[0].twist;
    const HingeTwist& c = joints[1].twist;
    // The arm is turned back only when it is twisted the same way against both joints, and by 85%
    // of the smaller weighted twist. Twists of 1.0 and 0.8 at weight 0.5 count as 0.5 and 0.4,
    // giving 0.34; opposite signs give 0.
    const float unwind = s.angle * c.angle > 0.0f ? std::copysign(kUpperShare * std::min(std::fabs(s.angle) * s.weight,
                                                                                          std::fabs(c.angle) * c.weight),
                                                                   s.angle)
                                                  : 0.0f;
    work.upper_unwind[arm] = unwind;
    Matrix4x3 unwound = upper;
    if (std::fabs(unwind) >= kLeastEdit) {
      unwound = rotate_rows_about_axis(upper, upper.x(), -unwind);
      if (!set_entry(work, p, bones[kUpperArm], unwound)) return ChainResult::Refused;
    }
    // The twist left after the unwind is measured again and each joint turns toward the arm by a
    // part of it. Continuing the example, the shoulder bone has 0.66 left and takes min(0.125,
    // 0.165) = 0.125, while the clavicle has 0.46 left and takes min(0.3, 0.23) = 0.23.
    for (const Joint& joint : joints) {
      const HingeTwist after =
          measure_hinge_twist(bind_upper, unwound, bind_world_of(p, bones[joint.bone]), joint.world, strength);
      const float amount = std::copysign(std::min(std::fabs(joint.twist.angle) * joint.twist.weight * joint.budget,
                                                  std::fabs(after.angle) * after.weight * joint.cap),
                                         after.angle);
      if (std::fabs(amount) < kLeastEdit) continue;
      if (!set_entry(work, p, bones[joint.bone], rotate_rows_about_axis(joint.world, unwound.x(), amount)))
        return ChainResult::Refused;
    }
  }
  if (work.entry_count == 0) return ChainResult::Unchanged;
  // Copies just the fields this stage fills, so the per-arm values of the later stages are not
  // reset.
  result.entries = work.entries;
  result.entry_count = work.entry_count;
  result.shoulder_twist = work.shoulder_twist;
  result.shoulder_twist_weight = work.shoulder_twist_weight;
  result.clavicle_twist = work.clavicle_twist;
  result.clavicle_twist_weight = work.clavicle_twist_weight;
  result.upper_unwind = work.upper_unwind;
  return ChainResult::Corrected;
}

// Finds how far the upper arm has rolled about its own x axis relative to a bone. The bind-pose
// hinge is expressed in the bone's frame and flattened onto the plane across the arm's current x
// axis; the signed angle from there to the current hinge is the twist.
HingeTwist measure_hinge_twist(const Matrix4x3& bind_upper, const Matrix4x3& world_upper, const Matrix4x3& bind_bone,
                               const Matrix4x3& world_bone, float strength) {
  // Uses the three axis rows and not the translation, since directions are being converted.
  const auto in_frame = [](const Matrix4x3& frame, const Vector3& v) {
    return Vector3{dot(frame.rows[0], v), dot(frame.rows[1], v), dot(frame.rows[2], v)};
  };
  const Vector3 v = in_frame(bind_bone, bind_upper.z());
  const Vector3 u = in_frame(world_bone, world_upper.x());
  const Vector3 h = in_frame(world_bone, world_upper.z());
  const Vector3 projected = v - u * dot(v, u);
  const float n = length(projected);
  // When the arm points almost along the bind hinge, the flattened vector is too short to give a
  // reference direction, so no twist is reported.
  if (!(n > kLeastHingeProjection)) return {0.0f, 0.0f};
  const Vector3 unit = projected * (1.0f / n);
  const float angle = atan2_f(dot(cross(unit, h), u), dot(unit, h));
  // The first factor grows from 0 at n = 0.05 to 1 at n = 0.3, so the correction comes in
  // gradually instead of jumping at the cutoff above.
  const float weight = smoothstep01((n - kLeastHingeProjection) * 4.0f) *
                       fade_out(std::fabs(angle), kTwistFadeStart, kFadeWidth) * strength;
  return {angle, weight};
}

// Multiplies how far the hand is raised by how far the view is pitched and by the blend. A pitch
// of 0.125 gives a look of 0.5, and a reach whose cosine to the up direction is 0.39 gives a raise
// of 0.5, so at blend 1 the weight is 0.25.
float raised_arm_weight(const Matrix4x3& neck, const Matrix4x3& left_clavicle, const Matrix4x3& right_clavicle,
                        const ArmWorlds& arm, float pitch, float blend) {
  const Vector3 lateral = point(right_clavicle) - point(left_clavicle);
  const float lateral_length = length(lateral);
  if (lateral_length < kLeastLength) return 0.0f;
  const Vector3 reach = point(arm[kHand]) - point(arm[kClavicle]);
  const float reach_length = length(reach);
  if (reach_length < kLeastLength) return 0.0f;
  const Vector3 side = lateral * (1.0f / lateral_length);
  // Up is the neck's x axis with its part along the clavicle line removed. A remaining length
  // under 0.5 means that axis is within 30 degrees of the line, too close to define up.
  const Vector3 up = neck.x() - side * dot(neck.x(), side);
  const float up_length = length(up);
  if (up_length < 0.5f) return 0.0f;
  const float raise = smoothstep01(dot(reach * (1.0f / reach_length), up * (1.0f / up_length)) / kRaiseWidth);
  const float look = smoothstep01((pitch - kLookStart) / kLookWidth);
  return look * blend * raise;
}

std::optional<ArmChainSolution> swing_clavicle(const ArmWorlds& w, const ArmWorlds& adjusted, float strength) {
  const ArmGeometry g = geometry_of(w);
  // Not zero here, because arm_geometry_holds has already bounded the clavicle length.
  const float l = length(g.u - g.c);
  const Vector3 c = (g.u - g.c) * (1.0f / l);
  const Vector3 to_hand = g.h - g.c;
  const float hand_distance = length(to_hand);
  if (hand_distance < kLeastLength) return std::nullopt;
  const Vector3 h1 = to_hand * (1.0f / hand_distance);
  const float theta = acos_f(std::clamp(dot(c, h1), -1.0f, 1.0f));
  // The swing may move the shoulder by at most the chord, and by at most 5 degrees. A clavicle of
  // 0.3 gets about 0.05 rad from the chord; one of 0.15 would get 0.1 and is held to 0.087.
  const float limit = std::min(2.0f * asin_f(std::min(kClavicleChord / (2.0f * l), 1.0f)), kClavicleLimit);
  // Limiting by theta keeps the clavicle from swinging past the direction of the hand.
  const float swing = fade_out(theta, kSwingFadeStart, kFadeWidth) * std::min(limit, theta) * strength;
  const Vector3 k = cross(c, h1);
  const float k_length = length(k);
  // With the hand in line with the clavicle the cross product gives no axis, so the direction is
  // kept.
  const Vector3 swung = k_length > kLeastLength ? rotate_about_axis(c, k * (1.0f / k_length), swing) : c;
  const Vector3 shoulder = g.c + swung * l;
  const Matrix4x3 clavicle = rotate_shortest_arc(adjusted[kClavicle], c, swung);
  std::optional<ArmChainSolution> solution =
      solve_arm_chain(w, clavicle, adjusted[kUpperArm], shoulder, kClavicleSolveLimit);
  if (!solution) return std::nullopt;
  solution->swing = swing;
  // Written as a negated comparison so that a NaN is refused as well; other limits in these stages
  // use the same form.
  if (!(solution->shoulder_motion <= kClavicleMotion)) return std::nullopt;
  return solution;
}

std::optional<RaisedArm> raise_arm_pose(const ArmWorlds& w, const ArmChainSolution& from, float weight, uint32_t arm,
                                        const Matrix4x3& shoulder_bone, float motion_weight) {
  const float side = arm == 0 ? -1.0f : 1.0f;
  // A negative motion weight stands for the pose weight itself.
  const float m = motion_weight < 0.0f ? weight : motion_weight;
  const ArmGeometry g = geometry_of(w);
  const float l = length(g.u - g.c);
  const Vector3 target = point(from.upper_arm) + from.clavicle.z() * (side * kPoseReach * m);
  const Vector3 d = target - g.c;
  const float d_length = length(d);
  if (d_length < kLeastLength) return std::nullopt;
  // The shifted target is pulled back to distance l from the clavicle origin, so the clavicle
  // keeps its length.
  const Vector3 shoulder = g.c + d * (l / d_length);
  const Vector3 toward = shoulder - g.c;
  const float swing =
      acos_f(std::clamp(dot((g.u - g.c) * (1.0f / l), toward * (1.0f / length(toward))), -1.0f, 1.0f));
  // Both limits are measured from the uncorrected shoulder, so they cover the clavicle stage's
  // movement too.
  if (!(swing <= kPoseSwingLimit) || !(length(shoulder - g.u) <= kPoseMotionLimit)) return std::nullopt;
  // The angles scale with weight and not with m, which is why reducing the motion weight leaves
  // the pose's rotation intact. side mirrors the first two between the arms; the third turns the
  // same way on both.
  const Matrix4x3 clavicle =
      rotate_local_euler(from.clavicle, side * -53.3f * weight, side * -10.1f * weight, -20.1f * weight);
  const Matrix4x3 upper = rotate_local_euler(from.upper_arm, side * 90.0f * weight, 0.0f, 0.0f);
  std::optional<ArmChainSolution> solution = solve_arm_chain(w, clavicle, upper, shoulder, kPoseSolveLimit);
  if (!solution) return std::nullopt;
  const Matrix4x3 raised_shoulder = rotate_local_euler(shoulder_bone, 0.0f, side * -25.1f * weight, 11.1f * weight);
  solution->swing = swing;
  if (!is_rigid_transform(raised_shoulder)) return std::nullopt;
  return RaisedArm{*solution, raised_shoulder};
}

// Places the elbow for a given shoulder position with the hand held still and both bone lengths
// kept. The supplied clavicle and upper arm give the orientations to start from, while the forearm
// starts from its uncorrected one.
std::optional<ArmChainSolution> solve_arm_chain(const ArmWorlds& w, const Matrix4x3& clavicle,
                                                const Matrix4x3& upper_arm, const Vector3& shoulder,
                                                float angle_limit) {
  const ArmGeometry g = geometry_of(w);
  const float l1 = length(g.f - g.u);
  const float l2 = length(g.h - g.f);
  const float d = length(g.h - shoulder);
  // The three lengths must form a triangle. The lower bound also keeps d above zero for the
  // division that follows.
  if (!(std::fabs(l1 - l2) + kReachMargin < d && d <= l1 + l2 + kReachSlack)) return std::nullopt;
  const Vector3 e = (g.h - shoulder) * (1.0f / d);
  const Vector3 hinge = w[kForearm].z();
  // The part of the hinge across the shoulder-to-hand line fixes the plane of the bend; a hinge
  // along that line leaves the plane undefined.
  const Vector3 n = hinge - e * dot(hinge, e);
  const float n_length = length(n);
  if (n_length < kLeastHinge) return std::nullopt;
  const Vector3 nu = n * (1.0f / n_length);
  // a is the distance along the line to the foot of the elbow and h its height above it. Lengths
  // 0.3 and 0.25 with d = 0.5 give a = 0.2775 and h of about 0.114. The max below absorbs a
  // slightly negative difference when the arm is stretched.
  const float a = (l1 * l1 - l2 * l2 + d * d) / (2.0f * d);
  const float h = sqrt_f(std::max(l1 * l1 - a * a, 0.0f));
  // This order of the cross product bends the elbow to the negative side of the hinge, the side
  // arm_geometry_holds requires.
  const Vector3 elbow = shoulder + e * a + cross(nu, e) * h;
  const float upper_length = length(elbow - shoulder);
  const float fore_length = length(g.h - elbow);
  const Vector3 u = (elbow - shoulder) * (1.0f / upper_length);
  const Vector3 f = (g.h - elbow) * (1.0f / fore_length);
  // Refuses a solution that turns either bone too far from its uncorrected direction, or whose
  // upper arm would need a nearly reversed shortest arc.
  if (angle_between_directions(w[kUpperArm].x(), u) > angle_limit ||
      angle_between_directions(w[kForearm].x(), f) > angle_limit || dot(upper_arm.x(), u) < kFoldedBack)
    return std::nullopt;
  ArmChainSolution solution{};
  solution.clavicle = with_translation(clavicle, g.c);
  solution.upper_arm = with_translation(rotate_shortest_arc(upper_arm, upper_arm.x(), u), shoulder);
  solution.forearm = with_translation(rotate_shortest_arc(w[kForearm], w[kForearm].x(), f), elbow);
  solution.shoulder_motion = length(shoulder - g.u);
  solution.elbow_after = angle_between_directions(u, f);
  if (!is_rigid_transform(solution.clavicle) || !is_rigid_transform(solution.upper_arm) ||
      !is_rigid_transform(solution.forearm) || !(std::fabs(upper_length - l1) < kLengthTolerance) ||
      !(std::fabs(fore_length - l2) < kLengthTolerance))
    return std::nullopt;
  return solution;
}

// Finds the roll that places the forearm's twist midway between the upper arm's and the hand's.
// The forearm is carried rigidly from the bind pose once by each neighbour, and both z axes are
// swung onto the new forearm axis and added. If they lie at 0.2 and 0.6 rad from the forearm's z,
// the roll is 0.4 before fading and weighting.
float fore_twist_roll(const Matrix4x3& bind_forearm, const Matrix4x3& bind_upper, const Matrix4x3& bind_hand,
                      const Matrix4x3& new_upper, const Matrix4x3& world_hand, const Matrix4x3& new_forearm,
                      float weight) {
  if (!(weight > kLeastLength)) return 0.0f;
  const Matrix4x3 carried[2] = {multiply_affine(multiply_affine(bind_forearm, invert_rigid(bind_upper)), new_upper),
                                multiply_affine(multiply_affine(bind_forearm, invert_rigid(bind_hand)), world_hand)};
  const Vector3 a = new_forearm.x();
  float k = 1.0f;
  Vector3 z{0.0f, 0.0f, 0.0f};
  for (const Matrix4x3& r : carried) {
    const float c = dot(r.x(), a);
    if (c <= kFoldedBack) return 0.0f;
    // Each neighbour fades the roll out as its x axis nears the reverse of the forearm's, from a
    // cosine of -0.90 down to -0.99.
    k *= smoothstep01((c - kFoldedBack) / kRollFadeWidth);
    z = z + rotate_by_shortest_arc(r.z(), r.x(), a);
  }
  const float n = length(z);
  // Two unit vectors that nearly cancel, about 177 degrees apart or more, have no usable middle
  // direction.
  if (!(n > kLeastHingeProjection)) return 0.0f;
  const Vector3 unit = z * (1.0f / n);
  const float roll = atan2_f(dot(cross(new_forearm.z(), unit), a), dot(new_forearm.z(), unit));
  return fade_out(std::fabs(roll), kSwingFadeStart, kFadeWidth) * smoothstep01((n - kLeastHingeProjection) * 4.0f) *
         k * roll * weight;
}

}  // namespace vorla::fixes
