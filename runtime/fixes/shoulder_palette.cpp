/*
 * Keeps the shoot-dodge fade for the player's skeleton and, while it is above zero, rewrites arm
 * entries in that skeleton's palette. The frame clock moves first, the player's actor then
 * supplies pitch, skeleton and dodge state, and an admitted palette call uses all three. The
 * correction is computed on local copies of the game's matrices, so game memory changes only in
 * the final publication loop. A refusal skips one call and lets later ones try again, while a
 * fault sets halted_, which nothing here clears.
 */
#include "runtime/fixes/shoulder_palette.h"

#include <array>

#include "runtime/core/log.h"
#include "runtime/fixes/character_fields.h"
#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

using character_fields::kAimPitch;
using character_fields::kProperties;

// The game's objects (byte offsets in their packed layouts).
constexpr uint32_t kVertexAnimation = 0x404;   // X_Character: its vertex animation
constexpr uint32_t kBindInverseBegin = 0x12D;  // KF_VertexAnimation
constexpr uint32_t kBindInverseEnd = 0x131;
constexpr uint32_t kPaletteBegin = 0x13D;
constexpr uint32_t kPaletteEnd = 0x141;
// Byte offsets into a table of 4-byte addresses: slot 25 * 4 = 100 and slot 26 * 4 = 104.
constexpr uint32_t kTotalMeshesSlot = 100;  // the skeleton's virtual slots 25 and 26
constexpr uint32_t kMeshSlot = 104;
constexpr uint32_t kMatrixBytes = sizeof(Matrix4x3);
constexpr uint32_t kMostSkinSamples = 240;
constexpr uint64_t kSampleIntervalMs = 16;

// The begin of a palette of `bones` entries; 0 when its span is not that.
uint32_t palette_span(ShoulderGame& game, uint32_t vertex, uint32_t begin_at, uint32_t end_at, uint32_t bones) {
  const auto begin = read_or_fault<uint32_t>(game, vertex + begin_at);
  const auto end = read_or_fault<uint32_t>(game, vertex + end_at);
  if (begin == 0 || end < begin || end - begin != bones * kMatrixBytes) return 0;
  return begin;
}

double degrees(float radians) { return static_cast<double>(radians / kRadiansPerDegree); }

}  // namespace

// Passing the stored target again keeps the fade moving in frames where no actor is noted.
// frame_ms_ is also the clock for note_player_actor and for the sampling interval.
void ShoulderPalette::advance_frame(uint32_t frame, uint64_t now_ms) {
  frame_ = frame;
  frame_ms_ = now_ms;
  update_shoulder_blend(blend_, blend_.target, now_ms);
}

void ShoulderPalette::note_player_actor(ShoulderGame& game, uint32_t actor) {
  try {
    const bool dodging = game.is_shoot_dodging(actor + kProperties);
    pitch_ = read_or_fault<float>(game, game.aim_setup(actor) + kAimPitch);
    const uint32_t skeleton = game.skeleton_of(read_or_fault<uint32_t>(game, actor + kVertexAnimation));
    // A fade built up on one skeleton must not carry over to another, so a change starts again
    // from a default blend before the dodge state is applied.
    if (skeleton != player_skeleton_) blend_ = {};
    player_skeleton_ = skeleton;
    update_shoulder_blend(blend_, dodging, frame_ms_);
    // Reached only when every read above succeeded, so a partly read actor never opens the gate.
    actor_frame_ = frame_;
    active_ = true;
  } catch (const GameMemoryFault&) {
    halt_after_actor_fault(kGameMemoryFault);
  }
}

// Clearing active_ alone would not last, since a later successful note sets it again; the halted_
// count is what keeps the gate shut.
void ShoulderPalette::halt_after_actor_fault(uint32_t fault_code) {
  active_ = false;
  ++halted_;
  log_message(LogLevel::Error, "Shootdodge shoulders halted after actor context exception: 0x%08lx",
              static_cast<unsigned long>(fault_code));
}

bool ShoulderPalette::admit_palette_call() {
  ++counters_.calls;
  // An actor noted in frame 41 admits calls in frames 41 and 42; in frame 43 the difference is 2
  // and the call is turned away. The negated comparison also rejects a NaN blend.
  if (!active_ || frame_ - actor_frame_ > 1 || !(blend_.value > 0.0f) || halted_ != 0) return false;
  ++counters_.eligible;
  return true;
}

// Only GameMemoryFault is handled here; other faults are left to the caller's guard, which reports
// them through halt_after_fault. A faulted call is counted there as both a fault and a refusal.
void ShoulderPalette::correct_palette_call(ShoulderGame& game, uint32_t vertex) {
  ChainResult result = ChainResult::Refused;
  try {
    result = correct_player_palette(game, vertex);
  } catch (const GameMemoryFault&) {
    halt_after_fault(vertex, kGameMemoryFault);
    return;
  }
  if (result == ChainResult::Corrected) ++counters_.corrected;
  else if (result == ChainResult::Unchanged) ++counters_.unchanged;
  else ++counters_.refused;
  // The short circuit means refusals_ grows only on refusals, and only the first one is logged, so
  // a rig that fails on every draw does not flood the log.
  if (result == ChainResult::Refused && refusals_++ == 0)
    log_message(LogLevel::Error,
                "Shootdodge shoulder candidate refused: stage=%s vertex=%p bones=%u pitch=%.3f blend=%.3f; original "
                "skin palette retained",
                stage_, game_pointer(vertex), bones_, static_cast<double>(pitch_), static_cast<double>(blend_.value));
}

void ShoulderPalette::halt_after_fault(uint32_t vertex, uint32_t fault_code) {
  ++halted_;
  ++counters_.faults;
  ++counters_.refused;
  log_message(LogLevel::Error, "Shootdodge shoulders halted: stage=%s vertex=%p bones=%u exception=0x%08lx", stage_,
              game_pointer(vertex), bones_, static_cast<unsigned long>(fault_code));
}

ChainResult ShoulderPalette::correct_player_palette(ShoulderGame& game, uint32_t vertex) {
  // stage_ is set before each step so that a refusal or fault message names the step that was
  // running. bones_ is cleared so that such a message cannot show the count of an earlier call.
  stage_ = "player_skeleton";
  bones_ = 0;
  const uint32_t skeleton = game.skeleton_of(vertex);
  if (skeleton != player_skeleton_) {
    // Another character's palette is normal traffic, not an error: it counts under both
    // foreign_rig and unchanged.
    ++counters_.foreign_rig;
    return ChainResult::Unchanged;
  }

  stage_ = "flat_mesh_dispatch";
  // The first word of the skeleton object is the address of its virtual table. Both slots must
  // hold the expected functions before total_meshes is asked about this object.
  const auto table = read_or_fault<uint32_t>(game, skeleton);
  if (read_or_fault<uint32_t>(game, table + kTotalMeshesSlot) != game.total_meshes_function() ||
      read_or_fault<uint32_t>(game, table + kMeshSlot) != game.mesh_function())
    return ChainResult::Refused;

  stage_ = "bone_count";
  bones_ = game.total_meshes(skeleton);
  // The upper bound also protects the fixed-size arrays below, which hold kLargestSkeleton
  // matrices.
  if (bones_ == 0 || bones_ > kLargestSkeleton) return ChainResult::Refused;

  stage_ = "bind_palette_spans";
  const uint32_t bind_inverse = palette_span(game, vertex, kBindInverseBegin, kBindInverseEnd, bones_);
  const uint32_t palette = palette_span(game, vertex, kPaletteBegin, kPaletteEnd, bones_);
  if (bind_inverse == 0 || palette == 0 || bind_inverse == palette) return ChainResult::Refused;

  stage_ = "bone_name_index_map";
  ArmBoneMap map{};
  const MeshRead mapped = mapper_.map(game, skeleton, bones_, map);
  if (mapped == MeshRead::Fault) throw GameMemoryFault{};
  if (mapped == MeshRead::No) return ChainResult::Refused;

  stage_ = "bind_relative_pose";
  // Left uninitialised on purpose of size: only the first bones_ entries are filled and may be
  // read.
  std::array<Matrix4x3, kLargestSkeleton> bind_entries;
  std::array<Matrix4x3, kLargestSkeleton> palette_entries;
  if (!game.read(bind_inverse, bind_entries.data(), bones_ * kMatrixBytes) ||
      !game.read(palette, palette_entries.data(), bones_ * kMatrixBytes))
    throw GameMemoryFault{};
  ShoulderCorrection correction{};
  const ChainResult result = correct_shoulder_chain({bind_entries.data(), palette_entries.data(), bones_}, map,
                                                    pitch_, blend_.value, correction);
  // Decided before publication but taken after it, so a failed write throws past take_sample and
  // leaves no sample behind.
  const bool sample = sample_due();

  if (result == ChainResult::Corrected) {
    // All or nothing: a failed write puts every entry's native matrix back.
    stage_ = "palette_publication";
    for (uint32_t i = 0; i < correction.entry_count; ++i) {
      const ShoulderCorrectionEntry& entry = correction.entries[i];
      if (game.write(palette + entry.index * kMatrixBytes, &entry.corrected, kMatrixBytes)) continue;
      // The rollback covers the whole list, not just the entries before i. If entry 2 of 5 fails,
      // 0 and 1 are already changed and 2 may be partly written; 3 and 4 merely receive what they
      // already hold.
      for (uint32_t j = 0; j < correction.entry_count; ++j)
        game.write(palette + correction.entries[j].index * kMatrixBytes, &correction.entries[j].native, kMatrixBytes);
      throw GameMemoryFault{};
    }
  }
  if (sample) take_sample(game, vertex, map, bind_entries.data(), palette_entries.data(), result, correction);
  if (result == ChainResult::Corrected && applied_++ == 0) log_applied(correction);
  return result;
}

void ShoulderPalette::arm_skin_sampling(SkinSampleCallback callback, uint64_t deadline_ms) {
  sample_callback_ = callback;
  sample_deadline_ms_ = deadline_ms;
  // Zero makes the first sample due at once, and resetting samples_ renews both the 240-sample
  // budget and the skin binding query of the first sample.
  next_sample_ms_ = 0;
  samples_ = 0;
}

bool ShoulderPalette::sample_due() const {
  return sample_callback_ != nullptr && frame_ms_ < sample_deadline_ms_ && frame_ms_ >= next_sample_ms_ &&
         samples_ < kMostSkinSamples;
}

void ShoulderPalette::take_sample(ShoulderGame& game, uint32_t vertex, const ArmBoneMap& map,
                                  const Matrix4x3* bind_entries, const Matrix4x3* palette_entries, ChainResult result,
                                  const ShoulderCorrection& correction) {
  // Counted from the frame that was sampled, not from a fixed grid: a sample at 1000 ms allows the
  // next at 1016, and if that frame comes at 1020 the following one waits until 1036. A second
  // call in the same frame is therefore never due.
  next_sample_ms_ = frame_ms_ + kSampleIntervalMs;
  ++samples_;
  ShoulderSkinSample sample{};
  sample.frame = frame_;
  sample.bone_count = bones_;
  sample.vertex_animation = vertex;
  sample.pitch = pitch_;
  sample.blend = blend_.value;
  sample.result = result;
  sample.correction = correction;
  sample.indices[0] = map.neck;
  // Row 0 is the neck, then seven rows per arm. The right forearm, arm 1 and bone 3, lands in row
  // 1 + 1 * 7 + 3 = 11, and the last row is 14.
  for (uint32_t arm = 0; arm < 2; ++arm)
    for (uint32_t bone = 0; bone < kArmChainBones; ++bone)
      sample.indices[1 + arm * kArmChainBones + bone] = map.arms[arm][bone];
  for (uint32_t row = 0; row < kArmBoneNames; ++row) {
    const uint32_t index = sample.indices[row];
    ShoulderSkinSample::BoneMatrices& bone = sample.bones[row];
    bone.bind_inverse = bind_entries[index];
    // palette_entries was copied before publication, so it still holds the game's values even for
    // bones that have been edited since.
    bone.native = bone.corrected = palette_entries[index];
    // Only a published correction changed the palette.
    if (result != ChainResult::Corrected) continue;
    for (uint32_t i = 0; i < correction.entry_count; ++i)
      if (correction.entries[i].index == index) {
        bone.native = correction.entries[i].native;
        bone.corrected = correction.entries[i].corrected;
      }
  }
  if (samples_ == 1) query_skin_bindings(game, vertex, sample);
  sample_callback_(sample);
}

void query_skin_bindings(ShoulderGame& game, uint32_t vertex, ShoulderSkinSample& sample) {
  if (!game.has_skin_queries()) return;
  sample.binding_exception = game.guarded([&] {
    const uint32_t skin = game.skin_data(vertex);
    if (skin == 0) return;
    for (uint32_t row = 0; row < kArmBoneNames; ++row)
      sample.referenced[row] = game.bone_weighted(skin, kArmBoneTable[row].name) ? 1 : 0;
    // Set last: after a fault midway, `referenced` may be partly filled, but `known` stays false
    // and binding_exception holds the code. A zero skin also leaves `known` false, without a
    // fault.
    sample.known = true;
  });
}

void ShoulderPalette::log_applied(const ShoulderCorrection& c) const {
  log_message(LogLevel::Info,
              "Shootdodge chain candidate applied: twist_reference=bind_hinge_projection pose_reference=raised_arm "
              "fore_reference=upper_hand_mean ordinary_clavicle_limit=5deg pose_limit=25deg "
              "pose_motion_limit=0.075 upper_share=0.85 clavicle_budget=0.75 bones=%u entries=%u "
              "clavicle_swing=(%.2f,%.2f)deg shoulder_motion=(%.5f,%.5f) elbow=(%.2f->%.2f,%.2f->%.2f)deg "
              "fore_twist=(%.2f,%.2f)deg; native wrist/hand/gun/jacket pinned; independent helper skin edits",
              bones_, c.entry_count, degrees(c.clavicle_swing[0]), degrees(c.clavicle_swing[1]),
              static_cast<double>(c.shoulder_motion[0]), static_cast<double>(c.shoulder_motion[1]),
              degrees(c.elbow_before[0]), degrees(c.elbow_after[0]), degrees(c.elbow_before[1]),
              degrees(c.elbow_after[1]), degrees(c.fore_twist_roll[0]), degrees(c.fore_twist_roll[1]));
}

}  // namespace vorla::fixes
