/*
 * Passes snapshots one way and actions the other, with a strict hand-over per action.
 * publish_snapshot opens an epoch; submit_action checks an action and queues it, take_action moves
 * the oldest into flight, and answer_action installs the snapshot that answers it and so lets the
 * next one be taken. retire_snapshot ends the epoch. Serials count from 1 within an epoch, and 0
 * stands for no action.
 */
#include "runtime/launcher/startup/settings_bridge.h"

#include <limits>
#include <utility>

namespace vorla::launcher::startup {

// Snapshots an operation lets go of are released after the lock is dropped:
// the caller's `released` outlives the lock, so a large snapshot's
// destruction never holds up the other thread.

uint8_t Bridge::publish_snapshot(std::shared_ptr<const Snapshot> snapshot) {
  // Validation walks every row, so it runs before the lock is tried. A first snapshot cannot
  // answer an action, as none of its epoch has been submitted.
  if (!snapshot || !validate_settings_snapshot(*snapshot) || snapshot->answered_serial != 0) return kBadSnapshot;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return kBusy;
  if (snapshot_) return kNotReady;
  // last_epoch_ outlives retire_snapshot: after epoch 5 was retired, 5 is refused and 6 is taken.
  if (snapshot->epoch <= last_epoch_) return kEpochMismatch;
  last_epoch_ = snapshot->epoch;
  snapshot_ = std::move(snapshot);
  empty_queue();
  return kAccepted;
}

uint8_t Bridge::replace_snapshot(std::shared_ptr<const Snapshot> snapshot) {
  if (!snapshot || !validate_settings_snapshot(*snapshot)) return kBadSnapshot;
  std::shared_ptr<const Snapshot> released;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return kBusy;
  if (!snapshot_) return kNotReady;
  // Must repeat the current answered serial, so a plain refresh cannot pass for the answer to the
  // action in flight.
  if (!is_snapshot_successor(*snapshot_, *snapshot, snapshot_->answered_serial)) return kBadSnapshot;
  released = std::exchange(snapshot_, std::move(snapshot));
  lock.unlock();
  return kAccepted;
}

uint8_t Bridge::answer_action(uint64_t serial, std::shared_ptr<const Snapshot> snapshot) {
  if (!snapshot || !validate_settings_snapshot(*snapshot)) return kBadSnapshot;
  std::shared_ptr<const Snapshot> released;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return kBusy;
  if (!snapshot_) return kEpochMismatch;
  // Zero is tested by itself: it means nothing is in flight, and a caller's serial of 0 would
  // otherwise match it.
  if (in_flight_serial_ == 0 || in_flight_serial_ != serial) return kSerialMismatch;
  if (!is_snapshot_successor(*snapshot_, *snapshot, serial)) return kBadSnapshot;
  released = std::exchange(snapshot_, std::move(snapshot));
  in_flight_serial_ = 0;
  lock.unlock();
  return kAccepted;
}

uint8_t Bridge::current_snapshot(std::shared_ptr<const Snapshot>& snapshot) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return kBusy;
  if (!snapshot_) return kQueueEmpty;
  // Shares ownership, so the caller's snapshot stays alive after the bridge moves to a newer one.
  snapshot = snapshot_;
  return kAccepted;
}

uint8_t Bridge::submit_action(const HostAction& action) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return kBusy;
  if (!snapshot_) return kNotReady;
  // Serials have no gaps. A refused action does not use its serial up, because last_serial_ moves
  // only once the action is queued. At the maximum the sum would wrap to 0.
  if (last_serial_ == std::numeric_limits<uint64_t>::max() || action.serial != last_serial_ + 1)
    return kSerialMismatch;
  if (const uint8_t code = validate_action(*snapshot_, action); code != kAccepted) return code;
  // Play waits until the last queued action is answered: with last_serial_ 5 and answered_serial 4
  // it is refused.
  if (action.kind == kPlay && last_serial_ != snapshot_->answered_serial) return kEarlierActionsPending;
  if (count_ == kQueueSlots) return kQueueFull;
  // Ring position of the first free slot: head 30 with 3 queued gives 33 % 32, slot 1.
  queue_[(head_ + count_) % kQueueSlots] = action;
  ++count_;
  last_serial_ = action.serial;
  return kAccepted;
}

uint8_t Bridge::take_action(HostAction& action) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return kBusy;
  if (in_flight_serial_ != 0) return kActionInFlight;
  if (count_ == 0) return kQueueEmpty;
  action = queue_[head_];
  head_ = (head_ + 1) % kQueueSlots;
  --count_;
  in_flight_serial_ = action.serial;
  // Checked again because the snapshot may have changed since submission: an action made for
  // revision 3 gets kRevisionMismatch once revision 4 is current.
  return snapshot_ ? validate_action(*snapshot_, action) : static_cast<uint8_t>(kEpochMismatch);
}

uint8_t Bridge::retire_snapshot(uint64_t epoch) {
  std::shared_ptr<const Snapshot> released;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return kBusy;
  if (!snapshot_ || snapshot_->epoch != epoch) return kEpochMismatch;
  released = std::move(snapshot_);
  // Also forgets the action in flight, so a late answer to it gets kEpochMismatch.
  empty_queue();
  lock.unlock();
  return kAccepted;
}

// The caller holds the lock. last_epoch_ is left alone on purpose, as it must keep growing across
// epochs.
void Bridge::empty_queue() {
  head_ = 0;
  count_ = 0;
  last_serial_ = 0;
  in_flight_serial_ = 0;
}

}  // namespace vorla::launcher::startup
