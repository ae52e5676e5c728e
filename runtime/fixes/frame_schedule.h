#pragma once
// The arithmetic of a frame cap on a performance counter: one refresh
// period in counter ticks, the due time of a waitable timer for what is
// left of it, and the next frame's deadline. Values only, so that every
// schedule is tested without waiting.

#include <cstdint>
#include <optional>

namespace vorla::fixes {

// One period of a numerator/denominator Hz rate in ticks of a counter of
// `frequency` ticks per second, rounded up; none when a part is zero or
// negative or denominator × frequency + numerator does not fit 63 bits.
std::optional<uint64_t> refresh_period_ticks(uint32_t numerator, uint32_t denominator, int64_t frequency);

// `remaining` counter ticks as a relative due time of a waitable timer:
// negative, in 100-nanosecond units, rounded up to the next whole unit.
int64_t relative_due_time(int64_t remaining, int64_t frequency);

// The deadline after a frame that ends at `now`: one period after the last
// deadline while the frame is less than a period late, else one period
// after `now` (a late frame starts a new schedule, it does not rush).
int64_t next_frame_deadline(bool deadline_set, int64_t deadline, int64_t now, uint64_t period);

}  // namespace vorla::fixes
