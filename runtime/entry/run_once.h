#pragma once
// Once-only work that never makes a second caller wait.

#include <atomic>
#include <cstdint>

namespace vorla {

// Values of a once flag.
inline constexpr uint32_t kOnceIdle = 0;
inline constexpr uint32_t kOnceRunning = 1;
inline constexpr uint32_t kOnceSucceeded = 2;
inline constexpr uint32_t kOnceFailed = 3;

// The first caller runs `function` and records its outcome (an exception
// counts as failure). Every other caller returns at once whether the work
// has succeeded; one that arrives while it still runs gets false.
bool run_once(std::atomic<uint32_t>& flag, bool (*function)());

}  // namespace vorla
