/*
 * Writes the player's aim state, named bone matrices and shoulder-correction samples as text
 * records to a TraceOutput, in captures started by a press of Shift. poll_capture_trigger opens a
 * capture by setting deadline_ms_, sample_pose_if_due adds poses while it is nonzero, and
 * end_capture_if_due clears it with a closing record. A pose is first gathered whole into a
 * PlayerPoseSnapshot and written only if every step succeeded; a PoseRefusal carries the current
 * step along for the report. A refused pose raises faults_, which ends the capture and bars new
 * ones.
 */
#include "runtime/fixes/animation_trace.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/log.h"
#include "runtime/fixes/arm_bone_map.h"
#include "runtime/fixes/character_fields.h"
#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

using character_fields::kAimPitch;
using character_fields::kProperties;

// The game's objects (byte offsets in their packed layouts).
constexpr uint32_t kAimOrigin = 0x370;  // X_Character: the aim's world points
// 0x370 plus three 4-byte floats, so the target directly follows the origin.
constexpr uint32_t kAimTarget = 0x37C;
// The offset is odd because the layout is packed, so these floats must be copied out as bytes
// rather than read through a float pointer.
constexpr uint32_t kCrosshair = 0x389;
constexpr uint32_t kGameStringInline = 16;

// The texts' room; every record text fits the trace's record.
constexpr size_t kEndText = 240;
constexpr size_t kRefusalText = 500;
// Also holds the capture_start and skin_summary texts. In a matrix record twelve numbers such as
// -1.17549435e-38 take 15 characters each, 180 in all, beside a pose bone's name of at most 63.
constexpr size_t kMatrixText = 600;
constexpr size_t kPoseText = 800;
constexpr size_t kSampleText = 900;

// Nine significant digits, as in the %.9g of the formats, are enough to recover a float exactly.
double wide(float value) { return static_cast<double>(value); }

// Resets the whole refusal, so that the length, capacity or bone name of an earlier bone can't
// appear in the report of a later step. Index and group count fall back to -1 and must be set
// after this call.
void begin_step(PoseRefusal& refusal, const char* stage, uint32_t family, uint32_t address) {
  refusal = PoseRefusal{};
  refusal.stage = stage;
  refusal.family = static_cast<int32_t>(family);
  refusal.address = address;
}

// Sets the stage before the calls it covers, so the refusal names the right step whether the
// collection stops by returning false, by a thrown GameMemoryFault or by a fault inside a game
// function.
bool collect_steps(PoseGame& game, uint32_t actor, const Matrix4x3& aim, PlayerPoseSnapshot& snapshot,
                   PoseRefusal& refusal) {
  refusal.stage = "getSharedDBSkeleton";
  refusal.address = actor;
  const uint32_t skeleton = game.shared_skeleton(actor);
  if (skeleton == 0) return false;
  refusal.stage = "getAimSetupObject";
  const uint32_t aim_setup = game.aim_setup(actor);
  if (aim_setup == 0) return false;

  refusal.stage = "character_context";
  snapshot.camera = aim;
  snapshot.origin = read_or_fault<std::array<float, 3>>(game, actor + kAimOrigin);
  snapshot.target = read_or_fault<std::array<float, 3>>(game, actor + kAimTarget);
  snapshot.crosshair = read_or_fault<std::array<float, 3>>(game, actor + kCrosshair);
  snapshot.pitch = read_or_fault<float>(game, aim_setup + kAimPitch);
  // The properties lie inside the character, so this is plain address arithmetic and not a pointer
  // read from the game.
  const uint32_t properties = actor + kProperties;
  snapshot.weapon = game.current_weapon(properties);
  snapshot.dodging = game.is_shoot_dodging(properties) ? 1 : 0;
  snapshot.two_handed_bones = game.uses_two_handed_bones(properties) ? 1 : 0;
  snapshot.dodge_ratio = game.shoot_dodging_ratio(properties);
  snapshot.facing = game.shoot_dodge_facing(properties);

  // Both families are collected whichever one the character uses now; a bone named by both is
  // stored once, by add_pose_bone's name check.
  for (uint32_t family = 0; family < 2; ++family) {
    begin_step(refusal, "hand_name", family, skeleton);
    if (!add_pose_bone(game, snapshot, actor, game.gun_bone_name(skeleton, family), refusal)) return false;
    begin_step(refusal, "pivot_name", family, skeleton);
    if (!add_pose_bone(game, snapshot, actor, game.aiming_pivot_name(skeleton, family), refusal)) return false;
    begin_step(refusal, "group_count", family, skeleton);
    const int32_t count = game.upper_body_bone_count(skeleton, family);
    // Stored before the range check, so a refusal shows the count that was rejected. Zero is
    // accepted and adds no group bones.
    refusal.group_count = count;
    if (count < 0 || count > static_cast<int32_t>(kPoseBoneBudget)) return false;
    for (int32_t i = 0; i < count; ++i) {
      begin_step(refusal, "group_name", family, skeleton);
      // begin_step has just cleared both fields, so they are filled in again for each bone.
      refusal.index = i;
      refusal.group_count = count;
      if (!add_pose_bone(game, snapshot, actor, game.upper_body_bone_name(skeleton, family, i), refusal)) return false;
    }
  }
  return true;
}

}  // namespace

// Copies the name out of the game's string object, checks it, and asks the game for the matrix
// only if the name is new. A duplicate counts as success; false stops the whole collection.
bool add_pose_bone(PoseGame& game, PlayerPoseSnapshot& snapshot, uint32_t actor, uint32_t name, PoseRefusal& refusal) {
  refusal.address = name;
  if (name == 0) return false;
  refusal.length = read_or_fault<uint32_t>(game, name + kGameStringLength);
  refusal.capacity = read_or_fault<uint32_t>(game, name + kGameStringCapacity);
  // A length of 1 to 63 leaves room for the terminating zero in the 64-byte name. The capacity
  // limits reject an object that doesn't hold a plausible string before its pointer is followed.
  if (refusal.length == 0 || refusal.length >= kPoseNameCapacity || refusal.capacity < refusal.length ||
      refusal.capacity > kLongestGameString)
    return false;
  // The same word is either the first characters or a pointer: with capacity 15 the text starts at
  // name + 4, with capacity 31 the address of the text is read from there.
  const uint32_t characters = refusal.capacity < kGameStringInline
                                  ? name + kGameStringCharacters
                                  : read_or_fault<uint32_t>(game, name + kGameStringCharacters);
  if (characters == 0) return false;
  // Zero-filled, so the text stays terminated although only the length's characters are copied.
  std::array<char, kPoseNameCapacity> text{};
  if (!game.read(characters, text.data(), refusal.length)) throw GameMemoryFault{};
  // A zero inside the length would make strcmp and the records see a shorter name than the game's.
  if (std::memchr(text.data(), 0, refusal.length) != nullptr) return false;

  // Comes before the budget check, so a repeated name still succeeds when all 128 places are
  // taken.
  for (uint32_t i = 0; i < snapshot.bone_count; ++i)
    if (std::strcmp(snapshot.bone_names[i].data(), text.data()) == 0) return true;
  refusal.bone = text;
  if (snapshot.bone_count == kPoseBoneBudget) {
    refusal.stage = "bone_budget";
    return false;
  }
  // The count grows before the matrix is filled, so after a fault in bone_offset the last bone is
  // incomplete and the snapshot must be dropped.
  const uint32_t bone = snapshot.bone_count++;
  snapshot.bone_names[bone] = text;
  // From here on a fault belongs to the game's bone function, which works on the actor and not on
  // the name string.
  refusal.stage = "getBoneOffset";
  refusal.address = actor;
  game.bone_offset(actor, snapshot.bone_names[bone].data(), snapshot.bones[bone]);
  return true;
}

// Turns a failed memory read into a refusal that keeps the stage reached. Other faults are left to
// the guard that record_player_pose puts around this call.
bool collect_player_pose(PoseGame& game, uint32_t actor, const Matrix4x3& aim, PlayerPoseSnapshot& snapshot,
                         PoseRefusal& refusal) {
  try {
    return collect_steps(game, actor, aim, snapshot, refusal);
  } catch (const GameMemoryFault&) {
    refusal.exception = kGameMemoryFault;
    return false;
  }
}

// Keeps bare pointers and owns neither object. The output must stay attached while a capture is
// open, because ending the capture writes to it.
void AnimationTrace::attach(TraceOutput* output, SkinSampling* sampling) {
  output_ = output;
  sampling_ = sampling;
}

void AnimationTrace::end_capture_if_due(uint64_t now_ms, uint32_t frame) {
  if (deadline_ms_ == 0) return;
  // A capture opened at 1000 ms has its deadline at 5000: it goes on at 4999 and ends at 5000.
  if (now_ms < deadline_ms_ && poses_ < kMostCapturePoses && faults_ == 0 && is_open()) return;
  // The closing summary pairs with the one written at the start; the counters are cumulative, so
  // their difference is what happened during the capture.
  if (sampling_ != nullptr) {
    sampling_->disarm_skin_sampling();
    record_skin_summary(frame);
  }
  deadline_ms_ = 0;
  // Read before capture_end is appended, so the figures cover the records before it.
  const uint64_t dropped = output_->dropped();
  const uint32_t error = output_->writer_error();
  char text[kEndText];
  std::snprintf(text, sizeof text,
                "capture=%u poses=%u dropped=%llu faults=%u writer_error=%lu; native animation unchanged", captures_,
                poses_, static_cast<unsigned long long>(dropped), faults_, static_cast<unsigned long>(error));
  output_->append("capture_end", text, frame);
  output_->wake_writer();
  // Repeats the figures in the log, where they can be read even if the trace file was lost.
  log_message(is_open() ? LogLevel::Info : LogLevel::Error,
              "Animation trace capture ended: poses=%u dropped=%llu faults=%u writer_error=%lu", poses_,
              static_cast<unsigned long long>(dropped), faults_, static_cast<unsigned long>(error));
}

// Acts on the change from released to held. Releasing Shift only clears shift_down_; it doesn't
// end a running capture here.
bool AnimationTrace::poll_capture_trigger(bool shift_held, uint64_t now_ms, uint32_t frame) {
  if (!shift_held) {
    shift_down_ = false;
    return false;
  }
  if (shift_down_) return true;
  // Set before the conditions are tested, so a press that can't start a capture is used up and
  // Shift must be released first.
  shift_down_ = true;
  if (deadline_ms_ != 0 || faults_ != 0 || captures_ >= kMostCaptures || !is_open()) return true;

  ++captures_;
  poses_ = 0;
  // Zero makes the first pose due at once.
  next_pose_ms_ = 0;
  deadline_ms_ = now_ms + kCaptureMs;
  char text[kMatrixText];
  std::snprintf(text, sizeof text,
                "schema=1 capture=%u trigger=Shift phase=after_updateWeapons bone_budget=%u; matrices=row-major 4x3; "
                "bone_offset=native getBoneOffset; aim world points; player selected by current crosshair update; "
                "nonfinite numbers retained as diagnostic text",
                captures_, kPoseBoneBudget);
  output_->append("capture_start", text, frame);
  if (sampling_ != nullptr) {
    sampling_->arm_skin_sampling(deadline_ms_);
    record_skin_summary(frame);
  }
  return true;
}

void AnimationTrace::sample_pose_if_due(PoseGame& game, uint32_t actor, const Matrix4x3& aim, uint64_t now_ms,
                                        uint32_t frame) {
  // With a pose exactly every 16 ms the 240th falls at 239 * 16 = 3824 ms, so the pose limit can
  // end a capture before its 4000 ms.
  if (deadline_ms_ == 0 || !is_open() || poses_ >= kMostCapturePoses || now_ms >= deadline_ms_ ||
      now_ms < next_pose_ms_)
    return;
  // Counted from now and not from the last due time, so a long frame isn't followed by a burst of
  // catch-up poses. Set before recording, so a refused pose uses its slot too.
  next_pose_ms_ = now_ms + kPoseIntervalMs;
  record_player_pose(game, actor, aim, frame);
}

void AnimationTrace::record_player_pose(PoseGame& game, uint32_t actor, const Matrix4x3& aim, uint32_t frame) {
  PlayerPoseSnapshot snapshot{};
  PoseRefusal refusal;
  bool collected = false;
  const uint32_t fault = game.guarded([&] { collected = collect_player_pose(game, actor, aim, snapshot, refusal); });
  // A fault may have cut the collection short at any point, so its code replaces whatever the
  // refusal held and the snapshot is not used.
  if (fault != 0) {
    collected = false;
    refusal.exception = fault;
  }

  if (!collected) {
    // Nothing in this class lowers the count again, so one refusal rules out further captures.
    ++faults_;
    char text[kRefusalText];
    std::snprintf(text, sizeof text,
                  "actor=%p stage=%s family=%d index=%d group_count=%d address=%p length=%u capacity=%u bone=%s "
                  "exception=0x%08lx; no pose was altered",
                  game_pointer(actor), refusal.stage, refusal.family, refusal.index, refusal.group_count,
                  game_pointer(refusal.address), refusal.length, refusal.capacity, refusal.bone.data(),
                  static_cast<unsigned long>(refusal.exception));
    output_->append("pose_refused", text, frame);
    log_message(LogLevel::Error, "Animation trace pose refused: %s", text);
    return;
  }

  char text[kPoseText];
  std::snprintf(text, sizeof text,
                "actor=%p weapon=%d two_handed_bones=%d dodging=%d dodge_ratio=%.9g facing=%.9g pitch=%.9g "
                "origin=[%.9g,%.9g,%.9g] target=[%.9g,%.9g,%.9g] crosshair=[%.9g,%.9g,%.9g] bones=%u",
                game_pointer(actor), snapshot.weapon, snapshot.two_handed_bones, snapshot.dodging,
                wide(snapshot.dodge_ratio), wide(snapshot.facing), wide(snapshot.pitch), wide(snapshot.origin[0]),
                wide(snapshot.origin[1]), wide(snapshot.origin[2]), wide(snapshot.target[0]), wide(snapshot.target[1]),
                wide(snapshot.target[2]), wide(snapshot.crosshair[0]), wide(snapshot.crosshair[1]),
                wide(snapshot.crosshair[2]), snapshot.bone_count);
  // The pose record goes first and its bones=%u tells how many bone records follow the camera's.
  output_->append("pose", text, frame);
  trace_matrix_record("camera", "player_camera", snapshot.camera, frame);
  for (uint32_t i = 0; i < snapshot.bone_count; ++i)
    trace_matrix_record("bone", snapshot.bone_names[i].data(), snapshot.bones[i], frame);
  ++poses_;
}

// Writes the rows one after another, x, y, z of rows[0] through rows[3].
void AnimationTrace::trace_matrix_record(const char* kind, const char* name, const Matrix4x3& m, uint64_t frame) {
  char text[kMatrixText];
  std::snprintf(text, sizeof text, "name=%s matrix=[%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g]",
                name, wide(m.rows[0].x), wide(m.rows[0].y), wide(m.rows[0].z), wide(m.rows[1].x), wide(m.rows[1].y),
                wide(m.rows[1].z), wide(m.rows[2].x), wide(m.rows[2].y), wide(m.rows[2].z), wide(m.rows[3].x),
                wide(m.rows[3].y), wide(m.rows[3].z));
  output_->append(kind, text, frame);
}

// Doesn't look at the deadline itself: the sampler gets it when armed. Records carry the sample's
// own frame number.
void AnimationTrace::record_skin_sample(const ShoulderSkinSample& sample) {
  if (!is_open()) return;
  const ShoulderCorrection& c = sample.correction;
  char text[kSampleText];
  std::snprintf(text, sizeof text,
                "schema=4 twist_reference=bind_hinge_projection pose_reference=raised_arm "
                "fore_reference=upper_hand_mean vertex=%p sample_frame=%u bones=%u result=%d pitch=%.9g blend=%.9g "
                "upper_unwind=[%.9g,%.9g] clavicle_swing=[%.9g,%.9g] shoulder_motion=[%.9g,%.9g] "
                "elbow_before=[%.9g,%.9g] elbow_after=[%.9g,%.9g] chain_strength=[%.9g,%.9g] "
                "pose_weight=[%.9g,%.9g] pose_motion_weight=[%.9g,%.9g] fore_twist_roll=[%.9g,%.9g]; native wrist "
                "pinned; row-vector matrices",
                game_pointer(sample.vertex_animation), sample.frame, sample.bone_count,
                static_cast<int>(sample.result), wide(sample.pitch), wide(sample.blend), wide(c.upper_unwind[0]),
                wide(c.upper_unwind[1]), wide(c.clavicle_swing[0]), wide(c.clavicle_swing[1]),
                wide(c.shoulder_motion[0]), wide(c.shoulder_motion[1]), wide(c.elbow_before[0]),
                wide(c.elbow_before[1]), wide(c.elbow_after[0]), wide(c.elbow_after[1]), wide(c.chain_strength[0]),
                wide(c.chain_strength[1]), wide(c.pose_weight[0]), wide(c.pose_weight[1]),
                wide(c.pose_motion_weight[0]), wide(c.pose_motion_weight[1]), wide(c.fore_twist_roll[0]),
                wide(c.fore_twist_roll[1]));
  output_->append("skin_sample", text, sample.frame);

  // The bindings are written only with a sample that carries them or the exception met while
  // finding them. The text buffer is reused for each record, so append must be done with it on
  // return.
  if (sample.known || sample.binding_exception != 0) {
    std::snprintf(text, sizeof text,
                  "vertex=%p sample_frame=%u known=%d exception=0x%08lx; influence-index references, not weight "
                  "magnitudes; first sample only",
                  game_pointer(sample.vertex_animation), sample.frame, sample.known ? 1 : 0,
                  static_cast<unsigned long>(sample.binding_exception));
    output_->append("skin_bone_bindings", text, sample.frame);
    for (uint32_t row = 0; row < kArmBoneNames; ++row) {
      std::snprintf(text, sizeof text, "name=%s index=%u referenced=%d", kArmBoneTable[row].name,
                    sample.indices[row], static_cast<int>(sample.referenced[row]));
      output_->append("skin_bone_binding", text, sample.frame);
    }
  }
  // Indices, references and matrices all follow the row order of kArmBoneTable, so a change to the
  // table's order must reach the code that fills the sample.
  for (uint32_t row = 0; row < kArmBoneNames; ++row) {
    const ShoulderSkinSample::BoneMatrices& bone = sample.bones[row];
    trace_matrix_record("skin_bind_inverse", kArmBoneTable[row].name, bone.bind_inverse, sample.frame);
    trace_matrix_record("skin_native", kArmBoneTable[row].name, bone.native, sample.frame);
    trace_matrix_record("skin_corrected", kArmBoneTable[row].name, bone.corrected, sample.frame);
  }
}

void AnimationTrace::record_skin_summary(uint32_t frame) {
  if (sampling_ == nullptr || !is_open()) return;
  const ShoulderCounters counters = sampling_->snapshot_shoulder_counters();
  char text[kMatrixText];
  std::snprintf(text, sizeof text,
                "calls=%llu eligible=%llu foreign_rig=%llu corrected=%llu unchanged=%llu refused=%llu faults=%llu; "
                "cumulative owner-thread native palette calls; correction candidate uses current matrices",
                static_cast<unsigned long long>(counters.calls), static_cast<unsigned long long>(counters.eligible),
                static_cast<unsigned long long>(counters.foreign_rig),
                static_cast<unsigned long long>(counters.corrected),
                static_cast<unsigned long long>(counters.unchanged), static_cast<unsigned long long>(counters.refused),
                static_cast<unsigned long long>(counters.faults));
  output_->append("skin_summary", text, frame);
}

}  // namespace vorla::fixes
