#pragma once
// The high-resolution performance counter, the clock of every timing in the
// runtime. Windows builds only.

#include <cstdint>

namespace vorla {

uint64_t qpc_now();

// Ticks per second; read once per process.
uint64_t qpc_frequency();

}  // namespace vorla
