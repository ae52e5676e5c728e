#pragma once
// The presentation path's flight recorder: begin and end events of each
// presentation phase in a fixed ring, and the request for an export when a
// phase ran slowly. Free of platform types; the owner supplies the clock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vorla {

inline constexpr uint32_t kLifecyclePhaseCount = 13;
inline constexpr uint32_t kLifecycleRingSize = 128;
inline constexpr uint32_t kLifecycleNestingDepth = 8;
inline constexpr uint32_t kLifecycleMaxExports = 8;

// Phases written by the native observer; the others belong to the Vulkan presenter.
enum class LifecyclePhase : uint32_t {
  Present = 0,
  Limiter = 1,
  NativePresent = 2,
  Compositor = 3,
  DeviceTransition = 8,
};

// Writes a counter value; false when the clock could not be read.
using LifecycleTimeSource = bool (*)(int64_t* out);

struct LifecycleEvent {
  uint64_t sequence;
  uint64_t cohort;
  uint64_t frame;
  uint64_t generation;
  uint64_t delivery;
  uint32_t window;
  uint64_t epoch;
  uint32_t process;
  uint32_t thread;
  uint32_t target_window;
  uint8_t phase;
  uint8_t boundary;  // 0 begin, 1 end
  int64_t qpc;
  int64_t status;
  uint8_t clock_valid;
  uint8_t status_valid;
  uint8_t paired;
};

// The window and generation that events are stamped with. Window handles are
// kept as plain numbers so that this stays portable.
struct PresentationContext {
  uint64_t window;
  uint64_t epoch;
  uint32_t process;
  uint32_t thread;
  uint64_t generation;
  uint64_t present_window;
};

// What an export reads, copied under the recorder's lock.
struct LifecycleEventsCopy {
  std::array<LifecycleEvent, kLifecycleRingSize> events;
  size_t copied;
  uint32_t held;
  uint64_t cohort;
  int64_t frequency;
  uint64_t first_sequence;
  uint64_t last_sequence;
  uint64_t overwritten;
};

// True when later - earlier >= interval; false when later is before earlier.
bool interval_elapsed(uint64_t earlier, uint64_t later, uint64_t interval);

class PresentationLifecycle {
 public:
  PresentationLifecycle();
  PresentationLifecycle(const PresentationLifecycle&) = delete;
  PresentationLifecycle& operator=(const PresentationLifecycle&) = delete;

  // Enabled only when the condition holds, a source is given and the
  // frequency is positive and below 2^62; the choice lasts for the recorder's life.
  void init(LifecycleTimeSource source, bool enabled_condition, int64_t frequency);
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  int64_t frequency() const { return frequency_; }
  uint64_t cohort() const;

  // Phases above 12 and calls on a disabled recorder do nothing.
  void begin_presentation_phase(uint32_t phase);
  void end_presentation_phase(uint32_t phase, int64_t qpc, bool clock_valid, int64_t status,
                              bool status_valid);
  void record_presentation_phase_now(uint32_t phase, int64_t status, bool status_valid);

  void set_presentation_context(uint64_t window, uint64_t epoch, uint32_t process,
                                uint32_t thread, uint64_t generation);
  void set_present_window(uint64_t window);
  PresentationContext context() const;

  bool export_requested() const;
  uint64_t stall_time() const;
  // The native owner's rule at its export point: clears a pending request
  // and admits it when fewer than 8 exports were made and none was made in
  // the last `min_spacing` ticks before `now`; an admitted export is counted.
  bool claim_export(uint64_t now, uint64_t min_spacing);
  uint32_t exports_made() const;

  void copy_events(LifecycleEventsCopy& out) const;

 private:
  struct PhaseBegin {
    int64_t qpc;
    uint8_t clock_valid;
    uint64_t delivery;
    uint64_t frame;
    PresentationContext context;
  };

  void append_event(uint32_t phase, uint8_t boundary, int64_t qpc, bool clock_valid,
                    int64_t status, bool status_valid, bool paired, const PhaseBegin* begin);

  mutable std::mutex mutex_;
  std::array<LifecycleEvent, kLifecycleRingSize> ring_{};
  std::array<std::array<PhaseBegin, kLifecycleNestingDepth>, kLifecyclePhaseCount> begins_{};
  std::array<uint32_t, kLifecyclePhaseCount> open_{};
  LifecycleTimeSource source_ = nullptr;
  std::atomic<bool> enabled_{false};
  int64_t frequency_ = 0;
  uint64_t last_export_time_ = 0;
  uint32_t exports_made_ = 0;
  bool export_requested_ = false;
  bool exported_before_ = false;
  uint64_t stall_time_ = 0;
  uint64_t cohort_ = 0;
  uint64_t sequence_ = 0;
  uint64_t current_frame_ = 0;
  uint64_t frame_counter_ = 0;
  uint64_t delivery_counter_ = 0;
  uint64_t overwritten_ = 0;
  uint32_t held_ = 0;
  PresentationContext context_{};
};

}  // namespace vorla
