#include "tests/support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations{0};
// -1: allocations succeed. n >= 0: n more succeed, then one throws.
std::atomic<long> g_allocations_before_failure{-1};

}  // namespace

// Replacing the scalar forms is enough: the array forms call them.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const long left = g_allocations_before_failure.load();
  if (left == 0) {
    g_allocations_before_failure.store(-1);
    throw std::bad_alloc();
  }
  if (left > 0) g_allocations_before_failure.store(left - 1);
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace vorla::testing {

uint64_t allocation_count() { return g_allocations.load(); }

void fail_allocation_after(long allocations) { g_allocations_before_failure.store(allocations); }

bool cancel_allocation_failure() { return g_allocations_before_failure.exchange(-1) != -1; }

}  // namespace vorla::testing
