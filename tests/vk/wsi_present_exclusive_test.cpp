// Exclusive fullscreen on the scriptable driver: acquisition needs the game
// window in the foreground, so these cases run on a desktop of their own.
#include "runtime/vk/wsi_presenter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/vk/fake_presenter_fixture.h"

namespace vorla {
namespace {

using testing::bring_to_front;
using testing::occurrences;
using testing::pump_messages;
using testing::TestWindow;

// Tests script fake_, call ready and then present, and compare the returned status with the fake's
// counters and the log. The counters are running totals, so an unchanged number shows that a
// present made no further driver call.
class ExclusivePresentTest : public testing::FakePresenterFixture {
 protected:
  // The base comes first because window_ is used below. The window is brought to the front before
  // a test starts, since acquisition depends on focus.
  void SetUp() override {
    FakePresenterFixture::SetUp();
    if (HasFatalFailure()) return;
    // The present id and present wait extensions serve the Fast case, which ends on the
    // latest-frame scheduler and expects a present id.
    fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_full_screen_exclusive",
                               "VK_KHR_present_id", "VK_KHR_present_wait"};
    fake_.exclusive_supported = true;
    ASSERT_TRUE(bring_to_front(window_.get()));
  }
  // Pumps after the base teardown, so messages left over from it are handled before the next test
  // opens its window.
  void TearDown() override {
    FakePresenterFixture::TearDown();
    pump_messages();
  }
  // Hides the base's ready and always asks for exclusive mode. Acquisition itself is left to the
  // first present, so a test can still script its result after this call.
  void ready(uint32_t vsync) {
    FakePresenterFixture::ready(vsync, true);
    ASSERT_TRUE(presenter_->exclusive_available());
  }
};

TEST_F(ExclusivePresentTest, FocusedWindowAcquiresOnceAndReleasesOnFocusLoss) {
  ready(1);
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.exclusive_acquires, 1);
  const std::string text = log();
  EXPECT_EQ(occurrences(text, "Vulkan exclusive admission: generation=1 mode=2 "), 1u) << text;
  EXPECT_EQ(occurrences(text, " visible=1 iconic=0 "), 1u) << text;
  EXPECT_EQ(occurrences(text, "Vulkan exclusive acquisition: window="), 1u) << text;
  EXPECT_EQ(occurrences(text, " result=0 generation=1 mode=2 elapsed_ms="), 1u) << text;
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.exclusive_acquires, 1) << "held exclusive is not acquired again";

  // Stays open until the test ends, so bringing window_ back later is a real change of foreground
  // window.
  TestWindow other(L"other", 200, 150);
  ASSERT_TRUE(bring_to_front(other.get()));
  // The frame that notices the lost focus releases exclusive mode and is skipped. The next one is
  // skipped as well but has nothing to release, so the release count stays at 1.
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(fake_.exclusive_releases, 1);
  EXPECT_EQ(occurrences(log(), "Vulkan exclusive released on focus loss: result=0"), 1u) << log();
  EXPECT_EQ(presenter_->outcome(outcome_index(SkipReason::ExclusiveWithoutFocus)), 1u);
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(fake_.exclusive_releases, 1) << "nothing left to release";

  ASSERT_TRUE(bring_to_front(window_.get()));
  // Acquires again within the same present, without a Rebuild answer in between.
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.exclusive_acquires, 2) << "a new focus tries again";
}

TEST_F(ExclusivePresentTest, RefusedAcquisitionFallsBackToBorderlessUntilReset) {
  ready(1);
  fake_.acquire_exclusive_result = VK_ERROR_INITIALIZATION_FAILED;
  // The refused frame is not shown. It marks the presenter for a rebuild without failing it, and
  // the rebuild happens inside the next present.
  EXPECT_EQ(present(), PresentStatus::Rebuild);
  EXPECT_TRUE(presenter_->exclusive_lost());
  EXPECT_TRUE(presenter_->rebuild_needed());
  EXPECT_FALSE(presenter_->failed());
  EXPECT_EQ(occurrences(log(), "Vulkan exclusive acquisition unavailable; rebuilding for borderless composition, "
                              "retry on Reset"), 1u) << log();
  // -3 is the numeric value of VK_ERROR_INITIALIZATION_FAILED.
  EXPECT_EQ(occurrences(log(), " result=-3 generation=1 "), 1u) << log();

  // The refusal is still scripted, so this frame can succeed only by not trying to acquire.
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(presenter_->generation(), 2u);
  EXPECT_EQ(fake_.exclusive_acquires, 1) << "the borderless generation does not try";
  EXPECT_EQ(fake_.last_swapchain_exclusive, VK_FULL_SCREEN_EXCLUSIVE_DISALLOWED_EXT);
}

// Differs from the vsync 1 case above: a refused MAILBOX acquisition leaves exclusive_lost false,
// and the next generation tries exclusive mode again with FIFO.
TEST_F(ExclusivePresentTest, FastMailboxRefusalNegotiatesTheLatestFrameScheduler) {
  fake_.present_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  ready(2);
  fake_.acquire_exclusive_result = VK_ERROR_INITIALIZATION_FAILED;
  EXPECT_EQ(present(), PresentStatus::Rebuild);
  // Still MAILBOX, because the switch to FIFO waits for the rebuild in the next present.
  ASSERT_EQ(presenter_->present_mode(), VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_FALSE(presenter_->exclusive_lost());
  EXPECT_EQ(occurrences(log(), "Vulkan Fast Exclusive: MAILBOX acquisition refused; negotiating exclusive FIFO"), 1u)
      << log();

  fake_.acquire_exclusive_result = VK_SUCCESS;
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(presenter_->present_mode(), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_TRUE(presenter_->latest_frame_active());
  // The refused MAILBOX frame used up no id, so the first scheduled frame gets 1.
  EXPECT_EQ(fake_.present_ids, (std::vector<uint64_t>{1}));
}

TEST_F(ExclusivePresentTest, OtherAcquisitionFailuresAreClassified) {
  struct Case {
    VkResult result;
    PresentStatus status;
  };
  for (const Case c : {Case{VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, PresentStatus::Rebuild},
                       Case{VK_ERROR_SURFACE_LOST_KHR, PresentStatus::SurfaceLost},
                       Case{VK_ERROR_OUT_OF_HOST_MEMORY, PresentStatus::Failed}}) {
    SCOPED_TRACE(c.result);
    // Each case starts with a new presenter, made while the scripted acquisition result is still
    // VK_SUCCESS.
    ready(1);
    fake_.acquire_exclusive_result = c.result;
    EXPECT_EQ(present(), c.status);
    EXPECT_EQ(occurrences(log(), "operation=acquire fullscreen exclusive result=" + std::to_string(c.result)), 1u)
        << log();
    presenter_.reset();
    // Lets the next case count its lines in an empty log.
    std::filesystem::remove(folder_ / "VORLA.log");
    fake_.acquire_exclusive_result = VK_SUCCESS;
  }
}

}  // namespace
}  // namespace vorla
