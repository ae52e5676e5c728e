// Exclusive fullscreen on the scriptable driver: acquisition needs the game
// window in the foreground, so these cases run on a desktop of their own.
#include "runtime/vk/wsi_presenter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "tests/support/scratch.h"
#include "tests/vk/fake_vulkan.h"

namespace vorla {
namespace {

using testing::FakeVulkan;
using testing::ScratchFolder;
using testing::read_file;
using testing::write_file;

const VkDevice kDevice = reinterpret_cast<VkDevice>(static_cast<uintptr_t>(0x71));
const VkQueue kQueue = reinterpret_cast<VkQueue>(static_cast<uintptr_t>(0x72));
const VkPhysicalDevice kPhysical = reinterpret_cast<VkPhysicalDevice>(static_cast<uintptr_t>(0x73));
const VkInstance kInstance = reinterpret_cast<VkInstance>(static_cast<uintptr_t>(0x74));

size_t lines_with(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

HWND make_window(const wchar_t* title) {
  static const bool registered = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VorlaExclusivePresentWindow";
    return RegisterClassW(&window_class) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExW(0, L"VorlaExclusivePresentWindow", title, WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

// The desktop may still be settling another window's activation; it follows
// within a few attempts.
bool bring_to_front(HWND window) {
  ShowWindow(window, SW_SHOW);
  for (int attempt = 0; attempt < 50; ++attempt) {
    SetForegroundWindow(window);
    pump_messages();
    if (GetForegroundWindow() == window) return true;
    Sleep(10);
  }
  return false;
}

class ExclusivePresentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
    fake_.fill(api_);
    fake_.device_extensions = {"VK_KHR_swapchain", "VK_EXT_full_screen_exclusive", "VK_KHR_present_id",
                               "VK_KHR_present_wait"};
    fake_.exclusive_supported = true;
    window_ = make_window(L"exclusive");
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(bring_to_front(window_));
    image_->image = reinterpret_cast<VkImage>(static_cast<uintptr_t>(0x75));
  }
  void TearDown() override {
    presenter_.reset();
    DestroyWindow(window_);
    pump_messages();
    configure_logging(nullptr, nullptr, nullptr);
  }
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log") : std::string();
  }
  void ready(uint32_t vsync) {
    PresentationTarget target;
    target.window = window_;
    target.monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
    target.vsync = vsync;
    target.exclusive = true;
    presenter_ = std::make_unique<WsiPresenter>(api_);
    ASSERT_TRUE(presenter_->attach_instance(kInstance, target, true)) << log();
    auto info = vk::make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    ASSERT_TRUE(presenter_->accept_physical_device(kPhysical));
    ASSERT_TRUE(presenter_->prepare_device_extensions(kPhysical, info));
    ASSERT_TRUE(presenter_->attach_device(kDevice, kQueue, 0)) << log();
    ASSERT_TRUE(presenter_->exclusive_available());
  }
  PresentStatus present() {
    const VkExtent2D size = fake_.capabilities.currentExtent;
    return presenter_->present(image_, size.width, size.height, nullptr, nullptr);
  }

  ScratchFolder folder_;
  FakeVulkan fake_;
  VulkanDispatch api_;
  HWND window_ = nullptr;
  std::shared_ptr<vk::RenderImage> image_ = std::make_shared<vk::RenderImage>();
  std::unique_ptr<WsiPresenter> presenter_;
};

TEST_F(ExclusivePresentTest, FocusedWindowAcquiresOnceAndReleasesOnFocusLoss) {
  ready(1);
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.exclusive_acquires, 1);
  const std::string text = log();
  EXPECT_EQ(lines_with(text, "Vulkan exclusive admission: generation=1 mode=2 "), 1u) << text;
  EXPECT_EQ(lines_with(text, " visible=1 iconic=0 "), 1u) << text;
  EXPECT_EQ(lines_with(text, "Vulkan exclusive acquisition: window="), 1u) << text;
  EXPECT_EQ(lines_with(text, " result=0 generation=1 mode=2 elapsed_ms="), 1u) << text;
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.exclusive_acquires, 1) << "held exclusive is not acquired again";

  HWND other = make_window(L"other");
  ASSERT_TRUE(bring_to_front(other));
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(fake_.exclusive_releases, 1);
  EXPECT_EQ(lines_with(log(), "Vulkan exclusive released on focus loss: result=0"), 1u) << log();
  EXPECT_EQ(presenter_->outcome(outcome_index(SkipReason::ExclusiveWithoutFocus)), 1u);
  EXPECT_EQ(present(), PresentStatus::Retry);
  EXPECT_EQ(fake_.exclusive_releases, 1) << "nothing left to release";

  ASSERT_TRUE(bring_to_front(window_));
  EXPECT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(fake_.exclusive_acquires, 2) << "a new focus tries again";
  DestroyWindow(other);
}

TEST_F(ExclusivePresentTest, RefusedAcquisitionFallsBackToBorderlessUntilReset) {
  ready(1);
  fake_.acquire_exclusive_result = VK_ERROR_INITIALIZATION_FAILED;
  EXPECT_EQ(present(), PresentStatus::Rebuild);
  EXPECT_TRUE(presenter_->exclusive_lost());
  EXPECT_TRUE(presenter_->rebuild_needed());
  EXPECT_FALSE(presenter_->failed());
  EXPECT_EQ(lines_with(log(), "Vulkan exclusive acquisition unavailable; rebuilding for borderless composition, "
                              "retry on Reset"), 1u) << log();
  EXPECT_EQ(lines_with(log(), " result=-3 generation=1 "), 1u) << log();

  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(presenter_->generation(), 2u);
  EXPECT_EQ(fake_.exclusive_acquires, 1) << "the borderless generation does not try";
  EXPECT_EQ(fake_.last_swapchain_exclusive, VK_FULL_SCREEN_EXCLUSIVE_DISALLOWED_EXT);
}

TEST_F(ExclusivePresentTest, FastMailboxRefusalNegotiatesTheLatestFrameScheduler) {
  fake_.present_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  ready(2);
  fake_.acquire_exclusive_result = VK_ERROR_INITIALIZATION_FAILED;
  EXPECT_EQ(present(), PresentStatus::Rebuild);
  ASSERT_EQ(presenter_->present_mode(), VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_FALSE(presenter_->exclusive_lost());
  EXPECT_EQ(lines_with(log(), "Vulkan Fast Exclusive: MAILBOX acquisition refused; negotiating exclusive FIFO"), 1u)
      << log();

  fake_.acquire_exclusive_result = VK_SUCCESS;
  ASSERT_EQ(present(), PresentStatus::Presented) << log();
  EXPECT_EQ(presenter_->present_mode(), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_TRUE(presenter_->latest_frame_active());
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
    ready(1);
    fake_.acquire_exclusive_result = c.result;
    EXPECT_EQ(present(), c.status);
    EXPECT_EQ(lines_with(log(), "operation=acquire fullscreen exclusive result=" + std::to_string(c.result)), 1u)
        << log();
    presenter_.reset();
    std::filesystem::remove(folder_ / "VORLA.log");
    fake_.acquire_exclusive_result = VK_SUCCESS;
  }
}

}  // namespace
}  // namespace vorla
