#pragma once
// The shoot-dodge shoulder correction at the game's palette call: the
// player noted by the character hooks, the fade, the gate of every palette
// call, the stages from the skeleton to the published entries, the
// counters, and the samples the animation trace records. Game objects keep
// their packed 32-bit layout and are reached through 4-byte addresses; the
// game's functions come through an interface, so the whole path runs on
// fixture objects in every build.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/fixes/arm_bone_map.h"
#include "runtime/fixes/guarded_game.h"
#include "runtime/fixes/shoulder_blend.h"
#include "runtime/fixes/shoulder_chain.h"

namespace vorla::fixes {

// The game as the correction reaches it.
class ShoulderGame : public SkeletonMeshes, public GuardedGameCalls {
 public:
  // Copies into game memory; false when any byte cannot be written.
  virtual bool write(uint32_t address, const void* in, size_t length) = 0;
  virtual uint32_t skeleton_of(uint32_t vertex_animation) = 0;  // getSkeleton
  virtual uint32_t total_meshes(uint32_t skeleton) = 0;         // getTotalMeshes
  // The addresses of getTotalMeshes and getMesh, which the skeleton's
  // virtual slots 25 and 26 must hold.
  virtual uint32_t total_meshes_function() = 0;
  virtual uint32_t mesh_function() = 0;
  virtual bool is_shoot_dodging(uint32_t properties) = 0;
  virtual uint32_t aim_setup(uint32_t actor) = 0;  // getAimSetupObject
  // getSkinData and boneHasVerticesWeighted, when the game offers both.
  virtual bool has_skin_queries() = 0;
  virtual uint32_t skin_data(uint32_t vertex_animation) = 0;
  virtual bool bone_weighted(uint32_t skin, const char* bone) = 0;
};

struct ShoulderCounters {
  uint64_t calls = 0;
  uint64_t eligible = 0;
  uint64_t foreign_rig = 0;
  uint64_t corrected = 0;
  uint64_t unchanged = 0;
  uint64_t refused = 0;
  uint64_t faults = 0;
};

// One look at a correction for the animation trace: the palettes of the
// fifteen arm bones around the call and what the correction made of them.
struct ShoulderSkinSample {
  struct BoneMatrices {
    Matrix4x3 bind_inverse;
    Matrix4x3 native;     // the game's entry
    Matrix4x3 corrected;  // the entry after the call; the native one when not edited
  };

  uint32_t frame;
  uint32_t bone_count;
  std::array<uint32_t, kArmBoneNames> indices;  // palette index per bone table row
  uint32_t vertex_animation;
  float pitch;
  float blend;
  ChainResult result;
  ShoulderCorrection correction;
  std::array<BoneMatrices, kArmBoneNames> bones;
  // The skin bindings, asked on the first sample of an arming only:
  // whether any vertex is weighted to each bone, or the fault of the query.
  bool known;
  std::array<uint8_t, kArmBoneNames> referenced;
  uint32_t binding_exception;
};

using SkinSampleCallback = void (*)(const ShoulderSkinSample& sample);

// Asks the game which arm bones have vertices weighted to them, under a
// guard of its own; nothing when the game lacks either query.
void query_skin_bindings(ShoulderGame& game, uint32_t vertex_animation, ShoulderSkinSample& sample);

class ShoulderPalette {
 public:
  // Once per frame: the frame number and time, and the fade moved on.
  void advance_frame(uint32_t frame, uint64_t now_ms);
  // The player's aim or weapon update ran for `actor` (an X_Character).
  void note_player_actor(ShoulderGame& game, uint32_t actor);
  // A palette call of the owner thread: counts it and answers whether it
  // passes the gate (a player noted this frame or the last, the fade above
  // zero, nothing halted). Reads no game memory: it runs on every palette
  // call, before anything is set up for a correction.
  bool admit_palette_call();
  // After the game filled the palette of `vertex_animation` in an admitted
  // call: the correction and its publication, all or nothing.
  void correct_palette_call(ShoulderGame& game, uint32_t vertex_animation);
  // A fault in a palette call or in noting the actor (one the caller's
  // guard caught, or a game object that could not be read): counted,
  // logged, and nothing more is ever corrected.
  void halt_after_fault(uint32_t vertex_animation, uint32_t fault_code);
  void halt_after_actor_fault(uint32_t fault_code);
  // Samples of the corrections go to `callback` (at most one per 16 ms of
  // frame time, 240 in all) until the frame time reaches the deadline; a
  // null callback stops them.
  void arm_skin_sampling(SkinSampleCallback callback, uint64_t deadline_ms);

  ShoulderCounters counters() const { return counters_; }
  const ShoulderBlend& blend() const { return blend_; }
  bool halted() const { return halted_ != 0; }

 private:
  ChainResult correct_player_palette(ShoulderGame& game, uint32_t vertex);
  void log_applied(const ShoulderCorrection& correction) const;
  bool sample_due() const;
  void take_sample(ShoulderGame& game, uint32_t vertex, const ArmBoneMap& map, const Matrix4x3* bind_entries,
                   const Matrix4x3* palette_entries, ChainResult result, const ShoulderCorrection& correction);

  uint32_t frame_ = 0;
  uint64_t frame_ms_ = 0;
  uint32_t actor_frame_ = 0;
  bool active_ = false;
  uint32_t halted_ = 0;
  float pitch_ = 0.0f;
  uint32_t player_skeleton_ = 0;
  ShoulderBlend blend_;
  const char* stage_ = "none";
  uint32_t bones_ = 0;
  uint32_t applied_ = 0;
  uint32_t refusals_ = 0;
  ArmBoneMapper mapper_;
  ShoulderCounters counters_;
  SkinSampleCallback sample_callback_ = nullptr;
  uint64_t sample_deadline_ms_ = 0;
  uint64_t next_sample_ms_ = 0;
  uint32_t samples_ = 0;
};

}  // namespace vorla::fixes
