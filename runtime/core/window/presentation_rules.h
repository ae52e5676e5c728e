#pragma once
// The plain rules of the presentation policy: the configuration values, the
// VSync override of the game's presentation parameters, and the frame
// limiter's cadence. Free of platform types so that they are tested everywhere.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorla {

inline constexpr uint32_t kMaxFpsLimit = 1000;

// Unsigned decimal 0..1000; nothing for an empty value, a sign, trailing
// characters or anything above 1000.
std::optional<uint32_t> parse_fps_limit(std::wstring_view text);

// The largest of 60, 90, 120, 144, 165, 240 not above `source`; 60 below 60.
uint32_t fps_preset_for(uint32_t source);

// "Game" when absent, else "Off", "On" or "Fast" (any value above 1).
const char* vsync_policy_name(std::optional<uint32_t> policy);

enum class NativeVsync : uint8_t { Game, On, Off };

// The fields of the game's presentation parameters that the policy reads or
// changes, with the Direct3D 8 values.
struct SwapRequest {
  uint32_t back_buffer_count;
  uint32_t multisample;
  uint32_t swap_effect;
  uint32_t windowed;
  uint32_t interval;
};

inline constexpr uint32_t kSwapEffectCopy = 3;
inline constexpr uint32_t kSwapEffectCopyVsync = 4;
inline constexpr uint32_t kIntervalOne = 1;
inline constexpr uint32_t kIntervalImmediate = 0x80000000u;

struct VsyncDecision {
  uint32_t applied;  // 0 unchanged, 1 interval, 2 swap effect, 3 left to multisampling
  bool compositor_pending;
};

// Applies the native VSync override to parameters that already carry the
// borderless conversion; `game_windowed` and `game_interval` are the game's
// own request.
VsyncDecision apply_vsync_override(SwapRequest& request, NativeVsync vsync,
                                   uint32_t game_windowed, uint32_t game_interval);

// The frame limiter's cadence in performance-counter ticks. Late frames keep
// the cadence; a frame late by a whole interval or more starts it again.
class FrameCadence {
 public:
  // What the limiter sleeps on and reads its time from.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual uint64_t now() = 0;
    // Sleeps for `due` 100-ns units; false when the sleep failed.
    virtual bool sleep_100ns(uint64_t due) = 0;
  };

  // Rate 0 switches limiting off. Fails for a rate above 1000, a frequency
  // that is not positive, or one too close to 2^63 to add a rate to.
  bool arm(int64_t frequency, uint32_t rate);
  void disarm() { interval_ = deadline_ = 0, armed_ = false; }

  // Sleeps until the frame's deadline and sets the next one; false when a
  // sleep failed (the cadence is then left as it was).
  bool pace(Clock& clock);

  uint64_t interval() const { return interval_; }
  uint64_t deadline() const { return deadline_; }
  bool armed() const { return armed_; }

 private:
  uint64_t frequency_ = 0;
  uint64_t interval_ = 0;
  uint64_t deadline_ = 0;
  bool armed_ = false;
};

// ceiling(ticks x 10,000,000 / frequency), saturating.
uint64_t ticks_to_100ns(uint64_t ticks, uint64_t frequency);

}  // namespace vorla
