#pragma once
// A small skeleton generator for tests of the shoulder chain correction:
// bind and current world matrices of the neck and both arms built from
// joint points (X along each bone, Z its hinge), and the palettes as the
// game holds them (bind-inverse, and bind-inverse x world).

#include <array>
#include <vector>

#include "runtime/fixes/bone_matrix.h"
#include "runtime/fixes/shoulder_chain.h"

namespace vorla::fixes::arm_pose {

inline Vector3 unit(const Vector3& v) { return v * (1.0f / length(v)); }

// A right-handed frame whose X runs along `x` and whose Z is as close to
// `z_hint` as X allows.
inline Matrix4x3 frame(const Vector3& x, const Vector3& z_hint, const Vector3& at) {
  const Vector3 ax = unit(x);
  const Vector3 az = unit(z_hint - ax * dot(z_hint, ax));
  return {{ax, cross(az, ax), az, at}};
}

inline bool points_near(const Vector3& a, const Vector3& b, float tolerance) { return length(a - b) <= tolerance; }

// One arm by its joint points: clavicle C, shoulder joint U, elbow F,
// wrist H; the hinge is the one the elbow's bend allows.
struct ArmPoints {
  Vector3 c, u, f, h;
};

inline std::array<Matrix4x3, kArmChainBones> arm_worlds(const ArmPoints& p, float twist = 0.0f) {
  const Vector3 upper = unit(p.f - p.u);
  const Vector3 fore = unit(p.h - p.f);
  const Vector3 hinge = unit(cross(upper, fore)) * -1.0f;
  std::array<Matrix4x3, kArmChainBones> w;
  w[kClavicle] = frame(p.u - p.c, {0.0f, 0.0f, 1.0f}, p.c);
  w[kShoulderBone] = frame(p.u - p.c, {0.0f, 1.0f, 0.3f}, p.u);
  w[kUpperArm] = frame(upper, hinge, p.u);
  w[kForearm] = frame(fore, hinge, p.f);
  w[kForeTwist] = frame(fore, hinge, p.f + (p.h - p.f) * (1.0f / 3.0f));
  w[kForeTwist1] = frame(fore, hinge, p.f + (p.h - p.f) * (2.0f / 3.0f));
  w[kHand] = frame(fore, hinge, p.h);
  // A twist of the whole arm about the upper arm's axis through the shoulder joint.
  for (const uint32_t bone : {kUpperArm, kForearm, kForeTwist, kForeTwist1, kHand}) {
    Matrix4x3& m = w[bone];
    m = rotate_rows_about_axis(m, upper, twist);
    m.rows[3] = p.u + rotate_about_axis(m.rows[3] - p.u, upper, twist);
  }
  return w;
}

inline ArmPoints mirrored(const ArmPoints& p) {
  const auto flip = [](const Vector3& v) { return Vector3{-v.x, v.y, v.z}; };
  return {flip(p.c), flip(p.u), flip(p.f), flip(p.h)};
}

// The left arm at bind: out to the side, slightly bent.
inline ArmPoints bind_left() {
  return {{-0.05f, 1.40f, 0.0f}, {-0.20f, 1.40f, 0.0f}, {-0.48f, 1.40f, 0.0f}, {-0.74f, 1.40f, 0.06f}};
}

// The left arm aiming up and forward in a shoot-dodge.
inline ArmPoints aiming_left() {
  const Vector3 u{-0.20f, 1.42f, 0.02f};
  const Vector3 f = u + unit({-0.35f, 0.45f, 0.8f}) * 0.28f;
  const Vector3 h = f + unit({-0.05f, 0.55f, 0.85f}) * 0.26f;
  return {{-0.05f, 1.40f, 0.0f}, u, f, h};
}

// A skeleton of 20 bones by default; the map's indices are scattered among them.
inline constexpr ArmBoneMap kScatteredMap{2, {{{3, 5, 7, 9, 11, 13, 15}, {4, 6, 8, 10, 12, 14, 16}}}};

struct Skeleton {
  static constexpr uint32_t kBones = 20;
  ArmBoneMap map;
  uint32_t bones;
  std::vector<Matrix4x3> bind_world;
  std::vector<Matrix4x3> world;
  std::vector<Matrix4x3> bind_inverse;
  std::vector<Matrix4x3> palette;

  Skeleton(const ArmPoints& left, const ArmPoints& right, float left_twist = 0.0f, float right_twist = 0.0f,
           const ArmBoneMap& bone_map = kScatteredMap, uint32_t bone_count = kBones)
      : map(bone_map),
        bones(bone_count),
        bind_world(bone_count, identity_matrix()),
        world(bone_count, identity_matrix()) {
    bind_world[map.neck] = world[map.neck] = frame({0, 1, 0}, {0, 0, 1}, {0.0f, 1.5f, 0.0f});
    place(0, bind_left(), left, left_twist);
    place(1, mirrored(bind_left()), right, right_twist);
    publish();
  }
  void place(uint32_t arm, const ArmPoints& bind, const ArmPoints& now, float twist) {
    const auto b = arm_worlds(bind);
    const auto w = arm_worlds(now, twist);
    for (uint32_t i = 0; i < kArmChainBones; ++i) {
      bind_world[map.arms[arm][i]] = b[i];
      world[map.arms[arm][i]] = w[i];
    }
  }
  void publish() {
    bind_inverse.clear();
    palette.clear();
    for (uint32_t i = 0; i < bones; ++i) {
      bind_inverse.push_back(invert_rigid(bind_world[i]));
      palette.push_back(multiply_affine(bind_inverse.back(), world[i]));
    }
  }
  SkinPalettes palettes() const { return {bind_inverse.data(), palette.data(), bones}; }
  // The world a corrected entry stands for.
  Matrix4x3 corrected_world(const ShoulderCorrectionEntry& entry) const {
    return multiply_affine(bind_world[entry.index], entry.corrected);
  }
};

inline Skeleton aiming() { return Skeleton(aiming_left(), mirrored(aiming_left())); }


}  // namespace vorla::fixes::arm_pose
