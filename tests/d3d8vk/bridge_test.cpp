// The bridge over the real IR session, context and client, with the
// recording back end of the command-stream tests answering its operations.

#include "runtime/d3d8vk/bridge/bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"
#include "tests/d3d8vk/bridge_fixture.h"
#include "tests/d3d8vk/counting_device.h"
#include "tests/d3d8vk/sent_operations.h"
#include "tests/ir/stream/fake_backend.h"
#include "tests/ir/stream/log_capture.h"

namespace vorla::vk::irbridge {
namespace {

// Drives the bridge through its public calls and checks both ends of the path: the operations that
// reached the recording back end, read back by type with sent<>(), and the state and answers the
// bridge gives afterwards. The parameterised cases share the fixture's bridge_, client_, sent_ and
// state_; setting status_on and status makes the back end answer one kind of operation with a
// chosen status. Cases that need bound targets call initialize_with_targets() first, and
// forget_sent() drops earlier traffic so that counts cover only the call under test. The plain
// TEST cases build what they need themselves.
class BridgeTest : public BridgeFixture {};

// Each TEST_P runs once per execution mode, so an expectation may not rely on whether operations
// run on a worker or inline.
INSTANTIATE_TEST_SUITE_P(Modes, BridgeTest,
                         ::testing::Values(ir::ExecutionMode::Worker, ir::ExecutionMode::Inline),
                         execution_mode_name);

// The count is compared with one taken just before the call, not with zero, so operations executed
// earlier do not matter.
TEST_P(BridgeTest, InitializeRefusesOtherBackbufferFormatsWithoutSubmitting) {
  const uint64_t before = state_->executed.load();
  EXPECT_FALSE(bridge_.initialize(800, 600, kR5G6B5));
  EXPECT_EQ(state_->executed.load(), before);
}

// The settings and the reported targets must be in place before initialize(): the one Initialize
// it sends carries the settings, and the targets are taken up in the same call.
TEST_P(BridgeTest, InitializeCarriesTheConfigurationAndTakesTheRuntimeTargets) {
  GtaoSettings gtao;
  gtao.enabled = 1;
  gtao.quality = 3;
  gtao.radius = 2.0f;
  bridge_.set_ambient_occlusion_settings(gtao);
  color_ = image(800, 600, ir::ImageFormat::X8R8G8B8, 0x1B);
  report_targets(color_, nullptr);  // no depth surface
  ASSERT_TRUE(bridge_.initialize(800, 600, kX8R8G8B8));

  const auto initializes = sent<ir::Initialize>();
  ASSERT_EQ(initializes.size(), 1u);
  const ir::Initialize& init = initializes[0];
  EXPECT_EQ(init.width, 800u);
  // X8R8G8B8 is coded 1 here; the reset cases below show A8R8G8B8 coded 0.
  EXPECT_EQ(init.backbuffer_format, 1);
  EXPECT_EQ(init.execution_policy.ao_enabled, 1);
  EXPECT_EQ(init.execution_policy.ao_quality, 3);
  EXPECT_EQ(init.execution_policy.ao_radius, 2.0f);
  EXPECT_EQ(init.execution_policy.attachment_budget_bytes, kAttachmentBudgetBytes);
  EXPECT_EQ(init.execution_policy.attachment_budget_count, kAttachmentBudgetCount);

  EXPECT_EQ(bridge_.texture_format_support_word(), 0x1FFu);
  EXPECT_TRUE(bridge_.supports_user_clip_planes());
  EXPECT_EQ(bridge_.capabilities().largest_vertex_stride, 256u);
  const ImageSliceRef color = bridge_.color_target();
  ASSERT_TRUE(color.valid());
  // Compared by resource identity: the test does not ask for the same Image object, as the render
  // target test does for images it binds itself.
  EXPECT_EQ(color.image->resource.identity, color_->resource.identity);
  EXPECT_EQ(color.width(), 800u);
  // An all-zero depth identity leaves no depth target.
  EXPECT_EQ(bridge_.depth_target().image, nullptr);
  EXPECT_FALSE(bridge_.depth_target().valid());
}

// The enabled field is zero here too, so switching the effect off does not excuse the remaining
// fields from the IR's checks.
TEST_P(BridgeTest, AZeroedAmbientOcclusionRecordIsRefusedByTheIr) {
  GtaoSettings zeroed{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0f};
  bridge_.set_ambient_occlusion_settings(zeroed);
  EXPECT_FALSE(bridge_.initialize(800, 600, kA8R8G8B8));
  // The refusal ends the client, so what reached the back end is all there is.
  EXPECT_TRUE(sent_.recorded().empty());
}

// A reset names the epoch it leads to, and the client's next command header must carry that epoch
// once the reset has succeeded.
TEST_P(BridgeTest, ResetAdvancesTheEpochAndCodesItsFormats) {
  initialize_with_targets();
  struct Case {
    uint32_t depth;
    uint8_t code;
    uint32_t multisample;
    uint32_t samples;
  };
  // D16 is coded 1, D24S8 is coded 2 and no depth format is coded 0. A multisample value of 0
  // becomes a sample count of 1, while 4 stays 4.
  for (const Case& c : {Case{kD16, 1, 0, 1}, Case{kD24S8, 2, 4, 4}, Case{0, 0, 0, 1}}) {
    forget_sent();
    // Read again in each round, because the reset of the round before has already moved it on by
    // one.
    const uint64_t epoch = client_.next_command_header().device_epoch;
    ASSERT_TRUE(bridge_.reset(1024, 768, c.depth, 2, 0, c.multisample, kA8R8G8B8)) << c.depth;
    const auto resets = sent<ir::Reset>();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].next_device_epoch, epoch + 1);
    EXPECT_EQ(resets[0].depth_format, c.code);
    EXPECT_EQ(resets[0].sample_count, c.samples);
    EXPECT_EQ(resets[0].presentation_interval, 1);
    EXPECT_EQ(resets[0].presentation.present_policy, 2);
    EXPECT_EQ(resets[0].has_presentation, 1);
    EXPECT_EQ(resets[0].backbuffer_format, 0);
    EXPECT_EQ(client_.next_command_header().device_epoch, epoch + 1);
  }
  EXPECT_EQ(bridge_.counters().resets, 3u);

  forget_sent();
  // Each call has one bad argument, first the depth format and then the backbuffer format, so each
  // check is met alone. Both must refuse before anything is sent.
  EXPECT_FALSE(bridge_.reset(1024, 768, kD32, 1, 0, 0, kA8R8G8B8));
  EXPECT_FALSE(bridge_.reset(1024, 768, kD16, 1, 0, 0, kR5G6B5));
  EXPECT_TRUE(nothing_sent());
}

// A Present is answered one frame late: with the raw status of the one
// before it, or by settling it.
TEST_P(BridgeTest, PresentWithoutBackbufferSendsNoImageAndAnswersTheRawStatusOneFrameLate) {
  // The index of the operation in the IR's variant selects which operation gets the status; the
  // others are not affected.
  state_->status_on = ir::kAlternativeIndex<ir::Present>;
  state_->status = 2;
  // The first call answers success although its own Present will get status 2. The second call
  // returns that 2, and settle_present() then returns the 2 of the second Present. After that
  // nothing is left to wait for, so the last call answers success again.
  EXPECT_EQ(bridge_.present(), ir::kReplySuccess) << "nothing was in flight";
  EXPECT_EQ(bridge_.present(), 2);
  EXPECT_EQ(bridge_.settle_present(), 2);
  EXPECT_EQ(bridge_.settle_present(), ir::kReplySuccess) << "nothing is in flight";
  const auto presents = sent<ir::Present>();
  ASSERT_EQ(presents.size(), 2u);
  // This test binds no targets, so there is no backbuffer to name: the image is empty and the
  // extent is 0 by 0.
  EXPECT_TRUE(ir::is_empty(presents[0].image));
  EXPECT_EQ(presents[0].width, 0u);
  EXPECT_EQ(presents[0].height, 0u);
  // Settling waits for an answer but presents nothing, so only the two present() calls are
  // counted.
  EXPECT_EQ(bridge_.counters().presents, 2u);
}

// A Present that failed ends the next one before it is queued: the frame
// is lost and the failure is its answer.
TEST_P(BridgeTest, APresentThatFailedIsTheNextOnesAnswerAndNothingMoreIsQueued) {
  initialize_with_targets();
  state_->status_on = ir::kAlternativeIndex<ir::Present>;
  state_->status = ir::kReplyBackendRefusal;
  ASSERT_TRUE(bridge_.begin_recording());
  // The failure of this Present is not known to the caller yet, so the call succeeds and closes
  // the recording. That is why the next frame has to begin one again.
  EXPECT_EQ(bridge_.present(), ir::kReplySuccess);
  ASSERT_TRUE(bridge_.begin_recording());
  // The refusal answered here belongs to the first Present. This frame's own Present is not sent,
  // so its recording stays open and both the sent operations and the counter stay at one.
  EXPECT_EQ(bridge_.present(), ir::kReplyBackendRefusal);
  EXPECT_TRUE(bridge_.recording_begun()) << "the frame was not presented";
  EXPECT_EQ(sent<ir::Present>().size(), 1u);
  EXPECT_EQ(bridge_.counters().presents, 1u);
  // The largest size_t is the index of no operation, so from here on a Present succeeds again.
  state_->status_on = static_cast<std::size_t>(-1);
  // The failure was handed out by the call before and is not reported twice: this call queues its
  // Present, the second one sent in the whole test.
  EXPECT_EQ(bridge_.present(), ir::kReplySuccess);
  EXPECT_EQ(sent<ir::Present>().size(), 2u);
}

TEST_P(BridgeTest, PresentNamesTheBackbufferAndClosesTheRecording) {
  initialize_with_targets();
  ASSERT_TRUE(bridge_.begin_recording());
  EXPECT_TRUE(bridge_.recording_begun());
  EXPECT_EQ(bridge_.present(), 0);
  const auto presents = sent<ir::Present>();
  ASSERT_EQ(presents.size(), 1u);
  // The identity and the 800 by 600 extent come from the bound colour target; present() itself
  // takes no arguments.
  EXPECT_EQ(presents[0].image.identity, color_->resource.identity);
  EXPECT_EQ(presents[0].width, 800u);
  EXPECT_EQ(presents[0].height, 600u);
  EXPECT_FALSE(bridge_.recording_begun());
}

TEST_P(BridgeTest, CloseIsSentOnceAndAnswersTheSameTwice) {
  initialize_with_targets();
  // The first answer is kept so that the second close() can be held to it. Repeating the call must
  // neither send another Close nor change the result.
  const bool first = bridge_.close();
  EXPECT_TRUE(first);
  EXPECT_EQ(bridge_.close(), first);
  // A closed stream takes nothing more: Close ran synchronously, once.
  ASSERT_EQ(sent_.recorded().size(), 1u);
  // The whole record is looked at, not just the operations of type Close, so a stray operation of
  // another kind would fail the size check above.
  EXPECT_TRUE(std::holds_alternative<ir::Close>(sent_.recorded()[0]));
  // After the close no recording can begin, and the bridge no longer holds a colour target.
  EXPECT_FALSE(bridge_.begin_recording());
  EXPECT_FALSE(bridge_.color_target().valid());
}

// Release goes by ownership. The caller's pointer is emptied each time, but ReleaseResource is
// sent only when that pointer was the last owner. Here pending_draw is a second owner, so the
// first call merely drops a share and the second one sends the release. Releasing earlier would
// take the buffer away from whoever still holds it.
TEST_P(BridgeTest, ASharedBufferIsNotReleasedToTheIr) {
  std::shared_ptr<execution::Buffer> buffer = bridge_.create_buffer(64);
  ASSERT_NE(buffer, nullptr);
  std::shared_ptr<execution::Buffer> pending_draw = buffer;
  bridge_.release_image_or_buffer(buffer);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(sent<ir::ReleaseResource>().empty());

  bridge_.release_image_or_buffer(pending_draw);
  EXPECT_EQ(pending_draw, nullptr);
  EXPECT_EQ(sent<ir::ReleaseResource>().size(), 1u);
}

TEST_P(BridgeTest, BufferUploadsChooseTheirWritePolicyAndStayInsideTheBuffer) {
  std::shared_ptr<execution::Buffer> buffer = bridge_.create_buffer(64);
  ASSERT_NE(buffer, nullptr);
  struct Case {
    uint32_t flags;
    uint8_t policy;
  };
  // Bit 0x2000 selects policy 1 and bit 0x1000 selects policy 2. With both set, as in 0x3000,
  // 0x2000 wins; with neither the policy is 0.
  for (const Case& c : {Case{0, 0}, Case{0x2000, 1}, Case{0x1000, 2}, Case{0x3000, 1}}) {
    forget_sent();
    // Bytes 16 to 47 lie inside the 64-byte buffer.
    ASSERT_TRUE(bridge_.upload_buffer(buffer, 16, 32, c.flags));
    const auto uploads = sent<ir::UploadBuffer>();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].write_policy, c.policy);
    EXPECT_EQ(uploads[0].offset, 16u);
  }
  forget_sent();
  // Offset 48 plus 32 bytes ends at 80, past the 64 bytes of the buffer. The range would fit if
  // only the offset were checked, so the sum has to be.
  EXPECT_FALSE(bridge_.upload_buffer(buffer, 48, 32, 0));
  EXPECT_FALSE(bridge_.upload_buffer(nullptr, 0, 4, 0));
  EXPECT_TRUE(nothing_sent());
}

TEST_P(BridgeTest, ImageUploadsRefuseAShortRowPitch) {
  std::shared_ptr<execution::Image> texture = image(4, 4, ir::ImageFormat::A8R8G8B8, 0x19);
  ASSERT_NE(texture, nullptr);
  // Four pixels of four bytes need a row of 16 bytes, so a pitch of 15 is one byte short. The 64
  // bytes of data would be enough for four full rows, which leaves the pitch as the only reason to
  // refuse.
  TextureLevel level{4, 4, 15, std::vector<uint8_t>(64)};
  // The entry points at the level and does not copy it, so the corrected pitch below is seen
  // through the same entry.
  const LevelUpload entry{0, &level, 0};
  forget_sent();
  EXPECT_FALSE(bridge_.upload_image(texture, &entry, 1));
  EXPECT_TRUE(nothing_sent());
  level.row_pitch = 16;
  EXPECT_TRUE(bridge_.upload_image(texture, &entry, 1));
  EXPECT_EQ(sent<ir::UploadImage>().size(), 1u);
  // The level's data is good, but the texture has only level 0, so an upload to level 1 is
  // refused.
  const LevelUpload beyond{1, &level, 0};
  EXPECT_FALSE(bridge_.upload_image(texture, &beyond, 1));
}

TEST_P(BridgeTest, TextureImagesTakeEveryLevelInOneUpload) {
  constexpr uint32_t kDxt1 = 0x31545844;
  // 8x8, 4x4, 2x2 and 1x1 in one block row each: 16, 8, 8 and 8 bytes.
  std::vector<TextureLevel> levels;
  levels.emplace_back(8, 8, 16, std::vector<uint8_t>(32));
  // Dxt1 stores each block of 4 by 4 pixels in 8 bytes. The 8 by 8 level has two blocks per row
  // and two rows, hence a pitch of 16 and 32 bytes. The loop adds sizes 4, 2 and 1, and each still
  // takes one whole block of 8 bytes.
  for (uint32_t size = 4; size >= 1; size /= 2) levels.emplace_back(size, size, 8, std::vector<uint8_t>(8));
  forget_sent();
  std::shared_ptr<execution::Image> texture = bridge_.create_texture_image(kDxt1, levels.data(), 4);
  ASSERT_NE(texture, nullptr);
  const auto creations = sent<ir::CreateImage>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.format, ir::ImageFormat::Dxt1);
  EXPECT_EQ(creations[0].description.mip_levels, 4u);
  EXPECT_EQ(creations[0].description.usage, 0x19);
  const auto uploads = sent<ir::UploadImage>();
  // One creation and one upload cover the whole chain: the four levels travel as subresources of a
  // single UploadImage.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].subresource_count, 4u);

  forget_sent();
  // An unsupported format and a level count of zero are both refused before an image is created,
  // so there is nothing to give back.
  EXPECT_EQ(bridge_.create_texture_image(kR5G6B5, levels.data(), 1), nullptr);
  EXPECT_EQ(bridge_.create_texture_image(kDxt1, levels.data(), 0), nullptr);
  EXPECT_TRUE(nothing_sent());

  // An upload that fails gives the new image back to the IR.
  levels[0].row_pitch = 15;
  // The top level needs 16 bytes per block row, so 15 is refused by the bridge's own check. The
  // image already exists by then: one CreateImage went out, no UploadImage follows, and one
  // ReleaseResource undoes the creation.
  EXPECT_EQ(bridge_.create_texture_image(kDxt1, levels.data(), 4), nullptr);
  EXPECT_EQ(sent<ir::CreateImage>().size(), 1u);
  EXPECT_EQ(sent<ir::ReleaseResource>().size(), 1u);
  EXPECT_TRUE(sent<ir::UploadImage>().empty());
}

TEST_P(BridgeTest, ReadBackTakesTheReplyAndClosesTheRecording) {
  initialize_with_targets();
  ASSERT_TRUE(bridge_.begin_recording());
  TextureLevel level;
  ASSERT_TRUE(bridge_.read_back(bridge_.color_target(), level));
  EXPECT_EQ(level.width, 800u);
  EXPECT_EQ(level.height, 600u);
  // 800 pixels of four bytes make a row of 3200 bytes, and 600 such rows make up the size checked
  // next.
  EXPECT_EQ(level.row_pitch, 3200u);
  ASSERT_EQ(level.bytes.size(), 3200u * 600u);
  // A byte inside the data is checked as well, so a buffer of the right size without the reply's
  // contents would not pass.
  EXPECT_EQ(level.bytes[5], 5);
  // The read-back ends the open recording, so a caller that wants to go on drawing must begin a
  // new one.
  EXPECT_FALSE(bridge_.recording_begun());
  const auto readbacks = sent<ir::Readback>();
  ASSERT_EQ(readbacks.size(), 1u);
  EXPECT_EQ(readbacks[0].image.identity, color_->resource.identity);
  EXPECT_EQ(readbacks[0].region.width, 800u);

  // The odd values serve as a marker: a refused read-back must leave the caller's level as it was.
  TextureLevel untouched{1, 2, 3, {4}};
  EXPECT_FALSE(bridge_.read_back({}, untouched));
  EXPECT_EQ(untouched.row_pitch, 3u);
}

TEST_P(BridgeTest, EachCopyRegionIsOneBlitAndTheFirstRefusalEndsTheCall) {
  const auto source = image(64, 64, ir::ImageFormat::A8R8G8B8, 0x19);
  const auto destination = image(64, 64, ir::ImageFormat::A8R8G8B8, 0x19);
  // A region is given as source x and y, destination x and y, then width and height. The first
  // copies 16 by 16 pixels from (0, 0) to (8, 8), the second 4 by 4 pixels from (16, 16) to (0,
  // 0).
  const Bridge::CopyRegion regions[] = {{0, 0, 8, 8, 16, 16}, {16, 16, 0, 0, 4, 4}};
  forget_sent();
  ASSERT_TRUE(bridge_.copy_image_regions({source, 0, 0}, {destination, 0, 0}, regions, 2));
  const auto transfers = sent<ir::Transfer>();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].transfer_kind, ir::kTransferImageBlit);
  EXPECT_EQ(transfers[0].filter, 0);
  EXPECT_EQ(transfers[0].source.identity, source->resource.identity);
  EXPECT_EQ(transfers[0].destination.identity, destination->resource.identity);
  EXPECT_EQ(transfers[0].destination_region.x, 8u);
  EXPECT_EQ(transfers[1].source_region.x, 16u);
  EXPECT_EQ(transfers[1].destination_region.width, 4u);
  // Each write names the destination's next version.
  EXPECT_EQ(transfers[1].destination.version, transfers[0].destination_next.version);

  // The source has no level 1, so the call is refused although both regions would fit level 0.
  EXPECT_FALSE(bridge_.copy_image_regions({source, 1, 0}, {destination, 0, 0}, regions, 2));
}

TEST_P(BridgeTest, ConfigureCarriesTheOverlaySwitchInThePolicy) {
  bridge_.set_renderer_options(true, true);
  // The two calls lead to a single Configure, which carries the argument 1 as ao_debug.
  bridge_.configure_overlay(1);
  const auto configures = sent<ir::Configure>();
  ASSERT_EQ(configures.size(), 1u);
  EXPECT_EQ(configures[0].execution_policy.ao_debug, 1);
  EXPECT_EQ(configures[0].execution_policy.ao_forced_off, 0);
  // Nothing in this test sets the number of passes: the policy carries default settings along with
  // the switch.
  EXPECT_EQ(configures[0].execution_policy.ao_denoise_passes, 3u);
}

TEST_P(BridgeTest, AvailableMemoryIsClampedTo32Bits) {
  // 6 GiB do not fit in 32 bits. Cutting off the upper bits would report 2 GiB, so the value is
  // held at the largest 32-bit number instead.
  state_->memory_bytes = 6ull << 30;
  EXPECT_EQ(bridge_.available_texture_memory(), 0xFFFFFFFFu);
  // A small value passes unchanged, and it also shows that the back end is asked again and the
  // earlier answer is not reused.
  state_->memory_bytes = 1u << 20;
  EXPECT_EQ(bridge_.available_texture_memory(), 1u << 20);
}

TEST_P(BridgeTest, RetirementClosesTheRecordingWhateverTheReply) {
  initialize_with_targets();
  ASSERT_TRUE(bridge_.begin_recording());
  // The status applies to Recording operations and is set after begin_recording() has succeeded,
  // so it is the retirement that fails. The recording must count as closed even so, or later calls
  // would go on with one that has ended.
  state_->status_on = ir::kAlternativeIndex<ir::Recording>;
  state_->status = 4;
  EXPECT_FALSE(bridge_.retire_resources());
  EXPECT_FALSE(bridge_.recording_begun());
}

TEST_P(BridgeTest, ClearNeedsTheAttachmentsItsFlagsName) {
  initialize_with_targets(ir::ImageFormat::D16);
  // Stencil on a depth target without stencil.
  EXPECT_FALSE(bridge_.clear({4, 0, 1.0f, 0, {}}));
  EXPECT_TRUE(nothing_sent());

  // Flags 3 ask for colour (1) and depth (2). The stencil value 7 is filled in, but without flag 4
  // clear_stencil stays 0.
  ClearRequest request{3, 0xFF00FF00u, 0.5f, 7, {{0, 0, 10, 10}}};
  ASSERT_TRUE(bridge_.clear(request));
  const auto clears = sent<ir::Clear>();
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].clear_color, 1);
  EXPECT_EQ(clears[0].clear_depth, 1);
  EXPECT_EQ(clears[0].clear_stencil, 0);
  EXPECT_EQ(clears[0].color, 0xFF00FF00u);
  EXPECT_EQ(clears[0].depth, 0.5f);
  EXPECT_EQ(clears[0].targets.color.identity, color_->resource.identity);
  EXPECT_EQ(clears[0].targets.depth_stencil.identity, depth_->resource.identity);
  // The refused stencil clear above is not counted.
  EXPECT_EQ(bridge_.counters().clears, 1u);
}

// Each refused call breaks one rule: the depth image is smaller than the colour image, its sample
// count differs, the colour image has usage 0x19 where the accepted one has 0x1B, a depth image
// stands in for colour, or the level does not exist.
TEST_P(BridgeTest, RenderTargetsAreCheckedBeforeTheyAreBound) {
  initialize_with_targets();
  const auto color = image(640, 480, ir::ImageFormat::A8R8G8B8, 0x1B);
  const auto small_depth = image(320, 240, ir::ImageFormat::D24S8, 0x1D);
  const auto multisampled_depth = image(640, 480, ir::ImageFormat::D24S8, 0x1D, 2);
  const auto sampled_only = image(640, 480, ir::ImageFormat::A8R8G8B8, 0x19);
  const auto depth = image(640, 480, ir::ImageFormat::D24S8, 0x1D);
  forget_sent();
  EXPECT_FALSE(bridge_.set_render_targets({color, 0, 0}, {small_depth, 0, 0}));
  EXPECT_FALSE(bridge_.set_render_targets({color, 0, 0}, {multisampled_depth, 0, 0}));
  EXPECT_FALSE(bridge_.set_render_targets({sampled_only, 0, 0}, {}));
  EXPECT_FALSE(bridge_.set_render_targets({depth, 0, 0}, {}));  // depth as colour
  EXPECT_FALSE(bridge_.set_render_targets({color, 1, 0}, {}));  // no level 1
  EXPECT_TRUE(nothing_sent());
  // A refusal leaves the earlier targets bound; the bridge does not drop them before its checks
  // are done.
  EXPECT_EQ(bridge_.color_target().image->resource.identity, color_->resource.identity);

  ASSERT_TRUE(bridge_.set_render_targets({color, 0, 0}, {depth, 0, 0}));
  const auto binds = sent<ir::BindTargets>();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].targets.color.identity, color->resource.identity);
  EXPECT_EQ(binds[0].targets.depth_stencil.identity, depth->resource.identity);
  EXPECT_EQ(bridge_.color_target().image, color);
  EXPECT_EQ(bridge_.depth_target().image, depth);
}

TEST_P(BridgeTest, DepthMatchesColorOnlyAtTheSameExtentOnLevelZero) {
  EXPECT_FALSE(bridge_.depth_target_matches_color());  // no depth target
  initialize_with_targets();
  EXPECT_TRUE(bridge_.depth_target_matches_color());
  const auto color = image(800, 600, ir::ImageFormat::A8R8G8B8, 0x1B);
  const auto large = image(1024, 768, ir::ImageFormat::D24S8, 0x1D);
  // A depth target larger than the colour target may be bound, but it does not count as matching:
  // 1024 by 768 is not 800 by 600.
  ASSERT_TRUE(bridge_.set_render_targets({color, 0, 0}, {large, 0, 0}));
  EXPECT_FALSE(bridge_.depth_target_matches_color());
  // The last two arguments are one sample and two mip levels. Level 0 has the colour target's
  // extent, yet the second level alone keeps the pair from matching.
  const auto two_levels = image(800, 600, ir::ImageFormat::D24S8, 0x1D, 1, 2);
  ASSERT_TRUE(bridge_.set_render_targets({color, 0, 0}, {two_levels, 0, 0}));
  EXPECT_FALSE(bridge_.depth_target_matches_color());
  // Level 1 of the 800 by 600 image is 400 by 300, the same extent as this colour target. The
  // answer is still no, because the depth target is not level 0.
  const auto small_color = image(400, 300, ir::ImageFormat::A8R8G8B8, 0x1B);
  ASSERT_TRUE(bridge_.set_render_targets({small_color, 0, 0}, {two_levels, 1, 0}));
  EXPECT_FALSE(bridge_.depth_target_matches_color());  // level 1
}

TEST_P(BridgeTest, EffectBoundariesAreSentOnlyWhileAmbientOcclusionIsOnOrAScopeIsOpen) {
  // With the effect off and no scope open there is nothing to do, and that counts as success.
  EXPECT_TRUE(bridge_.submit_effect_boundary(0, nullptr, 0));
  EXPECT_TRUE(nothing_sent());

  GtaoSettings gtao;
  gtao.enabled = 1;
  bridge_.set_ambient_occlusion_settings(gtao);
  EffectCamera camera;
  camera.width = 800;
  camera.height = 600;
  // Phase 1 opens the scope that the rest of the test relies on, and the camera's extent travels
  // as the ambient occlusion frame.
  ASSERT_TRUE(bridge_.submit_effect_boundary(1, &camera, 5));
  auto scopes = sent<ir::EffectScope>();
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].scope_action, ir::kScopeActionBoundary);
  EXPECT_EQ(scopes[0].scope_phase, 1);
  EXPECT_EQ(scopes[0].scope_value, 5);
  EXPECT_EQ(scopes[0].has_ao_frame, 1);
  EXPECT_EQ(scopes[0].ao_frame.width, 800u);

  // Switched off with a scope open: the closing phase is still sent, once.
  gtao.enabled = 0;
  bridge_.set_ambient_occlusion_settings(gtao);
  // Leaving an opened scope without its closing phase would leave the two sides out of step, so
  // phase 0 is sent even though the effect is now off. It closes the scope, and the second call
  // then sends nothing. The record was not cleared, so the total is two.
  EXPECT_TRUE(bridge_.submit_effect_boundary(0, nullptr, 0));
  EXPECT_TRUE(bridge_.submit_effect_boundary(0, nullptr, 0));
  scopes = sent<ir::EffectScope>();
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[1].scope_phase, 0);
  EXPECT_EQ(scopes[1].has_ao_frame, 0);
}

TEST_P(BridgeTest, FinishIsSentOnlyWithAmbientOcclusionOn) {
  // With the effect off the call succeeds and sends nothing.
  EXPECT_TRUE(bridge_.finish_effects(0, "EndScene fallback"));
  EXPECT_TRUE(nothing_sent());
  GtaoSettings gtao;
  gtao.enabled = 1;
  bridge_.set_ambient_occlusion_settings(gtao);
  ASSERT_TRUE(bridge_.finish_effects(1, "EndScene fallback"));
  const auto scopes = sent<ir::EffectScope>();
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].scope_action, ir::kScopeActionFinish);
  EXPECT_EQ(scopes[0].boundary_phase, 1);
  EXPECT_EQ(scopes[0].effect_kind, 1);
}

TEST_P(BridgeTest, TheAmbientOcclusionFrameSucceedsOnAPlainSuccessOnly) {
  EffectCamera camera;
  camera.width = 800;
  camera.height = 600;
  const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The effect's switch is left at its default here, which the boundary test shows to be off: this
  // call sends its frame regardless of the switch.
  ASSERT_TRUE(bridge_.apply_ambient_occlusion(camera, 0.25f, matrix, 7, 1));
  const auto scopes = sent<ir::EffectScope>();
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].scope_action, ir::kScopeActionAmbientOcclusion);
  EXPECT_EQ(scopes[0].clear_depth, 0.25f);
  EXPECT_EQ(scopes[0].has_camera, 1);
  EXPECT_EQ(scopes[0].ao_word, 7u);
  EXPECT_EQ(scopes[0].ao_word2, 1u);

  state_->status_on = ir::kAlternativeIndex<ir::EffectScope>;
  // present() passes a status of 2 on to its caller as it is, but here the answer is a bool and 2
  // counts as failure.
  state_->status = 2;
  EXPECT_FALSE(bridge_.apply_ambient_occlusion(camera, 1.0f, nullptr, 8, 0));
}

TEST(BridgeRegistry, DestructionWithALiveResourceIsLoggedOnce) {
  ir::stream_testing::LogCapture log;
  auto state = std::make_shared<FakeBackendState>();
  ir::SessionConfig c;
  c.mode = ir::ExecutionMode::Inline;
  c.backend_factory = fake_backend_factory(state);
  ir::Session session(c);
  ir::Client client(&session, nullptr);
  testing::CountingDevice device;
  auto bridge = std::make_unique<Bridge>(client);
  // Made with a bare new because the object's own reference count ends its life:
  // release_public_ref() below is the matching release, and a smart pointer would free it twice.
  auto* texture = new ResourceLifetime(&device, nullptr, &bridge->registry(), false);
  bridge.reset();
  EXPECT_EQ(log.count("Vulkan resource registry destroyed with live resources"), 1u);
  // The texture outlives the registry and goes later without touching it.
  texture->release_public_ref();
  // The device starts with one reference, so one at the end shows that whatever the texture took
  // was given back.
  EXPECT_EQ(device.references, 1u);
}

TEST(BridgeIndexFormats, CodesAndRefusal) {
  // Zero is accepted and coded 0. The values 101 and 102 are D3DFMT_INDEX16 and D3DFMT_INDEX32.
  EXPECT_EQ(index_format_code(0), 0);
  EXPECT_EQ(index_format_code(101), 1);
  EXPECT_EQ(index_format_code(102), 2);
  // Caught by hand because the message text is checked as well as the type; FAIL() records the
  // case where nothing is thrown.
  try {
    index_format_code(kD16);
    FAIL() << "D16 is no index format";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported D3D8 index format");
  }
}

TEST(BridgeTiming, ResourcesSwitchGovernsItsCategories) {
  TimingTable table;
  ProfilerOptions settings;
  // This is the master switch. A module with no setting of its own follows it, so all the listed
  // categories start out enabled.
  settings.pipeline = 1;
  apply_timing_category_settings(table, settings);
  for (uint32_t category : {1u, 12u, 13u, 14u, 15u, 2u}) EXPECT_EQ(table[category].enabled, 1);

  // The same table is used again, so applying the settings must also clear flags that an earlier
  // call had set.
  settings.modules[static_cast<size_t>(ProfilerModule::Resources)] = kProfilingOff;
  apply_timing_category_settings(table, settings);
  for (uint32_t category : {1u, 12u, 13u, 14u, 15u}) EXPECT_EQ(table[category].enabled, 0);
  EXPECT_EQ(table[2].enabled, 1);  // "Rules" still inherits the master switch
}

TEST_P(BridgeTest, WithoutAProfilerNoTimerCounts) {
  bridge_.attach_profiler(nullptr);
  for (uint32_t category : {0u, 1u, 2u, 11u, 12u, 13u, 14u}) {
    // Without a profiler the timer is attached to no category, and stopping it must cope with that
    // null pointer and count nothing.
    CallTimer timer = bridge_.start_timer(category);
    EXPECT_EQ(timer.category, nullptr);
    stop_call_timer(timer);
    EXPECT_EQ(bridge_.timing(category).calls, 0u);
  }
}

TEST(BridgeTiming, AStopBeforeTheStartCountsTheCallOnly) {
  TimingCategory category;
  CallTimer timer{&category, 1000};
  // Stopping at 400 after a start at 1000 gives a difference below zero. The call is counted, but
  // no ticks are added, so the total cannot be spoilt by a wrapped value.
  stop_call_timer(timer, 400);
  EXPECT_EQ(category.calls, 1u);
  EXPECT_EQ(category.ticks, 0u);
  stop_call_timer(timer, 2000);  // detached: a second stop does nothing
  EXPECT_EQ(category.calls, 1u);

  CallTimer forward{&category, 1000};
  // 1600 less 1000 adds 600 ticks to a total that is still zero.
  stop_call_timer(forward, 1600);
  EXPECT_EQ(category.calls, 2u);
  EXPECT_EQ(category.ticks, 600u);
}

TEST_P(BridgeTest, StatisticsAccumulate) {
  // The second argument marks a no-overwrite lock, the third a discard lock, and the last is the
  // number of bytes.
  bridge_.record_buffer_lock(0, 1, 0, 0);
  bridge_.record_buffer_lock(0, 0, 1, 128);
  bridge_.record_index_range_lookup(true, 50);
  bridge_.record_index_range_lookup(false, 30);
  const BufferStatistics& statistics = bridge_.buffer_statistics();
  EXPECT_EQ(statistics.no_overwrite_locks, 1u);
  EXPECT_EQ(statistics.discard_locks, 1u);
  EXPECT_EQ(statistics.bytes_locked, 128u);
  EXPECT_EQ(statistics.index_range_hits, 1u);
  EXPECT_EQ(statistics.index_range_misses, 1u);
  // Only the miss adds its 30 indices; the 50 given with the hit were not scanned again and are
  // left out.
  EXPECT_EQ(statistics.indices_scanned, 30u);
}

}  // namespace
}  // namespace vorla::vk::irbridge
