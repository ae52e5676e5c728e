// The shoulder chain correction over arm poses made by a small skeleton
// generator: bind and current world matrices built from joint points, the
// palette as bind-inverse x world. The tests check what must hold of any
// correction (the wrist where the game put it, bone lengths kept, rigid
// entries, the swing and motion limits, the hand untouched) rather than
// recorded numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "runtime/fixes/bone_matrix.h"
#include "runtime/fixes/shoulder_chain.h"
#include "tests/fixes/arm_pose_fixture.h"

namespace vorla::fixes {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Radians in one degree; the library's swings and twists are reported in radians, so the limits
// below are scaled by this.
constexpr float kDegree = 0.017453292f;
using namespace arm_pose;

// Gives the first entry for a palette index, or null when the correction leaves that bone alone.
// The pointer points into `r` and is good only while `r` lives and is not rewritten.
const ShoulderCorrectionEntry* find_entry(const ShoulderCorrection& r, uint32_t index) {
  for (uint32_t i = 0; i < r.entry_count; ++i)
    if (r.entries[i].index == index) return &r.entries[i];
  return nullptr;
}

// What holds of every published correction.
void expect_sound(const Skeleton& s, const ShoulderCorrection& r) {
  // The count is checked before it bounds the loops over the entries. A failed ASSERT leaves only
  // this helper, so the calling test carries on.
  ASSERT_LE(r.entry_count, kMostCorrectionEntries);
  for (uint32_t i = 0; i < r.entry_count; ++i) {
    const ShoulderCorrectionEntry& e = r.entries[i];
    EXPECT_TRUE(is_rigid_transform(e.corrected)) << e.index;
    // The native matrix has to match the game's palette entry bit for bit, not just nearly, hence
    // memcmp instead of a tolerance.
    EXPECT_EQ(std::memcmp(&e.native, &s.palette[e.index], sizeof e.native), 0) << e.index;
    // Compares with the entries before it, so a palette index may appear once only; find_entry
    // would hide a second one.
    for (uint32_t j = 0; j < i; ++j) EXPECT_NE(r.entries[j].index, e.index);
  }
  for (uint32_t arm = 0; arm < 2; ++arm) {
    const auto& bones = s.map.arms[arm];
    EXPECT_EQ(find_entry(r, bones[kHand]), nullptr);
    const ShoulderCorrectionEntry* upper = find_entry(r, bones[kUpperArm]);
    const ShoulderCorrectionEntry* fore = find_entry(r, bones[kForearm]);
    // An arm without a forearm entry has no moved elbow to check. Where the forearm is edited the
    // upper arm must be too, because both meet at the new elbow.
    if (!fore) continue;
    ASSERT_NE(upper, nullptr);
    const Vector3 u0 = s.world[bones[kUpperArm]].translation();
    const Vector3 f0 = s.world[bones[kForearm]].translation();
    // The hand has no entry, as checked above, so its uncorrected world position is the fixed
    // target for the corrected forearm.
    const Vector3 h = s.world[bones[kHand]].translation();
    const Matrix4x3 new_upper = s.corrected_world(*upper);
    const Matrix4x3 new_fore = s.corrected_world(*fore);
    const Vector3 u1 = new_upper.translation();
    const Vector3 f1 = new_fore.translation();
    // The elbow may move, but both distances from it have to stay as they were: shoulder to elbow
    // here, elbow to wrist in the next check. Otherwise the arm would visibly stretch.
    EXPECT_NEAR(length(f1 - u1), length(f0 - u0), 0.00002f) << arm;
    EXPECT_NEAR(length(h - f1), length(h - f0), 0.00002f) << arm;
    // The forearm still ends at the game's wrist, along its own axis.
    EXPECT_TRUE(points_near(f1 + new_fore.x() * length(h - f0), h, 0.0002f)) << arm;
    // The x row runs along the bone, so walking the upper arm's length from the new shoulder must
    // land on the new elbow. This ties the matrix's direction to the joint points, which the
    // length checks alone do not.
    EXPECT_TRUE(points_near(u1 + new_upper.x() * length(f0 - u0), f1, 0.0002f)) << arm;
    // A raised arm, with a weight above zero, gets the wide limits of 0.075 and 25 degrees.
    // Otherwise only the small swing applies: 0.015 of motion, with 0.00002 of slack for rounding,
    // and 5 degrees.
    if (r.pose_weight[arm] > 0.0f) {
      EXPECT_LE(r.shoulder_motion[arm], 0.075f) << arm;
      EXPECT_LE(r.clavicle_swing[arm], 25.0f * kDegree + 1e-6f) << arm;
    } else {
      EXPECT_LE(r.shoulder_motion[arm], 0.01502f) << arm;
      EXPECT_LE(r.clavicle_swing[arm], 5.0f * kDegree + 1e-6f) << arm;
    }
    // The reported motion must be the distance the shoulder really moved; otherwise the limit
    // checks above would prove nothing.
    EXPECT_NEAR(length(u1 - u0), r.shoulder_motion[arm], 1e-5f) << arm;
  }
}

TEST(BoneMatrix, RigidInversesProductsAndRotations) {
  const Matrix4x3 m = frame({1, 2, 3}, {0, 1, 0}, {0.5f, -1.0f, 2.0f});
  const Matrix4x3 round = multiply_affine(m, invert_rigid(m));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(points_near(round.rows[i], identity_matrix().rows[i], 1e-6f)) << i;
  // A x B applies A first.
  const Matrix4x3 move = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}}};
  // With the move first, the origin goes to (1, 0, 0) and the quarter turn about z carries it to
  // (0, 1, 0). With the turn first, the origin stays put and the move leaves it at (1, 0, 0).
  const Matrix4x3 turn = rotate_rows_about_axis(identity_matrix(), {0, 0, 1}, std::numbers::pi_v<float> / 2);
  EXPECT_TRUE(points_near(multiply_affine(move, turn).translation(), {0, 1, 0}, 1e-6f));
  EXPECT_TRUE(points_near(multiply_affine(turn, move).translation(), {1, 0, 0}, 1e-6f));
  // The shortest arc carries a onto b.
  const Vector3 a = unit({1, 0.2f, 0});
  const Vector3 b = unit({0.1f, 1, 0.3f});
  EXPECT_TRUE(points_near(rotate_by_shortest_arc(a, a, b), b, 1e-6f));
  EXPECT_TRUE(is_rigid_transform(rotate_shortest_arc(m, a, b)));
  // Euler angles: x first, then y, then z, in degrees.
  const Matrix4x3 e = euler_rotation_degrees(90, 0, 90);
  EXPECT_TRUE(points_near(e.x(), {0, 1, 0}, 1e-6f));
  EXPECT_TRUE(points_near(e.y(), {0, 0, 1}, 1e-6f));
  EXPECT_TRUE(points_near(euler_rotation_degrees(0, 0, 90).x(), {0, 1, 0}, 1e-6f));
  // Zero tolerance: a local rotation may not disturb the translation at all.
  EXPECT_TRUE(points_near(rotate_local_euler(m, 10, 20, 30).translation(), m.translation(), 0.0f));
}

TEST(BoneMatrix, OnlyRigidTransformsPass) {
  const Matrix4x3 m = frame({1, 2, 3}, {0, 1, 0}, {0.5f, -1.0f, 2.0f});
  EXPECT_TRUE(is_rigid_transform(m));
  // Each change breaks one property of a valid matrix. The mirror keeps unit lengths and right
  // angles, so only a check of handedness can catch it.
  const std::vector<std::function<void(Matrix4x3&)>> broken = {
      [](Matrix4x3& x) { x.rows[0] = x.rows[0] * 1.01f; },                // scale
      [](Matrix4x3& x) { x.rows[1] = x.rows[1] + x.rows[0] * 0.01f; },    // shear
      [](Matrix4x3& x) { x.rows[2] = x.rows[2] * -1.0f; },                // mirror
      [](Matrix4x3& x) { x.rows[3].y = kNaN; },                           // not finite
      [](Matrix4x3& x) { x.rows[0].z = std::numeric_limits<float>::infinity(); },
  };
  for (size_t i = 0; i < broken.size(); ++i) {
    Matrix4x3 x = m;
    broken[i](x);
    EXPECT_FALSE(is_rigid_transform(x)) << i;
  }
  Matrix4x3 slight = m;
  // A row stretched by 0.0009 passes while one stretched by 0.01 fails above, which brackets the
  // tolerance and leaves room for rounding in the game's matrices.
  slight.rows[0] = slight.rows[0] * 1.0009f;  // within the tolerance
  EXPECT_TRUE(is_rigid_transform(slight));
}

TEST(ShoulderChain, AnAimingPoseIsCorrectedSoundlyOnBothArms) {
  for (const float pitch : {0.3f, 0.8f, 1.4f}) {
    for (const float blend : {0.25f, 1.0f}) {
      for (const float twist : {0.0f, 0.6f}) {
        SCOPED_TRACE(::testing::Message() << "pitch " << pitch << " blend " << blend << " twist " << twist);
        // The right arm is the mirror image, so its twist takes the opposite sign to give the same
        // pose on the other side.
        const Skeleton s(aiming_left(), mirrored(aiming_left()), twist, -twist);
        ShoulderCorrection r{};
        // An ASSERT, because the checks that follow make sense only for a correction that was
        // made.
        ASSERT_EQ(correct_shoulder_chain(s.palettes(), s.map, pitch, blend, r), ChainResult::Corrected);
        expect_sound(s, r);
        EXPECT_GT(r.pose_weight[0], 0.0f);
        EXPECT_NE(find_entry(r, s.map.arms[1][kForeTwist1]), nullptr);
      }
    }
  }
}

TEST(ShoulderChain, NoPositivePitchChangesNothing) {
  const Skeleton s = aiming();
  // Level and downward pitches are valid input with nothing to do, so the answer is Unchanged with
  // no entries, not Refused.
  for (const float pitch : {0.0f, -0.5f}) {
    ShoulderCorrection r{};
    EXPECT_EQ(correct_shoulder_chain(s.palettes(), s.map, pitch, 1.0f, r), ChainResult::Unchanged);
    EXPECT_EQ(r.entry_count, 0u);
  }
  ShoulderCorrection r{};
  // A blend of exactly 0 is still in range and means no correction; just below 0 is refused in the
  // next test.
  EXPECT_EQ(correct_shoulder_chain(s.palettes(), s.map, 1.0f, 0.0f, r), ChainResult::Unchanged);
}

TEST(ShoulderChain, BadInputsAndArmsRefuse) {
  struct Case {
    const char* what;
    std::function<void(Skeleton&, float& pitch, float& blend)> change;
  };
  // Replaces the left arm's joint points and publishes. The correction is handed the bind inverses
  // and the palette, not the world matrices, so an edit to the world has to be published before it
  // can count.
  const auto left = [](Skeleton& s, const ArmPoints& p) {
    s.place(0, bind_left(), p, 0.0f);
    s.publish();
  };
  const Case cases[] = {
      {"NaN pitch", [](Skeleton&, float& pitch, float&) { pitch = kNaN; }},
      {"blend below 0", [](Skeleton&, float&, float& blend) { blend = -0.1f; }},
      {"blend above 1", [](Skeleton&, float&, float& blend) { blend = 1.1f; }},
      {"repeated index", [](Skeleton& s, float&, float&) { s.map.arms[1][kHand] = s.map.arms[0][kHand]; }},
      {"index out of range", [](Skeleton& s, float&, float&) { s.map.neck = s.bones; }},
      {"upper arm 0.005 long",
       [&](Skeleton& s, float&, float&) {
         ArmPoints p = aiming_left();
         // Slides the elbow back to 0.005 from the shoulder and the hand by the same shift. The
         // forearm keeps its length and direction, leaving the upper arm as the only fault.
         const Vector3 shift = p.f - (p.u + unit(p.f - p.u) * 0.005f);
         p.f = p.f - shift;
         p.h = p.h - shift;
         left(s, p);
       }},
      {"forearm 2.1 long",
       [&](Skeleton& s, float&, float&) {
         ArmPoints p = aiming_left();
         p.h = p.f + unit(p.h - p.f) * 2.1f;
         left(s, p);
       }},
      {"clavicle longer than 1",
       [&](Skeleton& s, float&, float&) {
         ArmPoints p = aiming_left();
         p.c = p.u + Vector3{1.01f, 0.0f, 0.0f};
         left(s, p);
       }},
      {"hinges not parallel",
       [](Skeleton& s, float&, float&) {
         Matrix4x3& fore = s.world[s.map.arms[0][kForearm]];
         // Turning the forearm about its own length keeps the joint points in place but tilts its
         // hinge axis 5 degrees away from the upper arm's.
         fore = rotate_rows_about_axis(fore, fore.x(), 5.0f * kDegree);
         s.publish();
       }},
      {"elbow bent against its hinge",
       [](Skeleton& s, float&, float&) {
         // A half turn of both bones about their own lengths reverses both hinge axes. They stay
         // parallel and the joints do not move, but the same bend now counts as negative.
         for (const uint32_t bone : {kUpperArm, kForearm}) {
           Matrix4x3& m = s.world[s.map.arms[0][bone]];
           m = rotate_rows_about_axis(m, m.x(), std::numbers::pi_v<float>);
         }
         s.publish();
       }},
      {"palette entry scaled",
       [](Skeleton& s, float&, float&) { s.palette[s.map.arms[0][kForearm]].rows[0] = s.palette[s.map.arms[0][kForearm]].rows[0] * 1.01f; }},
      {"right arm bad after a good left arm",
       [](Skeleton& s, float&, float&) {
         // The left arm is good here, so this shows that one bad arm refuses the whole correction.
         ArmPoints p = mirrored(aiming_left());
         p.h = p.f + unit(p.h - p.f) * 2.1f;
         s.place(1, mirrored(bind_left()), p, 0.0f);
         s.publish();
       }},
  };
  for (const Case& c : cases) {
    // A fresh valid pose for each case, with pitch and blend in range, so the refusal can come
    // only from that case's change.
    Skeleton s = aiming();
    float pitch = 1.0f;
    float blend = 1.0f;
    c.change(s, pitch, blend);
    ShoulderCorrection r{};
    EXPECT_EQ(correct_shoulder_chain(s.palettes(), s.map, pitch, blend, r), ChainResult::Refused) << c.what;
  }
  const Skeleton s = aiming();
  ShoulderCorrection r{};
  // Null matrices, no bones and 129 bones are refused whatever the pose; the other arguments in
  // these three calls are valid.
  EXPECT_EQ(correct_shoulder_chain({nullptr, s.palette.data(), Skeleton::kBones}, s.map, 1.0f, 1.0f, r),
            ChainResult::Refused);
  EXPECT_EQ(correct_shoulder_chain({s.bind_inverse.data(), s.palette.data(), 0}, s.map, 1.0f, 1.0f, r),
            ChainResult::Refused);
  EXPECT_EQ(correct_shoulder_chain({s.bind_inverse.data(), s.palette.data(), 129}, s.map, 1.0f, 1.0f, r),
            ChainResult::Refused);
}

TEST(ShoulderChain, HalfBlendAtAQuarterTurnHalvesStrengthAndRaisedArmWeight) {
  const Skeleton s = aiming();
  ShoulderCorrection full{};
  ShoulderCorrection half{};
  // The sine of a quarter turn is 1, so the strength equals the blend: 1.0 and 0.5. The raised
  // arm's weight must scale linearly with the blend as well.
  const float pitch = std::numbers::pi_v<float> / 2;
  ASSERT_EQ(correct_shoulder_chain(s.palettes(), s.map, pitch, 1.0f, full), ChainResult::Corrected);
  ASSERT_EQ(correct_shoulder_chain(s.palettes(), s.map, pitch, 0.5f, half), ChainResult::Corrected);
  EXPECT_FLOAT_EQ(half.chain_strength[0], 0.5f);
  EXPECT_FLOAT_EQ(full.chain_strength[0], 1.0f);
  EXPECT_GT(full.pose_weight[0], 0.0f);
  EXPECT_FLOAT_EQ(half.pose_weight[0], 0.5f * full.pose_weight[0]);
  expect_sound(s, half);
}

// One arm's worlds, for the stages alone.
std::array<Matrix4x3, kArmChainBones> left_worlds(const ArmPoints& p) { return arm_worlds(p); }

TEST(ShoulderChain, TheClavicleSwingIsLimitedByAChordAndFadesOutForAnArmStraightOut) {
  // The hand 60 degrees off the clavicle's direction, far from the fade.
  const auto arm = [](float clavicle) {
    const Vector3 c{0.0f, 1.4f, 0.0f};
    const Vector3 u = c + Vector3{-clavicle, 0.0f, 0.0f};
    const Vector3 f = u + unit({-0.5f, 0.0f, 0.85f}) * 0.28f;
    const Vector3 h = f + unit({-0.3f, 0.0f, 0.95f}) * 0.26f;
    return ArmPoints{c, u, f, h};
  };
  // Two limits compete. At length 0.05, 5 degrees moves the shoulder only 2 x 0.05 x sin(2.5
  // degrees) = 0.0044, so the angle decides. At 0.5 the chord of 0.015 decides: 2 x asin(0.015) =
  // 0.03 rad, about 1.7 degrees.
  const struct {
    float clavicle;
    float limit;
  } chords[] = {{0.05f, 5.0f * kDegree}, {0.5f, 2.0f * std::asin(0.015f)}};
  for (const auto& chord : chords) {
    const auto w = left_worlds(arm(chord.clavicle));
    const std::optional<ArmChainSolution> swung = swing_clavicle(w, w, 1.0f);
    ASSERT_TRUE(swung.has_value()) << chord.clavicle;
    EXPECT_NEAR(swung->swing, chord.limit, 1e-5f) << chord.clavicle;
    EXPECT_LE(swung->shoulder_motion, 0.01502f);
  }
  // The hand 175 degrees from the clavicle's direction: no swing at all.
  const Vector3 c{0.0f, 1.4f, 0.0f};
  const Vector3 u{-0.15f, 1.4f, 0.0f};
  const Vector3 h = c + Vector3{-std::cos(175.0f * kDegree), 0.0f, std::sin(175.0f * kDegree)} * 0.3f;
  const float reach = length(h - u);
  // Makes both arm bones 0.25 long: the elbow hangs below the midpoint of shoulder and hand by
  // sqrt(0.25² - (reach / 2)²). With a reach of about 0.45 that is about 0.11.
  const Vector3 f = (u + h) * 0.5f + Vector3{0.0f, -1.0f, 0.0f} * std::sqrt(0.0625f - 0.25f * reach * reach);
  const auto straight_out = left_worlds({c, u, f, h});
  const std::optional<ArmChainSolution> still = swing_clavicle(straight_out, straight_out, 1.0f);
  ASSERT_TRUE(still.has_value());
  EXPECT_FLOAT_EQ(still->swing, 0.0f);
  EXPECT_NEAR(still->shoulder_motion, 0.0f, 1e-6f);
}

TEST(ShoulderChain, AnUnreachableShoulderFailsAndTheBisectionKeepsAStrengthThatPasses) {
  // The wrist right beside the shoulder joint, across the clavicle's swing:
  // the full swing carries the shoulder too close to the wrist.
  const Vector3 c{-0.05f, 1.40f, 0.0f};
  const Vector3 u{-0.20f, 1.40f, 0.0f};
  const Vector3 perp{0.0f, 0.0f, 1.0f};
  const Vector3 h = u + perp * 0.015f;
  const float l1 = 0.30f;
  const float l2 = 0.29f;
  // Law of cosines for the angle at the shoulder: (0.000225 + 0.09 - 0.0841) / 0.009 = 0.68. It
  // puts the elbow 0.30 from the shoulder and 0.29 from the wrist.
  const float cos_phi = (0.015f * 0.015f + l1 * l1 - l2 * l2) / (2.0f * 0.015f * l1);
  const float sin_phi = std::sqrt(1.0f - cos_phi * cos_phi);
  const Vector3 f = u + (perp * cos_phi + Vector3{0.0f, -1.0f, 0.0f} * sin_phi) * l1;
  const ArmPoints folded{c, u, f, h};
  const auto w = left_worlds(folded);
  // Bones of 0.30 and 0.29 cannot bring the ends closer than 0.01. This shoulder would be 0.0001
  // from the wrist, so no elbow position exists.
  EXPECT_FALSE(solve_arm_chain(w, w[kClavicle], w[kUpperArm], u + perp * 0.0149f, 3.2f).has_value());
  // Five degrees on a clavicle of 0.15 moves the shoulder about 0.013 towards the wrist and leaves
  // about 0.002, again less than 0.01.
  EXPECT_FALSE(swing_clavicle(w, w, 1.0f).has_value());

  Skeleton s(folded, mirrored(aiming_left()));
  ShoulderCorrection r{};
  const float pitch = std::numbers::pi_v<float> / 2;
  ASSERT_NE(correct_shoulder_chain(s.palettes(), s.map, pitch, 1.0f, r), ChainResult::Refused);
  const float strength = std::sin(pitch);
  // The left arm settles for a weaker swing instead of refusing the pose, while the right arm
  // keeps its full strength: the search runs for each arm separately.
  EXPECT_GT(r.chain_strength[0], 0.0f);
  EXPECT_LT(r.chain_strength[0], strength);
  EXPECT_FLOAT_EQ(r.chain_strength[1], strength);
  // The reported strength must itself solve, so the bisection has to end on a value that passed
  // and not on the last one tried.
  EXPECT_TRUE(swing_clavicle(w, w, r.chain_strength[0]).has_value());
  expect_sound(s, r);
}

TEST(ShoulderChain, OppositeTwistsOfShoulderAndClavicleEditOnlyThemselves) {
  Skeleton s = aiming();
  const uint32_t shoulder = s.map.arms[0][kShoulderBone];
  const uint32_t clavicle = s.map.arms[0][kClavicle];
  const Vector3 axis = s.world[s.map.arms[0][kUpperArm]].x();
  // The aiming pose alone twists both by about 0.52 rad; these turn them apart.
  s.world[shoulder] = rotate_rows_about_axis(s.world[shoulder], axis, 0.9f);
  // Turning the two bones in opposite directions about the upper arm takes the shared 0.52 to
  // about 0.38 on the other side for the shoulder and about 0.72 for the clavicle.
  s.world[clavicle] = rotate_rows_about_axis(s.world[clavicle], axis, -0.2f);
  s.publish();
  ShoulderCorrection r{};
  ASSERT_EQ(unwind_upper_arm(s.palettes(), s.map, 1.2f, 1.0f, r), ChainResult::Corrected);
  // A negative product means the signs differ. There is then no common twist for the upper arm to
  // take up, so it gets no entry and the other two bones are edited alone.
  EXPECT_LT(r.shoulder_twist[0] * r.clavicle_twist[0], 0.0f);
  EXPECT_FLOAT_EQ(r.upper_unwind[0], 0.0f);
  EXPECT_EQ(find_entry(r, s.map.arms[0][kUpperArm]), nullptr);
  EXPECT_NE(find_entry(r, shoulder), nullptr);
  EXPECT_NE(find_entry(r, clavicle), nullptr);

  // Twists of the same sign unwind the upper arm by 0.85 of the smaller share.
  Skeleton same = aiming();
  // The same axis serves this second skeleton, since both start from the same pose and the upper
  // arm was not turned. Both twists now grow on the same side, to about 1.0 and 1.1.
  same.world[shoulder] = rotate_rows_about_axis(same.world[shoulder], axis, -0.5f);
  same.world[clavicle] = rotate_rows_about_axis(same.world[clavicle], axis, -0.6f);
  same.publish();
  ShoulderCorrection u{};
  ASSERT_EQ(unwind_upper_arm(same.palettes(), same.map, 1.2f, 1.0f, u), ChainResult::Corrected);
  // Each twist is scaled by its own weight before the smaller is taken. At full weight, twists of
  // 1.0 and 1.1 would give 0.85 x 1.0 = 0.85.
  const float expected = 0.85f * std::min(std::fabs(u.shoulder_twist[0]) * u.shoulder_twist_weight[0],
                                          std::fabs(u.clavicle_twist[0]) * u.clavicle_twist_weight[0]);
  EXPECT_FLOAT_EQ(std::fabs(u.upper_unwind[0]), expected);
  EXPECT_NE(find_entry(u, same.map.arms[0][kUpperArm]), nullptr);
}

TEST(ShoulderChain, RaisedArmWeightFollowsTheArmsRaiseThePitchAndTheBlend) {
  const Skeleton s = aiming();
  const Matrix4x3& neck = s.world[s.map.neck];
  const Matrix4x3& left = s.world[s.map.arms[0][kClavicle]];
  const Matrix4x3& right = s.world[s.map.arms[1][kClavicle]];
  std::array<Matrix4x3, kArmChainBones> arm;
  // Copies the first bones of the arm's map in order, so the chain bones must keep the lowest
  // indices in the map.
  for (uint32_t i = 0; i < kArmChainBones; ++i) arm[i] = s.world[s.map.arms[0][i]];
  const float full = raised_arm_weight(neck, left, right, arm, 1.0f, 1.0f);
  EXPECT_GT(full, 0.0f);
  EXPECT_FLOAT_EQ(raised_arm_weight(neck, left, right, arm, 1.0f, 0.5f), 0.5f * full);
  EXPECT_FLOAT_EQ(raised_arm_weight(neck, left, right, arm, 0.05f, 1.0f), 0.0f);  // not looking up yet
  // Passing the left clavicle twice gives a shoulder line of zero length; the weight must come out
  // as 0, not as NaN from normalising it.
  EXPECT_FLOAT_EQ(raised_arm_weight(neck, left, left, arm, 1.0f, 1.0f), 0.0f);     // no shoulder line
  const auto hanging = left_worlds(bind_left());  // the arm out to the side: not raised
  EXPECT_FLOAT_EQ(raised_arm_weight(neck, left, right, hanging, 1.0f, 1.0f), 0.0f);
}

}  // namespace
}  // namespace vorla::fixes
