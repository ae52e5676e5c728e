// Image transfers on the machine's Vulkan driver inside a probe session:
// upload and download round trips, block alignment, the staging limit,
// fills, copies and resolves, and refusals that record nothing, with the
// commands counted through the renderer's dispatch table.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/vk/counted_call.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;
using testing::Counted;

using CopyCalls = Counted<PFN_vkCmdCopyImage, 0>;
using ResolveCalls = Counted<PFN_vkCmdResolveImage, 1>;
using BlitCalls = Counted<PFN_vkCmdBlitImage, 2>;
using UploadCalls = Counted<PFN_vkCmdCopyBufferToImage, 3>;
using BarrierCalls = Counted<PFN_vkCmdPipelineBarrier, 4>;
using ClearImageCalls = Counted<PFN_vkCmdClearColorImage, 5>;
using ClearAttachmentCalls = Counted<PFN_vkCmdClearAttachments, 6>;
using DownloadCalls = Counted<PFN_vkCmdCopyImageToBuffer, 7>;

// Each test makes small images, runs transfers through the renderer and checks the outcome in up
// to three ways: the call's return value, the number of Vulkan commands that went through the
// hooked dispatch table, and the text left in the log. Where pixels matter, a generated pattern or
// a fill goes in and the mip is downloaded and compared byte by byte. The fixture opens a session
// and a frame before installing the hooks, and transfers are then recorded into that frame. The
// counters are shared statics that run through a whole test, so an expected count covers every
// earlier call in it.
constexpr uint32_t kTransferUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// Builds on the shared renderer fixture and leaves each test with an open frame and hooks on eight
// commands. An image helper, a pattern generator and a download wrapper cover the set-up that the
// tests have in common.
class RendererTransfersTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    testing::RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    ASSERT_TRUE(renderer_->initialize_session(64, 64, nullptr)) << log();
    ASSERT_TRUE(renderer_->begin_frame()) << log();
    // The hooks go in after begin_frame, so commands recorded while the session and first frame
    // were set up stay out of the counts. Installing them earlier could break the tests that
    // expect exactly zero.
    CopyCalls::install(api().vkCmdCopyImage);
    ResolveCalls::install(api().vkCmdResolveImage);
    BlitCalls::install(api().vkCmdBlitImage);
    UploadCalls::install(api().vkCmdCopyBufferToImage);
    BarrierCalls::install(api().vkCmdPipelineBarrier);
    ClearImageCalls::install(api().vkCmdClearColorImage);
    ClearAttachmentCalls::install(api().vkCmdClearAttachments);
    DownloadCalls::install(api().vkCmdCopyImageToBuffer);
  }

  // Sums all eight counters, barriers included, so a refused call that had merely changed an
  // image's layout before giving up would still be noticed. A newly hooked command must be added
  // here as well, or the zero checks will miss it.
  static size_t recorded() {
    return CopyCalls::calls + ResolveCalls::calls + BlitCalls::calls + UploadCalls::calls + BarrierCalls::calls +
           ClearImageCalls::calls + ClearAttachmentCalls::calls + DownloadCalls::calls;
  }

  // Sets only size, format, usage and sample count, leaving the rest of the description at its
  // defaults. A test that needs more mips fills in its own description. The result can be empty on
  // failure, so callers assert it before use.
  std::shared_ptr<ImageResource> image(uint32_t width, uint32_t height, VkFormat format, uint32_t usage,
                                       uint32_t samples = 1) {
    ImageDescription description;
    description.width = width;
    description.height = height;
    description.format = format;
    description.usage = usage;
    description.samples = samples;
    return renderer_->create_image(description, false, nullptr);
  }

  // Pixels whose every byte differs from its neighbours'.
  static ImagePixels pattern(uint32_t width, uint32_t height, VkFormat format) {
    // The lookup result is dereferenced unchecked, so the format must be one that the transfer
    // table knows.
    const TransferFormatInfo& info = *find_transfer_format(format);
    ImagePixels pixels{width, height, info.row_bytes(width), {}};
    // Sizes come from the format table because compressed formats are counted in blocks. A 6x6 BC1
    // image takes 2x2 blocks of 8 bytes, giving a row pitch of 16 and 32 bytes in total.
    pixels.bytes.resize(static_cast<size_t>(info.region_bytes(width, height)));
    // The value wraps at 256, and since 7 is odd, any 256 consecutive bytes are all different.
    // Data that lands at a shifted offset therefore shows up in the comparison.
    for (size_t i = 0; i < pixels.bytes.size(); ++i) pixels.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return pixels;
  }

  // Returns the download's own result, but first opens a new frame if the download left the
  // renderer not recording. Later calls in the test can then still record.
  bool download(const std::shared_ptr<ImageResource>& target, ImagePixels& out) {
    const bool done = renderer_->download_image({target, 0, 0}, out);
    if (!renderer_->recording()) {
      EXPECT_TRUE(renderer_->begin_frame()) << log();
    }
    return done;
  }
};

TEST_F(RendererTransfersTest, UploadThenDownloadRoundTripsByteForByte) {
  // The two formats cover both layouts: 8x8 pixels give a row pitch of 32 bytes in BGRA and 16
  // bytes in BC1, where one row of data holds four pixel rows.
  for (const VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_BC1_RGBA_UNORM_BLOCK}) {
    SCOPED_TRACE(static_cast<int>(format));
    const auto target = image(8, 8, format, kTransferUsage | VK_IMAGE_USAGE_SAMPLED_BIT);
    ASSERT_TRUE(target);
    const ImagePixels source = pattern(8, 8, format);
    const UploadRegion region{0, &source, 0, 0, 0, 0, 8, 8, 0};
    ASSERT_TRUE(renderer_->upload_image(target, &region, 1)) << log();
    ImagePixels read;
    ASSERT_TRUE(download(target, read)) << log();
    EXPECT_EQ(read.width, 8u);
    EXPECT_EQ(read.height, 8u);
    EXPECT_EQ(read.row_pitch, source.row_pitch);
    EXPECT_EQ(read.bytes, source.bytes);
  }
}

TEST_F(RendererTransfersTest, CompressedRegionsKeepToBlocksUnlessTheyReachTheEdge) {
  const auto target = image(6, 6, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, kTransferUsage);
  ASSERT_TRUE(target);
  const ImagePixels source = pattern(6, 6, VK_FORMAT_BC1_RGBA_UNORM_BLOCK);
  // The region does end at the right edge, as 2 + 4 = 6, but it starts at x = 2, which is not a
  // multiple of the 4-pixel block. Reaching the edge excuses a partial size, not an unaligned
  // start.
  const UploadRegion unaligned{0, &source, 2, 0, 2, 0, 4, 4, 0};
  EXPECT_FALSE(renderer_->upload_image(target, &unaligned, 1));
  EXPECT_EQ(recorded(), 0u);
  EXPECT_EQ(count_lines(log(), "image upload rejected: Upload region or source layout is invalid"), 1u) << log();
  // Starts on a block boundary at 4,4 and ends at the image edge, 4 + 2 = 6, so the 2x2 size is
  // accepted although it is less than a block.
  const UploadRegion corner{0, &source, 4, 4, 4, 4, 2, 2, 0};
  EXPECT_TRUE(renderer_->upload_image(target, &corner, 1)) << log();
  EXPECT_EQ(UploadCalls::calls, 1u);
}

TEST_F(RendererTransfersTest, StagingLimitIsExactAt128MiB) {
  const auto target = image(16384, 1024, VK_FORMAT_R8_UNORM, kTransferUsage);
  ASSERT_TRUE(target);
  const ImagePixels big = pattern(16384, 1024, VK_FORMAT_R8_UNORM);
  const ImagePixels one = pattern(1, 1, VK_FORMAT_R8_UNORM);
  // Each region is 16384 * 1024 = 16 MiB, so eight make exactly 128 MiB. The one-byte region added
  // next takes the total over the limit, and the whole upload is refused, not just the last
  // region.
  std::vector<UploadRegion> regions(8, UploadRegion{0, &big, 0, 0, 0, 0, 16384, 1024, 0});
  regions.push_back({0, &one, 0, 0, 0, 0, 1, 1, 0});
  EXPECT_FALSE(renderer_->upload_image(target, regions.data(), regions.size()));
  EXPECT_EQ(count_lines(log(), "image upload rejected: Image upload staging limit exceeded"), 1u) << log();
  EXPECT_EQ(recorded(), 0u);
  // Every region repeats the one subresource: one copy command each.
  EXPECT_TRUE(renderer_->upload_image(target, regions.data(), 8)) << log();
  EXPECT_EQ(UploadCalls::calls, 8u);
  EXPECT_EQ(count_lines(log(), "regions=8 bytes=134217728"), 1u) << log();
}

TEST_F(RendererTransfersTest, RepeatedSubresourcesAreOrderedByABarrier) {
  const auto target = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, kTransferUsage);
  ASSERT_TRUE(target);
  const ImagePixels first = pattern(8, 8, VK_FORMAT_B8G8R8A8_UNORM);
  ImagePixels second = first;
  for (uint8_t& byte : second.bytes) byte = 0x5A;
  // The second region covers only the left four pixels of each row but reads from a source eight
  // pixels wide, so the row pitch has to stay 32 bytes rather than shrink to the copied width.
  const UploadRegion regions[] = {{0, &first, 0, 0, 0, 0, 8, 8, 0}, {0, &second, 0, 0, 0, 0, 4, 8, 0}};
  ASSERT_TRUE(renderer_->upload_image(target, regions, 2)) << log();
  EXPECT_EQ(UploadCalls::calls, 2u);
  // One barrier prepares the image and one separates the two copies. Without the second, the
  // overlapping writes would have no defined order and either could win.
  EXPECT_EQ(BarrierCalls::calls, 2u);
  ImagePixels read;
  ASSERT_TRUE(download(target, read)) << log();
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const size_t at = size_t{y} * 32 + x;
      // Four pixels of 4 bytes make 16 bytes per row from the second upload. The first pattern
      // holds 0x5A only at byte 49 (49 * 7 + 3 = 346, less 256 is 90), which is in the right half,
      // so every left-half byte proves that the later region won.
      ASSERT_EQ(read.bytes[at], x < 16 ? 0x5A : first.bytes[at]) << x << "," << y;
    }
  }
}

TEST_F(RendererTransfersTest, WholeMipFillClearsTheImageAndASmallerRectUsesARenderPass) {
  const auto target = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, kTransferUsage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  ASSERT_TRUE(target);
  // The colour is packed as ARGB: 0x80FF4020 is alpha 80, red FF, green 40, blue 20, which reads
  // back from memory as 20 40 FF 80.
  ASSERT_TRUE(renderer_->fill_image({target, 0, 0}, {0, 0, 8, 8}, 0x80FF4020u)) << log();
  EXPECT_EQ(ClearImageCalls::calls, 1u);
  EXPECT_EQ(ClearAttachmentCalls::calls, 0u);
  // One pixel short in each direction, so a whole-image clear would wrongly overwrite column 7 and
  // row 7. The image clear count has to stay at 1.
  ASSERT_TRUE(renderer_->fill_image({target, 0, 0}, {0, 0, 7, 7}, 0xFF0000FFu)) << log();
  EXPECT_EQ(ClearImageCalls::calls, 1u);
  EXPECT_EQ(ClearAttachmentCalls::calls, 1u);
  ImagePixels read;
  ASSERT_TRUE(download(target, read)) << log();
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const uint8_t* pixel = &read.bytes[size_t{y} * 32 + x * 4];
      const bool inner = x < 7 && y < 7;
      // B, G, R, A in memory.
      const std::vector<uint8_t> expected = inner ? std::vector<uint8_t>{0xFF, 0x00, 0x00, 0xFF}
                                                  : std::vector<uint8_t>{0x20, 0x40, 0xFF, 0x80};
      ASSERT_EQ(std::vector<uint8_t>(pixel, pixel + 4), expected) << x << "," << y;
    }
  }
}

TEST_F(RendererTransfersTest, MultisampledSourceResolvesAndTheReverseIsRefused) {
  const uint32_t usage = kTransferUsage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  const auto multi = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, usage, 4);
  const auto single = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, usage);
  ASSERT_TRUE(multi && single);
  const CopyRegion region{0, 0, 0, 0, 8, 8};
  EXPECT_TRUE(renderer_->copy_image({multi, 0, 0}, {single, 0, 0}, &region, 1)) << log();
  EXPECT_EQ(ResolveCalls::calls, 1u);
  EXPECT_EQ(CopyCalls::calls, 0u);
  EXPECT_EQ(count_lines(log(), "regions=1 resolve=1"), 1u) << log();
  // The resolve above has already recorded commands, so the refusal is checked against this
  // snapshot instead of zero.
  const size_t before = recorded();
  EXPECT_FALSE(renderer_->copy_image({single, 0, 0}, {multi, 0, 0}, &region, 1));
  EXPECT_EQ(count_lines(log(), "image copy rejected: Unsupported image copy sample conversion"), 1u) << log();
  EXPECT_EQ(recorded(), before);
}

TEST_F(RendererTransfersTest, CopyMovesTheRegionAndZeroRegionsRecordNothing) {
  const auto source = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, kTransferUsage);
  const auto target = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, kTransferUsage);
  ASSERT_TRUE(source && target);
  // A null region pointer is accepted when the count is zero, and the call succeeds without even a
  // barrier.
  EXPECT_TRUE(renderer_->copy_image({source, 0, 0}, {target, 0, 0}, nullptr, 0));
  EXPECT_EQ(recorded(), 0u);
  const ImagePixels pixels = pattern(8, 8, VK_FORMAT_B8G8R8A8_UNORM);
  const UploadRegion whole{0, &pixels, 0, 0, 0, 0, 8, 8, 0};
  ASSERT_TRUE(renderer_->upload_image(source, &whole, 1));
  ASSERT_TRUE(renderer_->upload_image(target, &whole, 1));
  // Takes 2x3 pixels from 0,0 of the source to 4,2 of the target.
  const CopyRegion region{0, 0, 4, 2, 2, 3};
  ASSERT_TRUE(renderer_->copy_image({source, 0, 0}, {target, 0, 0}, &region, 1)) << log();
  EXPECT_EQ(CopyCalls::calls, 1u);
  ImagePixels read;
  ASSERT_TRUE(download(target, read)) << log();
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const bool moved = x >= 4 && x < 6 && y >= 2 && y < 5;
      // Both images start with the same pattern, yet a copied pixel can be told apart: it comes
      // from 80 bytes earlier, and 80 * 7 modulo 256 is 48, so every moved byte differs from the
      // one it replaced. Pixel 5,4 for example must hold source pixel 1,2, at byte 68.
      const size_t from = moved ? size_t{y - 2} * 32 + (x - 4) * 4 : size_t{y} * 32 + x * 4;
      for (uint32_t c = 0; c < 4; ++c) ASSERT_EQ(read.bytes[size_t{y} * 32 + x * 4 + c], pixels.bytes[from + c]);
    }
  }
}

TEST_F(RendererTransfersTest, BadRequestsAreRefusedWithTheirTextAndRecordNothing) {
  const auto bgra = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, kTransferUsage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  const auto other = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, kTransferUsage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  const auto r8 = image(8, 8, VK_FORMAT_R8_UNORM, kTransferUsage);
  ASSERT_TRUE(bgra && other && r8);
  const ImageRect whole{0, 0, 8, 8};
  // Here the images match and the filter value 2 is what gets refused; the next call fails on its
  // R8 target instead.
  EXPECT_FALSE(renderer_->blit_image({bgra, 0, 0}, whole, {other, 0, 0}, whole, 2));
  EXPECT_FALSE(renderer_->blit_image({bgra, 0, 0}, whole, {r8, 0, 0}, whole, 1));
  // The log holds back a repeat of one error within a second: one line.
  EXPECT_EQ(count_lines(log(), "image blit rejected: Unsupported color blit source, destination or filter"), 1u)
      << log();
  const CopyRegion region{0, 0, 0, 0, 8, 8};
  EXPECT_FALSE(renderer_->copy_image({bgra, 0, 0}, {r8, 0, 0}, &region, 1));
  EXPECT_EQ(count_lines(log(), "image copy rejected: Image copy format mismatch or unsupported format"), 1u) << log();
  // Starts at x = 4 in the source, so 4 + 8 = 12 runs past the width of 8.
  const CopyRegion outside{4, 0, 0, 0, 8, 8};
  EXPECT_FALSE(renderer_->copy_image({bgra, 0, 0}, {other, 0, 0}, &outside, 1));
  EXPECT_EQ(count_lines(log(), "image copy rejected: Image copy region exceeds bounds or block alignment"), 1u)
      << log();
  ImagePixels loose = pattern(8, 8, VK_FORMAT_B8G8R8A8_UNORM);
  // The pitch now claims 36 bytes per row while the data still holds rows of 32, so the layout no
  // longer agrees with the size.
  loose.row_pitch += 4;
  const UploadRegion upload{0, &loose, 0, 0, 0, 0, 8, 8, 0};
  EXPECT_FALSE(renderer_->upload_image(bgra, &upload, 1));
  EXPECT_EQ(count_lines(log(), "image upload rejected: Upload region or source layout is invalid"), 1u) << log();
  // The R8 image was created without colour attachment usage. The next call has a valid target but
  // a rectangle 9 pixels wide on an 8-pixel image; both give the same text, hence a single log
  // line.
  EXPECT_FALSE(renderer_->fill_image({r8, 0, 0}, whole, 0));
  EXPECT_FALSE(renderer_->fill_image({bgra, 0, 0}, {0, 0, 9, 8}, 0));
  EXPECT_EQ(count_lines(log(), "image fill rejected: Invalid color fill target or rectangle"), 1u) << log();
  EXPECT_EQ(recorded(), 0u);
}

TEST_F(RendererTransfersTest, BlitScalesIntoTheTargetRect) {
  const auto source = image(4, 4, VK_FORMAT_B8G8R8A8_UNORM, kTransferUsage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  const auto target = image(8, 8, VK_FORMAT_B8G8R8A8_UNORM, kTransferUsage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  ASSERT_TRUE(source && target);
  // A single colour makes the expected bytes independent of how the filter blends neighbouring
  // pixels.
  ASSERT_TRUE(renderer_->fill_image({source, 0, 0}, {0, 0, 4, 4}, 0xFF112233u));
  ASSERT_TRUE(renderer_->fill_image({target, 0, 0}, {0, 0, 8, 8}, 0xFF000000u));
  ASSERT_TRUE(renderer_->blit_image({source, 0, 0}, {0, 0, 4, 4}, {target, 0, 0}, {0, 0, 8, 4}, 0)) << log();
  EXPECT_EQ(BlitCalls::calls, 1u);
  ImagePixels read;
  ASSERT_TRUE(download(target, read)) << log();
  // Samples blue at 0,0, red at 7,0 and green at 7,3, which are three corners of the 8x4 target
  // rectangle, then blue at 0,4, where the black fill must have survived.
  EXPECT_EQ(read.bytes[0], 0x33);
  EXPECT_EQ(read.bytes[7 * 4 + 2], 0x11);
  EXPECT_EQ(read.bytes[size_t{3} * 32 + 7 * 4 + 1], 0x22);
  EXPECT_EQ(read.bytes[size_t{4} * 32 + 0], 0x00) << "below the target rect";
}

TEST_F(RendererTransfersTest, StagingPagesAreSharedAt16ByteOffsets) {
  const auto first = renderer_->allocate_upload_staging(100);
  const auto second = renderer_->allocate_upload_staging(100);
  ASSERT_TRUE(first.buffer && second.buffer);
  EXPECT_EQ(first.buffer, second.buffer);
  EXPECT_EQ(first.offset, 0u);
  // The first 100 bytes are rounded up to the next multiple of 16, which is 112.
  EXPECT_EQ(second.offset, 112u);
  EXPECT_EQ(first.buffer->logical_bytes, 4u << 20);
  // One byte more than a 4 MiB page holds, so the request gets a buffer of its own, sized exactly
  // to it.
  const auto large = renderer_->allocate_upload_staging((4u << 20) + 1);
  ASSERT_TRUE(large.buffer);
  EXPECT_NE(large.buffer, first.buffer);
  EXPECT_EQ(large.buffer->logical_bytes, (4u << 20) + 1);
  // The two pooled allocations are the shared page and the large buffer; the one reuse is the
  // second 100-byte request.
  EXPECT_EQ(Access::active_frame(*renderer_).staging_allocations_pooled, 2u);
  EXPECT_EQ(Access::active_frame(*renderer_).staging_reuses, 1u);
}

TEST_F(RendererTransfersTest, TextureLevelsAreWholeMipsWithoutRepeats) {
  ImageDescription description;
  description.width = 8;
  description.height = 8;
  description.mip_levels = 4;
  description.format = VK_FORMAT_B8G8R8A8_UNORM;
  description.usage = kTransferUsage | VK_IMAGE_USAGE_SAMPLED_BIT;
  const auto target = renderer_->create_image(description, false, nullptr);
  ASSERT_TRUE(target);
  std::vector<ImagePixels> mips;
  for (uint32_t size : {8u, 4u, 2u, 1u}) mips.push_back(pattern(size, size, VK_FORMAT_B8G8R8A8_UNORM));
  const TextureLevel repeated[] = {{0, 0, &mips[0]}, {0, 0, &mips[0]}};
  EXPECT_FALSE(renderer_->upload_texture_levels(target, repeated, 2));
  // Mip 1 of an 8x8 image is 4x4, so 8x8 pixels do not fit it as a whole level.
  const TextureLevel wrong_size[] = {{1, 0, &mips[0]}};
  EXPECT_FALSE(renderer_->upload_texture_levels(target, wrong_size, 1));
  std::vector<TextureLevel> too_many(193, TextureLevel{0, 0, &mips[0]});
  EXPECT_FALSE(renderer_->upload_texture_levels(target, too_many.data(), too_many.size()));
  EXPECT_EQ(recorded(), 0u);
  const TextureLevel chain[] = {{0, 0, &mips[0]}, {1, 0, &mips[1]}, {2, 0, &mips[2]}, {3, 0, &mips[3]}};
  ASSERT_TRUE(renderer_->upload_texture_levels(target, chain, 4)) << log();
  EXPECT_EQ(UploadCalls::calls, 1u) << "distinct mips share one copy command";
  EXPECT_EQ(BarrierCalls::calls, 1u) << "one transition over the run of mips";
  ImagePixels read;
  // Called directly rather than through the wrapper, because nothing is recorded afterwards and no
  // new frame is needed.
  ASSERT_TRUE(renderer_->download_image({target, 2, 0}, read)) << log();
  EXPECT_EQ(read.bytes, mips[2].bytes);
}

}  // namespace
}  // namespace vorla::vk
