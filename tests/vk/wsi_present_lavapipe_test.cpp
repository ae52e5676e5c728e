// The per-frame present on the machine's real Vulkan driver (a CPU device),
// presenting to a real window, with the presented pixels read back through
// the presenter's own capture.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/vk/render_image.h"
#include "runtime/vk/vulkan_dispatch.h"
#include "runtime/vk/wsi_presenter.h"
#include "tests/support/scratch.h"
#include "tests/vk/lavapipe_setup.h"

namespace vorla {

// Declared in vorla and not in the unnamed namespace below, where the same name would be a
// different type and could not match a friend declaration in the presenter.
struct WsiPresenterTestAccess {
  // Counts one present record per swapchain image, which gives the bar test its upper limit for
  // clears.
  static size_t image_count(const WsiPresenter& p) { return p.present_records_.size(); }
};

namespace {

using testing::ScratchFolder;
using testing::read_file;
using testing::write_file;

constexpr uint8_t kOpaque = 255;

// A BGRA pixel that differs in every channel along x and y.
std::array<uint8_t, 4> pattern(uint32_t x, uint32_t y) {
  // The casts wrap modulo 256, so the values repeat over a wide image while neighbouring pixels
  // still differ. Pixel (159, 119) gives 477, 595 and 249, stored as 221, 83 and 249.
  return {static_cast<uint8_t>(x * 3), static_cast<uint8_t>(y * 5), static_cast<uint8_t>((x ^ y) + 17), kOpaque};
}

// A test calls start first, then render_image for its source, then present. The source images stay
// in images_ until TearDown, so they outlive the presenter's copies from them.
class PresentOnLavapipe : public ::testing::Test {
 protected:
  // Has to cope with a start that stopped halfway, hence the null checks. The presenter goes
  // before the images it reads, the pool and images before the device, and the device before the
  // instance.
  void TearDown() override {
    if (presenter_) {
      // Copies submitted by the last present may still be running. They must end before the
      // swapchain and the source images are destroyed.
      if (device_ != VK_NULL_HANDLE) api_.vkDeviceWaitIdle(device_);
      presenter_->retire_for_shutdown(false, true);
      presenter_->destroy();
    }
    presenter_.reset();
    for (const Owned& owned : images_) {
      api_.vkDestroyImage(device_, owned.image, nullptr);
      api_.vkFreeMemory(device_, owned.memory, nullptr);
    }
    if (pool_ != VK_NULL_HANDLE) api_.vkDestroyCommandPool(device_, pool_, nullptr);
    if (device_ != VK_NULL_HANDLE) api_.vkDestroyDevice(device_, nullptr);
    if (instance_ != VK_NULL_HANDLE) api_.vkDestroyInstance(instance_, nullptr);
    if (window_ != nullptr) DestroyWindow(window_);
    configure_logging(nullptr, nullptr, nullptr);
  }

  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log") : std::string();
  }

  // A window of the given client size, shown without taking the foreground,
  // and a presenter with a device on it, set up in the renderer's order.
  void start(int width, int height, bool preserve_aspect) {
    // Without AllowCpuDevice=1 the presenter refuses a CPU device, and no logical device could be
    // made for it.
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n[Vulkan]\r\nAllowCpuDevice=1\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VorlaPresentLavapipeWindow";
    RegisterClassW(&window_class);
    RECT rect{0, 0, width, height};
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    window_ = CreateWindowExW(0, L"VorlaPresentLavapipeWindow", L"present", WS_OVERLAPPEDWINDOW, 0, 0,
                              rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    RECT client{};
    GetClientRect(window_, &client);
    // The pixel checks use fixed coordinates, so a window that the system made larger or smaller
    // than asked has to stop the test here.
    ASSERT_EQ(client.right, width);
    ASSERT_EQ(client.bottom, height);

    PresentationTarget target;
    target.window = window_;
    target.monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
    target.vsync = 1;
    target.preserve_aspect = preserve_aspect;
    const testing::LogText text = [this] { return log(); };
    testing::attach_lavapipe_instance(api_, target, instance_, presenter_, text);
    if (HasFatalFailure()) return;
    testing::LavapipeDevice created;
    testing::create_lavapipe_device(api_, instance_, *presenter_, created, text);
    // The handles are copied before the failure check, so TearDown can release a device even if
    // the helper failed after creating it.
    physical_ = created.physical;
    family_ = created.family;
    device_ = created.device;
    queue_ = created.queue;
    if (HasFatalFailure()) return;

    // No reset flag is set, because each command buffer is recorded once. None is freed on its own
    // either: they go when TearDown destroys the pool.
    auto pool_info = vk::make_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool_info.queueFamilyIndex = family_;
    ASSERT_EQ(api_.vkCreateCommandPool(device_, &pool_info, nullptr, &pool_), VK_SUCCESS);
  }

  // Bit i of allowed stands for memory type i, and the first allowed type that has all the wanted
  // flags wins. With allowed 0b110 and wanted 0 the answer is 1, since zero flags accept any
  // allowed type. Without a match the test is marked as failed and 0 is returned, so the caller
  // carries on.
  uint32_t memory_type(uint32_t allowed, VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties memory{};
    api_.vkGetPhysicalDeviceMemoryProperties(physical_, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    ADD_FAILURE() << "no memory type";
    return 0;
  }

  // The renderer's finished image: B8G8R8A8 with the pattern, left in
  // transfer-source layout.
  std::shared_ptr<const vk::RenderImage> render_image(uint32_t width, uint32_t height) {
    // This function returns a value, so it uses EXPECT throughout: the ASSERT macros need a
    // function that returns void. A failed step is therefore recorded and the following steps
    // still run.
    Owned owned;
    auto info = vk::make_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_B8G8R8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Destination for the upload below, source for the presenter's copy or blit.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    EXPECT_EQ(api_.vkCreateImage(device_, &info, nullptr, &owned.image), VK_SUCCESS);
    VkMemoryRequirements needs{};
    api_.vkGetImageMemoryRequirements(device_, owned.image, &needs);
    auto allocate = vk::make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    // No flags are asked for, because the CPU never maps the image and writes through the staging
    // buffer instead.
    allocate.memoryTypeIndex = memory_type(needs.memoryTypeBits, 0);
    EXPECT_EQ(api_.vkAllocateMemory(device_, &allocate, nullptr, &owned.memory), VK_SUCCESS);
    EXPECT_EQ(api_.vkBindImageMemory(device_, owned.image, owned.memory, 0), VK_SUCCESS);
    // Recorded here for TearDown, which destroys the image and frees its memory. Callers may drop
    // the returned pointer early, as the scaling test does with its temporaries.
    images_.push_back(owned);

    // Upload through a host-visible staging buffer.
    const VkDeviceSize bytes = VkDeviceSize{width} * height * 4;
    auto buffer_info = vk::make_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    buffer_info.size = bytes;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer staging = VK_NULL_HANDLE;
    EXPECT_EQ(api_.vkCreateBuffer(device_, &buffer_info, nullptr, &staging), VK_SUCCESS);
    // Overwrites the image's requirements. Size and allowed memory types must be read again, as a
    // buffer's can differ from an image's.
    api_.vkGetBufferMemoryRequirements(device_, staging, &needs);
    allocate.allocationSize = needs.size;
    // Host-coherent memory makes the writes below visible to the device without a flush.
    allocate.memoryTypeIndex =
        memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory staging_memory = VK_NULL_HANDLE;
    EXPECT_EQ(api_.vkAllocateMemory(device_, &allocate, nullptr, &staging_memory), VK_SUCCESS);
    EXPECT_EQ(api_.vkBindBufferMemory(device_, staging, staging_memory, 0), VK_SUCCESS);
    void* mapped = nullptr;
    EXPECT_EQ(api_.vkMapMemory(device_, staging_memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    auto* out = static_cast<uint8_t*>(mapped);
    for (uint32_t y = 0; y < height; ++y) {
      // Rows are packed without padding, as the copy region expects. In a 160 pixel wide image,
      // pixel (1, 1) starts at byte (160 + 1) * 4 = 644.
      for (uint32_t x = 0; x < width; ++x) std::memcpy(out + (size_t{y} * width + x) * 4, pattern(x, y).data(), 4);
    }

    VkCommandBuffer commands = VK_NULL_HANDLE;
    auto command_info = vk::make_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    command_info.commandPool = pool_;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    EXPECT_EQ(api_.vkAllocateCommandBuffers(device_, &command_info, &commands), VK_SUCCESS);
    auto begin = vk::make_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    api_.vkBeginCommandBuffer(commands, &begin);
    auto barrier = vk::make_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    // UNDEFINED lets the driver discard the old contents, which is fine because the copy writes
    // the whole image. There is no earlier access to wait for, so the source mask stays zero.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = owned.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    api_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                              nullptr, 0, nullptr, 1, &barrier);
    // The zeroed row length and image height mean tightly packed rows, which matches the loop that
    // filled the buffer.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    api_.vkCmdCopyBufferToImage(commands, staging, owned.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The same barrier structure is used again with new layouts and masks. It makes the upload
    // visible to later transfer reads and leaves the layout the presenter copies from.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    api_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                              nullptr, 0, nullptr, 1, &barrier);
    api_.vkEndCommandBuffer(commands);
    auto submit = vk::make_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    EXPECT_EQ(api_.vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // The submit has no fence, so this wait is what allows the staging buffer to be destroyed
    // right after it.
    EXPECT_EQ(api_.vkDeviceWaitIdle(device_), VK_SUCCESS);
    api_.vkDestroyBuffer(device_, staging, nullptr);
    // Freeing the memory also ends its mapping, so there is no separate unmap.
    api_.vkFreeMemory(device_, staging_memory, nullptr);

    // Just the image handle is filled in, and the other fields keep their defaults. A RenderImage
    // without that handle is what the missing-image test passes to get a failure.
    auto image = std::make_shared<vk::RenderImage>();
    image->image = owned.image;
    return image;
  }

  // Passes no lease. The test that follows a lease calls the presenter directly.
  PresentStatus present(const std::shared_ptr<const vk::RenderImage>& image, uint32_t width, uint32_t height,
                        std::vector<uint8_t>* capture = nullptr) {
    return presenter_->present(image, width, height, capture, nullptr);
  }

  struct Owned {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
  };

  ScratchFolder folder_;
  HWND window_ = nullptr;
  VulkanDispatch api_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  uint32_t family_ = UINT32_MAX;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  std::vector<Owned> images_;
  std::unique_ptr<WsiPresenter> presenter_;
};

// Uses the same row-by-row layout as the upload, with the width of the output and not of the
// rendered image. Indexing is unchecked, so the tests compare the capture's size first.
std::array<uint8_t, 4> pixel_at(const std::vector<uint8_t>& capture, uint32_t width, uint32_t x, uint32_t y) {
  const size_t at = (size_t{y} * width + x) * 4;
  return {capture[at], capture[at + 1], capture[at + 2], capture[at + 3]};
}

// The alpha byte is compared too, so a bar cleared to transparent black would fail.
constexpr std::array<uint8_t, 4> kBlack{0, 0, 0, kOpaque};

TEST_F(PresentOnLavapipe, ImageOfTheOutputSizeIsCopiedAndCapturedInBgraOrder) {
  start(160, 120, false);
  const auto image = render_image(160, 120);
  // Starts with three stray bytes, so the exact size check below also shows that present replaces
  // the contents and does not append to them.
  std::vector<uint8_t> capture{1, 2, 3};
  ASSERT_EQ(present(image, 160, 120, &capture), PresentStatus::Presented) << log();
  ASSERT_EQ(capture.size(), size_t{160} * 120 * 4);
  for (uint32_t y = 0; y < 120; ++y) {
    for (uint32_t x = 0; x < 160; ++x) ASSERT_EQ(pixel_at(capture, 160, x, y), pattern(x, y)) << x << "," << y;
  }
  // Only a B8G8R8A8 swapchain takes the plain copy.
  EXPECT_EQ(presenter_->scaled_copies(), presenter_->format() == VK_FORMAT_B8G8R8A8_UNORM ? 0u : 1u);
  // The image fills the whole output, which leaves no bars to clear.
  EXPECT_EQ(presenter_->clears(), 0u);
  EXPECT_NE(log().find("Vulkan presentation layout: render=160x120 output=160x120 rectangle=0,0,160,120"),
            std::string::npos)
      << log();
}

TEST_F(PresentOnLavapipe, OnePixelOfDifferenceInEitherSideSelectsTheScalingBlit) {
  start(160, 120, false);
  struct Case {
    uint32_t width, height;
  };
  for (const Case c : {Case{159, 120}, Case{160, 119}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Both cases run on one presenter and its counter keeps growing, so each case measures the
    // difference from here.
    const uint64_t before = presenter_->scaled_copies();
    std::vector<uint8_t> capture;
    ASSERT_EQ(present(render_image(c.width, c.height), c.width, c.height, &capture), PresentStatus::Presented)
        << log();
    EXPECT_EQ(presenter_->scaled_copies(), before + 1);
    ASSERT_EQ(capture.size(), size_t{160} * 120 * 4);
    // Stretched over the whole output: the corners come from the corners.
    EXPECT_EQ(pixel_at(capture, 160, 0, 0), pattern(0, 0));
    // By pixel centres, output column 159 falls at 159.5 * 159 / 160, about 158.5, which lies in
    // source column 158, the last one of the 159 wide image. The 119 high image works the same way
    // for rows.
    EXPECT_EQ(pixel_at(capture, 160, 159, 119), pattern(c.width - 1, c.height - 1));
  }
  EXPECT_EQ(presenter_->clears(), 0u) << "a stretched image leaves no bars";
}

TEST_F(PresentOnLavapipe, FourByThreeOnSixteenByNineIsCentredWithBarsClearedOncePerImage) {
  // With the aspect kept, 160x120 is scaled by 180 / 120 = 1.5 to 240x180. The remaining 80
  // columns are split evenly, so the picture covers columns 40 to 279.
  start(320, 180, true);
  const auto image = render_image(160, 120);
  std::vector<uint8_t> capture;
  // Twelve frames are more than a swapchain usually has images, so images come round again after
  // their bars were cleared.
  const int frames = 3 * 4;
  for (int frame = 0; frame < frames; ++frame) {
    ASSERT_EQ(present(image, 160, 120, &capture), PresentStatus::Presented) << log();
    ASSERT_EQ(capture.size(), size_t{320} * 180 * 4);
    SCOPED_TRACE(frame);
    // 240x180 at x=40: the bars stay black on images whose bars were not cleared again.
    for (uint32_t y : {0u, 90u, 179u}) {
      EXPECT_EQ(pixel_at(capture, 320, 0, y), kBlack);
      // Columns 39 and 280 are the bar pixels that touch the picture, so a rectangle one pixel too
      // wide or shifted sideways shows up here.
      EXPECT_EQ(pixel_at(capture, 320, 39, y), kBlack);
      EXPECT_EQ(pixel_at(capture, 320, 280, y), kBlack);
      EXPECT_EQ(pixel_at(capture, 320, 319, y), kBlack);
    }
    EXPECT_EQ(pixel_at(capture, 320, 40, 0), pattern(0, 0));
    // Divided by the scale of 1.5, the centre of this pixel falls at 159.67 and 119.67, inside the
    // last source pixel.
    EXPECT_EQ(pixel_at(capture, 320, 279, 179), pattern(159, 119));
  }
  EXPECT_EQ(presenter_->scaled_copies(), static_cast<uint64_t>(frames));
  const size_t images = WsiPresenterTestAccess::image_count(*presenter_);
  // With at least two images, the clear count can be told apart from one clear in total and from
  // one per frame.
  ASSERT_GE(images, 2u);
  EXPECT_GE(presenter_->clears(), 1u);
  // An upper limit and not an exact count, since the driver need not hand out each image within
  // these frames.
  EXPECT_LE(presenter_->clears(), images) << "bars are cleared once per swapchain image, not every frame";
  EXPECT_NE(log().find("rectangle=40,0,240,180"), std::string::npos) << log();
}

TEST_F(PresentOnLavapipe, FramesAndOutcomesAreCountedAndTheLeaseIsLetGoOnceTheCopyIsDone) {
  start(160, 120, false);
  const auto image = render_image(160, 120);
  auto lease = std::make_shared<int>(7);
  // A weak pointer watches the lease without keeping it alive, so it expires once the test and the
  // presenter have both let go.
  std::weak_ptr<int> watch = lease;
  for (int frame = 0; frame < 5; ++frame) {
    ASSERT_EQ(presenter_->present(image, 160, 120, nullptr, lease), PresentStatus::Presented) << log();
  }
  EXPECT_EQ(presenter_->frame(), 5u);
  EXPECT_EQ(presenter_->outcome(kOutcomePresented), 5u);
  EXPECT_EQ(presenter_->outcome(kOutcomeSkipped), 0u);
  // From here on, any reference that is left belongs to the presenter.
  lease.reset();
  // A driver without present fences waits each copy before presenting it.
  if (presenter_->legacy_copy_fence()) {
    EXPECT_TRUE(watch.expired());
  }
  // Covers both kinds of driver: once the presenter is idle no copy can still need the lease, so
  // it must be gone.
  presenter_->wait_idle();
  EXPECT_TRUE(watch.expired());
}

TEST_F(PresentOnLavapipe, MinimisedWindowSkipsAsSwapchainUnavailable) {
  start(160, 120, false);
  const auto image = render_image(160, 120);
  ASSERT_EQ(present(image, 160, 120), PresentStatus::Presented) << log();
  // Minimises without activating another window. A minimised window has no client area to present
  // to.
  ShowWindow(window_, SW_SHOWMINNOACTIVE);
  ASSERT_TRUE(IsIconic(window_));
  EXPECT_EQ(present(image, 160, 120), PresentStatus::Retry);
  // Asked twice to show that the skip leaves the presenter usable and that each attempt is
  // counted.
  EXPECT_EQ(present(image, 160, 120), PresentStatus::Retry);
  EXPECT_EQ(presenter_->outcome(kOutcomeSkipped), 2u);
  // The total and the reason are separate counters. Both reach 2 while Other stays at 0, so the
  // skips were filed under the right reason.
  EXPECT_EQ(presenter_->outcome(outcome_index(SkipReason::SwapchainUnavailable)), 2u);
  EXPECT_EQ(presenter_->outcome(outcome_index(SkipReason::Other)), 0u);
  // A skipped frame does not advance the frame number, which still shows the one frame presented
  // before.
  EXPECT_EQ(presenter_->frame(), 1u);
  ShowWindow(window_, SW_SHOWNOACTIVATE);
  // Recovers by itself once the window is restored, with no reset call from the test.
  EXPECT_EQ(present(image, 160, 120), PresentStatus::Presented) << log();
  EXPECT_EQ(presenter_->outcome(kOutcomePresented), 2u);
}

TEST_F(PresentOnLavapipe, MissingImageOrZeroSizeFailsThatFrameOnly) {
  start(160, 120, false);
  const auto image = render_image(160, 120);
  std::vector<uint8_t> capture{9, 9};
  EXPECT_EQ(present(nullptr, 160, 120), PresentStatus::Failed);
  // The pointer is valid here but the image handle inside it is null, which must be refused just
  // like a missing pointer.
  EXPECT_EQ(present(std::make_shared<vk::RenderImage>(), 160, 120), PresentStatus::Failed);
  EXPECT_EQ(present(image, 0, 120), PresentStatus::Failed);
  EXPECT_EQ(present(image, 160, 0, &capture), PresentStatus::Failed);
  // Bad arguments do not put the presenter in its lasting failed state: no frame is counted, and
  // the valid call at the end succeeds without a reset.
  EXPECT_FALSE(presenter_->failed());
  EXPECT_EQ(presenter_->frame(), 0u);
  EXPECT_EQ(present(image, 160, 120), PresentStatus::Presented) << log();
}

}  // namespace
}  // namespace vorla
