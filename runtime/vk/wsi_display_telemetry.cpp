// Display telemetry from the driver's past present times and the monitor's
// refresh rate, and the exclusive admission diagnostics.
#include "runtime/vk/wsi_presenter.h"

#include <windows.h>

#define VK_USE_PLATFORM_WIN32_KHR
#include <vulkan/vulkan_win32.h>

#include <array>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/vk/wsi_internal.h"

namespace vorla {
namespace {

// Turns the driver's reported present times and the monitor's refresh rate into the telemetry a
// caller polls. Asking for telemetry switches sampling on; present_queue then tags its presents
// with ids and, after a successful one, has the driver's past timings read into timing_history_,
// from which the displayed rate is computed. Switching sampling, or a change of monitor or rate,
// restarts that history and moves first_timing_id_ past the ids already issued, so samples from
// both sides never mix. Separately, one log line records window and monitor state before an
// exclusive acquisition.
constexpr uint32_t kPastTimingBatch = 64;
constexpr uint64_t kRefreshSampleMs = 1000;
constexpr uint64_t kNsPerMs = 1'000'000;

}  // namespace

void WsiPresenter::restart_timing_history() {
  timing_history_generation_ = generation_;
  timing_history_.restart(generation_);
}

void WsiPresenter::set_telemetry_sampling(bool on) {
  // sample_display_telemetry calls this with true on every poll; without the early return each
  // poll would wipe the history.
  if (display_timing_sampling_ == on) return;
  display_timing_sampling_ = on;
  restart_timing_history();
  // Makes the next poll query the monitor at once and treat the answer as a first sample, not as a
  // change.
  refresh_sampled_ = false;
  // Times of presents issued before the switch belong to another run.
  first_timing_id_ = uint64_t{last_timing_id_} + 1;
}

void WsiPresenter::sample_past_timing(uint64_t tick_ms) {
  if (!display_timing_available_ || !display_timing_sampling_ || timing_ids_exhausted_ ||
      swapchain_ == VK_NULL_HANDLE) {
    return;
  }
  std::array<VkPastPresentationTimingGOOGLE, kPastTimingBatch> past{};
  // Holds the array's capacity on the way in and the number of timings written on the way out;
  // VK_INCOMPLETE means more were waiting than fit.
  uint32_t count = kPastTimingBatch;
  const VkResult result = fn_.past_presentation_timing(device_, swapchain_, &count, past.data());
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
    // Shares the flag of exhausted ids, so present_queue stops attaching ids and telemetry stops
    // reporting a displayed rate.
    timing_ids_exhausted_ = true;
    restart_timing_history();
    wsi::log_at(3, "Vulkan display telemetry: feedback unavailable result=%d generation=%llu; disabled until recreation",
                static_cast<int>(result), static_cast<unsigned long long>(generation_));
    return;
  }
  std::array<vk::TimingSample, kPastTimingBatch> kept{};
  size_t used = 0;
  for (uint32_t i = 0; i < count && i < kPastTimingBatch; ++i) {
    const uint64_t id = past[i].presentID;
    // Drops late answers for presents issued before the last restart. If the last id was 100 then,
    // first_timing_id_ is 101: 100 is dropped and 101 kept. The bound is 64 bits wide, so it does
    // not wrap to 0 after the largest 32-bit id.
    if (id < first_timing_id_ || id > last_timing_id_) continue;
    kept[used++] = {id, past[i].actualPresentTime};
  }
  // The last argument tells the history whether the batch was complete, that is, whether the
  // driver had nothing left to report.
  timing_history_.add_batch(generation_, tick_ms * kNsPerMs, kept.data(), used,
                            result == VK_SUCCESS && count <= kPastTimingBatch);
}

DisplayTelemetry WsiPresenter::sample_display_telemetry(uint64_t tick_ms) {
  set_telemetry_sampling(true);
  // The monitor is asked again only after a full second: sampled at tick 5000, a poll at 5999
  // reuses the stored rate and one at 6000 queries.
  if (!refresh_sampled_ || tick_ms - last_refresh_sample_ms_ >= kRefreshSampleMs) {
    // A window on no monitor gives null and so an empty rate, instead of the rate of the nearest
    // monitor.
    HMONITOR monitor = MonitorFromWindow(target_.window, MONITOR_DEFAULTTONULL);
    const RefreshRate rate = monitor != nullptr ? query_monitor_refresh_rate(monitor) : RefreshRate{};
    const bool valid = refresh_rate_valid(rate);
    const bool changed = refresh_sampled_ && (monitor != refresh_monitor_ || valid != refresh_valid_ ||
                                              rate.numerator != refresh_numerator_ ||
                                              rate.denominator != refresh_denominator_);
    if (changed) {
      restart_timing_history();
      first_timing_id_ = uint64_t{last_timing_id_} + 1;
    }
    refresh_monitor_ = monitor;
    refresh_valid_ = valid;
    refresh_numerator_ = rate.numerator;
    refresh_denominator_ = rate.denominator;
    refresh_sampled_ = true;
    last_refresh_sample_ms_ = tick_ms;
  }
  DisplayTelemetry telemetry;
  telemetry.driver_timing = display_timing_available_;
  telemetry.refresh_valid = refresh_valid_;
  // The rate is kept as a fraction, so 60000/1001 gives about 59.94; the division is done only for
  // a rate that passed refresh_rate_valid.
  telemetry.refresh_hz =
      refresh_valid_ ? static_cast<double>(refresh_numerator_) / static_cast<double>(refresh_denominator_) : 0.0;
  if (!timing_ids_exhausted_ && swapchain_ != VK_NULL_HANDLE) {
    telemetry.display_valid = timing_history_.display_rate(tick_ms * kNsPerMs, telemetry.display_hz);
  }
  return telemetry;
}

void WsiPresenter::log_exclusive_admission() {
  if (!log_level_enabled(LogLevel::Info)) return;
  // Entered before any rectangle is read, since the coordinates Windows returns depend on the
  // thread's DPI awareness; the line logs whether it was entered.
  PerMonitorDpiScope scope = enter_per_monitor_dpi_scope();
  HWND window = target_.window;
  RECT window_rect{};
  const bool window_valid = GetWindowRect(window, &window_rect) != 0;
  RECT client{};
  POINT origin{};
  const bool client_valid = GetClientRect(window, &client) != 0 && ClientToScreen(window, &origin) != 0;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  const bool monitor_valid = GetMonitorInfoW(target_.monitor, &monitor) != 0;
  const auto style = static_cast<unsigned long long>(static_cast<uint64_t>(GetWindowLongPtrW(window, GWL_STYLE)));
  const auto exstyle =
      static_cast<unsigned long long>(static_cast<uint64_t>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
  log_message(LogLevel::Info,
              "Vulkan exclusive admission: generation=%llu mode=%d window=%p monitor=%p foreground=%p root=%p "
              "caller_thread=%lu owner_thread=%lu visible=%u iconic=%u dpi=%u coordinates=%u window_valid=%u "
              "window_rect=%ld,%ld,%ld,%ld client_valid=%u client_origin=%ld,%ld client_extent=%ld,%ld "
              "monitor_valid=%u monitor_rect=%ld,%ld,%ld,%ld style=%llx exstyle=%llx",
              static_cast<unsigned long long>(generation_), static_cast<int>(present_mode_),
              static_cast<void*>(window), static_cast<void*>(target_.monitor),
              static_cast<void*>(GetForegroundWindow()), static_cast<void*>(GetAncestor(window, GA_ROOT)),
              GetCurrentThreadId(), GetWindowThreadProcessId(window, nullptr), IsWindowVisible(window) ? 1u : 0u,
              IsIconic(window) ? 1u : 0u, GetDpiForWindow(window), scope.entered() ? 1u : 0u,
              window_valid ? 1u : 0u, window_rect.left, window_rect.top, window_rect.right, window_rect.bottom,
              client_valid ? 1u : 0u, origin.x, origin.y, client.right - client.left, client.bottom - client.top,
              monitor_valid ? 1u : 0u, monitor.rcMonitor.left, monitor.rcMonitor.top, monitor.rcMonitor.right,
              monitor.rcMonitor.bottom, style, exstyle);
}

}  // namespace vorla
