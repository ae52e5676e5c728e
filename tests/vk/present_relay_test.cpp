// The relay's own rules, over calls the test controls: a present handed
// over returns before the copy is done, the present waits for the copy and
// runs only under the queue lock, one present at a time, and nothing handed
// over is dropped.
#include "runtime/vk/present_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vorla::vk {
namespace {

template <typename Handle>
Handle fake_handle(uintptr_t value) {
  return reinterpret_cast<Handle>(value);
}

const PresentRelay::Job kJob{fake_handle<VkFence>(0x71), fake_handle<VkSwapchainKHR>(0x72), 2};

// A gate the copy wait stays behind until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// What the relay's calls saw, each written on the relay's thread and read
// by the test only after a settle (or the relay's end) has ordered them.
struct Seen {
  std::vector<VkFence> waited_fences;
  std::vector<VkSwapchainKHR> swapchains;
  std::vector<uint32_t> image_indices;
  bool queue_free_during_wait = true;
  bool queue_held_during_present = true;
  std::atomic<int> presents{0};
};

class PresentRelayTest : public ::testing::Test {
 protected:
  // Calls that answer `waited` and `presented` and note what they saw.
  PresentRelay::Calls calls(VkResult waited, VkResult presented, Gate* gate = nullptr) {
    PresentRelay::Calls out;
    out.wait_copy = [this, waited, gate](VkFence fence) {
      if (gate != nullptr) gate->pass();
      seen_.waited_fences.push_back(fence);
      // Taking the lock here succeeds only if the relay does not hold it.
      if (queue_mutex_.try_lock()) {
        queue_mutex_.unlock();
      } else {
        seen_.queue_free_during_wait = false;
      }
      return waited;
    };
    out.present = [this, presented](const VkPresentInfoKHR& info) {
      // The relay's thread holds the lock, so this thread cannot take it.
      if (queue_mutex_.try_lock()) {
        queue_mutex_.unlock();
        seen_.queue_held_during_present = false;
      }
      EXPECT_EQ(info.swapchainCount, 1u);
      seen_.swapchains.push_back(info.pSwapchains[0]);
      seen_.image_indices.push_back(info.pImageIndices[0]);
      ++seen_.presents;
      return presented;
    };
    return out;
  }

  std::mutex queue_mutex_;
  Seen seen_;
};

TEST_F(PresentRelayTest, HandOverReturnsBeforeTheCopyIsDoneAndSettleWaitsForThePresent) {
  Gate copy_done;
  PresentRelay relay(calls(VK_SUCCESS, VK_SUCCESS, &copy_done), queue_mutex_);
  relay.hand_over(kJob);
  EXPECT_TRUE(relay.outstanding());
  // The copy is not done: the present cannot have been made.
  EXPECT_EQ(seen_.presents.load(), 0);
  copy_done.open();
  const std::optional<PresentRelay::Outcome> outcome = relay.settle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->waited, VK_SUCCESS);
  EXPECT_EQ(outcome->presented, VK_SUCCESS);
  EXPECT_FALSE(relay.outstanding());
  EXPECT_EQ(seen_.waited_fences, std::vector<VkFence>{kJob.copy_fence});
  EXPECT_EQ(seen_.swapchains, std::vector<VkSwapchainKHR>{kJob.swapchain});
  EXPECT_EQ(seen_.image_indices, std::vector<uint32_t>{kJob.image_index});
  EXPECT_TRUE(seen_.queue_free_during_wait) << "the copy is waited for without the queue lock";
  EXPECT_TRUE(seen_.queue_held_during_present) << "the present runs under the queue lock";
}

TEST_F(PresentRelayTest, EachAnswerIsHandedBackAndACopyWaitThatTimesOutOrFailsMakesNoPresent) {
  struct Case {
    VkResult waited;
    VkResult presented;
    int presents;
  };
  for (const Case c : {Case{VK_SUCCESS, VK_SUBOPTIMAL_KHR, 1}, Case{VK_SUCCESS, VK_ERROR_OUT_OF_DATE_KHR, 1},
                       Case{VK_SUCCESS, VK_ERROR_SURFACE_LOST_KHR, 1}, Case{VK_TIMEOUT, VK_SUCCESS, 0},
                       Case{VK_ERROR_DEVICE_LOST, VK_SUCCESS, 0}}) {
    SCOPED_TRACE(::testing::Message() << "waited " << c.waited << " presented " << c.presented);
    seen_.presents = 0;
    PresentRelay relay(calls(c.waited, c.presented), queue_mutex_);
    relay.hand_over(kJob);
    const std::optional<PresentRelay::Outcome> outcome = relay.settle();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->waited, c.waited);
    if (c.waited == VK_SUCCESS) {
      EXPECT_EQ(outcome->presented, c.presented);
    }
    EXPECT_EQ(seen_.presents.load(), c.presents);
  }
}

TEST_F(PresentRelayTest, OnePresentAtATimeAndTheThreadServesTheNext) {
  Gate copy_done;
  PresentRelay relay(calls(VK_SUCCESS, VK_SUCCESS, &copy_done), queue_mutex_);
  EXPECT_FALSE(relay.settle().has_value()) << "nothing handed over, nothing to settle";
  relay.hand_over(kJob);
  EXPECT_THROW(relay.hand_over(kJob), std::logic_error);
  copy_done.open();
  ASSERT_TRUE(relay.settle().has_value());
  EXPECT_FALSE(relay.settle().has_value()) << "an answer is taken once";

  const PresentRelay::Job second{fake_handle<VkFence>(0x81), kJob.swapchain, 0};
  relay.hand_over(second);
  ASSERT_TRUE(relay.settle().has_value());
  EXPECT_EQ(seen_.presents.load(), 2);
  EXPECT_EQ(seen_.waited_fences, (std::vector<VkFence>{kJob.copy_fence, second.copy_fence}));
  EXPECT_EQ(seen_.image_indices, (std::vector<uint32_t>{kJob.image_index, 0u}));
}

TEST_F(PresentRelayTest, APresentHandedOverIsMadeEvenWhenTheRelayEndsFirst) {
  auto copy_done = std::make_unique<Gate>();
  auto relay = std::make_unique<PresentRelay>(calls(VK_SUCCESS, VK_SUCCESS, copy_done.get()), queue_mutex_);
  relay->hand_over(kJob);
  copy_done->open();
  relay.reset();
  EXPECT_EQ(seen_.presents.load(), 1);
}

TEST_F(PresentRelayTest, ACallThatThrowsIsAFailedPresent) {
  PresentRelay::Calls throwing = calls(VK_SUCCESS, VK_SUCCESS);
  throwing.present = [](const VkPresentInfoKHR&) -> VkResult { throw std::runtime_error("present"); };
  PresentRelay relay(std::move(throwing), queue_mutex_);
  relay.hand_over(kJob);
  const std::optional<PresentRelay::Outcome> outcome = relay.settle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->waited, VK_SUCCESS);
  EXPECT_EQ(outcome->presented, VK_ERROR_UNKNOWN);
}

}  // namespace
}  // namespace vorla::vk
