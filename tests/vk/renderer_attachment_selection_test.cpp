// Attachment images, the current attachments and their render pass inside a
// probe session on the machine's Vulkan driver, with the recorded commands
// counted through the renderer's dispatch table.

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

using BeginPassCalls = Counted<PFN_vkCmdBeginRenderPass, 0>;
using EndPassCalls = Counted<PFN_vkCmdEndRenderPass, 1>;
using ClearImageCalls = Counted<PFN_vkCmdClearColorImage, 2>;

// The transfer-source bit is there because the render pass test copies its target back to memory
// with download_image, and Vulkan allows such a copy only from an image created with that usage.
constexpr uint32_t kColorUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
constexpr uint32_t kDepthUsage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
constexpr uint32_t kDepthStencilAspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

// Usage and aspect are both plain uint32_t, so swapping them compiles without a warning; the order
// is usage, then aspect, then mip levels, then samples. A bare 1 passed as aspect in the table
// below is VK_IMAGE_ASPECT_COLOR_BIT.
ImageDescription attachment(VkFormat format, uint32_t width, uint32_t height, uint32_t usage, uint32_t aspect,
                            uint32_t mips = 1, uint32_t samples = 1) {
  ImageDescription d;
  d.width = width;
  d.height = height;
  d.format = format;
  d.usage = usage;
  d.aspect = aspect;
  d.mip_levels = mips;
  d.samples = samples;
  return d;
}

// Each test calls start itself instead of relying on SetUp, because the native receiver option
// differs between tests and is set before the session is initialized.
class RendererAttachmentSelectionTest : public testing::RendererFixture {
 protected:
  // The counters go into the dispatch table last, after the session and its first frame exist, so
  // commands recorded during initialization do not pass through them. The 64x64 session size is
  // also the backbuffer extent that the selection test expects later.
  void start(bool native_receiver = false) {
    log_at(3, "AllowCpuDevice=1\r\n");
    renderer_->set_native_receiver_enabled(native_receiver);
    ASSERT_TRUE(renderer_->initialize_session(64, 64, nullptr)) << log();
    ASSERT_TRUE(renderer_->begin_frame()) << log();
    BeginPassCalls::install(api().vkCmdBeginRenderPass);
    EndPassCalls::install(api().vkCmdEndRenderPass);
    ClearImageCalls::install(api().vkCmdClearColorImage);
  }

  // The helper returns a value, so it can't use ASSERT_NE: a failed creation is recorded with the
  // log and the null pointer still reaches the caller.
  std::shared_ptr<ImageResource> color(uint32_t width, uint32_t height) {
    auto image = renderer_->create_attachment_image(
        attachment(VK_FORMAT_B8G8R8A8_UNORM, width, height, kColorUsage, VK_IMAGE_ASPECT_COLOR_BIT), nullptr);
    EXPECT_NE(image, nullptr) << log();
    return image;
  }
  std::shared_ptr<ImageResource> depth(uint32_t width, uint32_t height) {
    auto image = renderer_->create_attachment_image(
        attachment(VK_FORMAT_D24_UNORM_S8_UINT, width, height, kDepthUsage, kDepthStencilAspect), nullptr);
    EXPECT_NE(image, nullptr) << log();
    return image;
  }
  // Tests that compare bindings across a selection copy this into their own shared_ptr first. A
  // kept reference would follow the renderer to the next binding and the comparison would prove
  // nothing; the copy also keeps the earlier binding alive.
  const std::shared_ptr<AttachmentBinding>& current() const { return Access::current_binding(*renderer_); }
};

// Runs a table of descriptions through create_attachment_image. An accepted one must yield an
// image, and a refused one must yield null and exactly one log line giving the description and the
// reason.
TEST_F(RendererAttachmentSelectionTest, AttachmentImageChecks) {
  start();
  const uint32_t kAttach = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  struct Case {
    const char* name;
    ImageDescription description;
    const char* reason;  // null: accepted
  };
  // A 64x32 image has the levels 64, 32, 16, 8, 4, 2 and 1 along its longer side, so 7 mips is the
  // largest accepted count and 8 is one too many. Counts of 0 and 33 are reported as bad
  // dimensions instead, so the reason depends on how far off the count is. A multisampled image
  // may have only one level, which is why 4 samples with 2 mips fails on the mip count and not on
  // the samples.
  const Case cases[] = {
      {"colour", attachment(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, kAttach, 1, 7), nullptr},
      {"depth D16", attachment(VK_FORMAT_D16_UNORM, 64, 32, kDepthUsage, VK_IMAGE_ASPECT_DEPTH_BIT), nullptr},
      {"depth D24S8 4 samples",
       attachment(VK_FORMAT_D24_UNORM_S8_UINT, 64, 32, kDepthUsage, kDepthStencilAspect, 1, 4), nullptr},
      {"D24S8 without stencil aspect",
       attachment(VK_FORMAT_D24_UNORM_S8_UINT, 64, 32, kDepthUsage, VK_IMAGE_ASPECT_DEPTH_BIT),
       "Attachment image role/format mismatch"},
      {"colour usage on depth", attachment(VK_FORMAT_D16_UNORM, 64, 32, kAttach, VK_IMAGE_ASPECT_DEPTH_BIT),
       "Attachment image role/format mismatch"},
      {"colour without attachment usage",
       attachment(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, VK_IMAGE_USAGE_SAMPLED_BIT, 1),
       "Attachment image role/format mismatch"},
      {"zero width", attachment(VK_FORMAT_B8G8R8A8_UNORM, 0, 32, kAttach, 1), "Invalid attachment image dimensions"},
      {"zero mips", attachment(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, kAttach, 1, 0),
       "Invalid attachment image dimensions"},
      {"33 mips", attachment(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, kAttach, 1, 33),
       "Invalid attachment image dimensions"},
      {"8 mips beyond the chain of 64", attachment(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, kAttach, 1, 8),
       "Invalid attachment mip count"},
      {"4 samples and 2 mips", attachment(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, kAttach, 1, 2, 4),
       "Invalid attachment mip count"},
      {"3 samples", attachment(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, kAttach, 1, 1, 3),
       "Invalid attachment sample count"},
      {"0 samples", attachment(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, kAttach, 1, 1, 0),
       "Invalid attachment sample count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<ImageResource> image = renderer_->create_attachment_image(c.description, nullptr);
    if (c.reason == nullptr) {
      ASSERT_NE(image, nullptr) << log();
      // The colour case asks for the full chain of 7 levels, so this also shows that the count
      // isn't cut down silently.
      EXPECT_EQ(image->mip_levels, c.description.mip_levels);
    } else {
      EXPECT_EQ(image, nullptr);
      // The height is written as a fixed x32 in the expected line, so a new refused case must keep
      // height 32 or this text has to be built from the description as well.
      EXPECT_EQ(count_lines(log(), std::string("attachment image rejected: format=") +
                                       std::to_string(c.description.format) + " size=" +
                                       std::to_string(c.description.width) + "x32 levels=" +
                                       std::to_string(c.description.mip_levels) + " samples=" +
                                       std::to_string(c.description.samples) + " reason=" + c.reason),
                1u)
          << log();
    }
  }
  // The first case was accepted above, so the null result here can only come from the cleared
  // ready flag. The flag is set again before the test ends.
  Access::set_ready(*renderer_, false);
  EXPECT_EQ(renderer_->create_attachment_image(cases[0].description, nullptr), nullptr);
  Access::set_ready(*renderer_, true);
}

// Follows one selected pair through a repeated selection, three refusals and a real change. The
// count of ended passes tells whether the renderer touched the open pass at each step.
TEST_F(RendererAttachmentSelectionTest, SelectionMakesTheBindingCurrentAndKeepsItOnRefusal) {
  start();
  auto target = color(32, 16);
  auto target_depth = depth(32, 16);
  auto foreign = color(32, 16);
  // Apart from its session number this image matches target, so its refusal below comes from the
  // session check and not from size, format or usage.
  foreign->session = 99;

  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {target_depth, 0, 0})) << log();
  const std::shared_ptr<AttachmentBinding> selected = current();
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->color.image, target);
  EXPECT_EQ(selected->depth.image, target_depth);
  EXPECT_EQ(selected->normals, nullptr) << "ambient occlusion is off";
  EXPECT_EQ(Access::target_width(*renderer_), 32u);
  EXPECT_EQ(Access::target_height(*renderer_), 16u);
  EXPECT_EQ(count_lines(log(), "attachments select: framebuffer=" + std::to_string(selected->id) + " color=" +
                                   std::to_string(target->id) + " mip=0 depth=" + std::to_string(target_depth->id) +
                                   " size=32x16 recording=1"),
            1u)
      << log();

  // The same slices give the same binding; an open pass stays open.
  renderer_->begin_render_pass();
  // The pass begun just above is still open here, so an end count of zero shows that selecting the
  // current slices again is free of side effects on the recording.
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {target_depth, 0, 0}));
  EXPECT_EQ(current(), selected);
  EXPECT_EQ(EndPassCalls::calls, 0u);

  // The three calls fail for different reasons: no colour image, a colour image of another
  // session, and a 16x16 depth image that is narrower than the 32x16 colour target. Each reason
  // must then appear once in the log.
  EXPECT_FALSE(renderer_->select_attachments({}, {target_depth, 0, 0}));
  EXPECT_FALSE(renderer_->select_attachments({foreign, 0, 0}, {target_depth, 0, 0}));
  EXPECT_FALSE(renderer_->select_attachments({target, 0, 0}, {depth(16, 16), 0, 0}));
  EXPECT_EQ(current(), selected);
  const std::string text = log();
  for (const char* reason :
       {"Missing native color target", "Foreign or invalid color subresource", "Incompatible depth subresource"}) {
    EXPECT_EQ(count_lines(text, std::string("attachment selection rejected without changing bindings: ") + reason),
              1u)
        << text;
  }
  EXPECT_EQ(EndPassCalls::calls, 0u) << "a refused selection leaves the open pass alone";

  // A different binding closes the open pass; the extent follows it.
  ASSERT_TRUE(renderer_->select_attachments({renderer_->backbuffer(), 0, 0}, {}));
  EXPECT_EQ(EndPassCalls::calls, 1u);
  // start made the session 64 wide, so the target width moves from 32 to 64 along with the
  // binding.
  EXPECT_EQ(Access::target_width(*renderer_), 64u);

  Access::set_ready(*renderer_, false);
  EXPECT_FALSE(renderer_->select_attachments({target, 0, 0}, {target_depth, 0, 0}));
  Access::set_ready(*renderer_, true);
}

// Selecting a target does not retain it; beginning a pass does. The test checks that boundary,
// then draws, and reads the pixels back to show that the commands reached the selected image.
TEST_F(RendererAttachmentSelectionTest, RenderPassDrawsIntoTheSelectedTargetAndRetainsIt) {
  start();
  auto target = color(16, 8);
  auto unrelated = color(16, 8);
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {}));
  EXPECT_FALSE(renderer_->is_image_retained(target)) << "selected, not yet used by the frame";

  renderer_->begin_render_pass();
  renderer_->begin_render_pass();
  EXPECT_EQ(BeginPassCalls::calls, 1u) << "an open pass is not begun again";
  EXPECT_EQ(count_lines(log(), "render pass begin:"), 0u) << "the begin line is written at TRACE only";
  // vkCmdClearAttachments is valid only inside a render pass and writes to that pass's
  // attachments, so it serves as the simplest draw that needs no pipeline.
  VkClearAttachment clear{};
  clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  clear.clearValue.color.float32[0] = 1.0f;  // red
  clear.clearValue.color.float32[3] = 1.0f;
  // The rectangle covers the whole 16x8 target and its single layer, which is what lets the loop
  // below expect red in every pixel.
  const VkClearRect rect{{{0, 0}, {16, 8}}, 0, 1};
  api().vkCmdClearAttachments(renderer_->active_command_buffer(), 1, &clear, 1, &rect);
  renderer_->end_render_pass();
  // A second pass on the same binding in the same frame must not add a second retained entry. It
  // must also keep what the first pass wrote, since the red pixels are read back after it has
  // begun.
  renderer_->begin_render_pass();
  EXPECT_EQ(Access::active_frame(*renderer_).retained_bindings.size(), 1u) << "retained once per frame";
  EXPECT_TRUE(renderer_->is_image_retained(target));
  EXPECT_FALSE(renderer_->is_image_retained(unrelated));
  EXPECT_FALSE(renderer_->is_image_retained(nullptr));

  ImagePixels pixels;
  ASSERT_TRUE(renderer_->download_image({target, 0, 0}, pixels)) << log();
  // 16 x 8 pixels at 4 bytes each make 512 bytes, so the rows are packed without padding. In this
  // format byte 0 of a pixel is blue and byte 2 is red.
  ASSERT_EQ(pixels.bytes.size(), 16u * 8u * 4u);
  for (size_t i = 0; i < pixels.bytes.size(); i += 4) {
    ASSERT_EQ(pixels.bytes[i + 0], 0) << "pixel " << i / 4;  // B
    ASSERT_EQ(pixels.bytes[i + 2], 255) << "pixel " << i / 4;  // R
  }
  // The download completed the frame: its retention is gone and no frame
  // records a pass.
  EXPECT_FALSE(renderer_->is_image_retained(target));
  // ADD_FAILURE is reached only if begin_render_pass returns normally. An exception of another
  // type is not caught here and fails the test through the framework.
  try {
    renderer_->begin_render_pass();
    ADD_FAILURE() << "a pass was begun without a recording frame";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No command batch or attachment binding");
  }
}

// Switches from plain targets to the receiver binding and back twice over, counting image clears,
// and then checks that refused receiver changes leave the current binding in place.
TEST_F(RendererAttachmentSelectionTest, NativeReceiverBindingClearsItsRoleImagesOnce) {
  start(true);
  auto target = color(32, 32);
  auto target_depth = depth(32, 32);
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {target_depth, 0, 0}));
  // Holding this pointer keeps the plain binding alive while the receiver is current, so the later
  // return to the same slices can be compared by identity.
  const std::shared_ptr<AttachmentBinding> plain = current();

  ASSERT_TRUE(renderer_->change_native_receiver_attachments({target, 0, 0}, {target_depth, 0, 0}, true)) << log();
  const std::shared_ptr<AttachmentBinding> receiver = current();
  ASSERT_NE(receiver->geometry, nullptr);
  ASSERT_NE(receiver->authored, nullptr);
  // The clears are recorded on the way into the pass: vkCmdClearColorImage is not allowed inside a
  // render pass, so both must come before the pass begins.
  renderer_->begin_render_pass();
  EXPECT_EQ(ClearImageCalls::calls, 2u) << "geometry and authored images start cleared";
  EXPECT_TRUE(renderer_->is_image_retained(receiver->geometry));

  // Back to the plain targets and to the receiver again: the images are
  // defined now and are not cleared a second time.
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {target_depth, 0, 0}));
  EXPECT_EQ(current(), plain);
  ASSERT_TRUE(renderer_->change_native_receiver_attachments({target, 0, 0}, {target_depth, 0, 0}, true));
  EXPECT_EQ(current(), receiver);
  renderer_->begin_render_pass();
  // The count covers the whole test. Clearing again on the second use would have brought it to 4.
  EXPECT_EQ(ClearImageCalls::calls, 2u);

  // Unlike select_attachments, which accepts a colour target alone, this call requires a depth
  // target too. The next call has one, but at 16x16 it is too small for the 32x32 colour target.
  EXPECT_FALSE(renderer_->change_native_receiver_attachments({target, 0, 0}, {}, false));
  EXPECT_FALSE(renderer_->change_native_receiver_attachments({target, 0, 0}, {depth(16, 16), 0, 0}, false));
  EXPECT_EQ(current(), receiver);
  const std::string text = log();
  EXPECT_EQ(count_lines(text, "Native receiver attachment refused: Native receiver requires color/depth targets; "
                              "previous native binding retained"),
            1u)
      << text;
  EXPECT_EQ(count_lines(text, "Native receiver attachment refused: Incompatible depth subresource; previous native "
                              "binding retained"),
            1u)
      << text;
}

// With the option off the call returns false without a log line, unlike the refusals in the test
// above, which are logged with their reason.
TEST_F(RendererAttachmentSelectionTest, NativeReceiverChangeNeedsTheOption) {
  start(false);
  auto target = color(32, 32);
  auto target_depth = depth(32, 32);
  const std::shared_ptr<AttachmentBinding> before = current();
  EXPECT_FALSE(renderer_->change_native_receiver_attachments({target, 0, 0}, {target_depth, 0, 0}, false));
  EXPECT_EQ(current(), before);
  EXPECT_EQ(count_lines(log(), "Native receiver attachment refused"), 0u) << "the option is off: nothing to refuse";
}

TEST_F(RendererAttachmentSelectionTest, AdoptionRefusedWithoutAValidReceiverCapture) {
  start(true);
  auto target = color(32, 32);
  auto target_depth = depth(32, 32);
  ASSERT_TRUE(renderer_->change_native_receiver_attachments({target, 0, 0}, {target_depth, 0, 0}, false));
  // The receiver binding is kept by this pointer after the plain pair replaces it, so adoption is
  // offered a live binding over the same colour and depth images.
  const std::shared_ptr<AttachmentBinding> receiver = current();
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {target_depth, 0, 0}));
  const std::shared_ptr<AttachmentBinding> plain = current();
  renderer_->begin_render_pass();
  // No receiver surface was captured (the sun shadows are off), so the
  // receiver binding is not adopted and the open pass stays.
  EXPECT_FALSE(renderer_->adopt_compatible_attachments(receiver, nullptr));
  // A null binding is turned down in the same quiet way: false is returned, nothing is thrown, and
  // the current binding and the open pass stay as they were.
  EXPECT_FALSE(renderer_->adopt_compatible_attachments(nullptr, nullptr));
  EXPECT_EQ(current(), plain);
  EXPECT_EQ(EndPassCalls::calls, 0u);
}

}  // namespace
}  // namespace vorla::vk
