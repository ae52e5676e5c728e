#include "runtime/vk/present_relay.h"

#include <stdexcept>
#include <utility>

#include "runtime/ir/stream/thread_name.h"

namespace vorla::vk {

PresentRelay::PresentRelay(Calls calls, std::mutex& queue_mutex)
    : calls_(std::move(calls)), queue_mutex_(queue_mutex) {}

PresentRelay::~PresentRelay() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  // The thread runs a job still waiting before it looks at stop_.
  thread_.join();
}

void PresentRelay::hand_over(const Job& job) {
  if (outstanding_) throw std::logic_error("A relayed present is still outstanding");
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    finished_ = false;
  }
  outstanding_ = true;
  wake_.notify_one();
}

std::optional<PresentRelay::Outcome> PresentRelay::settle() {
  if (!outstanding_) return std::nullopt;
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return finished_; });
  outstanding_ = false;
  finished_ = false;
  return outcome_;
}

void PresentRelay::run() noexcept {
  ir::name_current_thread(L"VORLA present relay");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return job_.has_value() || stop_; });
      if (!job_) return;
      job = *job_;
      job_.reset();
    }
    const Outcome outcome = relay(job);
    {
      std::lock_guard lock(mutex_);
      outcome_ = outcome;
      finished_ = true;
    }
    done_.notify_all();
  }
}

PresentRelay::Outcome PresentRelay::relay(const Job& job) noexcept {
  Outcome outcome;
  try {
    // The copy is waited for without the queue lock: the owner goes on
    // submitting meanwhile.
    outcome.waited = calls_.wait_copy(job.copy_fence);
    if (outcome.waited != VK_SUCCESS) return outcome;
    auto info = make_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
    info.swapchainCount = 1;
    info.pSwapchains = &job.swapchain;
    info.pImageIndices = &job.image_index;
    std::lock_guard queue(queue_mutex_);
    outcome.presented = calls_.present(info);
  } catch (...) {
    // A call that throws is a fault of the calls given, not of the device:
    // the owner sees a failed present and stops presenting.
    if (outcome.waited == VK_SUCCESS) outcome.presented = VK_ERROR_UNKNOWN;
  }
  return outcome;
}

}  // namespace vorla::vk
