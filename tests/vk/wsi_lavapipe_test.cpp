// The presenter on the machine's real Vulkan driver (a CPU device) through
// the system loader, presenting to a real window.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/vk/vulkan_dispatch.h"
#include "runtime/vk/wsi_presenter.h"
#include "tests/support/scratch.h"
#include "tests/vk/lavapipe_setup.h"

namespace vorla {
namespace {

using testing::ScratchFolder;
using testing::read_file;
using testing::write_file;

// Each search restarts one character after the last match, so overlapping matches count
// separately: "aa" in "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A test calls configure first and attach_instance second, so that the ini and the log exist
// before the presenter is made. The log text is part of what the tests check, next to the
// presenter's own getters.
class LavapipePresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RECT rect{0, 0, 320, 240};
    // Turns the wanted client area into the outer window size. Left and top become negative, which
    // is why width and height are taken as differences below. The client area stays 320x240, the
    // extent the swapchain test expects.
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VorlaLavapipeTestWindow";
    // The result is not checked: the class stays registered for the process, so a later test's
    // registration fails while CreateWindowExW still finds the class.
    RegisterClassW(&window_class);
    window_ = CreateWindowExW(0, L"VorlaLavapipeTestWindow", L"presenter", WS_OVERLAPPEDWINDOW, 0, 0,
                              rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    ShowWindow(window_, SW_SHOWNOACTIVATE);
  }
  // GoogleTest runs this even after a fatal failure in SetUp or the test, so the presenter and the
  // Vulkan handles may still be null. The order is the reverse of creation: presenter, device,
  // instance, window.
  void TearDown() override {
    if (presenter_) presenter_->destroy();
    presenter_.reset();
    if (device_ != VK_NULL_HANDLE) api_.vkDestroyDevice(device_, nullptr);
    if (instance_ != VK_NULL_HANDLE) api_.vkDestroyInstance(instance_, nullptr);
    DestroyWindow(window_);
    configure_logging(nullptr, nullptr, nullptr);
  }
  // The argument is appended under [Vulkan] as it stands, so each key in it has to bring its own
  // line end.
  void configure(const std::string& vulkan_section) {
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n[Vulkan]\r\n" + vulkan_section);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  // Gives an empty string while no log file exists, so a count over it is zero.
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log") : std::string();
  }

  void attach_instance() {
    PresentationTarget target;
    target.window = window_;
    target.monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
    target.vsync = 1;
    testing::attach_lavapipe_instance(api_, target, instance_, presenter_, [this] { return log(); });
    // A fatal assertion in the helper leaves just the helper. Without this check the code below
    // would go on with an instance that may be null.
    if (HasFatalFailure()) return;
    physical_devices_ = testing::physical_devices(api_, instance_);
    ASSERT_FALSE(physical_devices_.empty());
  }

  ScratchFolder folder_;
  HWND window_ = nullptr;
  VulkanDispatch api_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  std::vector<VkPhysicalDevice> physical_devices_;
  std::unique_ptr<WsiPresenter> presenter_;
};

TEST_F(LavapipePresenterTest, CpuDeviceIsRefusedWithoutTheTestingKey) {
  configure("");
  attach_instance();
  // Expects a refusal from each device the loader lists, so the test needs a machine where no
  // listed device is acceptable without the key.
  for (VkPhysicalDevice physical : physical_devices_) EXPECT_FALSE(presenter_->accept_physical_device(physical));
  EXPECT_GE(count_of(log(), "refused reason=CPU device"), 1u) << log();
}

TEST_F(LavapipePresenterTest, AdmittedCpuDeviceTakesASwapchainGeneration) {
  configure("AllowCpuDevice=1\r\n");
  attach_instance();
  EXPECT_EQ(count_of(log(), "Vulkan WSI: create surface window="), 1u) << log();

  testing::LavapipeDevice created;
  testing::create_lavapipe_device(api_, instance_, *presenter_, created, [this] { return log(); });
  // Stored before the failure check, so TearDown can destroy a device that was created before the
  // helper failed.
  device_ = created.device;
  if (HasFatalFailure()) return;
  EXPECT_TRUE(presenter_->legacy_copy_fence()) << "the driver offers no swapchain maintenance";

  // Presented is the success value here too, although no frame is shown: the closing log line
  // still says frames=0.
  ASSERT_EQ(presenter_->create_swapchain(), PresentStatus::Presented) << log();
  EXPECT_NE(presenter_->swapchain(), VK_NULL_HANDLE);
  EXPECT_EQ(presenter_->generation(), 1u);
  EXPECT_EQ(presenter_->extent().width, 320u);
  EXPECT_EQ(presenter_->extent().height, 240u);
  const std::string text = log();
  EXPECT_EQ(count_of(text, "Vulkan WSI policy: requested=On selected=FIFO scheduler=native fallback=0"), 1u) << text;
  EXPECT_EQ(count_of(text, "Vulkan WSI: swapchain generation=1 extent=320x240 images="), 1u) << text;

  // Reset retires the generation; the next preparation builds generation 2.
  presenter_->reset(0, false);
  // The swapchain is gone as soon as reset returns, and the generation number goes on to 2 instead
  // of starting again.
  EXPECT_EQ(presenter_->swapchain(), VK_NULL_HANDLE);
  ASSERT_EQ(presenter_->create_swapchain(), PresentStatus::Presented) << log();
  EXPECT_EQ(count_of(log(), "Vulkan WSI: swapchain generation=2 extent=320x240"), 1u) << log();

  EXPECT_EQ(api_.vkDeviceWaitIdle(device_), VK_SUCCESS);
  EXPECT_EQ(presenter_->retire_for_shutdown(false, true), VK_SUCCESS);
  // Called here so that the closing line can be checked. TearDown calls destroy again on the same
  // presenter, so it has to accept a second call.
  presenter_->destroy();
  EXPECT_EQ(count_of(log(), "Vulkan WSI: destroyed generations=2 frames=0"), 1u) << log();
}

}  // namespace
}  // namespace vorla
