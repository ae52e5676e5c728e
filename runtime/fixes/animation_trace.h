#pragma once
// The animation trace of the shoot-dodge shoulders: while the user holds
// Shift in the game's window, up to four seconds of the player's aim state
// and of the world matrices of the bones the game's aiming code names, as
// JSON-lines records; while the shoulder correction is installed, samples
// of the correction too. It never changes the game's state. Game objects
// keep their packed 32-bit layout and are reached through 4-byte
// addresses, and the trace file through an interface, so the whole path
// runs on fixture objects in every build.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/fixes/bone_matrix.h"
#include "runtime/fixes/guarded_game.h"
#include "runtime/fixes/shoulder_palette.h"

namespace vorla::fixes {

inline constexpr uint32_t kPoseBoneBudget = 128;
inline constexpr uint32_t kPoseNameCapacity = 64;  // with the terminating zero
inline constexpr uint32_t kMostCapturePoses = 240;
inline constexpr uint32_t kMostCaptures = 8;
inline constexpr uint64_t kCaptureMs = 4000;
inline constexpr uint64_t kPoseIntervalMs = 16;

// The trace file as the trace reaches it.
class TraceOutput {
 public:
  virtual ~TraceOutput() = default;
  // False once the file could not be opened, failed or reached its size cap.
  virtual bool is_open() const = 0;
  virtual void append(const char* kind, const char* text, uint64_t frame) = 0;
  virtual void wake_writer() = 0;
  virtual uint64_t dropped() const = 0;
  virtual uint32_t writer_error() const = 0;
};

// The shoulder correction as the trace reaches it, while it is installed.
class SkinSampling {
 public:
  virtual ~SkinSampling() = default;
  // Samples of the correction go to the trace until the deadline.
  virtual void arm_skin_sampling(uint64_t deadline_ms) = 0;
  virtual void disarm_skin_sampling() = 0;
  virtual ShoulderCounters snapshot_shoulder_counters() = 0;
};

// The character's functions a pose collection calls. Names are the game's
// strings, given by the address of the string object.
class PoseGame : public GuardedGameCalls {
 public:
  // Copies game memory; false when any byte cannot be read.
  virtual bool read(uint32_t address, void* out, size_t length) = 0;
  virtual uint32_t shared_skeleton(uint32_t actor) = 0;  // getSharedDBSkeleton
  virtual uint32_t aim_setup(uint32_t actor) = 0;        // getAimSetupObject
  virtual void bone_offset(uint32_t actor, const char* name, Matrix4x3& world) = 0;
  virtual int32_t current_weapon(uint32_t properties) = 0;
  virtual bool is_shoot_dodging(uint32_t properties) = 0;
  virtual bool uses_two_handed_bones(uint32_t properties) = 0;
  virtual float shoot_dodging_ratio(uint32_t properties) = 0;
  virtual float shoot_dodge_facing(uint32_t properties) = 0;
  // Family 0 is the one-handed family of the right hand, 1 the two-handed
  // family of the left hand.
  virtual uint32_t gun_bone_name(uint32_t skeleton, uint32_t family) = 0;
  virtual uint32_t aiming_pivot_name(uint32_t skeleton, uint32_t family) = 0;
  virtual int32_t upper_body_bone_count(uint32_t skeleton, uint32_t family) = 0;
  virtual uint32_t upper_body_bone_name(uint32_t skeleton, uint32_t family, int32_t index) = 0;
};

// The game's string object: an allocator word, then the inline characters
// or the heap pointer, the length and the capacity.
inline constexpr uint32_t kGameStringCharacters = 4;
inline constexpr uint32_t kGameStringLength = 20;
inline constexpr uint32_t kGameStringCapacity = 24;

struct PlayerPoseSnapshot {
  Matrix4x3 camera;
  std::array<float, 3> origin, target, crosshair;
  float pitch;
  float dodge_ratio;
  float facing;
  int32_t weapon;
  int32_t two_handed_bones;
  int32_t dodging;
  uint32_t bone_count;
  std::array<std::array<char, kPoseNameCapacity>, kPoseBoneBudget> bone_names;
  std::array<Matrix4x3, kPoseBoneBudget> bones;
};

// Where a pose collection stopped.
struct PoseRefusal {
  const char* stage = "none";
  int32_t family = -1;
  int32_t index = -1;
  int32_t group_count = -1;
  uint32_t address = 0;
  uint32_t length = 0;
  uint32_t capacity = 0;
  uint32_t exception = 0;
  std::array<char, kPoseNameCapacity> bone{};
};

// The player's pose into `snapshot` (which comes reset); false with the
// step that stopped, and the fault when there was one, in `refusal`.
bool collect_player_pose(PoseGame& game, uint32_t actor, const Matrix4x3& aim, PlayerPoseSnapshot& snapshot,
                         PoseRefusal& refusal);
// One named bone and its world matrix; a name the snapshot holds already
// adds nothing.
bool add_pose_bone(PoseGame& game, PlayerPoseSnapshot& snapshot, uint32_t actor, uint32_t name, PoseRefusal& refusal);

// The trace's captures. Everything runs on the binding's owner thread.
class AnimationTrace {
 public:
  // The trace file (null: the trace is off) and the correction's samples
  // (null: the correction is not installed).
  void attach(TraceOutput* output, SkinSampling* sampling);
  TraceOutput* output() const { return output_; }

  // Once per Present: ends a capture past its time, its poses, a fault or
  // the loss of the file.
  void end_capture_if_due(uint64_t now_ms, uint32_t frame);
  // Starts a capture on a press of Shift, never while it is held. Returns
  // whether Shift is held.
  bool poll_capture_trigger(bool shift_held, uint64_t now_ms, uint32_t frame);
  // After the player's weapon update: a pose, at most once per 16 ms.
  void sample_pose_if_due(PoseGame& game, uint32_t actor, const Matrix4x3& aim, uint64_t now_ms, uint32_t frame);
  void record_player_pose(PoseGame& game, uint32_t actor, const Matrix4x3& aim, uint32_t frame);
  // The correction's sample, and its counters.
  void record_skin_sample(const ShoulderSkinSample& sample);
  void record_skin_summary(uint32_t frame);

  // A fault of the binding's own (the aim matrix could not be copied):
  // no capture starts again.
  void add_fault() { ++faults_; }
  uint32_t faults() const { return faults_; }
  uint32_t captures() const { return captures_; }
  bool capturing() const { return deadline_ms_ != 0; }

 private:
  bool is_open() const { return output_ != nullptr && output_->is_open(); }
  void trace_matrix_record(const char* kind, const char* name, const Matrix4x3& matrix, uint64_t frame);

  TraceOutput* output_ = nullptr;
  SkinSampling* sampling_ = nullptr;
  bool shift_down_ = false;
  uint32_t poses_ = 0;
  uint32_t captures_ = 0;
  uint32_t faults_ = 0;
  uint64_t deadline_ms_ = 0;
  uint64_t next_pose_ms_ = 0;
};

}  // namespace vorla::fixes
