#pragma once
// Counts allocations made through operator new in the test program that uses
// this header, and can make one chosen allocation fail: linking it replaces
// the global operator new.

#include <cstdint>

namespace vorla::testing {

uint64_t allocation_count();

// After `allocations` more successful allocations, the next one throws
// std::bad_alloc; the failure then disarms itself.
void fail_allocation_after(long allocations);

// Disarms an armed failure; answers whether it was still armed (no allocation
// failed since fail_allocation_after).
bool cancel_allocation_failure();

}  // namespace vorla::testing
