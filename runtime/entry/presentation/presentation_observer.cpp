/*
 * Carries out the presentation policy of one device: borderless windows, frame limit, vsync,
 * anisotropic filtering and timing reports. prepare_parameters rewrites a creation or Reset
 * request, and parameters_result then commits the new policy or rolls it back. before_draw raises
 * the filters and after_draw puts the game's values back. Around a Present, before_present paces
 * the frame and wait_for_compositor waits for DWM, reports and closes the recorded phase. The
 * members have no lock: draw and Present callbacks with work to do return at once on any thread
 * but the creating one.
 */
#include <windows.h>

#include <d3d8.h>
#include <dwmapi.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "runtime/core/log.h"
#include "runtime/core/qpc.h"
#include "runtime/core/settings.h"
#include "runtime/entry/presentation/device_observer.h"
#include "runtime/core/window/presentation_lifecycle.h"
#include "runtime/core/window/presentation_lifecycle_export.h"
#include "runtime/core/window/presentation_rules.h"
#include "runtime/core/window/presentation_settings.h"
#include "runtime/core/window/window_lifecycle_trace.h"
#include "runtime/core/window/window_state_manager.h"

namespace vorla::native {
namespace {

// Not in every platform header yet; the value is the documented one.
constexpr DWORD kHighResolutionTimer = 0x00000002;
// After this many reports observation_enabled turns false and report returns at once, so measuring
// ends by itself.
constexpr uint32_t kMaxReports = 8;
// Also the length of stages_. observe_window clamps stage_count_ to it, which keeps the stage
// loops inside the array.
constexpr uint32_t kMaxStages = 8;
constexpr DWORD kMaxAnisotropy = 16;
// Counted afresh after each successful creation or Reset, because parameters_result zeroes the
// sample counter.
constexpr uint32_t kLoggedCompositorSamples = 3;
constexpr DWORD kFilterCapsMinAnisotropic = 0x400;
constexpr DWORD kFilterCapsMagAnisotropic = 1u << 26;
// The compositor fills this many bytes of its timing record.
constexpr UINT kDwmTimingInfoSize = 292;
// The record is passed with this number as its cbSize rather than its sizeof, so the structure
// must be at least that large.
static_assert(sizeof(DWM_TIMING_INFO) >= kDwmTimingInfoSize);

// unique_ptr calls this for non-null handles only, which fits the waitable timer functions: they
// report failure with null.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using TimerHandle = std::unique_ptr<void, HandleCloser>;

// Why the window manager cannot take `window` for this transition, or null
// when it can: it works only on windows of the calling thread, and a
// borderless popup only from a top-level window in its normal state.
const char* unmanaged_window_reason(HWND window, bool borderless) {
  // The order matters for the answer: a windowed request needs only a live window of this thread,
  // so the three tests on the window's shape come after the early return for it.
  if (window == nullptr || !IsWindow(window)) return "no window";
  if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId())
    return "window of another thread";
  if (!borderless) return nullptr;
  if (IsIconic(window)) return "minimised";
  if (IsZoomed(window)) return "maximised";
  if ((GetWindowLongW(window, GWL_STYLE) & WS_CHILD) != 0) return "child window";
  return nullptr;
}

// Going through uintptr_t widens a 32-bit handle with zeros instead of copying its sign bit.
uint64_t handle_number(HWND window) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window));
}

// The limiter sleeps on a waitable timer in 100-ns units rather than spinning.
class TimerClock final : public FrameCadence::Clock {
 public:
  explicit TimerClock(HANDLE timer) : timer_(timer) {}
  uint64_t now() override { return qpc_now(); }
  // SetWaitableTimer takes a negative time as relative to now, so a wait of 166667 units (about
  // 16.7 ms) is passed as -166667. The clamp to INT64_MAX keeps the conversion and the negation in
  // range. A missing timer, a failed set or a timer that has not fired after 2000 ms gives false,
  // which before_present treats as a limiter failure.
  bool sleep_100ns(uint64_t due) override {
    LARGE_INTEGER relative{};
    relative.QuadPart = -static_cast<LONGLONG>(std::min<uint64_t>(due, INT64_MAX));
    return timer_ != nullptr && SetWaitableTimer(timer_, &relative, 0, nullptr, nullptr, FALSE) &&
           WaitForSingleObject(timer_, 2000) == WAIT_OBJECT_0;
  }

 private:
  HANDLE timer_;
};

// The game's own values of one texture stage during a draw. `saved` is true only from the moment
// before_draw is about to change the stage until restore_stages has written the values back.
struct StageState {
  DWORD mag_filter = 0;
  DWORD min_filter = 0;
  DWORD max_anisotropy = 0;
  bool saved = false;
};

// Sums for one reporting interval. The tick fields are raw counter differences; report turns them
// into milliseconds when it closes the interval.
struct ReportWindow {
  bool started = false;
  uint64_t start = 0;
  uint64_t calls = 0;
  uint64_t native_failures = 0;
  uint64_t compositor_waits = 0;
  uint64_t compositor_failures = 0;
  uint64_t observer_ticks = 0;
  uint64_t present_ticks = 0;
  uint64_t limiter_ticks = 0;
  uint64_t compositor_ticks = 0;
  uint64_t compositor_max = 0;
};

class PresentationObserver final : public DeviceObserver {
 public:
  explicit PresentationObserver(const ObserverCreationInfo& info) : info_(info) {
    // Stays zero unless debug logging is on at construction. Zero is the switch the callbacks test
    // before reading the counter, so timing and reports are then off for the observer's whole
    // life.
    if (log_level_enabled(LogLevel::Debug)) timing_frequency_ = qpc_frequency();
    init_presentation_lifecycle(recorder_);
    // Whichever thread constructs the observer becomes the one whose calls get the policy.
    owner_thread_ = GetCurrentThreadId();
  }

  ~PresentationObserver() override {
    trace_.detach();
    timer_.reset();
    manager_.detach();
  }

  bool prepare_parameters(D3DPRESENT_PARAMETERS& parameters) override;
  void parameters_result(HRESULT result) override;
  void observe_window(IDirect3DDevice8* device, HWND window, uint32_t, uint32_t) override;
  void reset_done(Device*, const D3DPRESENT_PARAMETERS&) override {}
  void device_released(Device*) override {}
  void before_draw(IDirect3DDevice8* device, uint32_t, uint32_t) override;
  void before_draw_call(IDirect3DDevice8*, const NativeDrawCall&) override {}
  void after_draw(IDirect3DDevice8* device) override;
  void after_draw_result(IDirect3DDevice8*, HRESULT) override {}
  void scene_begun(IDirect3DDevice8*) override {}
  void scene_ended(IDirect3DDevice8*) override {}
  void before_present(IDirect3DDevice8* device) override;
  void present_window(IDirect3DDevice8* device, HWND target) override;
  void after_present(IDirect3DDevice8* device, HRESULT result) override;
  // Also tells the device whether to time a Present; the answer turns false after the last report.
  bool observation_enabled() override {
    return on_owner_thread() && timing_frequency_ != 0 && reports_ < kMaxReports;
  }
  void wait_for_compositor(IDirect3DDevice8* device, HRESULT result,
                           const PresentTiming& timing) override;
  void device_detaching(IDirect3DDevice8*) override {}

 private:
  bool on_owner_thread() const { return GetCurrentThreadId() == owner_thread_; }
  bool arm_limiter(uint32_t rate);
  void restore_stages(IDirect3DDevice8* device);
  void report(HRESULT result, const PresentTiming& timing, bool waited, HRESULT wait_result,
              uint64_t wait_ticks);

  ObserverCreationInfo info_;
  WindowStateManager manager_;
  TimerHandle timer_;
  FrameCadence cadence_;
  uint64_t limiter_ticks_ = 0;
  bool limiter_failed_ = false;
  uint32_t fps_limit_ = 0;
  // The previous_ pair holds the policy in force before a transition, for parameters_result to
  // return to.
  uint32_t previous_fps_limit_ = 0;
  bool borderless_ = false;
  bool previous_borderless_ = false;

  std::array<StageState, kMaxStages> stages_{};
  uint32_t stage_count_ = 0;
  DWORD device_max_anisotropy_ = 0;
  bool mag_anisotropy_ = false;
  bool anisotropy_disabled_ = false;
  bool anisotropy_requested_ = false;
  bool native_request_maximum_ = true;  // always so from the native path's factory

  // Pending is the decision for a request still on its way to the system; active is the one in
  // force. Only a successful result moves it across.
  bool compositor_pending_ = false;
  bool compositor_active_ = false;
  bool compositor_disabled_ = false;
  uint32_t compositor_samples_ = 0;

  uint64_t timing_frequency_ = 0;
  uint32_t reports_ = 0;
  ReportWindow window_report_;

  WindowLifecycleTrace trace_;
  PresentationLifecycle recorder_;
  uint64_t generation_ = 0;
  // True only when the trace is attached to the present window, which decides whether an export
  // may include it.
  bool window_traced_ = false;
  HWND present_window_ = nullptr;
  DWORD owner_thread_ = 0;
};

// Replaces the limiter's cadence and timer as a pair. The old ones are dropped first, so a failure
// leaves no timer running at the former rate. Rate 0 means no limit and creates no timer.
bool PresentationObserver::arm_limiter(uint32_t rate) {
  cadence_.disarm();
  timer_.reset();
  if (rate == 0) return cadence_.arm(0, 0);
  const uint64_t frequency = qpc_frequency();
  if (frequency == 0 || !cadence_.arm(static_cast<int64_t>(frequency), rate)) return false;
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer,
                                        SYNCHRONIZE | TIMER_MODIFY_STATE);
  const bool high_resolution = timer != nullptr;
  // A system that does not know the high-resolution flag fails the first call; an ordinary timer
  // then does the work with coarser wake-ups.
  if (timer == nullptr)
    timer = CreateWaitableTimerExW(nullptr, nullptr, 0, SYNCHRONIZE | TIMER_MODIFY_STATE);
  timer_.reset(timer);
  const bool ready = timer != nullptr;
  log_message(ready ? LogLevel::Info : LogLevel::Error,
              "VORLA frame limiter: rate=%u/%u Hz high_resolution_timer=%d ready=%d", rate, 1u,
              high_resolution ? 1 : 0, ready ? 1 : 0);
  // A cadence without a timer could not sleep, so it is taken down again and the caller sees
  // failure.
  if (!ready) cadence_.disarm();
  return ready;
}

// Turns the game's request into the one the system will see, in place. False refuses the whole
// creation or Reset; it comes from a limiter that cannot be armed, a window the manager cannot
// attach, or a monitor that cannot be read.
bool PresentationObserver::prepare_parameters(D3DPRESENT_PARAMETERS& parameters) {
  // Another thread's transition gets no policy; refusing it would refuse
  // the call itself.
  if (!on_owner_thread()) return true;
  recorder_.begin_presentation_phase(static_cast<uint32_t>(LifecyclePhase::DeviceTransition));
  // Taken before the new settings overwrite the current ones; parameters_result needs them when
  // the system refuses the request.
  previous_borderless_ = borderless_;
  previous_fps_limit_ = fps_limit_;

  const VulkanPresentationSettings settings = read_vulkan_presentation_settings();
  const NativeVsync vsync = read_native_vsync_override();
  // The game's own mode and interval are kept here because the borderless branch below changes
  // Windowed, and the vsync decision is given the original values as well.
  const uint32_t game_windowed = parameters.Windowed ? 1 : 0;
  const uint32_t game_interval = parameters.FullScreen_PresentationInterval;

  fps_limit_ = settings.fps_limit;
  limiter_failed_ = false;
  if (!arm_limiter(fps_limit_)) return false;

  // Borderless replaces only a fullscreen request; a windowed one stays windowed whatever the
  // setting says.
  borderless_ = !settings.exclusive_fullscreen && !parameters.Windowed;
  HWND window = parameters.hDeviceWindow != nullptr ? parameters.hDeviceWindow
                                                    : info_.focus_window;
  // A maximised window covers the monitor like any other once shown
  // normally. The system accepts windows the borderless treatment cannot
  // take; such a call goes on as the game asked rather than being refused.
  if (borderless_) leave_maximised(window);
  if (const char* reason = unmanaged_window_reason(window, borderless_)) {
    log_message(LogLevel::Info,
                "Native D3D8 presentation: window=%p is left as it is (%s); the request "
                "passes unchanged",
                static_cast<void*>(window), reason);
    // Clearing the flag skips the monitor-sized block below, so window, size and mode stay the
    // game's. The frame limit and the vsync decision still apply.
    borderless_ = false;
  } else if (!manager_.attach(window, info_.adapter_monitor, borderless_,
                              parameters.Windowed != 0, 0)) {
    return false;
  }
  if (borderless_) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(info_.adapter_monitor, &monitor)) {
      // The window is already attached at this point, so it is put back before the request is
      // refused.
      manager_.restore_normal_window();
      return false;
    }
    parameters.hDeviceWindow = window;
    // The size is the difference of the edges, since a second monitor need not start at zero: left
    // 1920 and right 4480 give a width of 2560.
    parameters.BackBufferWidth = static_cast<UINT>(monitor.rcMonitor.right - monitor.rcMonitor.left);
    parameters.BackBufferHeight = static_cast<UINT>(monitor.rcMonitor.bottom - monitor.rcMonitor.top);
    parameters.Windowed = TRUE;
    // Direct3D 8 accepts only a zero refresh rate for a windowed device, and the line above has
    // just made this one windowed.
    parameters.FullScreen_RefreshRateInHz = 0;
  }

  // Built after the borderless changes, so its windowed field shows the final mode while
  // game_windowed still tells what was asked for. The override edits this copy, and the fields it
  // may change are written back below.
  SwapRequest request{parameters.BackBufferCount, static_cast<uint32_t>(parameters.MultiSampleType),
                      static_cast<uint32_t>(parameters.SwapEffect),
                      parameters.Windowed ? 1u : 0u, parameters.FullScreen_PresentationInterval};
  const VsyncDecision decision = apply_vsync_override(request, vsync, game_windowed, game_interval);
  parameters.BackBufferCount = request.back_buffer_count;
  parameters.SwapEffect = static_cast<D3DSWAPEFFECT>(request.swap_effect);
  parameters.FullScreen_PresentationInterval = request.interval;
  // Only pending: the running device keeps its present behaviour until the system has accepted the
  // parameters.
  compositor_pending_ = decision.compositor_pending;

  const char* vsync_name =
      vsync == NativeVsync::On ? "On" : (vsync == NativeVsync::Off ? "Off" : "Game");
  log_message(LogLevel::Info,
              "Native D3D8 presentation: borderless=%u size=%ux%u fps_limit=%u vsync=%s "
              "applied=%u interval=%08x swap=%lu refresh=%u msaa=%lu "
              "compositor_controls_display=%u",
              borderless_ ? 1u : 0u, parameters.BackBufferWidth, parameters.BackBufferHeight,
              fps_limit_, vsync_name, decision.applied,
              parameters.FullScreen_PresentationInterval,
              static_cast<unsigned long>(parameters.SwapEffect),
              parameters.FullScreen_RefreshRateInHz,
              static_cast<unsigned long>(parameters.MultiSampleType),
              parameters.Windowed ? 1u : 0u);
  log_message(LogLevel::Info,
              "Native D3D8 synchronization intent: requested_interval=%08x compositor_pending=%u",
              game_interval, compositor_pending_ ? 1u : 0u);
  return true;
}

// Second half of prepare_parameters: a failure restores the window and the previous policy, a
// success puts the pending one in force.
void PresentationObserver::parameters_result(HRESULT result) {
  if (!on_owner_thread()) return;
  recorder_.record_presentation_phase_now(static_cast<uint32_t>(LifecyclePhase::DeviceTransition),
                                          result, true);
  if (FAILED(result)) {
    compositor_pending_ = false;
    const bool window_restored = manager_.restore_normal_window();
    borderless_ = previous_borderless_;
    fps_limit_ = previous_fps_limit_;
    // prepare_parameters has already replaced the old timer, so restoring the rate means arming
    // the limiter again.
    const bool pacing_restored = arm_limiter(fps_limit_);
    log_message(window_restored && pacing_restored ? LogLevel::Info : LogLevel::Error,
                "Native D3D8 presentation rollback: result=%08lx window=%u pacing=%u",
                static_cast<unsigned long>(result), window_restored ? 1u : 0u,
                pacing_restored ? 1u : 0u);
    return;
  }
  compositor_active_ = compositor_pending_;
  // A new device state gives the compositor wait another chance after an earlier failure.
  compositor_disabled_ = false;
  compositor_samples_ = 0;
  compositor_pending_ = false;
  // Marks records made from here on as belonging to the new device state. The window part of the
  // context is zeroed until observe_window has attached a trace again.
  ++generation_;
  window_traced_ = false;
  recorder_.set_presentation_context(0, 0, 0, 0, generation_);
  manager_.reset();
}

// Takes note of the window that presents and works out afresh what filtering the device allows.
// The trace part runs only while the recorder is enabled; the filtering part runs regardless.
void PresentationObserver::observe_window(IDirect3DDevice8* device, HWND window, uint32_t,
                                          uint32_t) {
  present_window_ = window;
  recorder_.set_present_window(handle_number(window));
  if (recorder_.enabled()) {
    WindowSnapshot snapshot = trace_.snapshot();
    bool attached = true;
    // An attached trace is kept while it still follows this window. It is renewed when it has
    // retired, follows another window or has no epoch yet.
    if (snapshot.retired || snapshot.window != handle_number(window) || snapshot.epoch == 0) {
      attached = attach_window_lifecycle_trace(trace_, window, true);
      if (!attached) {
        log_error_thinned("present_window_observation",
                          "Native window observation unavailable: window=%p thread=%lu; "
                          "presentation unchanged",
                          static_cast<void*>(window), GetCurrentThreadId());
      }
      // Read again because attaching may have changed window and epoch; the old copy would fail
      // the test below.
      snapshot = trace_.snapshot();
    }
    window_traced_ =
        attached && snapshot.window == handle_number(window) && snapshot.epoch != 0;
    if (window_traced_) {
      recorder_.set_presentation_context(snapshot.window, snapshot.epoch, snapshot.process,
                                         snapshot.thread, generation_);
    } else {
      recorder_.set_presentation_context(0, 0, 0, 0, generation_);
    }
  }

  // Filtering starts out off. If the caps cannot be read or lack anisotropic minification, the
  // zero maximum makes before_draw return at once.
  device_max_anisotropy_ = 0;
  anisotropy_disabled_ = false;
  stage_count_ = 0;
  anisotropy_requested_ = read_setting_int(L"Visuals", L"AnisotropicFiltering", 0) != 0;
  D3DCAPS8 caps{};
  // native_request_maximum_ lets this pass with the setting off, so that stages the game itself
  // made anisotropic can still be raised to the maximum.
  if ((anisotropy_requested_ || native_request_maximum_) && device != nullptr &&
      SUCCEEDED(device->GetDeviceCaps(&caps)) &&
      (caps.TextureFilterCaps & kFilterCapsMinAnisotropic)) {
    // A device that reports 32 is held to 16, one that reports 8 keeps 8.
    device_max_anisotropy_ = std::min<DWORD>(caps.MaxAnisotropy, kMaxAnisotropy);
    stage_count_ = std::min<DWORD>(caps.MaxSimultaneousTextures, kMaxStages);
    mag_anisotropy_ = (caps.TextureFilterCaps & kFilterCapsMagAnisotropic) != 0;
    log_message(LogLevel::Info,
                "Native D3D8 anisotropy: requested=%u native_request_maximum=%u maximum=%lu "
                "mag_supported=%u stages=%lu",
                anisotropy_requested_ ? 1u : 0u, native_request_maximum_ ? 1u : 0u,
                static_cast<unsigned long>(device_max_anisotropy_), mag_anisotropy_ ? 1u : 0u,
                static_cast<unsigned long>(stage_count_));
  }
}

// Writes back the stages before_draw changed and passes over the others. Clearing `saved` even
// after a failed write means old values are not written again on a later draw.
void PresentationObserver::restore_stages(IDirect3DDevice8* device) {
  bool failed = false;
  for (uint32_t stage = 0; stage < stage_count_; ++stage) {
    StageState& saved = stages_[stage];
    if (!saved.saved) continue;
    // The |= form evaluates each call, so the remaining states are still restored after one has
    // failed.
    failed |= FAILED(device->SetTextureStageState(stage, D3DTSS_MAGFILTER, saved.mag_filter));
    failed |= FAILED(device->SetTextureStageState(stage, D3DTSS_MINFILTER, saved.min_filter));
    failed |=
        FAILED(device->SetTextureStageState(stage, D3DTSS_MAXANISOTROPY, saved.max_anisotropy));
    saved.saved = false;
  }
  if (failed && !anisotropy_disabled_) {
    anisotropy_disabled_ = true;
    log_message(LogLevel::Error,
                "Native D3D8 anisotropy state restoration failed; override disabled");
  }
}

// Raises filtering for the coming draw only. A stage that cannot be read or does not qualify is
// left alone and the loop goes on; a failed write ends the override.
void PresentationObserver::before_draw(IDirect3DDevice8* device, uint32_t, uint32_t) {
  // A maximum below 2 has nothing to offer, since an anisotropy of 1 is ordinary filtering.
  if (!on_owner_thread() || device == nullptr || device_max_anisotropy_ < 2 ||
      anisotropy_disabled_) {
    return;
  }
  for (uint32_t stage = 0; stage < stage_count_; ++stage) {
    StageState& state = stages_[stage];
    DWORD mip = 0;
    if (FAILED(device->GetTextureStageState(stage, D3DTSS_MAGFILTER, &state.mag_filter)) ||
        FAILED(device->GetTextureStageState(stage, D3DTSS_MINFILTER, &state.min_filter)) ||
        FAILED(device->GetTextureStageState(stage, D3DTSS_MIPFILTER, &mip))) {
      continue;
    }
    const bool anisotropic =
        state.mag_filter == D3DTEXF_ANISOTROPIC || state.min_filter == D3DTEXF_ANISOTROPIC;
    // Two kinds of stage qualify: one the game already made anisotropic, whose level alone is
    // raised, and a fully trilinear one, which is converted only when the setting asks for it.
    if (!anisotropic && !(anisotropy_requested_ && state.mag_filter == D3DTEXF_LINEAR &&
                          state.min_filter == D3DTEXF_LINEAR && mip == D3DTEXF_LINEAR)) {
      continue;
    }
    IDirect3DBaseTexture8* texture = nullptr;
    if (FAILED(device->GetTexture(stage, &texture)) || texture == nullptr) continue;
    // Only plain 2D textures count, not cube or volume ones. A trilinear stage also needs a second
    // mip level, so a texture with a single level, as interface art may have, keeps its filter.
    const bool usable = texture->GetType() == D3DRTYPE_TEXTURE &&
                        (anisotropic || texture->GetLevelCount() >= 2);
    // GetTexture added a reference; it is dropped before the decision so that each path out of
    // here has released it.
    texture->Release();
    if (!usable) continue;
    if (FAILED(device->GetTextureStageState(stage, D3DTSS_MAXANISOTROPY, &state.max_anisotropy)))
      continue;
    // Set once all three old values are known and before the first write, so that a write failing
    // halfway can still be undone. With a maximum of 16, a trilinear stage at level 1 goes to
    // level 16 with anisotropic filters, and after_draw brings back linear and 1.
    state.saved = true;
    bool failed =
        FAILED(device->SetTextureStageState(stage, D3DTSS_MAXANISOTROPY, device_max_anisotropy_));
    if (!anisotropic) {
      failed = failed ||
               FAILED(device->SetTextureStageState(stage, D3DTSS_MINFILTER, D3DTEXF_ANISOTROPIC));
      // Magnification has its own capability bit; without it only the minification filter changes.
      if (mag_anisotropy_)
        failed = failed || FAILED(device->SetTextureStageState(stage, D3DTSS_MAGFILTER,
                                                               D3DTEXF_ANISOTROPIC));
    }
    if (failed) {
      // Undoes this stage and the earlier ones of the same draw. It comes before the flag is set
      // because restore_stages logs its own failure only while the flag is still false.
      restore_stages(device);
      anisotropy_disabled_ = true;
      log_message(LogLevel::Error, "Native D3D8 anisotropy binding failed; override disabled");
      return;
    }
  }
}

void PresentationObserver::after_draw(IDirect3DDevice8* device) {
  if (!on_owner_thread() || device == nullptr) return;
  // Does nothing for a draw that changed no stage, because no `saved` mark is set.
  restore_stages(device);
}

// Opens the Present phase, which wait_for_compositor closes, and holds the frame back to the
// limited rate before the system presents it.
void PresentationObserver::before_present(IDirect3DDevice8*) {
  if (!on_owner_thread()) return;
  // Sets the device's usual window again, since present_window may have pointed the recorder at
  // another target during the last Present.
  recorder_.set_present_window(handle_number(present_window_));
  recorder_.begin_presentation_phase(static_cast<uint32_t>(LifecyclePhase::Present));
  const uint64_t t0 = timing_frequency_ != 0 ? qpc_now() : 0;
  // After one failed wait the limiter is left out, so frames run unpaced until the next
  // prepare_parameters clears the flag.
  if (!limiter_failed_) {
    recorder_.begin_presentation_phase(static_cast<uint32_t>(LifecyclePhase::Limiter));
    // Built for each call because arm_limiter may have replaced the timer; the clock only borrows
    // the handle.
    TimerClock clock(timer_.get());
    const bool paced = cadence_.pace(clock);
    if (!paced) {
      log_message(LogLevel::Error, "VORLA frame limiter wait failed error=%lu", GetLastError());
      limiter_failed_ = true;
    }
    recorder_.record_presentation_phase_now(static_cast<uint32_t>(LifecyclePhase::Limiter),
                                            paced ? 1 : 0, true);
  }
  // Kept for report, which adds it to the interval after the Present. It spans the whole limiter
  // block, recording included.
  limiter_ticks_ = timing_frequency_ != 0 ? qpc_now() - t0 : 0;
}

// Names the window actually presented to and opens the inner phase that after_present closes with
// the system's result.
void PresentationObserver::present_window(IDirect3DDevice8*, HWND target) {
  if (!on_owner_thread()) return;
  recorder_.set_present_window(handle_number(target));
  recorder_.begin_presentation_phase(static_cast<uint32_t>(LifecyclePhase::NativePresent));
}

void PresentationObserver::after_present(IDirect3DDevice8*, HRESULT result) {
  if (!on_owner_thread() || !recorder_.enabled()) return;
  recorder_.record_presentation_phase_now(static_cast<uint32_t>(LifecyclePhase::NativePresent),
                                          result, true);
}

// Last step of a Present: waits for DWM when the vsync decision asked for it, then accounts for
// the frame. The report and the end of the Present phase follow whether or not there was a wait.
void PresentationObserver::wait_for_compositor(IDirect3DDevice8*, HRESULT result,
                                               const PresentTiming& timing) {
  if (!on_owner_thread()) return;
  bool waited = false;
  HRESULT wait_result = S_OK;
  uint64_t wait_ticks = 0;
  // A failed Present is not waited for, since it gave the compositor no new frame.
  if (compositor_active_ && !compositor_disabled_ && SUCCEEDED(result)) {
    waited = true;
    const uint64_t t0 = timing_frequency_ != 0 ? qpc_now() : 0;
    recorder_.begin_presentation_phase(static_cast<uint32_t>(LifecyclePhase::Compositor));
    // The count is taken before it is raised, so samples 0, 1 and 2 are the ones logged.
    const uint32_t sample = compositor_samples_++;
    if (sample < kLoggedCompositorSamples && log_level_enabled(LogLevel::Debug)) {
      log_message(LogLevel::Debug, "Native compositor wait enter: sample=%u native_hresult=%08lx",
                  sample, static_cast<unsigned long>(result));
      // The line above is written before the flush, so a wait that never returns still leaves a
      // trace in the log.
      wait_result = DwmFlush();
      log_message(LogLevel::Debug, "Native compositor wait exit: sample=%u hresult=%08lx", sample,
                  static_cast<unsigned long>(wait_result));
    } else {
      wait_result = DwmFlush();
    }
    if (FAILED(wait_result)) {
      // Stops further waits until parameters_result accepts a new creation or Reset. The Present
      // result itself is not altered.
      compositor_disabled_ = true;
      log_message(LogLevel::Error,
                  "Native compositor synchronization failed: HRESULT=%08lx; native Present "
                  "result preserved, wait disabled until successful Create/Reset",
                  static_cast<unsigned long>(wait_result));
    }
    recorder_.record_presentation_phase_now(static_cast<uint32_t>(LifecyclePhase::Compositor),
                                            wait_result, true);
    if (timing_frequency_ != 0) wait_ticks = qpc_now() - t0;
  }
  report(result, timing, waited, wait_result, wait_ticks);
  recorder_.record_presentation_phase_now(static_cast<uint32_t>(LifecyclePhase::Present), result,
                                          true);
  if (recorder_.enabled() && recorder_.export_requested()) {
    // Twice the recorder's frequency, for example 20,000,000 ticks at 10,000,000 per second;
    // claim_export receives it as the spacing between exports.
    const uint64_t spacing = 2 * static_cast<uint64_t>(recorder_.frequency());
    if (recorder_.claim_export(qpc_now(), spacing))
      export_presentation_lifecycle(recorder_, window_traced_ ? &trace_ : nullptr,
                                    kLifecycleDomainNative);
  }
}

// Adds one Present to the running interval and writes a log line once the interval is a second
// long.
void PresentationObserver::report(HRESULT result, const PresentTiming& timing, bool waited,
                                  HRESULT wait_result, uint64_t wait_ticks) {
  if (timing_frequency_ == 0 || reports_ >= kMaxReports) return;
  ReportWindow& w = window_report_;
  const uint64_t now = qpc_now();
  // The interval starts at the first Present reported after construction or after the previous
  // report, not at a fixed moment.
  if (!w.started) {
    w = ReportWindow{};
    w.started = true;
    w.start = now;
  }
  ++w.calls;
  if (FAILED(result)) ++w.native_failures;
  w.observer_ticks += timing.overlay_ticks;
  w.present_ticks += timing.present_ticks;
  w.limiter_ticks += limiter_ticks_;
  if (waited) {
    ++w.compositor_waits;
    if (FAILED(wait_result)) ++w.compositor_failures;
    w.compositor_ticks += wait_ticks;
    w.compositor_max = std::max(w.compositor_max, wait_ticks);
  }
  // The counter's frequency is its ticks per second, so this closes the interval at the first call
  // at least one second after its start.
  if (now - w.start < timing_frequency_) return;

  DWM_TIMING_INFO info{};
  info.cbSize = kDwmTimingInfoSize;
  // A failed query does not hold back the report: its result code is logged and the two DWM
  // counters are shown as zero.
  const HRESULT dwm = DwmGetCompositionTimingInfo(nullptr, &info);
  // At 10,000,000 ticks per second, 5000 ticks become 0.5 ms.
  const double to_ms = 1000.0 / static_cast<double>(timing_frequency_);
  // At least 1 here, because this call has been counted. The averages divide by Presents, not by
  // waits: 30 waits of 10 ms in 60 calls show a compositor average of 5 ms.
  const double calls = static_cast<double>(w.calls);
  log_message(LogLevel::Debug,
              "Native presentation report: sample=%u calls=%llu native_failures=%llu "
              "elapsed_ms=%.3f observer_wall_avg_ms=%.3f limiter_wall_avg_ms=%.3f "
              "native_api_wall_avg_ms=%.3f compositor_waits=%llu compositor_failures=%llu "
              "compositor_wall_avg_ms=%.3f compositor_wall_max_ms=%.3f dwm_hresult=%08lx "
              "dwm_composed=%llu dwm_presented=%llu window=%p visible=%u minimized=%u; CPU "
              "scopes, limiter overlaps observer, DWM is not scanout",
              reports_, static_cast<unsigned long long>(w.calls),
              static_cast<unsigned long long>(w.native_failures),
              static_cast<double>(now - w.start) * to_ms,
              static_cast<double>(w.observer_ticks) * to_ms / calls,
              static_cast<double>(w.limiter_ticks) * to_ms / calls,
              static_cast<double>(w.present_ticks) * to_ms / calls,
              static_cast<unsigned long long>(w.compositor_waits),
              static_cast<unsigned long long>(w.compositor_failures),
              static_cast<double>(w.compositor_ticks) * to_ms / calls,
              static_cast<double>(w.compositor_max) * to_ms, static_cast<unsigned long>(dwm),
              static_cast<unsigned long long>(SUCCEEDED(dwm) ? info.cFrame : 0),
              static_cast<unsigned long long>(SUCCEEDED(dwm) ? info.cFramesDisplayed : 0),
              static_cast<void*>(present_window_),
              IsWindowVisible(present_window_) ? 1u : 0u, IsIconic(present_window_) ? 1u : 0u);
  ++reports_;
  // Clears `started` along with the sums, so the next call opens a new interval.
  w = ReportWindow{};
}

}  // namespace

std::unique_ptr<DeviceObserver> create_presentation_observer(const ObserverCreationInfo& info) {
  // The nothrow form turns a failed allocation into an empty pointer, the null answer promised to
  // the caller, instead of an exception.
  return std::unique_ptr<DeviceObserver>(new (std::nothrow) PresentationObserver(info));
}

}  // namespace vorla::native
