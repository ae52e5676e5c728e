#pragma once
// The Vulkan presentation object of one game window: its surface, the
// swapchain generations built on it, exclusive fullscreen, the frame limiter
// and the presentation bookkeeping. Used by the renderer's thread only.
//
// Set-up calls answer false with one log line; presentation failures inside
// the presenter are vk::OperationError, turned into a PresentStatus where the
// presenter answers the renderer.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/core/profiling_settings.h"
#include "runtime/core/window/presentation_lifecycle.h"
#include "runtime/core/window/presentation_rules.h"
#include "runtime/vk/display_source.h"
#include "runtime/vk/present_placement.h"
#include "runtime/vk/present_relay.h"
#include "runtime/vk/present_status.h"
#include "runtime/vk/present_timing_history.h"
#include "runtime/vk/render_image.h"
#include "runtime/vk/vulkan_api.h"
#include "runtime/vk/vulkan_dispatch.h"

struct HWND__;
struct HMONITOR__;

namespace vorla {

class WindowLifecycleTrace;

// What the caller fills before attach_instance.
struct PresentationTarget {
  HWND__* window = nullptr;
  HMONITOR__* monitor = nullptr;
  uint32_t vsync = 1;  // 0 Off, 1 On, 2 Fast
  bool exclusive = false;
  uint32_t fps_limit = 0;  // 0 = none, at most 1000
  std::optional<bool> preserve_aspect;
  std::shared_ptr<WindowLifecycleTrace> owner;  // kept alive until the presenter is destroyed
};

// Why a frame presented nothing; each has an outcome counter.
enum class SkipReason : uint8_t {
  SwapchainUnavailable,
  ExclusiveWithoutFocus,
  LatestFramePending,
  CopySlotBusy,
  AcquisitionNotReady,
  PresentFenceBusy,
  Other,
};

// Outcome counters: presented, skipped in total, then one per skip reason.
inline constexpr size_t kOutcomePresented = 0;
inline constexpr size_t kOutcomeSkipped = 1;
inline constexpr size_t outcome_index(SkipReason reason) { return 2 + static_cast<size_t>(reason); }
inline constexpr size_t kOutcomeCount = 9;
static_assert(outcome_index(SkipReason::Other) + 1 == kOutcomeCount);

// What the performance overlay shows of the display.
struct DisplayTelemetry {
  double display_hz = 0.0;  // measured from the driver's present times
  double refresh_hz = 0.0;  // the monitor's mode, 0 when unknown
  bool driver_timing = false;
  bool display_valid = false;
  bool refresh_valid = false;
};

class WsiPresenter {
 public:
  // The CPU timers run when the profiling configuration enables the
  // Presentation module; without one, the configuration file decides.
  explicit WsiPresenter(const VulkanDispatch& api, const ProfilerOptions* profiling = nullptr);
  ~WsiPresenter();
  WsiPresenter(const WsiPresenter&) = delete;
  WsiPresenter& operator=(const WsiPresenter&) = delete;

  // Set-up, in the order the renderer calls them.
  bool attach_instance(VkInstance instance, const PresentationTarget& target, bool surface_maintenance1);
  bool accept_physical_device(VkPhysicalDevice physical_device);
  bool supports_present_queue(VkPhysicalDevice physical_device, uint32_t queue_family);
  // Writes the device's extension names and feature chain into `info`; they
  // stay owned by the presenter. The last call before vkCreateDevice must be
  // the one for the device created.
  bool prepare_device_extensions(VkPhysicalDevice physical_device, VkDeviceCreateInfo& info);
  bool attach_device(VkDevice device, VkQueue queue, uint32_t queue_family);
  // For a CPU device, which is slow but never hung: fence waits lose their
  // bound.
  void wait_fences_without_bound() { fence_wait_ns_ = UINT64_MAX; }

  // Swapchain generations. destroy runs once; the destructor calls it too.
  PresentStatus create_swapchain();
  PresentStatus classify_result(VkResult result, const char* operation);
  VkResult retire_generations() noexcept;
  void wait_idle();
  void reset(uint32_t vsync, bool exclusive);
  // Switches the CPU timers of presentation (the profiling configuration's
  // Presentation module).
  void set_timers_enabled(bool enabled);
  VkResult retire_for_shutdown(bool device_lost, bool idle_ok);
  void destroy() noexcept;
  // After a lost surface: retires the swapchain and makes a new surface on
  // the same window, so that the next present rebuilds on it. False when the
  // device is lost, the window is gone or the new surface cannot present.
  bool recreate_surface();
  // Retires the swapchain and presents from now on to `window` (a device
  // Reset may name another one), observed through `owner`. When the new
  // window cannot be presented to, the presenter stays on its old window and
  // answers false.
  bool move_surface(HWND__* window, std::shared_ptr<WindowLifecycleTrace> owner);

  // Once per game Present: paces the frame, copies `image` (a B8G8R8A8 image
  // of the given size in transfer-source layout) into a swapchain image and
  // presents it. `capture`, when given, receives the presented pixels in
  // blue-green-red-alpha order. `lease` is held until the copy that reads
  // the image has completed. Never throws.
  PresentStatus present(std::shared_ptr<const vk::RenderImage> image, uint32_t width, uint32_t height,
                        std::vector<uint8_t>* capture, std::shared_ptr<void> lease);
  // From now on hands a frame's last wait and its present to a thread of
  // its own (see PresentRelay) where the frame allows it: a driver without a
  // present fence, no capture, no Fast pacing, no present identifiers and
  // no display timing. present then answers once the copy is queued, and a
  // failure of the relayed present is the answer of the next one. A copy
  // the relay did not see finish within the fence wait is not a failure:
  // the present that finds it skips, and a later one presents that copy
  // once it is done (a new swapchain drops it). Only an owner whose own
  // submissions to the queue hold lock_queue() may turn it on.
  void relay_presents();
  // The lock every submission to the presentation queue holds.
  std::unique_lock<std::mutex> lock_queue() { return std::unique_lock<std::mutex>(queue_mutex_); }
  // Waits for the relayed present, if any, and keeps a failure of it for
  // the next present, or a copy it found unfinished for a later present to
  // show: for before the owner makes the device idle.
  void finish_relayed_present() noexcept;
#if VORLA_TEST_SEAMS
  // Runs on the relay's thread before each wait for a relayed copy.
  void hook_relayed_copy_waits_for_testing(std::function<void()> hook) { relayed_copy_wait_hook_ = std::move(hook); }
#endif
  // Sleeps until the frame's deadline; false when the wait failed.
  bool wait_frame_limit();
  void set_telemetry_sampling(bool on);
  DisplayTelemetry sample_display_telemetry(uint64_t tick_ms);

  // State the renderer and the present read.
  uint64_t generation() const { return generation_; }
  uint64_t frame() const { return frame_; }
  VkSwapchainKHR swapchain() const { return swapchain_; }
  VkExtent2D extent() const { return extent_; }
  VkFormat format() const { return format_; }
  VkPresentModeKHR present_mode() const { return present_mode_; }
  uint32_t vsync() const { return target_.vsync; }
  bool exclusive_requested() const { return target_.exclusive; }
  bool rebuild_needed() const { return rebuild_needed_; }
  bool failed() const { return failed_; }
  bool device_lost() const { return device_lost_; }
  bool exclusive_lost() const { return exclusive_lost_; }
  bool exclusive_available() const { return exclusive_available_; }
  bool present_wait() const { return present_wait_; }
  bool legacy_copy_fence() const { return legacy_copy_fence_; }
  bool latest_frame_active() const { return latest_frame_active_; }
  bool timers_enabled() const { return timers_[0].enabled; }
  uint64_t outcome(size_t index) const { return outcomes_.at(index); }
  uint64_t clears() const { return clears_; }
  // Totals in milliseconds of the CPU timers the renderer's frame timing
  // ledger takes deltas of: acquire, reuse wait, copy submit, copy wait,
  // present, limiter wait.
  std::array<double, 6> frame_timer_totals_ms() const;
  uint64_t scaled_copies() const { return scaled_copies_; }
  VkSurfaceKHR surface() const { return surface_; }
  const std::vector<const char*>& device_extensions() const { return device_extensions_; }

 private:
  bool create_surface();
  friend struct WsiPresenterTestAccess;

  struct CopySlot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool pending = false;
    std::shared_ptr<const vk::RenderImage> image;  // the render image the copy reads
    std::shared_ptr<void> lease;  // the caller's in-use hold on that image
  };
  struct PresentRecord {
    VkImage image = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool fence_pending = false;
    bool initialized = false;
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
  };
  struct CpuTimer {
    bool enabled = false;
    uint64_t calls = 0;
    uint64_t ticks = 0;
  };
  // Extension entry points this object resolves for itself. The Win32-only
  // ones are kept untyped here and cast where they are called.
  struct Entries {
    PFN_vkVoidFunction create_win32_surface = nullptr;
    PFN_vkDestroySurfaceKHR destroy_surface = nullptr;
    PFN_vkGetPhysicalDeviceProperties2 properties2 = nullptr;
    PFN_vkGetPhysicalDeviceFeatures2 features2 = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties device_extensions = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceSupportKHR surface_support = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR surface_capabilities = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceCapabilities2KHR surface_capabilities2 = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR surface_formats = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormats2KHR surface_formats2 = nullptr;
    PFN_vkGetPhysicalDeviceSurfacePresentModesKHR present_modes = nullptr;
    PFN_vkVoidFunction present_modes2 = nullptr;
    PFN_vkVoidFunction acquire_exclusive = nullptr;
    PFN_vkVoidFunction release_exclusive = nullptr;
    PFN_vkWaitForPresentKHR wait_for_present = nullptr;
    PFN_vkGetPastPresentationTimingGOOGLE past_presentation_timing = nullptr;
    PFN_vkCreateSwapchainKHR create_swapchain = nullptr;
    PFN_vkDestroySwapchainKHR destroy_swapchain = nullptr;
    PFN_vkGetSwapchainImagesKHR swapchain_images = nullptr;
    PFN_vkAcquireNextImageKHR acquire_next_image = nullptr;
    PFN_vkQueuePresentKHR queue_present = nullptr;
    PFN_vkReleaseSwapchainImagesEXT release_swapchain_images = nullptr;
    PFN_vkCreateSemaphore create_semaphore = nullptr;
    PFN_vkDestroySemaphore destroy_semaphore = nullptr;
    PFN_vkCmdBlitImage cmd_blit_image = nullptr;
  };

  // The timed stretches of a present, by timer index.
  enum Timer : size_t {
    kTimerPrepare, kTimerAcquire, kTimerReuseWait, kTimerCopySubmit, kTimerCopyWait,
    kTimerQueuePresent, kTimerLimiter, kTimerAcquireCall, kTimerAcquisitionWait, kTimerFastPoll,
  };
  // One lifecycle phase and one CPU timer around a step.
  class Stretch {
   public:
    Stretch(WsiPresenter& owner, uint32_t phase, Timer timer);
    void end(int64_t status);
    ~Stretch() { end(-1); }
    Stretch(const Stretch&) = delete;
    Stretch& operator=(const Stretch&) = delete;

   private:
    WsiPresenter& owner_;
    uint32_t phase_;
    Timer timer_;
    int64_t start_ = 0;
    bool open_ = true;
  };

  PresentStatus present_frame(const std::shared_ptr<const vk::RenderImage>& image, uint32_t width,
                              uint32_t height, std::vector<uint8_t>* capture, std::shared_ptr<void>& lease);
  PresentStatus skip(SkipReason reason);
  PresentStatus skip_after_limit(SkipReason reason);
  PresentStatus acquire_exclusive(bool focused);
  void record_copy(CopySlot& slot, PresentRecord& record, VkImage source, uint32_t width, uint32_t height,
                   bool capture, bool& cleared, bool& scaled);
  VkResult present_queue();
  bool relayable() const;
  PresentStatus relay_present(CopySlot& slot);
  // finish_relayed_present, true when the relayed copy was late and is
  // outstanding again.
  bool settle_relayed_present() noexcept;
  PresentStatus record_frame_outcome(PresentStatus status);
  void wait_copy_slot_or_throw(CopySlot& slot);
  void capture_presentation();
  void log_exclusive_admission();
  void sample_past_timing(uint64_t tick_ms);
  void restart_timing_history();
  double timer_ms(Timer timer) const;
  uint64_t frame_timeout() const;
  bool fast() const;

  void log_generation(int level, const char* operation, int32_t result) const;
  PresentStatus refuse_generation(const char* operation);
  VkResult wait_fence(VkFence fence) const;
  VkResult wait_copy_slot(CopySlot& slot, uint64_t timeout_ns);
  VkResult legacy_cold_idle();
  VkResult release_acquired_image();
  void release_copy_slot(CopySlot& slot);
  void close_limiter_timer();

  // 1. The renderer's table, borrowed.
  const VulkanDispatch& api_;
  // 2. The presentation target.
  PresentationTarget target_;
  // 3.
  vk::AdapterLuid adapter_luid_{};
  // 4.
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device_ = VK_NULL_HANDLE;
  // 5 to 7.
  bool surface_maintenance1_ = false;
  bool legacy_copy_fence_ = true;
  bool legacy_present_outstanding_ = false;
  bool legacy_presented_since_idle_ = false;
  // 8, 9.
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  // 10 to 12.
  std::array<CopySlot, 2> copy_slots_{};
  VkFence acquisition_fence_ = VK_NULL_HANDLE;
  VkBuffer capture_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory capture_memory_ = VK_NULL_HANDLE;
  void* capture_mapped_ = nullptr;
  uint64_t capture_bytes_ = 0;
  // 13, 14: the marks of the generation.
  bool transfer_src_ = false;
  bool preserve_aspect_ = false;
  bool acquisition_pending_ = false;
  bool image_acquired_ = false;
  bool acquired_suboptimal_ = false;
  bool rebuild_needed_ = true;
  bool failed_ = false;
  bool device_lost_ = false;
  uint32_t acquired_image_ = 0;
  // 15, 16.
  VkExtent2D extent_{};
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;
  uint64_t generation_ = 0;
  // A fence wait longer than this counts as a hung device.
  uint64_t fence_wait_ns_ = 5'000'000'000ull;
  uint64_t frame_ = 0;
  uint64_t clears_ = 0;
  uint64_t scaled_copies_ = 0;
  // 17, 18.
  std::array<CpuTimer, 10> timers_{};
  std::array<uint64_t, 9> outcomes_{};
  // 19.
  std::mutex mutex_;
  PresentationLifecycle lifecycle_;
  // 20: the frame limiter; the timer is a HANDLE. The cadence keeps the
  // counter frequency, the period and the next deadline.
  void* limiter_timer_ = nullptr;
  int64_t limiter_frequency_ = 0;
  FrameCadence limiter_;
  FrameCadence::Clock* limiter_clock_ = nullptr;  // a test's clock in place of the timer
  int64_t counter_frequency_ = 0;                 // for the CPU timers' milliseconds
  // 21, 22.
  std::vector<PresentRecord> present_records_;
  std::vector<const char*> device_extensions_;
  // 23, 24: exclusive and latest-frame state.
  bool exclusive_available_ = false;
  bool exclusive_this_generation_ = false;
  bool exclusive_lost_ = false;
  bool present_wait_ = false;
  bool latest_frame_active_ = false;
  bool latest_frame_requested_ = false;
  bool exclusive_last_focus_ = false;
  bool exclusive_attempted_ = false;
  bool exclusive_held_ = false;
  uint64_t last_present_id_ = 0;
  bool last_present_pending_ = false;
  uint64_t present_id_counter_ = 0;
  // 25: display timing.
  bool display_timing_available_ = false;
  bool display_timing_sampling_ = false;
  bool timing_ids_exhausted_ = false;
  bool refresh_sampled_ = false;
  uint32_t last_timing_id_ = 0;
  uint64_t first_timing_id_ = 1;
  uint64_t last_refresh_sample_ms_ = 0;
  uint64_t timing_history_generation_ = 0;
  vk::PresentTimingHistory timing_history_;
  void* refresh_monitor_ = nullptr;  // HMONITOR of the last refresh sample
  uint32_t refresh_numerator_ = 0;
  uint32_t refresh_denominator_ = 0;
  bool refresh_valid_ = false;
  // The reason a skip of the current frame counts under.
  SkipReason skip_reason_ = SkipReason::Other;
  bool layout_logged_ = false;
  // 26: feature records linked into the device create info.
  VkPhysicalDeviceSwapchainMaintenance1FeaturesEXT maintenance_features_{};
  VkPhysicalDevicePresentIdFeaturesKHR present_id_features_{};
  VkPhysicalDevicePresentWaitFeaturesKHR present_wait_features_{};
  // 27.
  Entries fn_{};
  bool destroyed_ = false;
  // 28: presents handed to the relay. The queue lock outlives the relay,
  // whose thread takes it.
  std::mutex queue_mutex_;
  std::unique_ptr<vk::PresentRelay> relay_;
  std::optional<PresentStatus> relayed_failure_;
#if VORLA_TEST_SEAMS
  std::function<void()> relayed_copy_wait_hook_;
#endif
};

// Chooses the instance extensions presentation needs and writes them into
// `info`; `surface_maintenance1` tells whether that optional one is enabled.
bool prepare_wsi_instance_extensions(const VulkanDispatch& api, VkInstanceCreateInfo& info,
                                     bool& surface_maintenance1);

}  // namespace vorla
