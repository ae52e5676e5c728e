// The GPU completion worker: a thread that waits for each handed-over slot's
// fence and publishes the completion serials of its markers, so that the
// back end sees queries finish without the renderer's thread waiting.
//
// Hand-over protocol: a slot belongs to the worker from hand_over until its
// `ready` flag is set again; the renderer retires it (retire_completion_results)
// before reusing it. The queue, `ready`, `result` and `stop` are guarded by the
// completion mutex.

#include <stdexcept>
#include <system_error>

#include <windows.h>

#include "runtime/core/log.h"
#include "runtime/ir/stream/thread_name.h"
#include "runtime/vk/gpu_completion.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {

void PrimitiveRenderer::ensure_completion_worker() {
  if (completion_failed_.load()) throw std::runtime_error("GPU completion worker failed");
  if (completion_thread_.joinable()) return;
  completion_thread_ = std::thread([this] { run_completion_worker(); });
}

void PrimitiveRenderer::hand_over_completion_slot(FrameContext& slot) {
  {
    std::lock_guard lock(completion_mutex_);
    if (completion_queued_ == kFrameSlots || !slot.ready)
      throw std::logic_error("GPU completion slot lifetime violation");
    slot.result = VK_SUCCESS;
    slot.ready = false;
    completion_queue_[(completion_head_ + completion_queued_) % kFrameSlots] = &slot;
    ++completion_queued_;
  }
  completion_wake_.notify_one();
}

void PrimitiveRenderer::publish_completion_serials(const FrameContext& slot) {
  for (const CompletionMarker& marker : slot.completion_markers) {
    // The worker is the only writer, so a plain load and store cannot lose
    // a newer serial.
    if (marker.serial > marker.completion->completed_serial.load(std::memory_order_relaxed))
      marker.completion->completed_serial.store(marker.serial, std::memory_order_release);
  }
}

void PrimitiveRenderer::run_completion_worker() {
  ir::name_current_thread(L"VORLA GPU completions");
  log_message(LogLevel::Info, "Vulkan completion worker: session=%llu tid=%lu fence_waits=asynchronous slots=2",
              static_cast<unsigned long long>(session_id_), static_cast<unsigned long>(GetCurrentThreadId()));
  for (;;) {
    FrameContext* slot = nullptr;
    {
      std::unique_lock lock(completion_mutex_);
      completion_wake_.wait(lock, [this] { return completion_queued_ != 0 || completion_stop_; });
      if (completion_queued_ == 0) return;
      slot = completion_queue_[completion_head_];
      completion_queue_[completion_head_] = nullptr;
      completion_head_ = (completion_head_ + 1) % kFrameSlots;
      --completion_queued_;
    }
    int32_t result = VK_SUCCESS;
    try {
      if (completion_failed_.load()) throw std::runtime_error("Earlier GPU completion failed");
      VkResult waited;
#if VORLA_TEST_SEAMS
      if (next_fence_wait_for_testing_) {
        waited = next_fence_wait_for_testing_();
        next_fence_wait_for_testing_ = nullptr;
      } else
#endif
      {
        waited = api_.vkWaitForFences(device_, 1, &slot->fence, VK_TRUE, fence_timeout_ns_);
      }
      result = waited;
      if (waited != VK_SUCCESS) {
        log_message(LogLevel::Error, "Vulkan occlusion: %s result=%d", "wait submission fence",
                    static_cast<int>(waited));
        throw std::runtime_error("wait submission fence");
      }
      publish_completion_serials(*slot);
    } catch (const std::exception& error) {
      result = VK_ERROR_DEVICE_LOST;
      completion_failed_.store(true);
      log_message(LogLevel::Error, "Vulkan asynchronous completion failed: %s", error.what());
    }
    {
      std::lock_guard lock(completion_mutex_);
      slot->result = result;
      slot->ready = true;
    }
    completion_done_.notify_all();
  }
}

void PrimitiveRenderer::retire_completion_results(FrameContext& slot) {
  int32_t result = VK_SUCCESS;
  {
    std::unique_lock lock(completion_mutex_);
    completion_done_.wait(lock, [&slot] { return slot.ready; });
    result = slot.result;
    // The outcome is taken over once: a later retirement of the slot does
    // not report it again.
    slot.result = VK_SUCCESS;
  }
  if (result != VK_SUCCESS) {
    log_message(LogLevel::Error, "Vulkan occlusion: %s result=%d", "retire completion results", result);
    throw std::runtime_error("retire completion results");
  }
  completion_retired_markers_ += slot.completion_markers.size();
  slot.completion_markers.clear();
  slot.occlusion_records.clear();
}

void PrimitiveRenderer::stop_completion_worker() noexcept {
  if (!completion_thread_.joinable()) return;
  {
    std::lock_guard lock(completion_mutex_);
    completion_stop_ = true;
  }
  completion_wake_.notify_all();
  // Joining from the worker itself throws, which ends the process here.
  completion_thread_.join();
  completion_stop_ = false;
}

}  // namespace vorla::vk
