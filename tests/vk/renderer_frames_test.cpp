// The frame cycle of the renderer on the machine's Vulkan driver: submission
// rules, completion markers, timing scopes, the backbuffer reset and the GPU
// completion worker with its failures.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/vk/gpu_completion.h"
#include "runtime/vk/unproven_completion.h"
#include "runtime/vk/wsi_presenter.h"
#include "tests/support/child_process.h"
#include "tests/support/test_window.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;

// Drives the renderer through begin, submit, wait and present, and checks what each step leaves in
// its slots, counters and log. A test first starts a session: a probe has one frame slot and no
// presenter, a presentation session has two slots and a window. With one slot the next begin has
// to complete the previous frame; with two, a frame can record while the other is still pending.
// Frames that carry completion markers are handed to a worker thread, and the failure tests
// replace its fence wait or a device function. The case that ends its process runs in a child.
class RendererFramesTest : public testing::RendererFixture {
 protected:
  // The null target means there is no presenter and only one slot, so each new frame reuses slot
  // 0.
  void start_probe() {
    log_at(4, "AllowCpuDevice=1\r\n");
    ASSERT_TRUE(renderer_->initialize_session(64, 48, nullptr)) << log();
  }
  // A session with two frame slots: presentation on a hidden window.
  void start_presentation() {
    // The setting lets the session run on a CPU implementation of Vulkan such as lavapipe.
    log_at(4, "AllowCpuDevice=1\r\n");
    window_ = std::make_unique<vorla::testing::TestWindow>(L"renderer frames", 64, 48);
    ASSERT_NE(window_->get(), nullptr);
    PresentationTarget target;
    target.window = window_->get();
    target.monitor = MonitorFromWindow(window_->get(), MONITOR_DEFAULTTOPRIMARY);
    ASSERT_TRUE(renderer_->initialize_session(64, 48, &target)) << log();
    // Tests that expect slot 1 to follow slot 0 rest on this count.
    ASSERT_EQ(renderer_->slot_count(), 2u);
  }
  // The renderer goes before the window because it presents to it; a Vulkan surface must not
  // outlive its window.
  void TearDown() override {
    renderer_.reset();
    window_.reset();
    RendererFixture::TearDown();
  }

  // Stays null in a probe session.
  std::unique_ptr<vorla::testing::TestWindow> window_;
};

// Returns the message of what `call` throws, so a test can compare the text. If nothing is thrown
// the fallback string makes the comparison fail readably; exceptions not derived from
// std::exception pass through to gtest.
std::string thrown_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST_F(RendererFramesTest, SubmissionOutsideARecordingFrameIsALifetimeError) {
  start_probe();
  // No frame has been begun yet. Submitting is a caller's error here and throws, while a second
  // begin_frame below merely returns false.
  EXPECT_EQ(thrown_by([&] { renderer_->submit_frame(false); }), "Invalid frame submission lifetime");
  ASSERT_TRUE(renderer_->begin_frame());
  EXPECT_FALSE(renderer_->begin_frame()) << "already recording";
  renderer_->submit_frame(true);
  // The submission just above ended the recording, so there is nothing left to submit.
  EXPECT_EQ(thrown_by([&] { renderer_->submit_frame(true); }), "Invalid frame submission lifetime");
  EXPECT_TRUE(renderer_->ready()) << "misuse does not end the session";
  // Three submissions were tried but only the valid one is logged.
  EXPECT_EQ(count_lines(log(), "Vulkan frame submit: epoch=1 slot=0 pending_slots=1"), 1u) << log();

  // The next frame completes the submitted one first.
  ASSERT_TRUE(renderer_->begin_frame());
  EXPECT_EQ(renderer_->frame_serial(), 2u);
  EXPECT_EQ(count_lines(log(), "frame=1 complete: draws=0"), 1u) << log();
  renderer_->submit_and_wait();
  // submit_and_wait does not leave completion to the next begin: the slot is free again on return.
  EXPECT_FALSE(Access::frame(*renderer_, 0).submitted);
  EXPECT_FALSE(Access::worker_running(*renderer_)) << "frames without markers start no completion worker";
  renderer_.reset();
  EXPECT_EQ(count_lines(log(), "Vulkan completion worker:"), 0u) << log();
  // The totals are written at teardown even if no marker was recorded, so the renderer is reset
  // before the log is read.
  EXPECT_EQ(count_lines(log(), "Vulkan completion totals: recorded=0 coalesced=0"), 1u) << log();
}

TEST_F(RendererFramesTest, PresentWithoutAPresenterFailsAndRecordsNothing) {
  start_probe();
  EXPECT_EQ(renderer_->present(0), PresentStatus::Failed);
  EXPECT_EQ(renderer_->present_owned_source({renderer_->backbuffer(), 0, 0}, 0, nullptr), PresentStatus::Failed);
  // Both calls are refused before they begin a frame, hence the serial of 0 below.
  EXPECT_FALSE(renderer_->recording());
  EXPECT_EQ(renderer_->frame_serial(), 0u);
  EXPECT_TRUE(renderer_->ready());
}

TEST_F(RendererFramesTest, OwnedSourceMustBeASingleSampleBgraTransferSource) {
  start_presentation();
  // One description is altered step by step. Images already created keep the properties they were
  // made with, so each refused image differs from the good one in what is under test.
  ImageDescription description;
  description.width = 32;
  description.height = 16;
  description.format = VK_FORMAT_B8G8R8A8_UNORM;
  description.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const auto good = renderer_->create_image(description, false, nullptr);
  description.format = VK_FORMAT_R8G8B8A8_UNORM;
  const auto rgba = renderer_->create_image(description, false, nullptr);
  description.format = VK_FORMAT_B8G8R8A8_UNORM;
  description.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const auto no_source = renderer_->create_image(description, false, nullptr);
  // The transfer-source usage is put back, so the two-level image has the right format and usage
  // and is refused for its slice alone.
  description.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  description.mip_levels = 2;
  const auto mipped = renderer_->create_image(description, false, nullptr);

  // The first entry is an empty slice without an image.
  for (const ImageSlice& slice : {ImageSlice{}, ImageSlice{rgba, 0, 0}, ImageSlice{no_source, 0, 0},
                                  ImageSlice{mipped, 1, 0}}) {
    EXPECT_EQ(renderer_->present_owned_source(slice, 0, nullptr), PresentStatus::Failed);
  }
  EXPECT_FALSE(renderer_->recording()) << "a refused source records nothing";
  EXPECT_EQ(renderer_->frame_serial(), 0u);

  auto keep_alive = std::make_shared<int>(1);
  const PresentStatus status = renderer_->present_owned_source({good, 0, 0}, 0, keep_alive);
  // Any status but Failed is accepted, as this test is about the source and not about what the
  // window shows.
  EXPECT_NE(status, PresentStatus::Failed) << log();
  EXPECT_TRUE(renderer_->ready());
  EXPECT_EQ(renderer_->active_slot(), 1u) << "presentation moves to the next slot";
  EXPECT_EQ(count_lines(log(), "Vulkan frame submit: epoch=1 slot=0"), 1u) << log();
  EXPECT_TRUE(renderer_->synchronize_resources());
}

TEST_F(RendererFramesTest, BackbufferResetAcceptsOnlyTheDepthFormatsItKnows) {
  start_probe();
  // Holding the old backbuffer also keeps its address from being reused, so the pointer
  // comparisons below are meaningful.
  auto before = renderer_->backbuffer();
  for (uint32_t depth : {77u, 1u, 71u}) {
    EXPECT_FALSE(renderer_->reset_backbuffer(32, 16, depth, 1, false, 0, false)) << depth;
  }
  // The depth format 75 is one the reset accepts, which leaves the width, one more than 16384, as
  // the reason for refusal.
  EXPECT_FALSE(renderer_->reset_backbuffer(16385, 1, 75, 1, false, 0, false));
  EXPECT_EQ(renderer_->backbuffer(), before) << "a refused reset changes nothing";
  EXPECT_EQ(count_lines(log(), "backbuffer reset"), 0u) << log();

  // The first reset in the loop meets this recording frame and has to finish it before it replaces
  // the backbuffer; the later ones find none.
  ASSERT_TRUE(renderer_->begin_frame());
  for (uint32_t depth : {75u, 80u, 0u}) {
    ASSERT_TRUE(renderer_->reset_backbuffer(32, 16, depth, 2, false, 0, true)) << log();
    EXPECT_NE(renderer_->backbuffer(), before);
    EXPECT_EQ(renderer_->backbuffer()->description.width, 32u);
    // 0x13 is transfer source (0x1), transfer destination (0x2) and colour attachment (0x10).
    EXPECT_EQ(renderer_->backbuffer()->description.usage, 0x13u);
  }
  EXPECT_FALSE(renderer_->recording()) << "the recording frame was submitted and completed";
  // The argument 2 is reported as vsync=Fast and the final true as opaque_alpha=1.
  EXPECT_EQ(count_lines(log(), "backbuffer reset: size=32x16 depth_format=75 vsync=Fast samples=0 opaque_alpha=1"),
            1u)
      << log();
  EXPECT_EQ(count_lines(log(), "backbuffer reset: size=32x16 depth_format=80"), 1u) << log();
  // The test's own reference has to go before the renderer does, so that no allocation remains
  // when teardown counts them.
  before.reset();
  renderer_.reset();
  EXPECT_EQ(count_lines(log(), "remaining_allocations=0"), 1u) << log();
}

// Clears the current colour target inside its render pass, as a draw would.
void clear_current_target(PrimitiveRenderer& renderer, VulkanDispatch& api, uint32_t width, uint32_t height,
                          const float (&rgba)[4]) {
  // vkCmdClearAttachments is valid only inside a render pass.
  renderer.begin_render_pass();
  VkClearAttachment clear{};
  clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  for (int i = 0; i < 4; ++i) clear.clearValue.color.float32[i] = rgba[i];
  // The whole target, starting at layer 0 and one layer deep.
  const VkClearRect rect{{{0, 0}, {width, height}}, 0, 1};
  api.vkCmdClearAttachments(renderer.active_command_buffer(), 1, &clear, 1, &rect);
}

TEST_F(RendererFramesTest, ReadBackOfSingleAndMultisampledTargets) {
  start_probe();
  std::vector<uint8_t> bytes;
  // The call reads the target of the recording frame and does not begin one by itself.
  EXPECT_FALSE(renderer_->read_back_target(bytes)) << "no frame records";

  // 0 asks for a plain target and 4 for a multisampled one; the expected bytes are the same.
  for (uint32_t samples : {0u, 4u}) {
    SCOPED_TRACE(samples);
    ASSERT_TRUE(renderer_->reset_backbuffer(24, 10, 0, 0, false, samples, false)) << log();
    // Needed in each turn: the read-back in the previous turn and the reset both leave no frame
    // recording.
    ASSERT_TRUE(renderer_->begin_frame());
    clear_current_target(*renderer_, api(), 24, 10, {0.0f, 1.0f, 0.2f, 1.0f});
    // Emptied so that the pixels of the first turn cannot satisfy the checks of the second.
    bytes.clear();
    ASSERT_TRUE(renderer_->read_back_target(bytes)) << log();
    // 960 bytes: the rows come back tightly packed, without padding.
    ASSERT_EQ(bytes.size(), 24u * 10u * 4u);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      // Bytes are stored as B, G, R, A while the clear colour is given as R, G, B, A: blue 0.2 *
      // 255 = 51.
      ASSERT_EQ(bytes[i + 0], 51) << "B of pixel " << i / 4;
      ASSERT_EQ(bytes[i + 1], 255) << "G of pixel " << i / 4;
      ASSERT_EQ(bytes[i + 2], 0) << "R of pixel " << i / 4;
    }
  }
  EXPECT_EQ(count_lines(log(), "resolve=1"), 1u) << "only the multisampled target is resolved\n" << log();
}

TEST_F(RendererFramesTest, ReadBackRefusesTargetsThatAreNotBgraTransferSources) {
  start_probe();
  ASSERT_TRUE(renderer_->begin_frame());
  ImageDescription d;
  d.width = 16;
  d.height = 16;
  // The first target has the required usage but the wrong format; the second, below, has the right
  // format but cannot be a transfer source.
  d.format = VK_FORMAT_R8G8_SNORM;
  d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  auto snorm = renderer_->create_attachment_image(d, nullptr);
  ASSERT_NE(snorm, nullptr) << log();
  d.format = VK_FORMAT_B8G8R8A8_UNORM;
  d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  auto not_readable = renderer_->create_attachment_image(d, nullptr);
  ASSERT_NE(not_readable, nullptr) << log();
  for (const auto& target : {snorm, not_readable}) {
    // Done inside the recording frame, since the read-back takes whichever target is currently
    // selected.
    ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {})) << log();
    // Three marker bytes show whether a refusal cleared or resized the output.
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(renderer_->read_back_target(bytes));
    EXPECT_EQ(bytes.size(), 3u) << "a refusal leaves the output alone";
  }
  // One line for each of the two targets.
  EXPECT_EQ(count_lines(log(), "Vulkan readback rejected: requires BGRA8 transfer-source target"), 2u) << log();
  EXPECT_TRUE(renderer_->recording()) << "nothing was submitted";
}

TEST_F(RendererFramesTest, SeventeenthTimingScopeIsRefusedAndUnendedScopesCountAsMissing) {
  start_probe();
  renderer_->set_frame_timing_enabled(true);
  ASSERT_TRUE(renderer_->begin_frame());
  std::vector<PrimitiveRenderer::TimingScope> scopes;
  for (uint32_t i = 0; i < 16; ++i) {
    // Kinds alternate, so even indices are kind 0 and odd ones kind 1, eight of each.
    scopes.push_back(renderer_->begin_gpu_timing_scope(i % 2));
    EXPECT_EQ(scopes.back().frame_serial, renderer_->frame_serial()) << i;
    EXPECT_EQ(scopes.back().index, i);
  }
  // A frame serial of 0 marks a refused scope; an opened one carries the serial of its frame.
  EXPECT_EQ(renderer_->begin_gpu_timing_scope(0).frame_serial, 0u) << "a 17th scope is refused";
  EXPECT_EQ(renderer_->begin_gpu_timing_scope(5).frame_serial, 0u) << "kinds stop at 4";
  // Two scopes were refused, but only the one beyond the limit of 16 is counted, not the one with
  // an unknown kind.
  EXPECT_EQ(Access::frame(*renderer_, 0).refused_scopes, 1u);
  // Kind 0 scopes (even indices) end, twice each; kind 1 scopes never do.
  for (uint32_t i = 0; i < 16; i += 2) {
    renderer_->end_gpu_timing_scope(scopes[i]);
    // Ending a scope again must change nothing: the mask and the count of 8 below stay the same.
    renderer_->end_gpu_timing_scope(scopes[i]);
  }
  // 0x5555 has bits 0, 2, 4 up to 14 set, the eight scopes of kind 0.
  EXPECT_EQ(Access::frame(*renderer_, 0).scope_ended_mask, 0x5555u);
  // Read before the submission, because the timing row is looked up by this id afterwards.
  const uint64_t id = renderer_->ledger().frame_id;
  renderer_->submit_and_wait();

  // The row can be read now because submit_and_wait has completed the frame, and the GPU times are
  // collected at completion.
  const timing::LedgerRow& row = renderer_->frame_timing_row(id);
  EXPECT_EQ(row.submits, 1u);
  EXPECT_EQ(row.gpu_timed_submits, 1u);
  EXPECT_EQ(row.gpu_frame_time_missing, 0u) << "lavapipe has 64-bit timestamps";
  EXPECT_GE(row.gpu_frame_ms, 0.0);
  EXPECT_EQ(row.refused_scopes, 1u);
  EXPECT_EQ(row.scope_count[0], 8u);
  EXPECT_EQ(row.scope_missing[0], 0u);
  EXPECT_EQ(row.scope_count[1], 0u);
  // A scope that never ended is left out of scope_count and appears here, so 0 + 8 still accounts
  // for all eight of kind 1.
  EXPECT_EQ(row.scope_missing[1], 8u);
  EXPECT_EQ(row.first_submitted_serial, 1u);
  EXPECT_EQ(row.last_submitted_serial, 1u);

  // Without frame timing no scope opens.
  renderer_->set_frame_timing_enabled(false);
  ASSERT_TRUE(renderer_->begin_frame());
  EXPECT_EQ(renderer_->begin_gpu_timing_scope(0).frame_serial, 0u);
  // With timing off a refusal is not counted; the counter of the reused slot also starts again
  // from 0.
  EXPECT_EQ(Access::frame(*renderer_, 0).refused_scopes, 0u);
  renderer_->submit_and_wait();
}

TEST_F(RendererFramesTest, MarkersCoalescePerFrameAndThe257thRollsTheFrame) {
  start_probe();
  // A marker needs both a completion and a serial other than 0.
  EXPECT_FALSE(renderer_->record_completion_marker(nullptr, 1));
  auto first = std::make_shared<GpuCompletion>();
  EXPECT_FALSE(renderer_->record_completion_marker(first, 0));
  EXPECT_FALSE(renderer_->recording()) << "a refused marker begins no frame";

  ASSERT_TRUE(renderer_->record_completion_marker(first, 5));
  ASSERT_TRUE(renderer_->recording()) << "a marker begins the frame it needs";
  // The same completion in the same frame does not take a second entry: its serial is raised from
  // 5 to 9.
  ASSERT_TRUE(renderer_->record_completion_marker(first, 9));
  EXPECT_EQ(Access::frame(*renderer_, 0).completion_markers.size(), 1u);
  EXPECT_EQ(Access::frame(*renderer_, 0).completion_markers[0].serial, 9u);
  EXPECT_EQ(Access::completions_coalesced(*renderer_), 1u);

  std::vector<std::shared_ptr<GpuCompletion>> completions{first};
  // 255 further completions join `first`, which fills the frame with 256 markers. Serials 101 to
  // 355 let each be told from the others.
  for (uint64_t i = 1; i < 256; ++i) {
    completions.push_back(std::make_shared<GpuCompletion>());
    ASSERT_TRUE(renderer_->record_completion_marker(completions.back(), 100 + i));
  }
  // 256 markers still fit, so the frame has not changed.
  EXPECT_EQ(renderer_->frame_serial(), 1u);
  EXPECT_EQ(Access::frame(*renderer_, 0).completion_markers.size(), 256u);

  auto last = std::make_shared<GpuCompletion>();
  // This call finds the list full, submits frame 1, begins frame 2 and records the marker there.
  ASSERT_TRUE(renderer_->record_completion_marker(last, 7));
  EXPECT_EQ(renderer_->frame_serial(), 2u) << "the 257th marker submitted the frame and began the next";
  ASSERT_EQ(Access::frame(*renderer_, 0).completion_markers.size(), 1u);
  EXPECT_EQ(Access::frame(*renderer_, 0).completion_markers[0].completion, last);
  // The probe's only slot was reused, so the full frame has retired.
  EXPECT_EQ(first->completed_serial.load(), 9u);
  for (uint64_t i = 1; i < 256; ++i) EXPECT_EQ(completions[i]->completed_serial.load(), 100 + i);
  // Its frame is still recording, so nothing has been reported yet.
  EXPECT_EQ(last->completed_serial.load(), 0u);

  renderer_->submit_and_wait();
  EXPECT_EQ(last->completed_serial.load(), 7u);
  // Frames with markers need the worker, unlike those of the first test.
  EXPECT_TRUE(Access::worker_running(*renderer_));
  EXPECT_EQ(count_lines(log(), "Vulkan completion worker: session="), 1u) << log();
  renderer_.reset();
  // recorded counts calls: 2 for `first`, 255 in the loop and 1 for `last` make 258. One was
  // coalesced, so 257 markers retire: 256 with the first frame, the peak, and 1 with the second.
  EXPECT_EQ(count_lines(log(), "Vulkan completion totals: recorded=258 coalesced=1 polls=0 flush_submissions=0 "
                               "retired_markers=257 peak_batch_markers=256"),
            1u)
      << log();
}

TEST_F(RendererFramesTest, FlushingPollSubmitsAFrameWithMarkersOnly) {
  start_probe();
  ASSERT_TRUE(renderer_->begin_frame());
  // The argument asks for a flush, but a frame without markers has nothing anyone waits for and
  // goes on recording.
  ASSERT_TRUE(renderer_->poll_completions(true));
  EXPECT_TRUE(renderer_->recording()) << "nothing to flush";
  auto completion = std::make_shared<GpuCompletion>();
  ASSERT_TRUE(renderer_->record_completion_marker(completion, 3));
  ASSERT_TRUE(renderer_->poll_completions(true));
  EXPECT_FALSE(renderer_->recording());
  // The flush only submits. The serial is sure to have arrived after this wait.
  ASSERT_TRUE(renderer_->synchronize_resources());
  EXPECT_EQ(completion->completed_serial.load(), 3u);
}

// While the relay still waits for the copy of one frame, the present has
// answered and the next frame records and submits: nothing on the renderer's
// thread waits for the device to finish the frame it presents.
TEST_F(RendererFramesTest, PresentAnswersBeforeItsCopyIsDoneAndTheNextFrameSubmitsMeanwhile) {
  start_presentation();
  // The reference belongs to the renderer and is used until the hook is removed at the end.
  WsiPresenter& presenter = *Access::presenter(*renderer_);
  std::mutex mutex;
  std::condition_variable opened;
  // Guarded by `mutex`, as the test sets it while the relay waits for it.
  bool copy_may_finish = false;
  // The hook runs before the relay waits for a copy and blocks there until the gate is opened. It
  // captures locals of this test by reference.
  presenter.hook_relayed_copy_waits_for_testing([&] {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return copy_may_finish; });
  });
  const auto let_copies_finish = [&] {
    {
      // Setting the flag under the lock keeps the relay from missing the notification between
      // testing the flag and going to sleep. The flag stays true, so later copies pass without
      // stopping.
      std::lock_guard lock(mutex);
      copy_may_finish = true;
    }
    opened.notify_all();
  };

  // No check below may leave the relay held: the renderer's end waits for it.
  ASSERT_TRUE(renderer_->begin_frame());
  EXPECT_EQ(renderer_->present(0), PresentStatus::Presented) << log();
  EXPECT_EQ(presenter.frame(), 1u);
  EXPECT_TRUE(renderer_->begin_frame());
  EXPECT_TRUE(renderer_->submit_resources()) << log();
  // present() has already answered Presented, but the outcome is counted only when the relay is
  // through with the copy.
  EXPECT_EQ(presenter.outcome(kOutcomePresented), 0u) << "the relay is still held before the copy wait";

  let_copies_finish();
  // Waits for the relay, so the gate must have been opened before this line is reached.
  ASSERT_TRUE(renderer_->synchronize_resources()) << log();
  EXPECT_EQ(presenter.outcome(kOutcomePresented), 1u);
  // The hook is still installed, but its gate is open, so this present runs through.
  EXPECT_EQ(renderer_->present(0), PresentStatus::Presented) << log();
  ASSERT_TRUE(renderer_->synchronize_resources()) << log();
  EXPECT_EQ(presenter.outcome(kOutcomePresented), 2u);
  // Removed while the mutex and the flag still exist, since the hook refers to them.
  presenter.hook_relayed_copy_waits_for_testing(nullptr);
}

// What a frame retains stays with its slot through the next frame, which
// records into the other slot, and goes only when the slot is reused, once
// its fence has signalled.
TEST_F(RendererFramesTest, ASlotLetsGoOfWhatItsFrameRetainedOnlyWhenReusedAfterItsFence) {
  start_presentation();
  ImageDescription description;
  description.width = 8;
  description.height = 8;
  description.format = VK_FORMAT_R8_UNORM;
  description.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  std::shared_ptr<ImageResource> image = renderer_->create_image(description, false, nullptr);
  ASSERT_NE(image, nullptr);
  // A weak pointer observes the image's lifetime without extending it.
  const std::weak_ptr<ImageResource> watched = image;

  ASSERT_TRUE(renderer_->begin_frame());
  ASSERT_EQ(renderer_->active_slot(), 0u);
  renderer_->retain_image_for_frame(image);
  // Gives up the test's own reference; from here only the slot keeps the image alive.
  image.reset();
  ASSERT_TRUE(renderer_->submit_resources()) << log();
  EXPECT_FALSE(watched.expired()) << "the submitted slot holds what its frame retained";

  // Begins in slot 1, as each submission moves on to the next of the two slots.
  ASSERT_TRUE(renderer_->begin_frame());
  EXPECT_EQ(renderer_->active_slot(), 1u);
  ASSERT_TRUE(renderer_->submit_resources()) << log();
  EXPECT_FALSE(watched.expired()) << "the next frame, in the other slot, leaves it alone";

  // Comes back to slot 0. Beginning there first waits for the old submission and then drops what
  // it retained.
  ASSERT_TRUE(renderer_->begin_frame());
  EXPECT_EQ(renderer_->active_slot(), 0u);
  EXPECT_TRUE(watched.expired()) << "the reused slot let go of it";
  // The fence is reset only when the slot submits again: it still tells
  // whether the slot's last submission had completed when it let go.
  const VkFence fence = Access::frame(*renderer_, 0).fence;
  EXPECT_EQ(Access::api(*renderer_).vkGetFenceStatus(Access::device(*renderer_), fence), VK_SUCCESS);
  ASSERT_TRUE(renderer_->synchronize_resources()) << log();
}

TEST_F(RendererFramesTest, HandingOverABusySlotIsALifetimeViolation) {
  start_probe();
  PrimitiveRenderer::FrameContext& slot = Access::frame(*renderer_, 0);
  // Pretends the slot is still in use, which the hand-over must refuse.
  slot.ready = false;
  try {
    renderer_->hand_over_completion_slot(slot);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& error) {
    // Only std::logic_error is caught, so another exception type would fail the test as well.
    EXPECT_STREQ(error.what(), "GPU completion slot lifetime violation");
  }
  // Restored so that teardown finds the slot as it was.
  slot.ready = true;
}

// After a failed fence wait in the worker the session stops, whichever way the
// renderer meets the failure first.
TEST_F(RendererFramesTest, FailedWorkerWaitRefusesTheNextSubmissionWithMarkers) {
  start_presentation();
  // Replaces one fence wait only. The worker sees VK_TIMEOUT, which is the value 2 in the log line
  // below.
  Access::replace_next_fence_wait(*renderer_, [] { return VK_TIMEOUT; });
  ASSERT_TRUE(renderer_->record_completion_marker(std::make_shared<GpuCompletion>(), 1));
  ASSERT_TRUE(renderer_->submit_resources());
  // With a second slot the next frame can be recorded without touching the failed one, so the
  // failure is first met at submission.
  ASSERT_EQ(renderer_->active_slot(), 1u);
  // Without this wait the poll could run before the worker has failed and still return true.
  Access::wait_until_worker_done(*renderer_, 0);
  EXPECT_FALSE(renderer_->poll_completions(false)) << "the worker has failed";
  EXPECT_EQ(count_lines(log(), "Vulkan occlusion: wait submission fence result=2"), 1u) << log();
  EXPECT_EQ(count_lines(log(), "Vulkan asynchronous completion failed: wait submission fence"), 1u) << log();

  // Recording a marker still succeeds; it is handing the frame to the failed worker that throws.
  ASSERT_TRUE(renderer_->record_completion_marker(std::make_shared<GpuCompletion>(), 2));
  EXPECT_EQ(thrown_by([&] { renderer_->submit_frame(true); }), "GPU completion worker failed");
  EXPECT_FALSE(renderer_->ready());
  // Asked twice to show that the session stays refused.
  EXPECT_FALSE(renderer_->begin_frame());
  EXPECT_FALSE(renderer_->begin_frame());
  EXPECT_EQ(count_lines(log(), "Earlier GPU completion failed"), 0u) << "no slot was queued behind" << log();
}

TEST_F(RendererFramesTest, ReusingTheFailedSlotFailsItsBegin) {
  // With the single slot of a probe the next begin has to reuse the failed slot, so the failure is
  // met there and not at a submission.
  start_probe();
  Access::replace_next_fence_wait(*renderer_, [] { return VK_TIMEOUT; });
  ASSERT_TRUE(renderer_->record_completion_marker(std::make_shared<GpuCompletion>(), 1));
  ASSERT_TRUE(renderer_->submit_resources());
  EXPECT_FALSE(renderer_->begin_frame());
  EXPECT_FALSE(renderer_->ready());
  // -4 is VK_ERROR_DEVICE_LOST: a slot whose wait failed is reported as a lost device, not as the
  // timeout the worker saw.
  EXPECT_EQ(count_lines(log(), "Vulkan occlusion: retire completion results result=-4"), 1u) << log();
  EXPECT_EQ(count_lines(log(), "Vulkan begin: retire completion results"), 1u) << log();
  EXPECT_FALSE(renderer_->begin_frame());
  EXPECT_EQ(count_lines(log(), "Vulkan begin:"), 1u) << "a session that is not ready refuses quietly";
  EXPECT_EQ(count_lines(log(), "Earlier GPU completion failed"), 0u) << log();
}

TEST_F(RendererFramesTest, SlotQueuedBehindAFailedOneFailsAsEarlierFailure) {
  start_presentation();
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // Holds the worker inside the wait for slot 0 until the test lets go, which guarantees that slot
  // 1 is queued before the failure happens.
  Access::replace_next_fence_wait(*renderer_, [&] {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    return VK_TIMEOUT;
  });
  ASSERT_TRUE(renderer_->record_completion_marker(std::make_shared<GpuCompletion>(), 1));
  ASSERT_TRUE(renderer_->submit_resources());
  ASSERT_TRUE(renderer_->record_completion_marker(std::make_shared<GpuCompletion>(), 2));
  ASSERT_TRUE(renderer_->submit_resources()) << "the worker has not failed yet";
  {
    std::lock_guard lock(mutex);
    // Set only after both frames are submitted; earlier, the second submission could already meet
    // the failed worker and throw.
    release = true;
  }
  released.notify_all();
  Access::wait_until_worker_done(*renderer_, 0);
  Access::wait_until_worker_done(*renderer_, 1);
  // Only the first slot fails by its own wait. The second is failed without one, and its reason in
  // the next check names the earlier failure.
  EXPECT_EQ(count_lines(log(), "Vulkan asynchronous completion failed: wait submission fence"), 1u) << log();
  EXPECT_EQ(count_lines(log(), "Vulkan asynchronous completion failed: Earlier GPU completion failed"), 1u) << log();
  // Both slots have been used, so this begin returns to slot 0.
  EXPECT_FALSE(renderer_->begin_frame());
  EXPECT_EQ(count_lines(log(), "Vulkan begin: retire completion results"), 1u) << log();
}

TEST_F(RendererFramesTest, PipelineCacheDataIsKeptForTheSameDeviceOnly) {
  log_at(4, "AllowCpuDevice=1\r\n");
  // Must precede the session: once the device exists, attaching or detaching a cache has no
  // effect.
  renderer_->attach_disk_cache((folder_ / "cache").wstring().c_str());
  const std::shared_ptr<DiskCache> cache = Access::disk_cache(*renderer_);
  ASSERT_NE(cache, nullptr);
  ASSERT_TRUE(renderer_->initialize_session(64, 48, nullptr)) << log();
  // The session looked for a stored pipeline cache and found none.
  EXPECT_EQ(cache->totals().misses, 1u);
  renderer_->attach_disk_cache(nullptr);
  EXPECT_EQ(Access::disk_cache(*renderer_), cache) << "no change once the device exists";
  renderer_->checkpoint_pipeline_cache(true);
  EXPECT_EQ(cache->totals().writes, 0u) << "an unchanged pipeline cache is not stored";
  // Marks the cache as changed, without which even the forced checkpoint at teardown would store
  // nothing.
  renderer_->note_pipeline_cache_changed();
  renderer_->checkpoint_pipeline_cache(false);
  EXPECT_EQ(cache->totals().writes, 0u) << "within 30 s only a forced checkpoint stores";
  // Fetched now because the renderer is gone when the entry is looked up.
  const std::string key = Access::pipeline_cache_key(*renderer_);
  renderer_.reset();  // teardown forces the checkpoint
  ASSERT_EQ(cache->totals().writes, 1u);
  ASSERT_NE(cache->find(key), nullptr);
  // A copy, so it can be altered below without touching the entry.
  const std::vector<uint8_t> stored = *cache->find(key);

  // A second session on the same device starts from the entry.
  renderer_ = std::make_unique<PrimitiveRenderer>();
  // Set directly, so the new renderer shares the same cache object and the counters run on.
  Access::disk_cache(*renderer_) = cache;
  // The two find() calls above count as hits too, so the comparison starts from the current value.
  uint64_t hits = cache->totals().hits;
  ASSERT_TRUE(renderer_->initialize_session(64, 48, nullptr)) << log();
  EXPECT_EQ(cache->totals().hits, hits + 1);
  EXPECT_EQ(cache->totals().rejected, 0u);
  renderer_->log_disk_cache_totals();
  // hits=3 is the two find() calls plus the second session's lookup; the miss is the first
  // session's.
  EXPECT_EQ(count_lines(log(), "Compiled disk cache totals: hits=3 misses=1 rejected=0 writes=1 skipped=0 "
                               "io_failures=0"),
            1u)
      << log();
  // Ended before the altered entry is stored, so its teardown cannot write over it.
  renderer_.reset();

  // Data naming another device is rejected and the session starts empty.
  std::vector<uint8_t> foreign = stored;
  // A Vulkan pipeline cache header holds its length and version in bytes 0 to 7 and the vendor id
  // in bytes 8 to 11. The XOR is certain to change the byte, whatever the vendor.
  foreign[8] ^= 0xFF;  // the vendor id of the header
  cache->store(key, foreign);
  renderer_ = std::make_unique<PrimitiveRenderer>();
  Access::disk_cache(*renderer_) = cache;
  ASSERT_TRUE(renderer_->initialize_session(64, 48, nullptr)) << log();
  EXPECT_EQ(cache->totals().rejected, 1u);
  // Rejected data does not fail the session; it goes on with a new, empty pipeline cache.
  EXPECT_NE(Access::pipeline_cache(*renderer_), VK_NULL_HANDLE);
}

TEST_F(RendererFramesTest, DeviceLostAtTeardownDoesNotEndTheProcess) {
  start_probe();
  // A lost device runs no further work, so teardown may go on to destroy its objects as after a
  // successful wait.
  Access::api(*renderer_).vkDeviceWaitIdle = [](VkDevice) -> VkResult { return VK_ERROR_DEVICE_LOST; };
  renderer_.reset();
  // This line shows that destruction ran to its end.
  EXPECT_EQ(count_lines(log(), "remaining_allocations=0"), 1u) << log();
  EXPECT_EQ(count_lines(log(), "Vulkan terminal shutdown"), 0u) << log();
}

// Disabled because a passing run ends the process it runs in; the test below starts it in a child.
TEST_F(RendererFramesTest, DISABLED_UnprovenDeviceIdleEndsTheProcess) {
  // The parent passes its folder through the environment, so it can read the log after this
  // process has ended.
  const char* folder = std::getenv("VORLA_RENDERER_TEST_FOLDER");
  ASSERT_NE(folder, nullptr);
  const std::wstring base = std::filesystem::path(folder).wstring();
  vorla::testing::write_file(std::filesystem::path(folder) / "VORLA.ini",
                             "[Diagnostics]\r\nLogLevel=4\r\n[Vulkan]\r\nAllowCpuDevice=1\r\n");
  // Logging is set up by hand here to put the log in the parent's folder; the file written above
  // supplies the level and the CPU device setting.
  ASSERT_TRUE(configure_logging((base + L"\\VORLA.ini").c_str(), (base + L"\\VORLA.log").c_str(), base.c_str()));
  ASSERT_TRUE(renderer_->initialize_session(64, 48, nullptr));
  ASSERT_TRUE(renderer_->begin_frame());
  // Leaves a submitted frame whose completion only the device wait at teardown could prove.
  renderer_->submit_frame(true);
  // Unlike a lost device, this error says nothing about whether the GPU has finished.
  Access::api(*renderer_).vkDeviceWaitIdle = [](VkDevice) -> VkResult { return VK_ERROR_OUT_OF_HOST_MEMORY; };
  renderer_.reset();
  // Reached only if the process survived, which the parent then sees in the exit code.
  ADD_FAILURE() << "teardown returned after an unproven device idle";
}

TEST(RendererTeardown, UnprovenDeviceIdleEndsTheProcessWith483BeforeDestroyingAnything) {
  vorla::testing::ScratchFolder folder;
  // Suite and test name must match the disabled test above exactly, as it is found by this string.
  const auto child = vorla::testing::run_test_in_child("RendererFramesTest.DISABLED_UnprovenDeviceIdleEndsTheProcess",
                                                       {}, {L"VORLA_RENDERER_TEST_FOLDER=" + folder.path().wstring()});
  EXPECT_EQ(child.exit_code, kUnprovenCompletionExitCode) << child.output;
  const std::string text = vorla::testing::read_file(folder / "VORLA.log");
  // -1 is VK_ERROR_OUT_OF_HOST_MEMORY, the result the child put in place of the device wait.
  EXPECT_EQ(count_lines(text, "Vulkan terminal shutdown: device idle result=-1; completion unproven, "
                              "closing process before graphics destruction"),
            1u)
      << text;
  // Teardown writes this line after releasing its objects, so its absence shows that the process
  // ended before that.
  EXPECT_EQ(count_lines(text, "remaining_allocations"), 0u) << "nothing was destroyed" << text;
  // The completion totals come earlier in teardown and are still written.
  EXPECT_EQ(count_lines(text, "Vulkan completion totals:"), 1u) << text;
}

}  // namespace
}  // namespace vorla::vk
