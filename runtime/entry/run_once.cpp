/*
 * Moves a flag from idle to its final state, so a failed function is not tried again.
 */
#include "runtime/entry/run_once.h"

namespace vorla {

bool run_once(std::atomic<uint32_t>& flag, bool (*function)()) {
  uint32_t expected = kOnceIdle;
  if (!flag.compare_exchange_strong(expected, kOnceRunning, std::memory_order_acq_rel)) {
    // A failed exchange loads the flag's current value into `expected`.
    return expected == kOnceSucceeded;
  }
  bool succeeded = false;
  try {
    succeeded = function();
  } catch (...) {
    succeeded = false;
  }
  flag.store(succeeded ? kOnceSucceeded : kOnceFailed, std::memory_order_release);
  return succeeded;
}

}  // namespace vorla
