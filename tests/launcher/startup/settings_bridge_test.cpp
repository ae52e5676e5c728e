// The bridge between the configuration owner and the settings window: its
// seven operations, their refusals, and two threads using it at once.

#include "runtime/launcher/startup/settings_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace vorla::launcher::startup {
namespace {

// Tests the exchange between two sides: an owner publishes, replaces and retires snapshots and
// takes and answers actions, while the window reads the current snapshot and submits actions.
// Epoch, revision and graphics generation tie an action to the snapshot it was made from; serials
// keep actions in order. An action goes from submit_action through the queue to take_action, stays
// in flight, and ends with answer_action, which also installs the next snapshot. A held lock gives
// kBusy instead of a wait, so callers retry.
std::shared_ptr<Snapshot> snapshot(uint64_t epoch, uint64_t revision, uint64_t answered = 0, uint8_t state = 1) {
  auto s = std::make_shared<Snapshot>();
  s->epoch = epoch;
  s->revision = revision;
  s->graphics_generation = 1;
  s->answered_serial = answered;
  s->state = state;
  s->play_ready = 1;
  s->original_settings_override = 1;
  s->renderer_status[1].availability = 1;
  return s;
}

// Copies the three stamps from the given snapshot, so the action turns stale once a newer revision
// replaces it.
HostAction action_for(const Snapshot& s, uint64_t serial, uint8_t kind = kSave) {
  HostAction a;
  a.epoch = s.epoch;
  a.revision = s.revision;
  a.graphics_generation = s.graphics_generation;
  a.serial = serial;
  a.kind = kind;
  return a;
}

TEST(SettingsBridge, PublishingOncePerLargerEpoch) {
  Bridge bridge;
  EXPECT_EQ(bridge.publish_snapshot(nullptr), kBadSnapshot);
  EXPECT_EQ(bridge.publish_snapshot(snapshot(2, 1, 1)), kBadSnapshot);  // answers a serial
  EXPECT_EQ(bridge.publish_snapshot(snapshot(2, 1)), kAccepted);
  // A second snapshot cannot be published over a live one, even with a higher revision; that is
  // the job of replace_snapshot.
  EXPECT_EQ(bridge.publish_snapshot(snapshot(2, 2)), kNotReady);
  EXPECT_EQ(bridge.retire_snapshot(3), kEpochMismatch);
  EXPECT_EQ(bridge.retire_snapshot(2), kAccepted);
  EXPECT_EQ(bridge.retire_snapshot(2), kEpochMismatch);
  // Retiring does not free the epoch for reuse: the next one must be larger than 2, though it may
  // skip ahead to 5.
  EXPECT_EQ(bridge.publish_snapshot(snapshot(2, 1)), kEpochMismatch);
  EXPECT_EQ(bridge.publish_snapshot(snapshot(1, 1)), kEpochMismatch);
  EXPECT_EQ(bridge.publish_snapshot(snapshot(5, 1)), kAccepted);
  std::shared_ptr<const Snapshot> current;
  EXPECT_EQ(bridge.current_snapshot(current), kAccepted);
  EXPECT_EQ(current->epoch, 5u);
}

TEST(SettingsBridge, OnlySuccessorsReplaceTheSnapshot) {
  Bridge bridge;
  EXPECT_EQ(bridge.replace_snapshot(snapshot(2, 2)), kNotReady);
  ASSERT_EQ(bridge.publish_snapshot(snapshot(2, 5)), kAccepted);
  EXPECT_EQ(bridge.replace_snapshot(snapshot(2, 5)), kBadSnapshot);     // same revision
  EXPECT_EQ(bridge.replace_snapshot(snapshot(3, 6)), kBadSnapshot);     // another epoch
  EXPECT_EQ(bridge.replace_snapshot(snapshot(2, 6, 1)), kBadSnapshot);  // wrong answered serial
  auto older = snapshot(2, 6);
  older->graphics_generation = 0;
  EXPECT_EQ(bridge.replace_snapshot(older), kBadSnapshot);  // lower generation
  // State 3 is accepted as a successor but is final: the next replacement is refused although its
  // revision is higher.
  EXPECT_EQ(bridge.replace_snapshot(snapshot(2, 6, 0, 3)), kAccepted);
  EXPECT_EQ(bridge.replace_snapshot(snapshot(2, 7)), kBadSnapshot);  // the current one is closing
}

TEST(SettingsBridge, ActionsAreQueuedTakenAndAnsweredInOrder) {
  Bridge bridge;
  auto first = snapshot(2, 1);
  EXPECT_EQ(bridge.submit_action(action_for(*first, 1)), kNotReady);
  ASSERT_EQ(bridge.publish_snapshot(first), kAccepted);
  HostAction taken;
  EXPECT_EQ(bridge.take_action(taken), kQueueEmpty);
  // Serials start at 1 and leave no gaps. A refused action uses none up, so 1 is still the next
  // one expected.
  EXPECT_EQ(bridge.submit_action(action_for(*first, 2)), kSerialMismatch);
  for (uint64_t serial = 1; serial <= 32; ++serial) ASSERT_EQ(bridge.submit_action(action_for(*first, serial)), kAccepted);
  EXPECT_EQ(bridge.submit_action(action_for(*first, 33)), kQueueFull);
  EXPECT_EQ(bridge.take_action(taken), kAccepted);
  EXPECT_EQ(taken.serial, 1u);
  // Taking serial 1 freed a place: the action in flight does not count towards the 32 queued ones.
  EXPECT_EQ(bridge.submit_action(action_for(*first, 33)), kAccepted);
  EXPECT_EQ(bridge.take_action(taken), kActionInFlight);
  // The serial must be that of the action in flight, and the new snapshot must carry the same one
  // as its answered serial.
  EXPECT_EQ(bridge.answer_action(2, snapshot(2, 2, 2)), kSerialMismatch);
  EXPECT_EQ(bridge.answer_action(1, snapshot(2, 2, 2)), kBadSnapshot);  // answers another serial
  EXPECT_EQ(bridge.answer_action(1, snapshot(2, 2, 1)), kAccepted);
  EXPECT_EQ(bridge.answer_action(1, snapshot(2, 3, 1)), kSerialMismatch);  // nothing in flight

  // The queued actions name revision 1; taken now they are stale, and still
  // in flight until answered.
  EXPECT_EQ(bridge.take_action(taken), kRevisionMismatch);
  // The action is filled in even though the code is a refusal; the owner needs its serial to
  // answer it.
  EXPECT_EQ(taken.serial, 2u);
  EXPECT_EQ(bridge.take_action(taken), kActionInFlight);
  EXPECT_EQ(bridge.answer_action(2, snapshot(2, 3, 2)), kAccepted);
}

TEST(SettingsBridge, PlayWaitsForEarlierAnswers) {
  Bridge bridge;
  auto first = snapshot(2, 1);
  ASSERT_EQ(bridge.publish_snapshot(first), kAccepted);
  ASSERT_EQ(bridge.submit_action(action_for(*first, 1)), kAccepted);
  EXPECT_EQ(bridge.submit_action(action_for(*first, 2, kPlay)), kEarlierActionsPending);
  HostAction taken;
  ASSERT_EQ(bridge.take_action(taken), kAccepted);
  auto answer = snapshot(2, 2, 1);
  ASSERT_EQ(bridge.answer_action(1, answer), kAccepted);
  // Built from the answer, not from the first snapshot, whose revision 1 would now be stale.
  // Serial 2 is still free, as the refused attempt did not use it.
  EXPECT_EQ(bridge.submit_action(action_for(*answer, 2, kPlay)), kAccepted);
}

TEST(SettingsBridge, WhilePlayIsAppliedOnlyQuitIsAccepted) {
  Bridge bridge;
  auto applying = snapshot(2, 1, 0, 2);
  ASSERT_EQ(bridge.publish_snapshot(applying), kAccepted);
  // State 2 stands for Play being applied. All the attempts can use serial 1 because refusals
  // leave it free for the quit below.
  for (const uint8_t kind : {kSetValue, kPress, kOpenOriginalSettings, kSave, kDiscard, kSetLanguage, kPlay})
    EXPECT_EQ(bridge.submit_action(action_for(*applying, 1, kind)), kNotReady) << int{kind};
  EXPECT_EQ(bridge.submit_action(action_for(*applying, 1, kQuit)), kAccepted);
}

TEST(SettingsBridge, ABusyLockChangesNothing) {
  Bridge bridge;
  auto first = snapshot(2, 1);
  ASSERT_EQ(bridge.publish_snapshot(first), kAccepted);
  ASSERT_EQ(bridge.submit_action(action_for(*first, 1)), kAccepted);
  {
    auto held = bridge.hold_lock_for_testing();
    // The calls come from a second thread while this one holds the lock. The join stays inside the
    // block so that the lock outlasts them; an operation that waited for it would hang the test
    // here.
    std::thread([&] {
      std::shared_ptr<const Snapshot> current;
      HostAction taken;
      EXPECT_EQ(bridge.publish_snapshot(snapshot(3, 1)), kBusy);
      EXPECT_EQ(bridge.replace_snapshot(snapshot(2, 2)), kBusy);
      EXPECT_EQ(bridge.answer_action(1, snapshot(2, 2, 1)), kBusy);
      EXPECT_EQ(bridge.current_snapshot(current), kBusy);
      EXPECT_EQ(bridge.submit_action(action_for(*first, 2)), kBusy);
      EXPECT_EQ(bridge.take_action(taken), kBusy);
      EXPECT_EQ(bridge.retire_snapshot(2), kBusy);
      // A busy read leaves the caller's pointer as it was.
      EXPECT_EQ(current, nullptr);
    }).join();
  }
  // The queued action and the next free serial have both survived the refused calls.
  HostAction taken;
  EXPECT_EQ(bridge.take_action(taken), kAccepted);
  EXPECT_EQ(taken.serial, 1u);
  EXPECT_EQ(bridge.submit_action(action_for(*first, 2)), kAccepted);
}

TEST(SettingsBridge, TwoThreadsExchangeActionsAndSnapshots) {
  constexpr uint64_t kActions = 3000;
  Bridge bridge;
  ASSERT_EQ(bridge.publish_snapshot(snapshot(1, 1)), kAccepted);
  // Written by the owner thread alone and read here only after the join, so it needs no lock.
  std::vector<uint64_t> taken_serials;

  std::thread owner([&] {
    uint64_t revision = 1;
    uint64_t last_answered = 0;
    while (last_answered < kActions) {
      HostAction action;
      const uint8_t code = bridge.take_action(action);
      // Other codes fall through to be answered, including kRevisionMismatch for an action that
      // went stale in the queue. An action left unanswered would block the following ones.
      if (code == kBusy || code == kQueueEmpty) {
        // Now and then a change of the owner's own, answering nothing.
        if (revision % 7 == 0 && bridge.replace_snapshot(snapshot(1, revision + 1, last_answered)) == kAccepted)
          ++revision;
        std::this_thread::yield();
        continue;
      }
      taken_serials.push_back(action.serial);
      // Only kBusy is retried, with the same serial and revision, since a busy call has changed
      // nothing.
      while (bridge.answer_action(action.serial, snapshot(1, revision + 1, action.serial)) == kBusy)
        std::this_thread::yield();
      ++revision;
      last_answered = action.serial;
    }
  });

  uint64_t serial = 0;
  uint64_t seen_revision = 0;
  while (serial < kActions) {
    std::shared_ptr<const Snapshot> current;
    if (bridge.current_snapshot(current) != kAccepted) continue;
    // EXPECT and not ASSERT: returning from here would destroy a thread that is still joinable,
    // which ends the whole program.
    EXPECT_GE(current->revision, seen_revision);
    seen_revision = current->revision;
    const uint8_t code = bridge.submit_action(action_for(*current, serial + 1));
    // A busy lock, a full queue or a stale revision leaves the serial alone, and the next round
    // tries it again with a fresh snapshot.
    if (code == kAccepted) ++serial;
    std::this_thread::yield();
  }
  owner.join();
  // Checked before the loop so that a short list cannot be read past its end.
  ASSERT_EQ(taken_serials.size(), kActions);
  for (uint64_t i = 0; i < kActions; ++i) ASSERT_EQ(taken_serials[i], i + 1);
}

}  // namespace
}  // namespace vorla::launcher::startup
