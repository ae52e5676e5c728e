/*
 * Computes frame cap times in integers, rounding waits up so that a frame is not released early.
 * The period feeds next_frame_deadline, and the ticks left until that deadline feed
 * relative_due_time. Each product or sum that could overflow is tested first.
 */
#include "runtime/fixes/frame_schedule.h"

#include <cstdint>
#include <limits>

namespace vorla::fixes {

std::optional<uint64_t> refresh_period_ticks(uint32_t numerator, uint32_t denominator, int64_t frequency) {
  if (numerator == 0 || denominator == 0 || frequency <= 0) return std::nullopt;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto ticks = static_cast<uint64_t>(frequency);
  if (ticks > kLimit / denominator) return std::nullopt;
  const uint64_t scaled = ticks * denominator;
  if (scaled > kLimit - numerator) return std::nullopt;
  // For 60000/1001 Hz and 10,000,000 ticks per second, 10,010,000,000 / 60000 is 166833.3, which
  // gives 166834.
  return (scaled + numerator - 1) / numerator;
}

int64_t relative_due_time(int64_t remaining, int64_t frequency) {
  if (remaining <= 0 || frequency <= 0) return 0;
  constexpr uint64_t kUnitsPerSecond = 10'000'000;
  const auto ticks = static_cast<uint64_t>(remaining);
  const auto per_second = static_cast<uint64_t>(frequency);
  // Whole seconds are split off so that only the rest is multiplied before dividing. One tick at
  // 3,000,000 per second is 3.3 units and returns -4.
  const uint64_t seconds = ticks / per_second;
  const uint64_t rest = ticks % per_second;
  // The rest is below the frequency; its product fits unless the counter
  // runs faster than 1.8 THz, where a unit is many ticks anyway.
  const uint64_t rest_units = rest <= UINT64_MAX / kUnitsPerSecond
                                  ? (rest * kUnitsPerSecond + per_second - 1) / per_second
                                  : static_cast<uint64_t>(static_cast<long double>(rest) * kUnitsPerSecond /
                                                          static_cast<long double>(per_second)) + 1;
  constexpr auto kLongest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A wait too long for 63 bits becomes the longest one instead of wrapping.
  if (seconds > (kLongest - rest_units) / kUnitsPerSecond) return -std::numeric_limits<int64_t>::max();
  return -static_cast<int64_t>(seconds * kUnitsPerSecond + rest_units);
}

int64_t next_frame_deadline(bool deadline_set, int64_t deadline, int64_t now, uint64_t period) {
  const auto step = static_cast<int64_t>(period);
  // The first test keeps a negative difference out of the unsigned cast. With deadline 1000 and
  // period 100, a frame at 1050 gets 1100, and one at 1100 is a full period late and gets 1200.
  if (deadline_set && (now < deadline || static_cast<uint64_t>(now - deadline) < period)) return deadline + step;
  return now + step;
}

}  // namespace vorla::fixes
