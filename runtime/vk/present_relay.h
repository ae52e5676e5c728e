#pragma once
// The last step of a present, run on a thread of its own: wait until the
// copy into the swapchain image has completed, then queue that image for
// the display. A driver without a present fence can only be presented to
// after the copy is proven done, and a software driver waits for the device
// inside the present call as well; either wait on the renderer's thread
// would stall the next frame's recording until the device has finished
// this one. Handed over here, the renderer records frame N+1 while the
// device runs frame N.
//
// One present at a time: the owner settles the one handed over before it
// touches the swapchain again (acquire, rebuild, retire) and before it
// hands over the next. The queue is shared with the owner's submissions:
// the relay presents only while it holds the queue lock, which every
// submission to that queue takes too.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/vk/vulkan_api.h"

namespace vorla::vk {

class PresentRelay {
 public:
  // What the relay calls, in this order: the wait for the copy's fence,
  // then, once that succeeded and under the queue lock, the present.
  struct Calls {
    std::function<VkResult(VkFence)> wait_copy;
    std::function<VkResult(const VkPresentInfoKHR&)> present;
  };
  struct Job {
    VkFence copy_fence = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    uint32_t image_index = 0;
  };
  // The answers of a handed-over present: `presented` is meaningful only
  // when `waited` is VK_SUCCESS. Any other wait answer, a time-out too,
  // means nothing was presented: the image is still the owner's.
  struct Outcome {
    VkResult waited = VK_SUCCESS;
    VkResult presented = VK_SUCCESS;
  };

  PresentRelay(Calls calls, std::mutex& queue_mutex);
  // Finishes the present still handed over, then ends the thread.
  ~PresentRelay();
  PresentRelay(const PresentRelay&) = delete;
  PresentRelay& operator=(const PresentRelay&) = delete;

  // Starts the thread on first use. Throws std::logic_error while the
  // previous present is not settled, and what std::thread throws.
  void hand_over(const Job& job);
  // Waits for the present handed over last and takes its answers; nothing
  // when none is outstanding. Owner's thread only, like hand_over.
  std::optional<Outcome> settle();
  bool outstanding() const { return outstanding_; }

 private:
  void run() noexcept;
  Outcome relay(const Job& job) noexcept;

  Calls calls_;
  std::mutex& queue_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Guarded by mutex_: a job waits in `job_` until the thread takes it;
  // `finished_` says its outcome is in.
  std::optional<Job> job_;
  bool finished_ = false;
  Outcome outcome_;
  bool stop_ = false;
  // The owner's own mark: a job handed over and not settled yet.
  bool outstanding_ = false;
  std::thread thread_;
};

}  // namespace vorla::vk
