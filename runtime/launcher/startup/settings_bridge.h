#pragma once
// The one meeting point of the configuration owner's thread and the
// launcher's settings window thread: the current snapshot and a bounded
// queue of the window's actions. Every operation only tries the lock and
// answers "busy" (1) instead of waiting, so neither thread stalls the other.
// Free of platform headers.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher::startup {

class Bridge {
 public:
  static constexpr uint32_t kQueueSlots = 32;

  // Owner: the first snapshot of a new, larger epoch.
  uint8_t publish_snapshot(std::shared_ptr<const Snapshot> snapshot);
  // Owner: a newer snapshot that answers no action.
  uint8_t replace_snapshot(std::shared_ptr<const Snapshot> snapshot);
  // Owner: the snapshot that answers the action in flight.
  uint8_t answer_action(uint64_t serial, std::shared_ptr<const Snapshot> snapshot);
  // Window: 0 with the snapshot, 3 when there is none.
  uint8_t current_snapshot(std::shared_ptr<const Snapshot>& snapshot);
  // Window: queues an action valid against the current snapshot.
  uint8_t submit_action(const HostAction& action);
  // Owner: the oldest queued action, now in flight; the status is its
  // validation against the current snapshot, and it must be answered even
  // when that is not 0.
  uint8_t take_action(HostAction& action);
  // Either side: drops the snapshot of `epoch` and the queue.
  uint8_t retire_snapshot(uint64_t epoch);

#if defined(VORLA_TEST_SEAMS)
  // Holds the lock as the other side would, to see the busy answers.
  std::unique_lock<std::mutex> hold_lock_for_testing() { return std::unique_lock<std::mutex>(mutex_); }
#endif

 private:
  void empty_queue();

  std::mutex mutex_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::array<HostAction, kQueueSlots> queue_{};
  uint32_t head_ = 0;
  uint32_t count_ = 0;
  uint64_t last_serial_ = 0;
  uint64_t in_flight_serial_ = 0;
  uint64_t last_epoch_ = 0;
};

}  // namespace vorla::launcher::startup
