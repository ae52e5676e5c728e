#pragma once
// Waiting on a 64-bit word until it no longer holds a value, and waking the
// one thread that may be waiting on it. These are the only blocking points
// between the command stream's producer and consumer.

#include <atomic>
#include <cstdint>

namespace vorla::ir {

// Returns once word has been seen holding something other than old; may also
// return spuriously, so callers reload and test their own condition.
void wait_while_equal(const std::atomic<std::uint64_t>& word, std::uint64_t old);

void wake_one_waiter(std::atomic<std::uint64_t>& word);

}  // namespace vorla::ir
