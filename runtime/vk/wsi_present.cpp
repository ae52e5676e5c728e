// The per-frame present: pacing, exclusive fullscreen, acquisition, the copy
// of the render image into the swapchain image, the queue present and the
// optional capture of what was presented.
#include "runtime/core/qpc.h"
#include "runtime/vk/wsi_presenter.h"

#include <windows.h>

#define VK_USE_PLATFORM_WIN32_KHR
#include <vulkan/vulkan_win32.h>

#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/core/window/presentation_lifecycle_export.h"
#include "runtime/core/window/window_lifecycle_trace.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/vk/operation_error.h"
#include "runtime/vk/swapchain_policy.h"
#include "runtime/vk/wsi_internal.h"

namespace vorla {
namespace {

using vk::make_struct;
using vk::OperationError;
using wsi::as;
using wsi::check_wsi_result;
using wsi::log_at;

// Lifecycle phases of the present path.
constexpr uint32_t kPhasePresent = 0;
constexpr uint32_t kPhaseLimiter = 1;
constexpr uint32_t kPhaseAcquireCall = 4;
constexpr uint32_t kPhaseReuseWait = 5;
constexpr uint32_t kPhaseCopySubmit = 6;
constexpr uint32_t kPhaseQueuePresent = 7;
constexpr uint32_t kPhasePrepare = 9;
constexpr uint32_t kPhaseAcquisitionWait = 10;
constexpr uint32_t kPhaseCopyWait = 11;
constexpr uint32_t kPhaseFastPoll = 12;
constexpr uint32_t kNoPhase = 255;  // a stretch timed without a lifecycle phase of its own

int64_t counter_now() { return static_cast<int64_t>(qpc_now()); }

// An acquire with a zero timeout answers VK_NOT_READY and one with a real timeout VK_TIMEOUT,
// while fence waits answer VK_TIMEOUT; callers treat both as busy.
bool not_ready(VkResult result) { return result == VK_NOT_READY || result == VK_TIMEOUT; }

uint64_t handle_number(const void* handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

// Covers one mip level and one layer of a colour image, with no queue family transfer. Passing
// VK_IMAGE_LAYOUT_UNDEFINED as the old layout lets the driver discard the contents.
void image_barrier(const VulkanDispatch& api, VkCommandBuffer commands, VkImage image, VkImageLayout from,
                   VkImageLayout to, VkAccessFlags source_access, VkAccessFlags target_access,
                   VkPipelineStageFlags source_stage, VkPipelineStageFlags target_stage) {
  auto barrier = make_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  barrier.srcAccessMask = source_access;
  barrier.dstAccessMask = target_access;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  api.vkCmdPipelineBarrier(commands, source_stage, target_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

constexpr VkImageSubresourceLayers kColourLayer{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};

}  // namespace

// ---------------------------------------------------------------- stretches

WsiPresenter::Stretch::Stretch(WsiPresenter& owner, uint32_t phase, Timer timer)
    : owner_(owner), phase_(phase), timer_(timer) {
  // A phase number outside the lifecycle's range, such as kNoPhase, leaves the lifecycle alone and
  // feeds only the CPU timer.
  if (phase_ < kLifecyclePhaseCount) owner_.lifecycle_.begin_presentation_phase(phase_);
  if (owner_.timers_[timer_].enabled) start_ = counter_now();
}

void WsiPresenter::Stretch::end(int64_t status) {
  // The first call closes the stretch and later ones do nothing, so its time is added and its
  // phase recorded once.
  if (!open_) return;
  open_ = false;
  CpuTimer& timer = owner_.timers_[timer_];
  if (timer.enabled) {
    ++timer.calls;
    timer.ticks += static_cast<uint64_t>(counter_now() - start_);
  }
  if (phase_ < kLifecyclePhaseCount && owner_.lifecycle_.enabled()) {
    owner_.lifecycle_.record_presentation_phase_now(phase_, status, true);
  }
}

double WsiPresenter::timer_ms(Timer timer) const {
  if (counter_frequency_ <= 0) return 0.0;
  // Ticks are scaled to milliseconds by the counter's frequency: 25,000 ticks at 10,000,000 per
  // second give 2.5 ms.
  return static_cast<double>(timers_[timer].ticks) * 1000.0 / static_cast<double>(counter_frequency_);
}

// Callers get the totals by position, so the order is part of the contract. The acquire entry is
// the whole acquisition stage, call and fence wait together.
std::array<double, 6> WsiPresenter::frame_timer_totals_ms() const {
  return {timer_ms(kTimerAcquire), timer_ms(kTimerReuseWait), timer_ms(kTimerCopySubmit),
          timer_ms(kTimerCopyWait), timer_ms(kTimerQueuePresent), timer_ms(kTimerLimiter)};
}

bool WsiPresenter::fast() const { return target_.vsync == static_cast<uint32_t>(vk::VsyncMode::Fast); }

// Zero turns the waits of a Fast frame into polls: a busy object skips the frame instead of
// blocking it. Other modes wait up to fence_wait_ns_.
uint64_t WsiPresenter::frame_timeout() const { return fast() ? 0 : fence_wait_ns_; }

// ---------------------------------------------------------------- outcomes

PresentStatus WsiPresenter::skip(SkipReason reason) {
  skip_reason_ = reason;
  return PresentStatus::Retry;
}

// For skips decided before the frame has reached its own limiter wait. Pacing them keeps a caller
// that retries at once from spinning; a failed wait turns the skip into a failure.
PresentStatus WsiPresenter::skip_after_limit(SkipReason reason) {
  if (!wait_frame_limit()) return PresentStatus::Failed;
  return skip(reason);
}

PresentStatus WsiPresenter::record_frame_outcome(PresentStatus status) {
  const auto bump = [](uint64_t& counter) {
    // The counters stop at their largest value instead of wrapping to zero.
    if (counter != std::numeric_limits<uint64_t>::max()) ++counter;
  };
  if (status == PresentStatus::Retry) {
    // A skipped frame is counted twice, once in the total and once under its reason, so
    // skip_reason_ has to be set before a Retry gets here.
    bump(outcomes_[kOutcomeSkipped]);
    bump(outcomes_[outcome_index(skip_reason_)]);
  }
  if (!lifecycle_.enabled()) return status;
  // Closes the phase that present() opened, with the frame's final status as its value.
  lifecycle_.record_presentation_phase_now(kPhasePresent, static_cast<int64_t>(status), true);
  bool admitted = false;
  {
    // The lock covers only the claim. The export runs after it is released, so writing it does not
    // hold up other users of mutex_.
    std::lock_guard lock(mutex_);
    if (lifecycle_.export_requested()) {
      // An export at most every other second keeps a stalling window from
      // writing a file per frame.
      const uint64_t spacing = 2 * static_cast<uint64_t>(lifecycle_.frequency());
      admitted = lifecycle_.claim_export(static_cast<uint64_t>(counter_now()), spacing);
    }
  }
  if (admitted) export_presentation_lifecycle(lifecycle_, target_.owner.get(), kLifecycleDomainVulkan);
  return status;
}

// ---------------------------------------------------------------- present

PresentStatus WsiPresenter::present(std::shared_ptr<const vk::RenderImage> image, uint32_t width, uint32_t height,
                                    std::vector<uint8_t>* capture, std::shared_ptr<void> lease) {
  // Emptied before anything can fail, so that old pixels never pass for this
  // frame's capture.
  if (capture != nullptr) capture->clear();
  // A Retry that names no reason then counts as Other, not under the reason of an earlier frame.
  skip_reason_ = SkipReason::Other;
  if (lifecycle_.enabled()) {
    WindowSnapshot snapshot{};
    if (target_.owner) snapshot = target_.owner->snapshot();
    // The owner's snapshot may describe another window than the one presented to; an empty one is
    // used then, so that its epoch and thread are not credited to this window.
    if (snapshot.window != handle_number(target_.window)) snapshot = WindowSnapshot{};
    lifecycle_.set_presentation_context(snapshot.window, snapshot.epoch, snapshot.process, snapshot.thread,
                                        generation_);
    std::lock_guard lock(mutex_);
    lifecycle_.set_present_window(handle_number(target_.window));
  }
  lifecycle_.begin_presentation_phase(kPhasePresent);

  PresentStatus status;
  {
    // Held for the whole frame, so that window sizes read during it are in physical pixels. If it
    // cannot be entered, the frame is not attempted and the surface is reported lost.
    PerMonitorDpiScope scope = enter_per_monitor_dpi_scope();
    if (!scope.entered()) {
      log_generation(1, "physical client coordinates", VK_ERROR_SURFACE_LOST_KHR);
      failed_ = true;
      status = PresentStatus::SurfaceLost;
    } else {
      try {
        status = present_frame(image, width, height, capture, lease);
      } catch (const OperationError& error) {
        // Lasting: while failed_ is set, present_frame refuses each later frame before it touches
        // the swapchain.
        failed_ = true;
        const auto result = static_cast<VkResult>(error.result());
        // Only these two losses keep a status of their own through classify_result; other
        // operation errors become a plain Failed.
        if (result == VK_ERROR_DEVICE_LOST || result == VK_ERROR_SURFACE_LOST_KHR) {
          status = classify_result(result, error.what());
        } else {
          log_message(LogLevel::Error, "Vulkan WSI frame failed: %s", error.what());
          status = PresentStatus::Failed;
        }
      } catch (const std::exception& error) {
        failed_ = true;
        log_message(LogLevel::Error, "Vulkan WSI frame failed: %s", error.what());
        status = PresentStatus::Failed;
      }
    }
  }
  return record_frame_outcome(status);
}

// Presented here means that the frame may go on, not that anything was shown. Other statuses end
// the frame in present_frame.
PresentStatus WsiPresenter::acquire_exclusive(bool focused) {
  if (!focused) return skip_after_limit(SkipReason::ExclusiveWithoutFocus);
  // Focus has come back since the last attempt, so one new attempt is allowed.
  if (!exclusive_last_focus_) {
    exclusive_last_focus_ = true;
    exclusive_attempted_ = false;
  }
  // One attempt per focus period: once tried, the driver is not asked again on each frame,
  // whatever it answered.
  if (exclusive_held_ || exclusive_attempted_) return PresentStatus::Presented;
  exclusive_attempted_ = true;

  log_exclusive_admission();
  const bool timed = log_level_enabled(LogLevel::Info) && counter_frequency_ > 0;
  const int64_t start = timed ? counter_now() : 0;
  const VkResult result = as<PFN_vkAcquireFullScreenExclusiveModeEXT>(fn_.acquire_exclusive)(device_, swapchain_);
  const double elapsed_ms =
      timed ? static_cast<double>(counter_now() - start) * 1000.0 / static_cast<double>(counter_frequency_) : -1.0;
  exclusive_held_ = result == VK_SUCCESS;
  // Success and a plain refusal are logged at level 2, since the code below has a fallback for the
  // refusal; other results are logged at level 1.
  log_at(result == VK_SUCCESS || result == VK_ERROR_INITIALIZATION_FAILED ? 2 : 1,
         "Vulkan exclusive acquisition: window=%p monitor=%p result=%d generation=%llu mode=%d elapsed_ms=%.3f "
         "foreground_after=%p",
         static_cast<void*>(target_.window), static_cast<void*>(target_.monitor), static_cast<int>(result),
         static_cast<unsigned long long>(generation_), static_cast<int>(present_mode_), elapsed_ms,
         static_cast<void*>(GetForegroundWindow()));
  if (result == VK_SUCCESS) return PresentStatus::Presented;
  if (result == VK_ERROR_INITIALIZATION_FAILED) {
    // First refusal in Fast mode with MAILBOX: keep exclusive mode but ask for a FIFO swapchain
    // whose presents are paced by present waits. If that one is refused too, latest_frame_active_
    // is already set, so the other branch gives up exclusive mode and the rebuilds do not go round
    // in a loop.
    if (fast() && present_mode_ == VK_PRESENT_MODE_MAILBOX_KHR && present_wait_ && !latest_frame_active_) {
      latest_frame_requested_ = true;
      log_message(LogLevel::Info,
                  "Vulkan Fast Exclusive: MAILBOX acquisition refused; negotiating exclusive FIFO with nonblocking "
                  "latest-frame display scheduling");
    } else {
      // Also makes present_frame treat the window as focused from now on, since a composed window
      // may be presented to in the background.
      exclusive_lost_ = true;
      latest_frame_requested_ = false;
      log_message(LogLevel::Info,
                  "Vulkan exclusive acquisition unavailable; rebuilding for borderless composition, retry on Reset");
    }
    rebuild_needed_ = true;
    return PresentStatus::Rebuild;
  }
  return classify_result(result, "acquire fullscreen exclusive");
}

PresentStatus WsiPresenter::present_frame(const std::shared_ptr<const vk::RenderImage>& image, uint32_t width,
                                          uint32_t height, std::vector<uint8_t>* capture,
                                          std::shared_ptr<void>& lease) {
  // The swapchain is touched below: the relayed present comes first.
  const bool relayed_copy_late = settle_relayed_present();
  // Reports once what the relay learned about the previous frame. It comes before the failed_
  // test, which would flatten a status such as SurfaceLost to Failed.
  if (relayed_failure_) return *std::exchange(relayed_failure_, std::nullopt);
  if (failed_ || device_ == VK_NULL_HANDLE || !image || image->image == VK_NULL_HANDLE || width == 0 ||
      height == 0) {
    return PresentStatus::Failed;
  }
  // This frame has waited out the copy's time as a frame that waits for its
  // own copy does; like that one it skips, and the next presents the copy.
  if (relayed_copy_late) return skip_after_limit(SkipReason::CopySlotBusy);

  HWND window = target_.window;
  // Focus matters only while exclusive mode is wanted and not given up; then the window must be in
  // front, visible and not minimised.
  const bool focused = !target_.exclusive || exclusive_lost_ ||
                       (GetForegroundWindow() == window && IsWindowVisible(window) && !IsIconic(window));

  if (exclusive_this_generation_ && !focused) {
    // Both flags are cleared so that acquire_exclusive tries again when focus returns.
    exclusive_last_focus_ = false;
    exclusive_attempted_ = false;
    if (exclusive_held_) {
      const VkResult result = as<PFN_vkReleaseFullScreenExclusiveModeEXT>(fn_.release_exclusive)(device_, swapchain_);
      // A mode the system has already taken away counts as released; any other error ends the
      // frame.
      if (result != VK_SUCCESS && result != VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT) {
        return classify_result(result, "release fullscreen exclusive");
      }
      exclusive_held_ = false;
      // Otherwise the first latest-frame present after focus returns would poll an id from the
      // released period and could be skipped for it.
      last_present_pending_ = false;
      log_message(LogLevel::Info, "Vulkan exclusive released on focus loss: result=%d", static_cast<int>(result));
    }
    return skip_after_limit(SkipReason::ExclusiveWithoutFocus);
  }

  // Keeps at most one present waiting in latest-frame mode. While id 7 is not yet shown, the
  // zero-timeout wait says so and newer frames are dropped instead of queued; once it is shown,
  // the next frame goes out as id 8. A swapchain due for a rebuild is not polled.
  if (latest_frame_active_ && !rebuild_needed_ && last_present_pending_) {
    Stretch poll(*this, kPhaseFastPoll, kTimerFastPoll);
    const VkResult result = fn_.wait_for_present(device_, swapchain_, last_present_id_, 0);
    poll.end(result);
    if (result == VK_SUCCESS) {
      last_present_pending_ = false;
    } else if (not_ready(result)) {
      return skip_after_limit(SkipReason::LatestFramePending);
    } else {
      return classify_result(result, "poll Fast display completion");
    }
  }

  {
    Stretch prepare(*this, kPhasePrepare, kTimerPrepare);
    // Runs before the exclusive step and the copy, which use swapchain_ and extent_. Presented
    // means there is a swapchain to go on with; a Retry is paced like the other early skips.
    const PresentStatus prepared = create_swapchain();
    prepare.end(static_cast<int64_t>(prepared));
    if (prepared == PresentStatus::Retry) return skip_after_limit(SkipReason::SwapchainUnavailable);
    if (prepared != PresentStatus::Presented) return prepared;
  }

  if (exclusive_this_generation_) {
    const PresentStatus admitted = acquire_exclusive(focused);
    if (admitted != PresentStatus::Presented) return admitted;
  }

  // Paces the frame before a new image is acquired, so the sleep does not keep one from the
  // swapchain. Skips below this line use skip(), as a second wait would halve the rate.
  if (!wait_frame_limit()) return PresentStatus::Failed;

  const uint64_t timeout = frame_timeout();
  // A capture has to have its pixels, so its copy gets the full wait even in Fast mode.
  const uint64_t copy_timeout = capture != nullptr ? fence_wait_ns_ : timeout;
  // Without present fences the copy must be finished on the CPU before it is presented. An earlier
  // frame submitted its copy but gave up waiting, and frame_ did not advance, so frame_ & 1 still
  // names its slot. That copy is presented now in place of this call's image; only a capture goes
  // on to copy its own image as well.
  if (legacy_copy_fence_ && legacy_present_outstanding_) {
    CopySlot& outstanding = copy_slots_[frame_ & 1];
    const VkResult waited = wait_copy_slot(outstanding, copy_timeout);
    if (not_ready(waited)) return skip(SkipReason::CopySlotBusy);
    check_wsi_result(waited, "wait legacy presentation copy");
    const PresentStatus presented = classify_result(present_queue(), "present completed legacy copy");
    if (presented != PresentStatus::Presented || capture == nullptr) return presented;
  }

  // Two slots take turns by the frame counter's lowest bit: frame 6 uses slot 0 and frame 7 slot
  // 1. The slot's earlier copy must be done before its fence and command pool are reset below.
  CopySlot& slot = copy_slots_[frame_ & 1];
  {
    const VkResult waited = wait_copy_slot(slot, timeout);
    // Only Fast treats a busy slot as a skip; in other modes a timeout goes on to check_wsi_result
    // as an error.
    if (fast() && not_ready(waited)) return skip(SkipReason::CopySlotBusy);
    check_wsi_result(waited, "wait presentation copy slot");
  }

  // The capture is read back from the swapchain image itself, which record_copy turns into a
  // transfer source for it.
  if (capture != nullptr && !transfer_src_) {
    log_generation(1, "presentation capture unsupported", VK_ERROR_FORMAT_NOT_SUPPORTED);
    failed_ = true;
    return PresentStatus::Failed;
  }

  Stretch acquisition(*this, kNoPhase, kTimerAcquire);
  // An image kept from a skipped frame is used again. Acquiring another would leave the first one
  // held without ever being presented.
  if (!image_acquired_) {
    Stretch acquire(*this, kPhaseAcquireCall, kTimerAcquireCall);
    // The fence must be unsignalled when it is handed to the acquire. It is left alone while an
    // image is held, because that acquisition may still be pending on it.
    check_wsi_result(api_.vkResetFences(device_, 1, &acquisition_fence_), "reset acquisition fence");
    uint32_t index = 0;
    const VkResult result =
        fn_.acquire_next_image(device_, swapchain_, timeout, VK_NULL_HANDLE, acquisition_fence_, &index);
    acquire.end(result);
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
      // Set beforehand, because classify_result may answer Retry and the outcome is then counted
      // under this reason.
      skip_reason_ = SkipReason::AcquisitionNotReady;
      return classify_result(result, "acquire");
    }
    acquired_image_ = index;
    acquisition_pending_ = true;
    image_acquired_ = true;
    // A suboptimal image can still be presented, so the frame goes on and the rebuild is asked for
    // only after its present.
    acquired_suboptimal_ = result == VK_SUBOPTIMAL_KHR;
  }
  if (acquisition_pending_) {
    Stretch wait(*this, kPhaseAcquisitionWait, kTimerAcquisitionWait);
    const VkResult result = api_.vkWaitForFences(device_, 1, &acquisition_fence_, VK_TRUE, timeout);
    wait.end(result);
    // Leaves image_acquired_ and acquisition_pending_ set, so the next frame polls the same fence
    // for the same image.
    if (fast() && not_ready(result)) return skip(SkipReason::AcquisitionNotReady);
    if (result != VK_SUCCESS) {
      failed_ = true;
      return classify_result(result, "wait acquisition");
    }
    acquisition_pending_ = false;
  }
  acquisition.end(VK_SUCCESS);

  PresentRecord& record = present_records_.at(acquired_image_);
  // The image's previous present must be through with its semaphore and fence before either is
  // used again. A Fast skip here keeps the acquired image for the next frame.
  if (!legacy_copy_fence_ && record.fence_pending) {
    Stretch wait(*this, kPhaseReuseWait, kTimerReuseWait);
    const VkResult result = api_.vkWaitForFences(device_, 1, &record.fence, VK_TRUE, timeout);
    wait.end(result);
    if (fast() && not_ready(result)) return skip(SkipReason::PresentFenceBusy);
    if (result != VK_SUCCESS) {
      failed_ = true;
      return classify_result(result, "wait present reuse");
    }
    record.fence_pending = false;
  }

  Stretch submit(*this, kPhaseCopySubmit, kTimerCopySubmit);
  // May replace capture_buffer_, so it has to run before record_copy puts the handle into the
  // commands.
  if (capture != nullptr) capture_presentation();
  // Fences are reset only after the last skip before the submit. A skip between the two would
  // leave a fence that nothing will signal, and the next wait on it would time out.
  if (!legacy_copy_fence_) check_wsi_result(api_.vkResetFences(device_, 1, &record.fence), "reset present fence");
  check_wsi_result(api_.vkResetFences(device_, 1, &slot.fence), "reset copy fence");
  check_wsi_result(api_.vkResetCommandPool(device_, slot.pool, 0), "reset presentation pool");
  auto begin = make_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  check_wsi_result(api_.vkBeginCommandBuffer(slot.commands, &begin), "begin presentation copy");

  bool cleared = false;
  bool scaled = false;
  // Same inputs as in record_copy, so the rectangle stored in the record after the submit is the
  // one that was drawn.
  const vk::PlacementRect rect = vk::place_render_image(width, height, extent_.width, extent_.height, preserve_aspect_);
  if (!layout_logged_) {
    layout_logged_ = true;
    log_at(2, "Vulkan presentation layout: render=%ux%u output=%ux%u rectangle=%u,%u,%u,%u", width, height,
           extent_.width, extent_.height, static_cast<unsigned>(rect.x), static_cast<unsigned>(rect.y), rect.width,
           rect.height);
  }
  record_copy(slot, record, image->image, width, height, capture != nullptr, cleared, scaled);

  // The slot now owns the hold on the render image until its fence proves the copy done.
  slot.image = image;
  slot.lease = std::move(lease);
  auto submit_info = make_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &slot.commands;
  // The present waits on this semaphore on the GPU. In the legacy path the copy's fence is waited
  // for on the CPU instead, so no semaphore is signalled.
  if (!legacy_copy_fence_) {
    submit_info.signalSemaphoreCount = 1;
    submit_info.pSignalSemaphores = &record.semaphore;
  }
  VkResult submitted;
  {
    // Vulkan requires calls on one queue to be serialised, and the relay is given the same mutex
    // for its presents from another thread.
    std::lock_guard queue(queue_mutex_);
    submitted = api_.vkQueueSubmit(queue_, 1, &submit_info, slot.fence);
  }
  submit.end(submitted);
  check_wsi_result(submitted, "submit presentation copy");
  // Set only once the submit has succeeded, since otherwise nothing would signal the slot's fence.
  slot.pending = true;
  record.x = rect.x;
  record.y = rect.y;
  record.width = rect.width;
  record.height = rect.height;
  // Tells the next copy into this image that it holds a picture drawn at the stored rectangle,
  // which is what lets record_copy keep the bars.
  record.initialized = true;
  // Stays set until the copy is presented or handed over, so a timeout below leaves the copy for
  // the next call to finish.
  if (legacy_copy_fence_) legacy_present_outstanding_ = true;
  if (cleared) ++clears_;
  if (scaled) ++scaled_copies_;

  if (capture != nullptr) {
    // The mapped memory may be read only after the copy's fence has signalled. Rows are tightly
    // packed with 4 bytes a pixel, so 1920x1080 gives 8,294,400 bytes.
    wait_copy_slot_or_throw(slot);
    const size_t bytes = size_t{extent_.width} * extent_.height * 4;
    const auto* mapped = static_cast<const uint8_t*>(capture_mapped_);
    capture->assign(mapped, mapped + bytes);
    // Captures are handed out in BGRA order whatever the swapchain's format is.
    if (format_ == VK_FORMAT_R8G8B8A8_UNORM) vk::swap_red_blue(capture->data(), capture->size());
    log_at(3, "Vulkan WSI: capture generation=%llu image=%u bytes=%zu", static_cast<unsigned long long>(generation_),
           acquired_image_, capture->size());
  }

  // A capture has already waited for its copy and is presented here; the relay takes other frames
  // when it can, so that this thread need not wait for the copy.
  if (capture == nullptr && relayable()) return relay_present(slot);
  if (legacy_copy_fence_) {
    const VkResult waited = wait_copy_slot(slot, copy_timeout);
    // The copy stays outstanding and frame_ unchanged, which is how the next call finds and
    // presents it.
    if (not_ready(waited)) return skip(SkipReason::CopySlotBusy);
    check_wsi_result(waited, "wait legacy presentation copy");
  }

  const VkResult presented = present_queue();
  log_at(3,
         "Vulkan WSI CPU timing cumulative: frames=%llu prepare_available=%u prepare_calls=%llu prepare_ms=%.6f "
         "acquire_ms=%.6f reuse_wait_ms=%.6f copy_submit_ms=%.6f copy_wait_ms=%.6f present_ms=%.6f",
         static_cast<unsigned long long>(frame_), timers_[kTimerPrepare].enabled ? 1u : 0u,
         static_cast<unsigned long long>(timers_[kTimerPrepare].calls), timer_ms(kTimerPrepare),
         timer_ms(kTimerAcquire), timer_ms(kTimerReuseWait), timer_ms(kTimerCopySubmit), timer_ms(kTimerCopyWait),
         timer_ms(kTimerQueuePresent));
  return classify_result(presented, "present");
}

// Takes the swapchain image from its old layout to transfer destination, through transfer source
// for a capture, and then to the present layout. cleared and scaled are only ever set to true, so
// the caller starts them as false.
void WsiPresenter::record_copy(CopySlot& slot, PresentRecord& record, VkImage source, uint32_t width,
                               uint32_t height, bool capture, bool& cleared, bool& scaled) {
  const VkCommandBuffer commands = slot.commands;
  const VkImage target = record.image;
  const vk::PlacementRect rect = vk::place_render_image(width, height, extent_.width, extent_.height, preserve_aspect_);
  // With letterboxing the bars drawn before stay valid, so the image keeps
  // its contents; otherwise the whole image is rewritten and may be discarded.
  const bool keep = preserve_aspect_ && record.initialized;
  // The acquisition was already waited for on the CPU, so the barrier has no earlier GPU work to
  // wait for.
  image_barrier(api_, commands, target, keep ? VK_IMAGE_LAYOUT_PRESENT_SRC_KHR : VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);

  // vkCmdCopyImage moves raw texels without scaling or format conversion, so it serves only an
  // equal size and format. The rest goes through the blit, which also counts as scaled when only
  // the format differs.
  if (extent_.width == width && extent_.height == height && format_ == VK_FORMAT_B8G8R8A8_UNORM) {
    VkImageCopy region{};
    region.srcSubresource = kColourLayer;
    region.dstSubresource = kColourLayer;
    region.extent = {width, height, 1};
    api_.vkCmdCopyImage(commands, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  } else {
    const vk::PlacementRect drawn{record.x, record.y, record.width, record.height};
    const bool bars = !vk::covers_output(rect, extent_.width, extent_.height);
    // A 1920x1080 rectangle at y 60 in a 1920x1200 output leaves 60 rows above and below it. They
    // are painted black when the old contents were discarded or the rectangle has moved since this
    // image was last drawn; otherwise the earlier bars are still right.
    if (bars && !(keep && drawn == rect)) {
      const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      api_.vkCmdClearColorImage(commands, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
      // Clear and blit are both transfer writes to the same image. Without this barrier their
      // order is not guaranteed and the black could land on top of the picture.
      image_barrier(api_, commands, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
      cleared = true;
    }
    VkImageBlit blit{};
    blit.srcSubresource = kColourLayer;
    blit.srcOffsets[1] = {static_cast<int32_t>(width), static_cast<int32_t>(height), 1};
    blit.dstSubresource = kColourLayer;
    blit.dstOffsets[0] = {rect.x, rect.y, 0};
    // The second offset is the corner just past the rectangle: 1920x1080 at 0,60 runs from 0,60 to
    // 1920,1140.
    blit.dstOffsets[1] = {rect.x + static_cast<int32_t>(rect.width), rect.y + static_cast<int32_t>(rect.height), 1};
    fn_.cmd_blit_image(commands, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    scaled = true;
  }

  // Follows the layout and access the image was left in, so that the final barrier names the right
  // old state with and without a capture.
  VkImageLayout last = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  VkAccessFlags last_access = VK_ACCESS_TRANSFER_WRITE_BIT;
  if (capture) {
    image_barrier(api_, commands, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = kColourLayer;
    region.imageExtent = {extent_.width, extent_.height, 1};
    api_.vkCmdCopyImageToBuffer(commands, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, capture_buffer_, 1, &region);
    auto host = make_struct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host.buffer = capture_buffer_;
    host.size = VK_WHOLE_SIZE;
    // Makes the buffer's contents visible to the CPU; the fence alone proves that the copy
    // finished, not that the host can see its writes.
    api_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                              &host, 0, nullptr);
    last = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    last_access = VK_ACCESS_TRANSFER_READ_BIT;
  }
  // No later command here touches the image, so no access is named on the far side; the present is
  // ordered by the semaphore or by the CPU wait.
  image_barrier(api_, commands, target, last, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, last_access, 0,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  check_wsi_result(api_.vkEndCommandBuffer(commands), "end presentation copy");
}

VkResult WsiPresenter::present_queue() {
  PresentRecord& record = present_records_.at(acquired_image_);

  // Optional structures are put in front of the list one by one: with all in use it reads times,
  // id, fence. They are declared at function level because the driver follows these pointers
  // during the present call.
  const void* chain = nullptr;
  auto fence_info = make_struct<VkSwapchainPresentFenceInfoEXT>(VK_STRUCTURE_TYPE_SWAPCHAIN_PRESENT_FENCE_INFO_EXT);
  if (!legacy_copy_fence_) {
    fence_info.swapchainCount = 1;
    fence_info.pFences = &record.fence;
    chain = &fence_info;
  }
  auto id_info = make_struct<VkPresentIdKHR>(VK_STRUCTURE_TYPE_PRESENT_ID_KHR);
  uint64_t present_id = 0;
  if (latest_frame_active_) {
    // One more would wrap to 0, which means no identifier in this function, and present ids have
    // to keep rising.
    if (present_id_counter_ == std::numeric_limits<uint64_t>::max()) {
      throw std::overflow_error("Fast present identifier exhausted");
    }
    present_id = present_id_counter_ + 1;
    id_info.pNext = chain;
    id_info.swapchainCount = 1;
    id_info.pPresentIds = &present_id;
    chain = &id_info;
  }
  auto times_info = make_struct<VkPresentTimesInfoGOOGLE>(VK_STRUCTURE_TYPE_PRESENT_TIMES_INFO_GOOGLE);
  VkPresentTimeGOOGLE time{};
  const bool sampled = display_timing_available_ && display_timing_sampling_;
  if (sampled && !timing_ids_exhausted_) {
    // Display timing ids are only 32 bits wide. When they run out this present still goes out,
    // just without an id, and telemetry stops.
    if (last_timing_id_ == std::numeric_limits<uint32_t>::max()) {
      timing_ids_exhausted_ = true;
      restart_timing_history();
      log_at(3, "Vulkan display telemetry: present identifier exhausted; unavailable until swapchain recreation");
    } else {
      time.presentID = ++last_timing_id_;
      // Zero asks for no particular time, so the timing request only measures and does not delay
      // the present.
      time.desiredPresentTime = 0;
      times_info.pNext = chain;
      times_info.swapchainCount = 1;
      times_info.pTimes = &time;
      chain = &times_info;
    }
  }

  auto info = make_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
  info.pNext = chain;
  if (!legacy_copy_fence_) {
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &record.semaphore;
  }
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain_;
  info.pImageIndices = &acquired_image_;
  Stretch stretch(*this, kPhaseQueuePresent, kTimerQueuePresent);
  VkResult result;
  {
    std::lock_guard queue(queue_mutex_);
    result = fn_.queue_present(queue_, &info);
  }
  stretch.end(result);
  // The id counts as used whatever the result, so that it is not handed to the driver a second
  // time.
  if (present_id != 0) present_id_counter_ = present_id;

  const bool shown = result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR;
  // With these errors the present was still queued: its semaphore wait takes place and the image
  // goes back to the swapchain. After other errors the image stays marked as held.
  if (shown || result == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT || result == VK_ERROR_OUT_OF_DATE_KHR ||
      result == VK_ERROR_SURFACE_LOST_KHR) {
    if (legacy_copy_fence_) {
      legacy_presented_since_idle_ = true;
    } else {
      record.fence_pending = true;
    }
    image_acquired_ = false;
    legacy_present_outstanding_ = false;
    if (acquired_suboptimal_) rebuild_needed_ = true;
    acquired_suboptimal_ = false;
    if (shown && outcomes_[kOutcomePresented] != std::numeric_limits<uint64_t>::max()) {
      ++outcomes_[kOutcomePresented];
    }
  }
  // Only a present that was accepted can become visible, so only its id is kept for the
  // latest-frame poll.
  if (shown && present_id != 0) {
    last_present_id_ = present_id;
    last_present_pending_ = true;
  }
  if (shown && sampled) sample_past_timing(GetTickCount64());
  // Moves on to the other copy slot after any present call, failed or not.
  ++frame_;
  return result;
}

// ---------------------------------------------------------------- relayed presents

void WsiPresenter::relay_presents() {
  // A second call keeps the running relay.
  if (relay_) return;
  vk::PresentRelay::Calls calls;
  // Called on the relay's thread; what they read is set before the first
  // hand-over and left alone while a present is relayed.
  calls.wait_copy = [this](VkFence fence) {
#if VORLA_TEST_SEAMS
    if (relayed_copy_wait_hook_) relayed_copy_wait_hook_();
#endif
    return api_.vkWaitForFences(device_, 1, &fence, VK_TRUE, fence_wait_ns_);
  };
  calls.present = [this](const VkPresentInfoKHR& info) { return fn_.queue_present(queue_, &info); };
  // The relay gets the queue's mutex along with the calls, since its thread uses the same queue as
  // the submits here.
  relay_ = std::make_unique<vk::PresentRelay>(std::move(calls), queue_mutex_);
}

// The relay presents with nothing chained to the present: a frame that
// needs a present fence, an identifier, display timing, a capture or a
// Fast skip of a busy copy is presented here, as before.
bool WsiPresenter::relayable() const {
  return relay_ != nullptr && legacy_copy_fence_ && !fast() && !latest_frame_active_ && !display_timing_available_;
}

// Notes what present_queue notes of a present the driver took: the image is
// no longer the presenter's, and the next frame copies into the other slot.
// The slot keeps its render image and lease until its copy is proven done.
PresentStatus WsiPresenter::relay_present(CopySlot& slot) {
  // The fence goes along so that the relay can wait for this copy before it presents the image.
  relay_->hand_over({slot.fence, swapchain_, acquired_image_});
  legacy_presented_since_idle_ = true;
  image_acquired_ = false;
  legacy_present_outstanding_ = false;
  if (acquired_suboptimal_) rebuild_needed_ = true;
  acquired_suboptimal_ = false;
  ++frame_;
  // Returned before the driver has answered. The real result is picked up by
  // settle_relayed_present, which also counts the present as shown.
  return PresentStatus::Presented;
}

// Drops the late-copy answer, since no frame follows here to skip; a failure stays in
// relayed_failure_ for the next present_frame.
void WsiPresenter::finish_relayed_present() noexcept { settle_relayed_present(); }

// Collects the result of the last hand-over, if there is one. True means only that the copy was
// late and has been taken back; a failure returns false and is left in relayed_failure_.
bool WsiPresenter::settle_relayed_present() noexcept {
  if (!relay_) return false;
  const std::optional<vk::PresentRelay::Outcome> outcome = relay_->settle();
  if (!outcome) return false;
  if (not_ready(outcome->waited)) {
    // A copy still running when the wait gave up is slow, not lost: the
    // relay presented nothing, so the image is still held and its copy is
    // outstanding, as after a copy wait on this thread that times out. The
    // slot keeps the render image and lease until the copy's fence proves it
    // done, and the frame counter goes back to the frame that made the copy,
    // whose slot the outstanding-copy step waits on.
    image_acquired_ = true;
    legacy_present_outstanding_ = true;
    --frame_;
    log_generation(vk::log_level_for_result(outcome->waited), "relayed presentation copy late", outcome->waited);
    return true;
  }
  PresentStatus status;
  if (outcome->waited != VK_SUCCESS) {
    // As a copy wait on this thread that fails: the presenter has failed.
    failed_ = true;
    const VkResult waited = outcome->waited;
    status = waited == VK_ERROR_DEVICE_LOST || waited == VK_ERROR_SURFACE_LOST_KHR
                 ? classify_result(waited, "wait relayed presentation copy")
                 : PresentStatus::Failed;
    if (status == PresentStatus::Failed) log_generation(1, "wait relayed presentation copy", waited);
  } else {
    const VkResult presented = outcome->presented;
    // The frame's outcome is counted here, as relay_present could not yet know it.
    if ((presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR) &&
        outcomes_[kOutcomePresented] != std::numeric_limits<uint64_t>::max()) {
      ++outcomes_[kOutcomePresented];
    }
    status = classify_result(presented, "present");
  }
  // Kept for the next present_frame, because the call that handed the frame over has already
  // returned Presented.
  if (status != PresentStatus::Presented) relayed_failure_ = status;
  return false;
}

// ---------------------------------------------------------------- copy slots and capture

void WsiPresenter::wait_copy_slot_or_throw(CopySlot& slot) {
  // Uses the full fence wait even in Fast mode, where frame_timeout() would only poll.
  check_wsi_result(wait_copy_slot(slot, fence_wait_ns_), "wait presentation copy slot");
}

// Keeps one host-visible buffer mapped across captures and replaces it only when the image size
// changes.
void WsiPresenter::capture_presentation() {
  // The first factor is widened so that the product cannot wrap in 32 bits: 32768x32768 needs
  // 4,294,967,296 bytes, one more than the limit below allows.
  const uint64_t bytes = uint64_t{extent_.width} * extent_.height * 4;
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    throw OperationError(-1, "Presentation capture exceeds host address space");
  }
  if (capture_buffer_ != VK_NULL_HANDLE && capture_bytes_ == bytes) return;
  if (capture_mapped_ != nullptr) api_.vkUnmapMemory(device_, capture_memory_);
  if (capture_buffer_ != VK_NULL_HANDLE) api_.vkDestroyBuffer(device_, capture_buffer_, nullptr);
  if (capture_memory_ != VK_NULL_HANDLE) api_.vkFreeMemory(device_, capture_memory_, nullptr);
  // Cleared before anything is created again, so that a failure further down does not leave
  // handles to destroyed objects for the next call to destroy twice.
  capture_mapped_ = nullptr;
  capture_buffer_ = VK_NULL_HANDLE;
  capture_memory_ = VK_NULL_HANDLE;
  capture_bytes_ = 0;

  auto info = make_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = bytes;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  check_wsi_result(api_.vkCreateBuffer(device_, &info, nullptr, &capture_buffer_),
                   "create presentation capture buffer");
  VkMemoryRequirements requirements{};
  api_.vkGetBufferMemoryRequirements(device_, capture_buffer_, &requirements);
  VkPhysicalDeviceMemoryProperties memory{};
  api_.vkGetPhysicalDeviceMemoryProperties(physical_device_, &memory);
  // Coherent memory lets the CPU read the pixels without invalidating the mapping first.
  constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  uint32_t type = UINT32_MAX;
  for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
    // Bit i of memoryTypeBits allows type i: a mask of binary 0110 permits types 1 and 2. The
    // first permitted type with both properties is taken.
    if ((requirements.memoryTypeBits & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & kHost) == kHost) {
      type = i;
      break;
    }
  }
  if (type == UINT32_MAX) throw std::runtime_error("No coherent presentation capture memory");
  auto allocate = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = type;
  check_wsi_result(api_.vkAllocateMemory(device_, &allocate, nullptr, &capture_memory_),
                   "allocate presentation capture memory");
  check_wsi_result(api_.vkBindBufferMemory(device_, capture_buffer_, capture_memory_, 0),
                   "bind presentation capture memory");
  check_wsi_result(api_.vkMapMemory(device_, capture_memory_, 0, VK_WHOLE_SIZE, 0, &capture_mapped_),
                   "map presentation capture memory");
  // Set last, so that a buffer whose setup failed halfway does not pass the size test above and is
  // rebuilt by the next capture.
  capture_bytes_ = bytes;
  log_at(3, "Vulkan WSI: diagnostic capture allocation bytes=%llu", static_cast<unsigned long long>(bytes));
}

}  // namespace vorla
