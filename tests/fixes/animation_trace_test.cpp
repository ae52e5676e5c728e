// The animation trace over game objects in their packed 32-bit layout: a
// character with its aim points, its aim setup and the skeleton's bone
// names as the game's strings (inline and on the heap), the game's
// functions answered by the test. Captures and their limits, the pose and
// bone records, each refusal with its stage, and the correction's samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/fixes/animation_trace.h"
#include "runtime/fixes/game_word.h"
#include "tests/fixes/host_log.h"
#include "tests/fixes/mesh_fixture.h"

namespace vorla::fixes {
namespace {

using mesh_fixture::FixtureMeshes;
using mesh_fixture::kFree;

// Addresses in the fixture's 32-bit space, spaced so the objects don't overlap. The highest actor
// field written here ends at 0x395, well below the aim setup at 0x800. Nothing is written at the
// skeleton's address; it only serves as a handle that the game calls pass back.
constexpr uint32_t kTracedActor = kFree;
constexpr uint32_t kTracedAimSetup = kFree + 0x800;
constexpr uint32_t kSkeleton = kFree + 0x900;
constexpr uint32_t kStrings = kFree + 0x1000;  // 32 bytes per string object
// Differs from the 0xC0000005 expected for unreadable memory, so a refusal's exception field tells
// a faulting call from a faulting read.
constexpr uint32_t kFaultCode = 0xC000001D;    // what a faulting getBoneOffset stands for

// A fault inside a call the game's code would make.
struct GameFault {};

// Keeps each record in memory so tests can compare order, text and frame. The texts are copied
// into strings, so the caller's buffers may be reused after append returns.
class RecordedOutput final : public TraceOutput {
 public:
  struct Record {
    std::string kind;
    std::string text;
    uint64_t frame;
  };
  bool is_open() const override { return open; }
  void append(const char* kind, const char* text, uint64_t frame) override {
    if (open) records.push_back({kind, text, frame});
    else ++appends_while_closed;
  }
  void wake_writer() override { ++wakes; }
  uint64_t dropped() const override { return dropped_records; }
  uint32_t writer_error() const override { return error; }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Record& r : records) out.push_back(r.kind);
    return out;
  }
  size_t count(const std::string& kind) const {
    size_t n = 0;
    for (const Record& r : records) n += r.kind == kind;
    return n;
  }
  // Searches from the back, because one test may produce several records of a kind. The pointer
  // goes into the records vector, so it is valid only until the next append or clear; null means
  // no such record.
  const Record* last(const std::string& kind) const {
    for (auto r = records.rbegin(); r != records.rend(); ++r)
      if (r->kind == kind) return &*r;
    return nullptr;
  }

  bool open = true;
  uint64_t dropped_records = 0;
  uint32_t error = 0;
  int wakes = 0;
  int appends_while_closed = 0;
  std::vector<Record> records;
};

// Stands in for the correction's side of the trace: it remembers the deadline it was armed with,
// counts disarms and hands out its counters by value.
class RecordedSampling final : public SkinSampling {
 public:
  void arm_skin_sampling(uint64_t deadline_ms) override { deadline = deadline_ms; }
  void disarm_skin_sampling() override { ++disarms; }
  ShoulderCounters snapshot_shoulder_counters() override { return counters; }
  uint64_t deadline = 0;
  int disarms = 0;
  // The skin_summary text shows these seven in the same order, from calls=11 to faults=0. A test
  // changes calls between two summaries to prove that the second one is read afresh.
  ShoulderCounters counters{11, 7, 2, 4, 2, 1, 0};
};

// The character: both bone families' names, the aim points and the
// properties, each open to a test's change.
class FixturePoseGame final : public PoseGame, public FixtureMeshes {
 public:
  // The two families overlap on purpose. Nine names are set up, but Spine2 is the pivot of both
  // and Spine1 is in both groups, so a pose has seven bones. Each name gets its own string object,
  // so repeats can only be recognised by their text, not by their address.
  FixturePoseGame() {
    const float origin[3] = {1.0f, 2.0f, 3.0f};
    const float target[3] = {4.5f, 5.0f, 6.0f};
    const float crosshair[3] = {0.1f, -7.0f, 8.0f};
    FixtureMeshes::write(kTracedActor + 0x370, origin, 12);
    FixtureMeshes::write(kTracedActor + 0x37C, target, 12);
    // The packed layout leaves this vector unaligned: target ends at 0x388 and crosshair starts
    // one byte later, at 0x389. It therefore has to be written and read as bytes.
    FixtureMeshes::write(kTracedActor + 0x389, crosshair, 12);
    const float pitch = 0.25f;
    FixtureMeshes::write(kTracedAimSetup + 20, &pitch, 4);
    gun = {string("Bip01 R Hand"), string("Bip01 L Hand")};
    pivot = {string("Bip01 Spine2"), string("Bip01 Spine2")};
    // The last name has 34 characters, more than the 15 an inline string holds, so an ordinary
    // pose also covers reading characters from the heap.
    groups[0] = {string("Bip01 Spine1"), string("Bip01 R UpperArm"), string("Bip01 R Forearm of the long sleeve")};
    groups[1] = {string("Bip01 Spine1"), string("Bip01 L UpperArm")};
  }
  // A game string object with `text`, inline or on the heap.
  uint32_t string(const std::string& text, uint32_t capacity = 0) {
    const uint32_t at = kStrings + 32 * strings_++;
    game_string(at, text, capacity);
    return at;
  }

  // Both bases have a read, so this override answers the trace's reads from the fixture's memory,
  // where addresses such as 0x10 fail.
  bool read(uint32_t at, void* out, size_t length) override { return FixtureMeshes::read(at, out, length); }
  uint32_t shared_skeleton(uint32_t actor) override {
    EXPECT_EQ(actor, kTracedActor);
    return skeleton;
  }
  uint32_t aim_setup(uint32_t actor) override {
    EXPECT_EQ(actor, kTracedActor);
    return aim;
  }
  // Puts the name's length in the translation's x, so a matrix printed beside the wrong bone
  // usually shows: "Bip01 Spine2" gives 12, the long forearm name 34. The infinity checks that
  // nonfinite values reach the text. A fault is thrown before world is written.
  void bone_offset(uint32_t actor, const char* name, Matrix4x3& world) override {
    EXPECT_EQ(actor, kTracedActor);
    if (faulting_bone == name) throw GameFault{};
    const float n = static_cast<float>(std::string(name).size());
    world = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {n, -2.0f, std::numeric_limits<float>::infinity()}}};
  }
  int32_t current_weapon(uint32_t properties) override {
    // The property functions take an address inside the actor, not the actor itself.
    EXPECT_EQ(properties, kTracedActor + 0x1E2);
    // Each property call appends its word, so one string comparison checks both the order of the
    // calls and that none is repeated.
    calls += "weapon ";
    return 3;
  }
  bool is_shoot_dodging(uint32_t) override {
    calls += "dodging ";
    return true;
  }
  bool uses_two_handed_bones(uint32_t) override {
    calls += "two_handed ";
    return false;
  }
  float shoot_dodging_ratio(uint32_t) override {
    calls += "ratio ";
    return 0.75f;
  }
  float shoot_dodge_facing(uint32_t) override {
    calls += "facing";
    return -1.5f;
  }
  uint32_t gun_bone_name(uint32_t at, uint32_t family) override {
    EXPECT_EQ(at, kSkeleton);
    return gun[family];
  }
  uint32_t aiming_pivot_name(uint32_t, uint32_t family) override { return pivot[family]; }
  int32_t upper_body_bone_count(uint32_t, uint32_t family) override {
    // The override changes only the reported count, not the vector, which lets a test claim -1 or
    // 129 names that don't exist.
    return count_override[family] ? *count_override[family] : static_cast<int32_t>(groups[family].size());
  }
  uint32_t upper_body_bone_name(uint32_t, uint32_t family, int32_t index) override {
    // An index past the group throws std::out_of_range, which run_guarded does not catch, so a
    // trace that trusted a false count would fail the test instead of looking like a game fault.
    return groups[family].at(static_cast<size_t>(index));
  }
  // Plays the part of the guard around native calls: 0 means the call finished, anything else is
  // the exception code. Only GameFault is translated; other exceptions go on to the test
  // framework.
  uint32_t run_guarded(void (*call)(void*), void* context) override {
    try {
      call(context);
      return 0;
    } catch (const GameFault&) {
      return kFaultCode;
    }
  }

  // The defaults describe a character whose pose is accepted. Each refusal case alters one thing,
  // so the stage it reports can be put down to that change.
  uint32_t skeleton = kSkeleton;
  uint32_t aim = kTracedAimSetup;
  std::array<uint32_t, 2> gun{};
  std::array<uint32_t, 2> pivot{};
  std::array<std::vector<uint32_t>, 2> groups;
  std::array<std::optional<int32_t>, 2> count_override;
  std::string faulting_bone;
  std::string calls;

 private:
  uint32_t strings_ = 0;
};

// A scale of 0.5 and three different translations make a swapped row or column visible in the
// printed matrix.
const Matrix4x3 kAim{{{0.5f, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 20, -30}}};

// The text %p gives depends on the C runtime, so expected addresses go through the same formatting
// instead of being written out as literals.
std::string pointer_text(uint32_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", game_pointer(address));
  return text;
}

class AnimationTraceTest : public ::testing::Test {
 protected:
  // The log is shared between tests and lines_with counts matches, so old lines must go first.
  // Null for the sampling means running without the correction.
  void SetUp() override {
    clear_host_log_lines();
    trace_.attach(&output_, nullptr);
  }
  // Shift pressed (after a release) at `now`.
  void press(uint64_t now) {
    trace_.poll_capture_trigger(false, now, frame_);
    trace_.poll_capture_trigger(true, now, frame_);
  }
  void weapon_update(uint64_t now) { trace_.sample_pose_if_due(game_, kTracedActor, kAim, now, frame_); }
  // A new trace over a changed character: Shift pressed and one pose asked.
  void pose_refused_after(const std::function<void(FixturePoseGame&)>& change) {
    SetUp();
    game_ = FixturePoseGame();
    output_ = RecordedOutput();
    trace_ = AnimationTrace();
    trace_.attach(&output_, nullptr);
    change(game_);
    press(1000);
    weapon_update(1000);
  }

  FixturePoseGame game_;
  RecordedOutput output_;
  RecordedSampling sampling_;
  AnimationTrace trace_;
  uint32_t frame_ = 5;
};

TEST_F(AnimationTraceTest, APoseRecordsTheAimStateTheCameraAndEachNamedBoneOnce) {
  press(1000);
  weapon_update(1000);
  ASSERT_EQ(output_.kinds(), (std::vector<std::string>{"capture_start", "pose", "camera", "bone", "bone", "bone",
                                                        "bone", "bone", "bone", "bone"}));
  EXPECT_EQ(output_.records[0].text,
            "schema=1 capture=1 trigger=Shift phase=after_updateWeapons bone_budget=128; matrices=row-major 4x3; "
            "bone_offset=native getBoneOffset; aim world points; player selected by current crosshair update; "
            "nonfinite numbers retained as diagnostic text");
  // Floats are printed with enough digits to restore them exactly, hence 0.100000001 for 0.1f,
  // while 0.25 stays short.
  EXPECT_EQ(output_.records[1].text, "actor=" + pointer_text(kTracedActor) +
                                         " weapon=3 two_handed_bones=0 dodging=1 dodge_ratio=0.75 facing=-1.5 "
                                         "pitch=0.25 origin=[1,2,3] target=[4.5,5,6] crosshair=[0.100000001,-7,8] "
                                         "bones=7");
  // The order of the calls differs from the order of the fields: dodging is asked before
  // two_handed but printed after it.
  EXPECT_EQ(game_.calls, "weapon dodging two_handed ratio facing");
  EXPECT_EQ(output_.records[2].text, "name=player_camera matrix=[0.5,0,0,0,1,0,0,0,1,10,20,-30]");
  // Family 0's hand, pivot and group, then family 1's names not seen yet.
  const char* bones[] = {"Bip01 R Hand",     "Bip01 Spine2", "Bip01 Spine1", "Bip01 R UpperArm",
                         "Bip01 R Forearm of the long sleeve", "Bip01 L Hand", "Bip01 L UpperArm"};
  for (size_t i = 0; i < std::size(bones); ++i)
    EXPECT_EQ(output_.records[3 + i].text,
              "name=" + std::string(bones[i]) + " matrix=[1,0,0,0,1,0,0,0,1," +
                  std::to_string(std::string(bones[i]).size()) + ",-2,inf]");
  for (const RecordedOutput::Record& r : output_.records) EXPECT_EQ(r.frame, 5u) << r.kind;
}

TEST_F(AnimationTraceTest, ACaptureLastsFourSecondsAndStartsOnlyOnAPress) {
  // A new trace takes the key as released, so this first poll already counts as a press, without a
  // release before it.
  trace_.poll_capture_trigger(true, 1000, frame_);
  EXPECT_TRUE(trace_.capturing());
  weapon_update(1000);
  // Poses are at least 16 ms apart: 1015 is 15 ms after the first and is skipped, 1016 is taken,
  // which makes two.
  weapon_update(1015);  // within 16 ms of the last pose
  weapon_update(1016);
  EXPECT_EQ(output_.count("pose"), 2u);
  trace_.end_capture_if_due(4999, frame_);
  EXPECT_TRUE(trace_.capturing());
  // The deadline is 1000 + 4000 = 5000 and is itself outside the capture. Sampling checks it on
  // its own, since end_capture_if_due has not yet closed the capture.
  weapon_update(5000);  // the capture's time is over
  EXPECT_EQ(output_.count("pose"), 2u);

  // Shift held across the end starts nothing.
  frame_ = 9;
  // The frame was changed to 9 to show that the end record carries the frame of the ending call,
  // not that of the start.
  trace_.end_capture_if_due(5000, frame_);
  ASSERT_NE(output_.last("capture_end"), nullptr);
  EXPECT_EQ(output_.last("capture_end")->text,
            "capture=1 poses=2 dropped=0 faults=0 writer_error=0; native animation unchanged");
  EXPECT_EQ(output_.last("capture_end")->frame, 9u);
  EXPECT_EQ(output_.wakes, 1);
  EXPECT_EQ(lines_with("[INFO] Animation trace capture ended: poses=2 dropped=0 faults=0 writer_error=0"), 1u);
  // The result is true for a held key even though no capture starts, so it must not be read as
  // "capture started".
  EXPECT_TRUE(trace_.poll_capture_trigger(true, 5001, frame_));
  EXPECT_FALSE(trace_.capturing());

  // Released and pressed again: up to eight captures in all.
  uint64_t now = 6000;
  // One capture is already used, so the first seven of these ten presses start captures 2 to 8 and
  // the last three do nothing. Each round ends its capture exactly at the deadline, 4000 ms after
  // the press.
  for (int i = 0; i < 10; ++i, now += 5000) {
    EXPECT_FALSE(trace_.poll_capture_trigger(false, now, frame_));
    press(now);
    trace_.end_capture_if_due(now + 4000, frame_);
  }
  EXPECT_EQ(trace_.captures(), 8u);
  EXPECT_EQ(output_.count("capture_start"), 8u);
  EXPECT_EQ(output_.count("capture_end"), 8u);
  EXPECT_NE(output_.last("capture_start")->text.find(" capture=8 "), std::string::npos);
}

TEST_F(AnimationTraceTest, ACaptureEndsAfter240PosesOrWhenTheFileIsLost) {
  press(1000);
  uint64_t now = 1000;
  // The last of the 250 updates falls at 1000 + 249 * 16 = 4984, still before the deadline of
  // 5000, so only the pose limit can hold the count at 240.
  for (int i = 0; i < 250; ++i, now += 16) weapon_update(now);
  EXPECT_EQ(output_.count("pose"), 240u);
  trace_.end_capture_if_due(now, frame_);
  EXPECT_FALSE(trace_.capturing());
  EXPECT_EQ(lines_with("[INFO] Animation trace capture ended: poses=240 "), 1u);

  // The file reaching its cap: the end line is an error, and nothing starts again.
  press(now + 100);
  output_.open = false;
  output_.dropped_records = 3;
  output_.error = 223;
  // Only 100 ms into the second capture, so it is the closed file that ends it, not the time.
  // poses=0 also shows that the count starts over with each capture.
  trace_.end_capture_if_due(now + 200, frame_);
  EXPECT_FALSE(trace_.capturing());
  EXPECT_EQ(lines_with("[ERROR] Animation trace capture ended: poses=0 dropped=3 faults=0 writer_error=223"), 1u);
  press(now + 300);
  EXPECT_FALSE(trace_.capturing());
  EXPECT_EQ(output_.appends_while_closed, 1);  // the end record, which the file no longer takes
}

TEST_F(AnimationTraceTest, WithoutAnOpenFileNothingIsCaptured) {
  AnimationTrace off;
  // This trace was never attached, so polling has to cope with having no output at all.
  off.poll_capture_trigger(true, 1000, frame_);
  EXPECT_FALSE(off.capturing());
  output_.open = false;
  press(1000);
  EXPECT_FALSE(trace_.capturing());
  // The press is turned down before a capture_start is even tried.
  EXPECT_EQ(output_.appends_while_closed, 0);
}

TEST_F(AnimationTraceTest, EachRefusedPoseNamesItsStageAndStopsEveryLaterCapture) {
  struct Case {
    const char* name;
    std::function<void(FixturePoseGame&)> change;
    // Compared as a prefix, so a case may leave out the later fields. A -1 stands for a family,
    // index or count not reached yet, except in the case where the game itself reports a count of
    // -1.
    const char* fields;  // as the refusal record shows them
  };
  const std::string long_name(64, 'x');
  const Case cases[] = {
      {"no skeleton", [](FixturePoseGame& g) { g.skeleton = 0; },
       "stage=getSharedDBSkeleton family=-1 index=-1 group_count=-1"},
      {"no aim setup", [](FixturePoseGame& g) { g.aim = 0; },
       "stage=getAimSetupObject family=-1 index=-1 group_count=-1"},
      {"unreadable aim setup", [](FixturePoseGame& g) { g.aim = 0x10; }, "stage=character_context family=-1"},
      {"a 64-character hand name", [&](FixturePoseGame& g) { g.gun[0] = g.string(long_name); },
       "stage=hand_name family=0 index=-1 group_count=-1"},
      {"no name object", [](FixturePoseGame& g) { g.gun[1] = 0; }, "stage=hand_name family=1 index=-1"},
      {"an empty pivot name", [](FixturePoseGame& g) { g.pivot[1] = g.string(""); },
       "stage=pivot_name family=1 index=-1 group_count=-1"},
      {"a capacity below the length", [](FixturePoseGame& g) { g.pivot[0] = g.string("Bip01 Spine2", 5); },
       "stage=pivot_name family=0"},
      {"a zero byte in a group name",
       [](FixturePoseGame& g) { g.groups[0][1] = g.string(std::string("Bip01\0Spine", 11)); },
       "stage=group_name family=0 index=1 group_count=3"},
      {"unreadable heap characters",
       [](FixturePoseGame& g) {
         const uint32_t at = g.string("Bip01 R Forearm of the long sleeve");
         // Overwrites the string's pointer to its heap characters. Length and capacity stay
         // plausible, so the refusal can only come from reading the characters.
         g.put_u32(at + 4, 0x10);
         g.groups[0][2] = at;
       },
       "stage=group_name family=0 index=2 group_count=3"},
      {"a group count of -1", [](FixturePoseGame& g) { g.count_override[1] = -1; },
       "stage=group_count family=1 index=-1 group_count=-1"},
      {"a group count of 129", [](FixturePoseGame& g) { g.count_override[0] = 129; },
       "stage=group_count family=0 index=-1 group_count=129"},
      {"the 129th name",
       [](FixturePoseGame& g) {
         // The budget of 128 covers the whole pose, not one group. Hand and pivot take the first
         // two places, group indexes 0 to 125 fill the other 126, and index 126 is the 129th name.
         // A group of 128 passes the count check, which refuses 129.
         g.groups[0].clear();
         for (int i = 0; i < 128; ++i) g.groups[0].push_back(g.string("Bip01 Group " + std::to_string(i)));
       },
       "stage=bone_budget family=0 index=126 group_count=128"},
      {"a faulting bone offset", [](FixturePoseGame& g) { g.faulting_bone = "Bip01 Spine1"; },
       "stage=getBoneOffset family=0 index=0 group_count=3"},
  };
  for (const Case& c : cases) {
    pose_refused_after(c.change);
    // No partial pose is left behind, even where the fault comes after the hand and pivot were
    // already read.
    EXPECT_EQ(output_.count("pose"), 0u) << c.name;
    const RecordedOutput::Record* refused = output_.last("pose_refused");
    ASSERT_NE(refused, nullptr) << c.name;
    EXPECT_EQ(refused->text.rfind("actor=" + pointer_text(kTracedActor) + " " + c.fields, 0), 0u)
        << c.name << ": " << refused->text;
    EXPECT_EQ(lines_with("[ERROR] Animation trace pose refused: " + refused->text), 1u) << c.name;
    EXPECT_EQ(trace_.faults(), 1u) << c.name;
    // One millisecond after the press, so the refusal itself makes the capture due to end, long
    // before its deadline.
    trace_.end_capture_if_due(1001, frame_);
    EXPECT_FALSE(trace_.capturing()) << c.name;
    EXPECT_EQ(output_.last("capture_end")->text, "capture=1 poses=0 dropped=0 faults=1 writer_error=0; native "
                                                 "animation unchanged")
        << c.name;
    // A proper new press, yet the count stays at 1: after a refusal the trace starts no further
    // capture.
    press(2000);
    EXPECT_EQ(trace_.captures(), 1u) << c.name;
  }
}

TEST_F(AnimationTraceTest, ARefusalKeepsWhatItKnowsOfTheName) {
  struct Case {
    const char* name;
    std::function<void(FixturePoseGame&)> change;
    // Compared with the end of the text, because the address before it varies. Length and capacity
    // are kept once read, the bone name only once its characters were read, and the exception
    // stays zero when a rule and not a fault refused the name.
    std::string tail;  // from the length on
  };
  const Case cases[] = {
      {"a long name", [](FixturePoseGame& g) { g.gun[0] = g.string(std::string(64, 'x')); },
       "length=64 capacity=72 bone= exception=0x00000000; no pose was altered"},
      {"unreadable characters",
       [](FixturePoseGame& g) {
         // With 31 characters this name lies on the heap, so the pointer replaced on the next line
         // is really used.
         g.gun[0] = g.string("Bip01 R Hand of the long sleeve");
         g.put_u32(g.gun[0] + 4, 0x10);
       },
       "length=31 capacity=39 bone= exception=0xc0000005; no pose was altered"},
      {"a faulting bone offset", [](FixturePoseGame& g) { g.faulting_bone = "Bip01 R Hand"; },
       "length=12 capacity=15 bone=Bip01 R Hand exception=0xc000001d; no pose was altered"},
  };
  for (const Case& c : cases) {
    pose_refused_after(c.change);
    const RecordedOutput::Record* refused = output_.last("pose_refused");
    ASSERT_NE(refused, nullptr) << c.name;
    const std::string& text = refused->text;
    // Stops the case here if the text is too short; otherwise the unsigned subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(text.size(), c.tail.size()) << c.name;
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << c.name << ": " << text;
  }
  // The faulting getBoneOffset names the character as the address.
  EXPECT_NE(output_.last("pose_refused")->text.find("address=" + pointer_text(kTracedActor) + " "), std::string::npos);
}

TEST_F(AnimationTraceTest, WithTheCorrectionEachCaptureArmsTheSamplesBetweenTwoSummaries) {
  // Attaching again replaces the null sampling from SetUp, so this capture also arms the
  // correction's samples.
  trace_.attach(&output_, &sampling_);
  press(1000);
  // The samples get the capture's own deadline, 1000 + 4000.
  EXPECT_EQ(sampling_.deadline, 5000u);
  ASSERT_EQ(output_.kinds(), (std::vector<std::string>{"capture_start", "skin_summary"}));
  EXPECT_EQ(output_.records[1].text,
            "calls=11 eligible=7 foreign_rig=2 corrected=4 unchanged=2 refused=1 faults=0; cumulative owner-thread "
            "native palette calls; correction candidate uses current matrices");
  sampling_.counters.calls = 12;
  trace_.end_capture_if_due(5000, frame_);
  EXPECT_EQ(sampling_.disarms, 1);
  // The closing summary comes before capture_end, so both summaries lie within the capture's
  // records.
  ASSERT_EQ(output_.kinds(),
            (std::vector<std::string>{"capture_start", "skin_summary", "skin_summary", "capture_end"}));
  EXPECT_EQ(output_.records[2].text.rfind("calls=12 ", 0), 0u);
}

// Builds a sample whose values reveal where they came from. Frame 77 differs from the fixture's
// frame 5, the indices start at 3 so they can't be confused with the row, and row 5 alone is
// unreferenced.
ShoulderSkinSample sample_of(bool known, uint32_t exception) {
  ShoulderSkinSample sample{};
  sample.frame = 77;
  sample.bone_count = 24;
  sample.vertex_animation = 0x00123400;
  sample.pitch = 0.5f;
  sample.blend = 1.0f;
  sample.result = ChainResult::Corrected;
  sample.correction.upper_unwind = {0.25f, -0.25f};
  sample.correction.fore_twist_roll = {std::numeric_limits<float>::quiet_NaN(), 0.125f};
  for (uint32_t row = 0; row < kArmBoneNames; ++row) {
    sample.indices[row] = 3 + row;
    sample.referenced[row] = row == 5 ? 0 : 1;
    // The row number goes into x, y or z depending on the matrix, so mixing up the three matrices
    // or two bones changes the printed text. Row 0 leaves all three at zero.
    sample.bones[row].bind_inverse.rows[3].x = static_cast<float>(row);
    sample.bones[row].native.rows[3].y = static_cast<float>(row);
    sample.bones[row].corrected.rows[3].z = static_cast<float>(row);
  }
  sample.known = known;
  sample.binding_exception = exception;
  return sample;
}

TEST_F(AnimationTraceTest, ASampleRecordsItsValuesTheBindingsOnceAndThreeMatricesPerBone) {
  // No press comes first: a sample is recorded on an open file even when no capture is running.
  trace_.record_skin_sample(sample_of(true, 0));
  // One sample record, one bindings header, 15 bone rows and 15 * 3 = 45 matrices, 62 in all. The
  // fixed positions below follow from this: bone rows at 2 to 16, matrices from 17 on.
  ASSERT_EQ(output_.records.size(), 1u + 1u + 15u + 45u);
  for (const RecordedOutput::Record& r : output_.records) EXPECT_EQ(r.frame, 77u) << r.kind;
  const std::string& text = output_.records[0].text;
  EXPECT_EQ(output_.records[0].kind, "skin_sample");
  EXPECT_EQ(text.rfind("schema=4 twist_reference=bind_hinge_projection pose_reference=raised_arm "
                       "fore_reference=upper_hand_mean vertex=" +
                           pointer_text(0x00123400) +
                           " sample_frame=77 bones=24 result=1 pitch=0.5 blend=1 upper_unwind=[0.25,-0.25] "
                           "clavicle_swing=[0,0]",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" fore_twist_roll=[nan,0.125]; native wrist pinned; row-vector matrices"), std::string::npos)
      << text;
  EXPECT_EQ(output_.records[1].kind, "skin_bone_bindings");
  EXPECT_EQ(output_.records[1].text, "vertex=" + pointer_text(0x00123400) +
                                         " sample_frame=77 known=1 exception=0x00000000; influence-index "
                                         "references, not weight magnitudes; first sample only");
  EXPECT_EQ(output_.records[2].text, "name=Bip01 Neck index=3 referenced=1");
  // Record 7 is row 5, the unreferenced one, and its index is 3 + 5 = 8.
  EXPECT_EQ(output_.records[7].text, "name=Bip01 L ForeTwist index=8 referenced=0");
  EXPECT_EQ(output_.records[16].text, "name=Bip01 R Hand index=17 referenced=1");
  for (uint32_t row = 0; row < kArmBoneNames; ++row) {
    const std::string name = kArmBoneTable[row].name;
    const std::string n = std::to_string(row);
    // Each bone has its three matrices together, so row 14 takes records 59 to 61.
    const auto& bind = output_.records[17 + 3 * row];
    const auto& native = output_.records[18 + 3 * row];
    const auto& corrected = output_.records[19 + 3 * row];
    EXPECT_EQ(bind.kind, "skin_bind_inverse");
    EXPECT_EQ(native.kind, "skin_native");
    EXPECT_EQ(corrected.kind, "skin_corrected");
    EXPECT_EQ(bind.text, "name=" + name + " matrix=[0,0,0,0,0,0,0,0,0," + n + ",0,0]");
    EXPECT_EQ(native.text, "name=" + name + " matrix=[0,0,0,0,0,0,0,0,0,0," + n + ",0]");
    EXPECT_EQ(corrected.text, "name=" + name + " matrix=[0,0,0,0,0,0,0,0,0,0,0," + n + "]");
  }

  // Later samples carry no bindings; a faulted query says so.
  output_.records.clear();
  trace_.record_skin_sample(sample_of(false, 0));
  // The sample record and the 45 matrices remain; the header and its 15 rows are gone.
  EXPECT_EQ(output_.records.size(), 46u);
  EXPECT_EQ(output_.count("skin_bone_bindings"), 0u);
  output_.records.clear();
  // Known is false here as well, so it is the exception code alone that brings the bindings header
  // back.
  trace_.record_skin_sample(sample_of(false, 0xC0000005));
  ASSERT_EQ(output_.count("skin_bone_bindings"), 1u);
  EXPECT_NE(output_.last("skin_bone_bindings")->text.find(" known=0 exception=0xc0000005;"), std::string::npos);

  // A lost file takes nothing more.
  output_.open = false;
  trace_.record_skin_sample(sample_of(true, 0));
  // Unlike the end of a capture, which still tries its last record, a sample checks the file
  // before appending anything.
  EXPECT_EQ(output_.appends_while_closed, 0);
}

}  // namespace
}  // namespace vorla::fixes
