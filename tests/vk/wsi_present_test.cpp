// The per-frame present over the scriptable driver, for the results a real
// driver cannot be made to give: polls that are not ready, refused or failing
// calls, a device lost mid-frame, a driver without display timing feedback.
#include "runtime/vk/wsi_presenter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "tests/vk/fake_presenter_fixture.h"

namespace vorla {

struct WsiPresenterTestAccess {
  static void activate_latest_frame(WsiPresenter& p) { p.latest_frame_active_ = true; }
  static bool exclusive_this_generation(const WsiPresenter& p) { return p.exclusive_this_generation_; }
  static size_t timing_samples(const WsiPresenter& p) { return p.timing_history_.size(); }
  static void use_limiter_clock(WsiPresenter& p, FrameCadence::Clock* clock, int64_t frequency, uint32_t rate) {
    p.limiter_clock_ = clock;
    ASSERT_TRUE(p.limiter_.arm(frequency, rate));
  }
  static uint64_t limiter_deadline(const WsiPresenter& p) { return p.limiter_.deadline(); }
  // The lifecycle phases recorded so far, as (phase, boundary) pairs.
  static std::vector<std::pair<int, int>> phases(const WsiPresenter& p) {
    auto copy = std::make_unique<LifecycleEventsCopy>();
    p.lifecycle_.copy_events(*copy);
    std::vector<std::pair<int, int>> out;
    for (size_t i = 0; i < copy->copied; ++i) out.emplace_back(copy->events[i].phase, copy->events[i].boundary);
    return out;
  }
};

namespace {

using testing::occurrences;
using testing::write_file;
using Access = WsiPresenterTestAccess;

class FakePresentTest : public testing::FakePresenterFixture {
 protected:
  uint64_t skipped(SkipReason reason) const { return presenter_->outcome(outcome_index(reason)); }
};

TEST_F(FakePresentTest, FastPresentWhileThePreviousIsStillQueuedSkipsWithoutWaiting) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_KHR_present_id", "VK_KHR_present_wait"};
  ready(2);
  ASSERT_TRUE(presenter_->present_wait());
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  // The latest-frame scheduler belongs to exclusive generations; switched on
  // here directly, since exclusive needs the foreground.
  Access::activate_latest_frame(*presenter_);
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.present_ids, (std::vector<uint64_t>{1}));

  fake_.wait_for_present_result = VK_TIMEOUT;
  const int fence_waits = fake_.fence_waits;
  const int acquires = fake_.acquires;
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(fake_.present_waits, 1);
  EXPECT_EQ(fake_.last_present_wait_timeout, 0u) << "Fast never blocks on the display";
  EXPECT_EQ(fake_.fence_waits, fence_waits);
  EXPECT_EQ(fake_.acquires, acquires);
  EXPECT_EQ(skipped(SkipReason::LatestFramePending), 1u);
  EXPECT_EQ(presenter_->outcome(kOutcomeSkipped), 1u);

  fake_.wait_for_present_result = VK_SUCCESS;
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.present_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(presenter_->outcome(kOutcomePresented), 3u);

  // Any other answer of the poll is classified.
  fake_.wait_for_present_result = VK_ERROR_OUT_OF_DATE_KHR;
  EXPECT_EQ(present(), PresentStatus::Rebuild);
  EXPECT_TRUE(presenter_->rebuild_needed());
}

TEST_F(FakePresentTest, FastAcquisitionNotReadyKeepsTheImageForTheNextFrame) {
  ready(2);
  fake_.wait_result = VK_TIMEOUT;
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(skipped(SkipReason::AcquisitionNotReady), 1u);
  EXPECT_EQ(fake_.acquires, 1);
  fake_.wait_result = VK_SUCCESS;
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.acquires, 1) << "the image acquired before is presented";
  EXPECT_EQ(fake_.presents, 1);

  // An acquire that is not ready counts under the same reason.
  fake_.acquire_result = VK_NOT_READY;
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(skipped(SkipReason::AcquisitionNotReady), 2u);
  EXPECT_FALSE(presenter_->failed());
}

TEST_F(FakePresentTest, LegacyCopyNotFinishedIsPresentedOnTheNextFrame) {
  ready(1);
  ASSERT_TRUE(presenter_->legacy_copy_fence());
  // The acquisition completes; the copy is still running when the frame ends.
  fake_.wait_results = {VK_SUCCESS, VK_TIMEOUT};
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(presenter_->outcome(outcome_index(SkipReason::CopySlotBusy)), 1u);
  EXPECT_EQ(fake_.submits, 1);
  EXPECT_EQ(fake_.presents, 0);
  EXPECT_FALSE(presenter_->failed());

  // The next frame presents the finished copy instead of making a new one.
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.submits, 1);
  EXPECT_EQ(fake_.presents, 1);
  EXPECT_EQ(fake_.acquires, 1);
  EXPECT_EQ(presenter_->frame(), 1u);

  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.submits, 2);
  EXPECT_EQ(fake_.presents, 2);
}

// With the relay, a frame without a present fence is answered once its copy
// is queued; the relay waits for the copy and presents it, and its answer is
// taken in by the next frame (or by wait_idle), which answers with a failure.
TEST_F(FakePresentTest, RelayedPresentIsCountedOnceSettledAndItsFailureAnswersTheNextFrame) {
  struct Case {
    VkResult presented;
    PresentStatus next;  // the answer of the frame after it
    bool rebuild;
    int presents;  // present calls made by both frames
    uint64_t shown;
  };
  for (const Case c : {Case{VK_SUCCESS, PresentStatus::Presented, false, 2, 2},
                       Case{VK_SUBOPTIMAL_KHR, PresentStatus::Rebuild, true, 1, 1},
                       Case{VK_ERROR_OUT_OF_DATE_KHR, PresentStatus::Rebuild, true, 1, 0},
                       Case{VK_ERROR_SURFACE_LOST_KHR, PresentStatus::SurfaceLost, false, 1, 0}}) {
    SCOPED_TRACE(c.presented);
    ready(1);
    ASSERT_TRUE(presenter_->legacy_copy_fence());
    presenter_->relay_presents();
    const int before = fake_.presents;
    fake_.queue_present_result = c.presented;
    EXPECT_EQ(present(), PresentStatus::Presented) << log();
    EXPECT_EQ(presenter_->frame(), 1u) << "the next frame copies into the other slot";
    // A failed answer ends the next frame before it presents anything.
    EXPECT_EQ(present(), c.next) << log();
    EXPECT_EQ(presenter_->rebuild_needed(), c.rebuild);
    presenter_->wait_idle();
    EXPECT_EQ(fake_.presents - before, c.presents);
    EXPECT_EQ(presenter_->outcome(kOutcomePresented), c.shown);
    presenter_.reset();
    fake_.queue_present_result = VK_SUCCESS;
  }
}

TEST_F(FakePresentTest, RelayedCopyWaitThatFailsFailsThePresenterAtTheNextFrame) {
  struct Case {
    VkResult waited;
    PresentStatus status;
    bool device_lost;
  };
  for (const Case c : {Case{VK_ERROR_OUT_OF_HOST_MEMORY, PresentStatus::Failed, false},
                       Case{VK_ERROR_DEVICE_LOST, PresentStatus::DeviceLost, true}}) {
    SCOPED_TRACE(c.waited);
    ready(1);
    presenter_->relay_presents();
    const int before = fake_.presents;
    // The acquisition completes; the relay's wait for the copy fails.
    fake_.wait_results = {VK_SUCCESS, c.waited};
    EXPECT_EQ(present(), PresentStatus::Presented) << log();
    EXPECT_EQ(present(), c.status) << log();
    EXPECT_TRUE(presenter_->failed());
    EXPECT_EQ(presenter_->device_lost(), c.device_lost);
    EXPECT_EQ(fake_.presents - before, 0) << "an unfinished copy is never shown";
    EXPECT_GE(occurrences(log(), "operation=wait relayed presentation copy"), 1u) << log();
    // A genuine failure outlives a reset, as it does without the relay.
    presenter_->reset(1, false);
    EXPECT_EQ(present(), PresentStatus::Failed);
    fake_.wait_results.clear();
    presenter_.reset();
  }
}

// A copy the relay's wait gave up on is slow, not lost: the frame that
// waited for it skips, the copy is presented by a later frame once its fence
// has signalled, on the image acquired for it, and nothing fails. The settle
// may come from the next present or from the owner's wait for idle.
TEST_F(FakePresentTest, RelayedCopyFinishingAfterTheWaitIsPresentedLaterWithoutAReset) {
  for (const bool idle_first : {false, true}) {
    SCOPED_TRACE(idle_first ? "settled by wait_idle" : "settled by the next present");
    fake_.acquired_images.clear();
    fake_.presented_images.clear();
    fake_.acquires = fake_.submits = fake_.presents = 0;
    ready(1);
    presenter_->relay_presents();
    auto lease = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = lease;
    // The acquisition completes; the relay's wait times out, the copy
    // finishes afterwards (every later wait succeeds).
    fake_.wait_results = {VK_SUCCESS, VK_TIMEOUT};
    EXPECT_EQ(presenter_->present(image_, 640, 480, nullptr, std::move(lease)), PresentStatus::Presented) << log();
    if (idle_first) {
      presenter_->wait_idle();
      EXPECT_EQ(presenter_->outcome(kOutcomeSkipped), 0u);
    } else {
      EXPECT_EQ(present(), PresentStatus::Retry) << log();
      EXPECT_EQ(skipped(SkipReason::CopySlotBusy), 1u);
      EXPECT_FALSE(watch.expired()) << "the slot holds the render image until its copy is proven done";
    }
    EXPECT_FALSE(presenter_->failed());
    EXPECT_EQ(fake_.presents, 0);
    EXPECT_EQ(presenter_->frame(), 0u) << "the late copy's frame has not reached the display";

    // The late copy is shown on its own image: no new acquisition, no new copy.
    EXPECT_EQ(present(), PresentStatus::Presented) << log();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(fake_.acquires, 1);
    EXPECT_EQ(fake_.submits, 1);
    ASSERT_EQ(fake_.acquired_images.size(), 1u);
    EXPECT_EQ(fake_.presented_images, fake_.acquired_images);

    // Frames go on through the relay as before.
    for (int frame = 0; frame < 2; ++frame) EXPECT_EQ(present(), PresentStatus::Presented) << log();
    presenter_->wait_idle();
    EXPECT_EQ(fake_.acquires, 3);
    EXPECT_EQ(fake_.presented_images, fake_.acquired_images);
    EXPECT_EQ(presenter_->outcome(kOutcomePresented), 3u);
    EXPECT_EQ(presenter_->frame(), 3u);
    EXPECT_FALSE(presenter_->failed());
    // One line per late copy: this case's and the one before it.
    EXPECT_EQ(occurrences(log(), "operation=relayed presentation copy late result=2"), idle_first ? 2u : 1u)
        << log();
    presenter_.reset();
  }
}

// A late copy still outstanding when the swapchain goes (a reset, or a
// rebuild for a new size) is waited for and dropped with its swapchain: the
// next frame acquires on the new swapchain and presents only what it
// acquired there.
TEST_F(FakePresentTest, ALateRelayedCopyIsDroppedWithItsSwapchainOnResetOrRebuild) {
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "reset");
    fake_.acquired_images.clear();
    fake_.presented_images.clear();
    fake_.capabilities.currentExtent = {640, 480};
    ready(1);
    presenter_->relay_presents();
    auto lease = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = lease;
    fake_.wait_results = {VK_SUCCESS, VK_TIMEOUT};
    EXPECT_EQ(presenter_->present(image_, 640, 480, nullptr, std::move(lease)), PresentStatus::Presented) << log();
    const VkSwapchainKHR first = presenter_->swapchain();
    if (rebuild) {
      fake_.capabilities.currentExtent = {800, 600};
      EXPECT_EQ(present(), PresentStatus::Retry) << log();
    } else {
      presenter_->reset(1, false);
    }
    EXPECT_EQ(present(), PresentStatus::Presented) << log();
    presenter_->wait_idle();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(presenter_->failed());
    EXPECT_EQ(presenter_->generation(), 2u);
    EXPECT_EQ(fake_.swapchains_destroyed, 1);
    ASSERT_EQ(fake_.acquired_images.size(), 2u);
    EXPECT_EQ(fake_.acquired_images[0].swapchain, first);
    EXPECT_EQ(fake_.acquired_images[1].swapchain, presenter_->swapchain());
    EXPECT_NE(presenter_->swapchain(), first);
    EXPECT_EQ(fake_.presented_images, std::vector<testing::FakeVulkan::ImageUse>{fake_.acquired_images[1]})
        << "the late copy goes with its swapchain; the new one presents only its own image";
    EXPECT_EQ(present(), PresentStatus::Presented) << log();
    presenter_.reset();
    fake_.swapchains_destroyed = 0;
  }
}

TEST_F(FakePresentTest, CaptureAndFastFramesArePresentedBeforeTheyAnswerEvenWithTheRelay) {
  for (const uint32_t vsync : {1u, 2u}) {
    SCOPED_TRACE(vsync);
    ready(vsync);
    presenter_->relay_presents();
    const int before = fake_.presents;
    std::vector<uint8_t> capture;
    EXPECT_EQ(present(vsync == 1 ? &capture : nullptr), PresentStatus::Presented) << log();
    EXPECT_EQ(fake_.presents - before, 1);
    EXPECT_EQ(presenter_->outcome(kOutcomePresented), 1u);
    presenter_.reset();
  }
}

TEST_F(FakePresentTest, EachStepOfAPresentIsALifecyclePhase) {
  ready(1);
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  const auto phases = Access::phases(*presenter_);
  // Whole present, preparation, acquire call, acquisition wait, copy submit, queue present.
  for (int phase : {0, 9, 4, 10, 6, 7}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), std::make_pair(phase, 0)), 1);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), std::make_pair(phase, 1)), 1);
  }
  EXPECT_EQ(phases.front(), std::make_pair(0, 0));
  EXPECT_EQ(phases.back(), std::make_pair(0, 1));
}

TEST_F(FakePresentTest, CaptureIsAlwaysBlueGreenRedAlphaAndItsBufferIsKeptWhileTheSizeHolds) {
  struct Case {
    VkFormat surface;
    std::vector<uint8_t> pixel;
  };
  for (const Case& c : {Case{VK_FORMAT_B8G8R8A8_UNORM, {10, 20, 30, 40}}, Case{VK_FORMAT_R8G8B8A8_UNORM, {30, 20, 10, 40}}}) {
    SCOPED_TRACE(c.surface);
    fake_.formats = {{c.surface, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    fake_.buffers_created = 0;
    fake_.next_image = 0;
    ready(1);
    for (int frame = 0; frame < 2; ++frame) {
      std::vector<uint8_t> capture;
      ASSERT_EQ(present(&capture), PresentStatus::Presented) << log();
      ASSERT_EQ(capture.size(), size_t{640} * 480 * 4);
      EXPECT_EQ(std::vector<uint8_t>(capture.begin(), capture.begin() + 4), c.pixel);
      EXPECT_EQ(std::vector<uint8_t>(capture.end() - 4, capture.end()), c.pixel);
    }
    EXPECT_EQ(fake_.buffers_created, 1);
    presenter_.reset();
    EXPECT_EQ(fake_.buffers_alive, 0);
  }
  EXPECT_EQ(occurrences(log(), "Vulkan WSI: diagnostic capture allocation bytes=1228800"), 2u) << log();
  EXPECT_EQ(occurrences(log(), "Vulkan WSI: capture generation=1 image=1 bytes=1228800"), 2u) << log();
}

TEST_F(FakePresentTest, FastSkipsABusyCopySlotOrPresentFenceWithoutBlocking) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_swapchain_maintenance1"};
  ready(2);
  ASSERT_FALSE(presenter_->legacy_copy_fence());
  // Frames 0 and 1 use both copy slots and images 0 and 1; frame 2 finds slot 0 busy.
  fake_.wait_results = {VK_SUCCESS, VK_SUCCESS, VK_TIMEOUT};
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(skipped(SkipReason::CopySlotBusy), 1u);
  EXPECT_EQ(fake_.acquires, 2) << "a busy slot is found before acquiring";

  // Frame 2 presents image 2; frame 3 gets image 0 back while its present is still in flight.
  fake_.wait_results = {VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, VK_SUCCESS, VK_TIMEOUT};
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(skipped(SkipReason::PresentFenceBusy), 1u);
  EXPECT_EQ(fake_.acquires, 4);
  EXPECT_EQ(fake_.last_present_wait_timeout, UINT64_MAX) << "no present wait without the scheduler";

  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.acquires, 4) << "the acquired image is kept for the next frame";
  EXPECT_EQ(presenter_->outcome(kOutcomePresented), 4u);
  EXPECT_EQ(presenter_->outcome(kOutcomeSkipped), 2u);
  EXPECT_FALSE(presenter_->failed());
}

TEST_F(FakePresentTest, CaptureOnASurfaceWithoutTransferSourceFailsThePresenterForGood) {
  fake_.capabilities.supportedUsageFlags = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ready(1);
  std::vector<uint8_t> capture{1, 2, 3};
  EXPECT_EQ(present(&capture), PresentStatus::Failed);
  EXPECT_TRUE(capture.empty());
  EXPECT_TRUE(presenter_->failed());
  EXPECT_EQ(occurrences(log(), "operation=presentation capture unsupported result=-11"), 1u) << log();
  EXPECT_EQ(present(), PresentStatus::Failed) << "a failed presenter stays failed";
  EXPECT_EQ(fake_.acquires, 0);
  // A frame refused before it starts leaves no earlier pixels behind either.
  capture = {4, 5, 6};
  EXPECT_EQ(present(&capture), PresentStatus::Failed);
  EXPECT_TRUE(capture.empty());
}

TEST_F(FakePresentTest, FailuresRaisedInsideTheFrameBecomeStatuses) {
  struct Case {
    VkResult result;
    PresentStatus status;
    bool device_lost;
    const char* line;
  };
  for (const Case c : {Case{VK_ERROR_DEVICE_LOST, PresentStatus::DeviceLost, true, "operation=reset acquisition fence result=-4"},
                       Case{VK_ERROR_SURFACE_LOST_KHR, PresentStatus::SurfaceLost, false,
                            "operation=reset acquisition fence result=-1000000000"},
                       Case{VK_ERROR_OUT_OF_DEVICE_MEMORY, PresentStatus::Failed, false,
                            "Vulkan WSI frame failed: reset acquisition fence"}}) {
    SCOPED_TRACE(c.result);
    fake_.reset_fences_result = VK_SUCCESS;
    ready(1);
    fake_.reset_fences_result = c.result;
    EXPECT_EQ(present(), c.status);
    EXPECT_TRUE(presenter_->failed());
    EXPECT_EQ(presenter_->device_lost(), c.device_lost);
    EXPECT_GE(occurrences(log(), c.line), 1u) << log();
    presenter_.reset();
  }
}

TEST_F(FakePresentTest, ExclusiveGenerationWithoutFocusSkipsWithoutAcquiring) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_full_screen_exclusive"};
  fake_.exclusive_supported = true;
  ready(1, true);
  EXPECT_EQ(present(), PresentStatus::Retry);
  ASSERT_TRUE(Access::exclusive_this_generation(*presenter_));
  EXPECT_EQ(skipped(SkipReason::ExclusiveWithoutFocus), 1u);
  EXPECT_EQ(fake_.exclusive_acquires, 0);
  EXPECT_EQ(fake_.acquires, 0);
  // Once the generation is known to be exclusive the skip comes first.
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(skipped(SkipReason::ExclusiveWithoutFocus), 2u);
  EXPECT_EQ(fake_.swapchains_created, 1);
}

TEST_F(FakePresentTest, DisplayTimingFailureDisablesItOnceUntilTheNextSwapchain) {
  fake_.device_extensions = {"VK_KHR_swapchain", "VK_GOOGLE_display_timing"};
  ready(1);
  presenter_->set_telemetry_sampling(true);
  // Only identifiers issued since sampling began are kept.
  fake_.past_timings = {{1, 0, 5'000'000, 0, 0}, {7, 0, 6'000'000, 0, 0}, {0, 0, 4'000'000, 0, 0}};
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.timed_presents, 1);
  EXPECT_EQ(Access::timing_samples(*presenter_), 1u);

  fake_.past_timing_result = VK_ERROR_OUT_OF_HOST_MEMORY;
  for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.past_timing_calls, 2);
  EXPECT_EQ(fake_.timed_presents, 2) << "no present-times record once feedback failed";
  EXPECT_EQ(occurrences(log(), "Vulkan display telemetry: feedback unavailable result=-1 generation=1; disabled until recreation"), 1u)
      << log();
  const DisplayTelemetry telemetry = presenter_->sample_display_telemetry(GetTickCount64());
  EXPECT_TRUE(telemetry.driver_timing);
  EXPECT_FALSE(telemetry.display_valid);
  EXPECT_EQ(telemetry.display_hz, 0.0);

  presenter_->reset(1, false);
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(presenter_->generation(), 2u);
  EXPECT_EQ(fake_.timed_presents, 3) << "a new swapchain samples again";
  EXPECT_EQ(fake_.past_timing_calls, 3);
  EXPECT_EQ(occurrences(log(), "feedback unavailable result=-1 generation=2"), 1u) << log();
}

TEST_F(FakePresentTest, CumulativeCpuTimingCountsFramesAndPreparationsWhenProfiled) {
  ready(1);
  ASSERT_TRUE(presenter_->timers_enabled());
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(occurrences(log(), "Vulkan WSI CPU timing cumulative: frames=1 prepare_available=1 prepare_calls=1 "), 1u)
      << log();
  EXPECT_EQ(occurrences(log(), "Vulkan WSI CPU timing cumulative: frames=2 prepare_available=1 prepare_calls=2 "), 1u)
      << log();

  write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n[Profiling]\r\nPresentation=off\r\n");
  std::filesystem::remove(folder_ / "VORLA.log");
  ready(1);
  ASSERT_FALSE(presenter_->timers_enabled());
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(occurrences(log(), "frames=1 prepare_available=0 prepare_calls=0 prepare_ms=0.000000 acquire_ms=0.000000 "),
            1u)
      << log();
}

// A performance counter that the limiter reads and sleeps on.
class SteppedClock final : public FrameCadence::Clock {
 public:
  uint64_t now() override { return ticks; }
  bool sleep_100ns(uint64_t due) override {
    sleeps.push_back(due);
    if (fail) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    ticks += (due * kFrequency + 9'999'999) / 10'000'000;
    return true;
  }
  static constexpr int64_t kFrequency = 600;
  uint64_t ticks = 1000;
  bool fail = false;
  std::vector<uint64_t> sleeps;
};

TEST_F(FakePresentTest, FrameLimiterKeepsItsCadenceAndRestartsAfterAStall) {
  ready(1);
  SteppedClock clock;
  Access::use_limiter_clock(*presenter_, &clock, SteppedClock::kFrequency, 60);  // 10 ticks a frame

  EXPECT_TRUE(presenter_->wait_frame_limit());
  EXPECT_TRUE(clock.sleeps.empty()) << "the first frame sets the schedule";
  EXPECT_EQ(Access::limiter_deadline(*presenter_), 1010u);

  clock.ticks = 1003;
  EXPECT_TRUE(presenter_->wait_frame_limit());
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 116'667u) << "7 ticks of 1/600 s, rounded up to 100 ns";
  EXPECT_EQ(Access::limiter_deadline(*presenter_), 1020u);

  // Late by less than a period: the cadence holds.
  clock.ticks = 1025;
  EXPECT_TRUE(presenter_->wait_frame_limit());
  EXPECT_EQ(Access::limiter_deadline(*presenter_), 1030u);

  // A stall of two periods: no burst of frames, the schedule starts from now.
  clock.ticks = 1050;
  EXPECT_TRUE(presenter_->wait_frame_limit());
  EXPECT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(Access::limiter_deadline(*presenter_), 1060u);

  // A failed wait is logged and keeps the deadline.
  clock.ticks = 1052;
  clock.fail = true;
  EXPECT_FALSE(presenter_->wait_frame_limit());
  EXPECT_EQ(Access::limiter_deadline(*presenter_), 1060u);
  EXPECT_EQ(occurrences(log(), "VORLA frame limiter wait failed error=6"), 1u) << log();
  EXPECT_EQ(present(), PresentStatus::Failed) << "a frame whose pacing failed is not presented";
  EXPECT_EQ(fake_.presents, 0);
}

// A surface lost on a window that still exists is made again, and the next
// frame presents through a new swapchain on it.
TEST_F(FakePresentTest, ALostSurfaceIsMadeAgainOnTheSameWindow) {
  ready(1);
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  fake_.queue_present_result = VK_ERROR_SURFACE_LOST_KHR;
  EXPECT_EQ(present(), PresentStatus::SurfaceLost);
  EXPECT_TRUE(presenter_->failed());
  const VkSurfaceKHR lost = presenter_->surface();

  ASSERT_TRUE(presenter_->recreate_surface()) << log();
  EXPECT_FALSE(presenter_->failed());
  EXPECT_TRUE(presenter_->rebuild_needed());
  EXPECT_NE(presenter_->surface(), lost);
  EXPECT_EQ(fake_.surfaces_destroyed, 1);
  EXPECT_EQ(fake_.swapchains_destroyed, 1) << "the old surface's swapchain goes first";
  EXPECT_EQ(occurrences(log(), "Vulkan WSI: surface recreated"), 1u) << log();

  fake_.queue_present_result = VK_SUCCESS;
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.swapchains_created, 2);
}

// A device Reset may name another window: the presenter retires its
// swapchain and presents on a surface of that window. A window that refuses
// a surface leaves the presenter on the one it had.
TEST_F(FakePresentTest, TheSurfaceMovesToAnotherWindowOrStaysWhereItWas) {
  testing::TestWindow other(L"other", 320, 240);
  testing::TestWindow refusing(L"refusing", 320, 240);
  fake_.refused_surface_window = refusing.get();
  ready(1);
  ASSERT_EQ(present(), PresentStatus::Presented) << log();

  ASSERT_TRUE(presenter_->move_surface(other.get(), nullptr)) << log();
  EXPECT_EQ(fake_.surface_windows, (std::vector<HWND>{window_.get(), other.get()}));
  EXPECT_EQ(fake_.surfaces_destroyed, 1);
  EXPECT_EQ(fake_.swapchains_destroyed, 1) << "the old surface's swapchain goes first";
  EXPECT_TRUE(presenter_->rebuild_needed());
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.swapchains_created, 2);

  EXPECT_FALSE(presenter_->move_surface(refusing.get(), nullptr));
  EXPECT_EQ(fake_.surface_windows, (std::vector<HWND>{window_.get(), other.get(), refusing.get(), other.get()}));
  EXPECT_EQ(occurrences(log(), "Vulkan WSI surface recreation failed"), 1u) << log();
  EXPECT_FALSE(presenter_->failed());
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.swapchains_created, 3);

  // A window that is gone is refused before anything is retired.
  HWND gone = nullptr;
  {
    testing::TestWindow short_lived(L"short-lived", 32, 32);
    gone = short_lived.get();
  }
  EXPECT_FALSE(presenter_->move_surface(gone, nullptr));
  EXPECT_EQ(fake_.surface_windows.size(), 4u);
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
}

// A lost device, or a window that is gone, cannot be presented to again.
TEST_F(FakePresentTest, NoNewSurfaceForALostDeviceOrAGoneWindow) {
  ready(1);
  fake_.reset_fences_result = VK_ERROR_DEVICE_LOST;
  EXPECT_EQ(present(), PresentStatus::DeviceLost);
  EXPECT_FALSE(presenter_->recreate_surface());
  EXPECT_EQ(fake_.surfaces_destroyed, 0);
  presenter_.reset();

  fake_.reset_fences_result = VK_SUCCESS;
  const int destroyed = fake_.surfaces_destroyed;
  ready(1);
  fake_.queue_present_result = VK_ERROR_SURFACE_LOST_KHR;
  EXPECT_EQ(present(), PresentStatus::SurfaceLost);
  ASSERT_TRUE(DestroyWindow(window_.get()));
  EXPECT_FALSE(presenter_->recreate_surface());
  EXPECT_EQ(fake_.surfaces_destroyed, destroyed);
  EXPECT_TRUE(presenter_->failed());
}

}  // namespace
}  // namespace vorla
