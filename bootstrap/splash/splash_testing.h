#pragma once
// Test seam of the splash: the 64-bit millisecond clock behind its 60-second
// limit and its progress bar.

#include <cstdint>

namespace vorla::splash {

// Null restores GetTickCount64.
void set_splash_clock_for_testing(uint64_t (*now_ms)());

}  // namespace vorla::splash
