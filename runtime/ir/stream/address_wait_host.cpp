/*
 * Implements the wait and wake pair with the standard atomic's own wait and notify_one.
 */
#include "runtime/ir/stream/address_wait.h"

namespace vorla::ir {

void wait_while_equal(const std::atomic<std::uint64_t>& word, std::uint64_t old) {
  word.wait(old, std::memory_order_acquire);
}

void wake_one_waiter(std::atomic<std::uint64_t>& word) { word.notify_one(); }

}  // namespace vorla::ir
