/*
 * Turns configuration text and the game's swap parameters into presentation decisions, and paces
 * frames against a clock that the caller passes in. The parsing, preset and override functions
 * keep no state. The cadence does: arm sets the interval, and each pace call waits for the current
 * deadline and moves it on. Tick differences are converted to sleep units with rounding up, so a
 * wait is not requested shorter than the time left.
 */
#include "runtime/core/window/presentation_rules.h"

#include <array>
#include <limits>

namespace vorla {
namespace {

constexpr std::array<uint32_t, 6> kFpsPresets = {60, 90, 120, 144, 165, 240};
static_assert(kFpsPresets.size() == 6);

}  // namespace

std::optional<uint32_t> parse_fps_limit(std::wstring_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - L'0');
    // Checking after every digit keeps the value at 1000 or less before the next multiplication,
    // so long input cannot overflow. Leading zeros are accepted: "0060" gives 60.
    if (value > kMaxFpsLimit) return std::nullopt;
  }
  return value;
}

uint32_t fps_preset_for(uint32_t source) {
  uint32_t preset = kFpsPresets.front();
  // Relies on the presets being in ascending order, as the last match wins: 100 gives 90, and 30
  // matches none and keeps 60.
  for (uint32_t candidate : kFpsPresets)
    if (candidate <= source) preset = candidate;
  return preset;
}

const char* vsync_policy_name(std::optional<uint32_t> policy) {
  if (!policy) return "Game";
  if (*policy == 0) return "Off";
  if (*policy == 1) return "On";
  return "Fast";
}

VsyncDecision apply_vsync_override(SwapRequest& request, NativeVsync vsync,
                                   uint32_t game_windowed, uint32_t game_interval) {
  if (request.windowed) request.interval = 0;
  const bool exclusive = request.windowed == 0;
  uint32_t applied = 0;
  if (vsync != NativeVsync::Game) {
    if (exclusive) {
      request.interval = vsync == NativeVsync::On ? kIntervalOne : kIntervalImmediate;
      applied = 1;
    } else if (request.multisample == 0) {
      // A flip model in a window cannot be synchronised by the interval; the
      // copy effects can.
      request.back_buffer_count = 1;
      request.swap_effect = vsync == NativeVsync::On ? kSwapEffectCopyVsync : kSwapEffectCopy;
      applied = 2;
    } else {
      applied = 3;  // multisampling needs the discard effect
    }
  }
  bool compositor = false;
  // The copy effect with VSync already synchronises a windowed swap, so the compositor is
  // considered only for other windowed cases. Under the game's policy it stands in for the VSync
  // of a game that asked for fullscreen with interval 0 or 1.
  if (!exclusive && request.swap_effect != kSwapEffectCopyVsync) {
    if (vsync != NativeVsync::Game)
      compositor = vsync == NativeVsync::On;
    else
      compositor = game_windowed == 0 && (game_interval == 0 || game_interval == kIntervalOne);
  }
  return {applied, compositor};
}

uint64_t ticks_to_100ns(uint64_t ticks, uint64_t frequency) {
  constexpr uint64_t kUnits = 10000000;
  const uint64_t whole = ticks / frequency;
  const uint64_t rest = ticks % frequency;
  // The spare 1 leaves room for the partial second, which adds at most kUnits, so the final sum
  // cannot overflow.
  if (whole > std::numeric_limits<uint64_t>::max() / kUnits - 1)
    return std::numeric_limits<uint64_t>::max();
  // rest < frequency; the product stays exact while the frequency is below
  // 2^64 / 10^7 (counters run at a few MHz to a few GHz).
  const uint64_t part = frequency <= std::numeric_limits<uint64_t>::max() / kUnits
                            ? (rest * kUnits + frequency - 1) / frequency
                            : (rest == 0 ? 0 : kUnits);
  return whole * kUnits + part;
}

bool FrameCadence::arm(int64_t frequency, uint32_t rate) {
  disarm();
  frequency_ = 0;
  if (rate == 0) return true;
  if (rate > kMaxFpsLimit || frequency <= 0) return false;
  // Keeps the rounding sum below from overflowing.
  if (static_cast<uint64_t>(frequency) > (uint64_t{1} << 63) - rate) return false;
  frequency_ = static_cast<uint64_t>(frequency);
  // Rounded up, so the rate is not exceeded: 10,000,000 ticks at 144 give 69,445.
  interval_ = (frequency_ + rate - 1) / rate;
  return true;
}

bool FrameCadence::pace(Clock& clock) {
  if (interval_ == 0) return true;
  uint64_t now = clock.now();
  // The clock is read again after each sleep, since a sleep may end early.
  while (armed_ && now < deadline_) {
    if (!clock.sleep_100ns(ticks_to_100ns(deadline_ - now, frequency_))) return false;
    now = clock.now();
  }
  // With interval 100 and deadline 1000, a frame at 1030 gets 1100 next, while one at 1100 is a
  // whole interval late and gets 1200.
  if (armed_ && now - deadline_ < interval_) {
    deadline_ += interval_;
  } else {
    deadline_ = now + interval_;
  }
  armed_ = true;
  return true;
}

}  // namespace vorla
