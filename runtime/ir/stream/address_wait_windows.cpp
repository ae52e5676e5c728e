#include "runtime/ir/stream/address_wait.h"

#include <windows.h>

namespace vorla::ir {

// The atomic is lock-free and has the layout of its plain word on both
// targets, so the system may compare its bytes directly.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));

void wait_while_equal(const std::atomic<std::uint64_t>& word, std::uint64_t old) {
  while (word.load(std::memory_order_acquire) == old) {
    WaitOnAddress(const_cast<std::atomic<std::uint64_t>*>(&word), &old, sizeof(old), INFINITE);
  }
}

void wake_one_waiter(std::atomic<std::uint64_t>& word) { WakeByAddressSingle(&word); }

}  // namespace vorla::ir
