#pragma once
// Counts allocations made through operator new in the test program that uses
// this header: linking it replaces the global operator new.

#include <cstdint>

namespace vorla::testing {

uint64_t allocation_count();

}  // namespace vorla::testing
