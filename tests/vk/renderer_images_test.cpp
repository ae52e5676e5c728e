// Images on the machine's Vulkan driver: description and device-limit
// checks, views, destruction, and layout transitions with coalesced
// barriers, counted through the dispatch table.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;

// What the renderer's barrier and view destruction calls did, seen through
// entries of its dispatch table that forward to the driver.
struct CallLog {
  // Both pointers hold the table's own entries, saved before SetUp replaces them. The counting
  // functions forward through them, so the driver still does the work.
  PFN_vkCmdPipelineBarrier barrier = nullptr;
  PFN_vkDestroyImageView destroy_view = nullptr;
  // Barriers pile up over the whole test, in the order recorded. A test that wants the effect of
  // one transition clears this vector first; barrier_calls keeps running.
  std::vector<VkImageMemoryBarrier> barriers;
  size_t barrier_calls = 0;
  size_t destroyed_views = 0;
};
// A Vulkan entry point is a plain function with no user pointer, so the counting functions reach
// the current test's log through this global. It is set between SetUp and the end of TearDown.
CallLog* g_calls = nullptr;

void VKAPI_CALL counting_barrier(VkCommandBuffer command, VkPipelineStageFlags source, VkPipelineStageFlags destination,
                                 VkDependencyFlags dependencies, uint32_t memory_count, const VkMemoryBarrier* memory,
                                 uint32_t buffer_count, const VkBufferMemoryBarrier* buffers, uint32_t image_count,
                                 const VkImageMemoryBarrier* images) {
  ++g_calls->barrier_calls;
  // The barrier structs are copied because the array belongs to the caller and need not outlive
  // the call. One call may carry several barriers, which is why calls and barriers are counted
  // apart.
  g_calls->barriers.insert(g_calls->barriers.end(), images, images + image_count);
  g_calls->barrier(command, source, destination, dependencies, memory_count, memory, buffer_count, buffers,
                   image_count, images);
}

void VKAPI_CALL counting_destroy_view(VkDevice device, VkImageView view, const VkAllocationCallbacks* allocator) {
  ++g_calls->destroyed_views;
  g_calls->destroy_view(device, view, allocator);
}

class RendererImagesTest : public testing::RendererFixture {
 protected:
  // Order matters here. The entries must be saved before they are overwritten, or the counting
  // functions would forward to themselves without end. g_calls is set before the table is patched,
  // so a counting function does not find it null.
  void SetUp() override {
    testing::RendererFixture::SetUp();
    // A fatal assertion inside a helper leaves just that helper. The wrapper makes SetUp stop as
    // well, instead of going on with a half-prepared renderer.
    ASSERT_NO_FATAL_FAILURE(lend_device());
    ASSERT_NO_FATAL_FAILURE(lend_recording_frame());
    calls_.barrier = api().vkCmdPipelineBarrier;
    calls_.destroy_view = api().vkDestroyImageView;
    g_calls = &calls_;
    api().vkCmdPipelineBarrier = counting_barrier;
    api().vkDestroyImageView = counting_destroy_view;
  }
  // The base class tears down first, while g_calls is still set: a view destroyed during that step
  // goes through counting_destroy_view, which dereferences the pointer.
  void TearDown() override {
    testing::RendererFixture::TearDown();
    g_calls = nullptr;
  }

  // The starting point for the tests: one byte per texel, sampled and filled by transfer, with no
  // attachment use. Tests change the returned copy where they need a cube, another format or
  // attachment views.
  static ImageDescription color(uint32_t width, uint32_t height, uint32_t mips = 1) {
    ImageDescription d;
    d.width = width;
    d.height = height;
    d.mip_levels = mips;
    d.format = VK_FORMAT_R8_UNORM;
    d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    return d;
  }

  // The refusal text, or "" when the image was made.
  std::string refusal(const ImageDescription& d) {
    // An accepted image dies on leaving the try block, so a case leaves no image behind for the
    // next one. A null result fails the test but still returns ""; an exception that is not a
    // runtime_error escapes to the test framework.
    try {
      std::shared_ptr<ImageResource> image = renderer_->create_image(d, false, nullptr);
      EXPECT_NE(image, nullptr);
      return "";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }

  CallLog calls_;
};

struct DescriptionCase {
  const char* label;
  ImageDescription description;
  // The exact message expected, or "" where the description must be accepted.
  const char* refusal;
};

TEST_F(RendererImagesTest, DescriptionChecks) {
  // Takes the description by value and returns the changed copy, which lets a case be written as a
  // single expression inside the table.
  auto with = [](ImageDescription d, auto change) {
    change(d);
    return d;
  };
  const char* kDescription = "Invalid Vulkan image description";
  const char* kMipSample = "Invalid Vulkan image mip/sample combination";
  // The limits are tested from both sides. 16384 x 1024 is 16777216 pixels and passes, while one
  // more row makes 16793600 and fails. The longer side sets the mip count: 256 halves down to 1 in
  // 9 levels, so a tenth is refused, although the 64 side reaches 1 after 7.
  const DescriptionCase cases[] = {
      {"16384 x 1024", color(16384, 1024), ""},
      {"16384 x 1025 exceeds the pixel limit", color(16384, 1025), kDescription},
      {"zero width", color(0, 16), kDescription},
      {"no usage", with(color(16, 16), [](ImageDescription& d) { d.usage = 0; }), kDescription},
      {"256 x 64 with 9 mips", color(256, 64, 9), ""},
      {"256 x 64 with 10 mips", color(256, 64, 10), kMipSample},
      {"4 samples with 2 mips",
       with(color(64, 64, 2),
            [](ImageDescription& d) {
              // Vulkan allows a multisampled image a single mip level, so the count of 4 is
              // refused because of the second mip. In the next case the count itself is wrong, as
              // sample counts are powers of two.
              d.samples = 4;
              d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
            }),
       kMipSample},
      {"3 samples", with(color(64, 64), [](ImageDescription& d) { d.samples = 3; }), kMipSample},
      {"a 64 x 32 cube", with(color(64, 32), [](ImageDescription& d) { d.cube = 1; }), kMipSample},
      {"mixed sign without the device flag",
       with(color(16, 16),
            [](ImageDescription& d) {
              d.format = VK_FORMAT_R8G8B8A8_SNORM;
              d.signed_as_unsigned = 1;
            }),
       "Mixed-sign sampled image unsupported"},
  };
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refusal(c.description), c.refusal);
  }
  // Covers accepted and refused cases together: refusal() has already dropped the accepted images,
  // and a refused description must not leave an allocation behind.
  EXPECT_EQ(Access::image_allocations(*renderer_), Access::image_frees(*renderer_));
}

TEST_F(RendererImagesTest, AttachmentWithoutSampledUseBorrowsItsFirstViewAndDestroysItOnce) {
  // Three mips give three attachment views. Without sampled use no further view is made, and
  // sampled_view is an alias of the first.
  ImageDescription d = color(32, 32, 3);
  d.format = VK_FORMAT_B8G8R8A8_UNORM;
  d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  std::shared_ptr<ImageResource> image = renderer_->create_image(d, false, nullptr);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->attachment_views.size(), 3u);
  EXPECT_EQ(image->sampled_view, image->attachment_views[0]);
  EXPECT_EQ(image->id, 1u);
  // 7 is the session number that comes with the fixture's lent device.
  EXPECT_EQ(image->session, 7u);
  image.reset();
  // Three and not four: destruction must recognise the borrowed sampled_view, or the first
  // attachment view would be destroyed twice.
  EXPECT_EQ(calls_.destroyed_views, 3u);
  EXPECT_EQ(Access::image_frees(*renderer_), 1u);
}

TEST_F(RendererImagesTest, SampledCubeWithAttachmentUseHasOneViewPerFaceAndMip) {
  ImageDescription d = color(16, 16, 2);
  d.format = VK_FORMAT_B8G8R8A8_UNORM;
  d.cube = 1;
  // The bit is added to the sampled use from color() instead of replacing it, so this image needs
  // a sampled view of its own.
  d.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  std::shared_ptr<ImageResource> image = renderer_->create_image(d, true, nullptr);
  ASSERT_NE(image, nullptr);
  // 6 faces x 2 mips = 12 attachment views, and as many tracked subresource states. The separate
  // sampled view brings the destroyed count below to 13.
  EXPECT_EQ(image->attachment_views.size(), 12u);
  EXPECT_NE(image->sampled_view, image->attachment_views[0]);
  EXPECT_EQ(image->subresource_states.size(), 12u);
  image.reset();
  EXPECT_EQ(calls_.destroyed_views, 13u);
  EXPECT_EQ(count_lines(log(), "texture image destroy: version=1"), 1u) << log();
}

TEST_F(RendererImagesTest, RepeatedReadTransitionRecordsNothingButEveryWriteRecordsABarrier) {
  // Five mips are the full chain for 16 x 16: 16, 8, 4, 2, 1.
  std::shared_ptr<ImageResource> image = renderer_->create_image(color(16, 16, 5), false, nullptr);
  ASSERT_NE(image, nullptr);
  for (int i = 0; i < 2; ++i) {
    renderer_->transition_image(image, 0, 5, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  }
  // The first read moves the image out of its undefined layout. The second finds layout, stage and
  // access as wanted and records nothing.
  EXPECT_EQ(calls_.barrier_calls, 1u);
  for (int i = 0; i < 2; ++i) {
    renderer_->transition_image(image, 0, 5, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage,
                                kTransferWriteAccess);
  }
  // One barrier from the reads plus one for each of the two writes. The second write keeps the
  // same layout but still has to wait for the first, so skipping it would leave two transfers
  // unordered.
  EXPECT_EQ(calls_.barrier_calls, 3u);
  const VkImageMemoryBarrier& last = calls_.barriers.back();
  EXPECT_EQ(last.oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(last.srcAccessMask, kTransferWriteAccess);
  // All five mips share one old state, so they travel in a single barrier.
  EXPECT_EQ(last.subresourceRange.levelCount, 5u);
}

// A read finds most images already where it wants them and records
// nothing; one subresource elsewhere, even the very last one, still gets
// its barrier.
TEST_F(RendererImagesTest, AReadOfASettledImageFindsTheOneSubresourceThatMoved) {
  // 3 mips x 6 faces = 18 subresources. Mip 2 of face 5, moved below, is the last of them, so a
  // search that stops early would miss it.
  ImageDescription d = color(16, 16, 3);
  d.cube = 1;
  std::shared_ptr<ImageResource> image = renderer_->create_image(d, false, nullptr);
  ASSERT_NE(image, nullptr);
  const auto read_all = [&] {
    renderer_->transition_image(image, 0, 3, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  };
  read_all();
  renderer_->transition_image(image, 2, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage, kTransferWriteAccess,
                              5, 1);
  // Drops what the setup recorded, so the size checked next belongs to the second read alone.
  calls_.barriers.clear();
  read_all();
  ASSERT_EQ(calls_.barriers.size(), 1u);
  const VkImageSubresourceRange& range = calls_.barriers[0].subresourceRange;
  EXPECT_EQ(range.baseMipLevel, 2u);
  EXPECT_EQ(range.levelCount, 1u);
  EXPECT_EQ(range.baseArrayLayer, 5u);
  EXPECT_EQ(range.layerCount, 1u);
  EXPECT_EQ(calls_.barriers[0].oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // The moved subresource is back in the read state, so a further read adds nothing and the size
  // stays at 1.
  read_all();
  EXPECT_EQ(calls_.barriers.size(), 1u);
}

TEST_F(RendererImagesTest, CubeFromUndefinedIsOneBarrierOverEveryMipAndLayer) {
  ImageDescription d = color(16, 16, 3);
  d.cube = 1;
  std::shared_ptr<ImageResource> image = renderer_->create_image(d, false, nullptr);
  ASSERT_NE(image, nullptr);
  renderer_->transition_image(image, 0, 3, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                              VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  // All 18 subresources start out undefined, so equal neighbours merge across mips and then across
  // faces into one range.
  ASSERT_EQ(calls_.barriers.size(), 1u);
  const VkImageSubresourceRange& range = calls_.barriers[0].subresourceRange;
  EXPECT_EQ(range.baseMipLevel, 0u);
  EXPECT_EQ(range.levelCount, 3u);
  EXPECT_EQ(range.baseArrayLayer, 0u);
  EXPECT_EQ(range.layerCount, 6u);
  EXPECT_EQ(calls_.barriers[0].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
}

TEST_F(RendererImagesTest, DifferingOldStatesSplitTheBarriers) {
  ImageDescription d = color(16, 16, 4);
  d.cube = 1;
  std::shared_ptr<ImageResource> image = renderer_->create_image(d, false, nullptr);
  ASSERT_NE(image, nullptr);
  // Mip 1 of face 2 moves first; the whole image then needs three runs on
  // face 2 (mip 0, mip 1, mips 2-3) and one on every other face.
  renderer_->transition_image(image, 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage, kTransferWriteAccess,
                              2, 1);
  calls_.barriers.clear();
  renderer_->transition_image(image, 0, 4, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                              VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> ranges;
  for (const VkImageMemoryBarrier& b : calls_.barriers) {
    ranges.emplace_back(b.subresourceRange.baseMipLevel, b.subresourceRange.levelCount,
                        b.subresourceRange.baseArrayLayer, b.subresourceRange.layerCount);
  }
  // Each tuple is base mip, mip count, base layer, layer count. Faces 0-1 and 3-5 have equal runs
  // and merge, while face 2 stands alone with three. That is 8 + 4 + 12 = 24 subresources, each
  // covered once. The vectors are compared in order, so the sequence of barriers is checked too.
  const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> expected = {
      {0, 4, 0, 2}, {0, 1, 2, 1}, {1, 1, 2, 1}, {2, 2, 2, 1}, {0, 4, 3, 3}};
  EXPECT_EQ(ranges, expected);
}

TEST_F(RendererImagesTest, TransitionRangeRefusals) {
  std::shared_ptr<ImageResource> image = renderer_->create_image(color(16, 16, 2), false, nullptr);
  ASSERT_NE(image, nullptr);
  struct RangeCase {
    uint32_t base_mip, mip_count, base_layer, layer_count;
    const char* refusal;
  };
  // The image has 2 mips and 1 layer. The mip rows fail on an empty range, a base past the last
  // mip, and an end of 1 + 2 = 3. The layer rows fail on a base of 1 and on an end of 0 + 2 = 2.
  const RangeCase cases[] = {
      {0, 0, 0, 0, "Invalid Vulkan image transition range"},
      {2, 1, 0, 0, "Invalid Vulkan image transition range"},
      {1, 2, 0, 0, "Invalid Vulkan image transition range"},
      {0, 1, 1, 0, "Invalid Vulkan image layer"},
      {0, 1, 0, 2, "Invalid Vulkan image layer range"},
  };
  for (const RangeCase& c : cases) {
    try {
      renderer_->transition_image(image, c.base_mip, c.mip_count, VK_IMAGE_LAYOUT_GENERAL,
                                  VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, c.base_layer, c.layer_count);
      // Reached when the call did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << "accepted " << c.refusal;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.refusal);
    }
  }
  EXPECT_THROW(renderer_->transition_image(nullptr, 0, 1, VK_IMAGE_LAYOUT_GENERAL, 1, 0), std::runtime_error);
  // Refusals come before any recording, so a bad range leaves the command buffer untouched.
  EXPECT_EQ(calls_.barrier_calls, 0u);
}

class RefusingBudget : public ImageAllocationBudget {
 public:
  // An empty handle is how a budget says no. The amount is kept to show that the renderer did ask.
  std::shared_ptr<void> charge(uint64_t bytes) override {
    charged = bytes;
    return {};
  }
  uint64_t charged = 0;
};

class GrantingBudget : public ImageAllocationBudget {
 public:
  std::shared_ptr<void> charge(uint64_t bytes) override {
    charged = bytes;
    return handle;
  }
  // The budget keeps one reference itself, so the use count shows whether an image still holds the
  // copy it was given.
  std::shared_ptr<void> handle = std::make_shared<int>(0);
  uint64_t charged = 0;
};

TEST_F(RendererImagesTest, BudgetRefusalGivesAnEmptyResultWithoutALogLine) {
  log_at(2);
  RefusingBudget refusing;
  EXPECT_EQ(renderer_->create_image(color(64, 64), false, &refusing), nullptr);
  // 64 x 64 at one byte per texel is 4096 bytes. The driver may ask for more, hence a lower bound.
  EXPECT_GE(refusing.charged, 64u * 64u);
  // The refusal leaves no device memory allocated.
  EXPECT_EQ(Access::tracked_blocks(*renderer_), 0u);
  EXPECT_EQ(count_lines(log(), "[ERROR]") + count_lines(log(), "[INFO]"), 0u) << log();

  GrantingBudget granting;
  std::shared_ptr<ImageResource> image = renderer_->create_image(color(64, 64), false, &granting);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(granting.charged, image->allocation_bytes);
  // One reference is the budget's own member, the other is held by the image.
  EXPECT_EQ(granting.handle.use_count(), 2);
  image.reset();
  EXPECT_EQ(granting.handle.use_count(), 1) << "the charge is released with the image";
}

TEST_F(RendererImagesTest, FrameRetainsAnImageOncePerFrame) {
  std::shared_ptr<ImageResource> image = renderer_->create_image(color(8, 8), false, nullptr);
  ASSERT_NE(image, nullptr);
  renderer_->retain_image_for_frame(image);
  renderer_->retain_image_for_frame(image);
  renderer_->retain_image_for_frame(nullptr);
  PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  // The second call finds the image already stamped with this frame, and the null image is
  // ignored, so one entry remains.
  EXPECT_EQ(frame.retained_images.size(), 1u);
  EXPECT_EQ(image->retained_frame, 1u);
  Access::begin_recording(*renderer_, frame.command, 2);
  renderer_->retain_image_for_frame(image);
  // Under frame number 2 the stamp of 1 no longer matches, so the image is retained again.
  // Beginning to record does not empty the list, so the earlier entry is still there.
  EXPECT_EQ(frame.retained_images.size(), 2u);
}

}  // namespace
}  // namespace vorla::vk
