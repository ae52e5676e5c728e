#pragma once
// A presenter over the scriptable driver, on a window of the test's thread,
// with the log written beside a settings file at level 3.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/vk/wsi_presenter.h"
#include "tests/support/scratch.h"
#include "tests/support/test_window.h"
#include "tests/vk/fake_vulkan.h"

namespace vorla::testing {

template <typename Handle>
Handle fake_handle(uintptr_t value) {
  return reinterpret_cast<Handle>(value);
}

// How many times `part` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class FakePresenterFixture : public ::testing::Test {
 protected:
  static inline const VkInstance kInstance = fake_handle<VkInstance>(0x61);
  static inline const VkPhysicalDevice kPhysical = fake_handle<VkPhysicalDevice>(0x62);
  static inline const VkDevice kDevice = fake_handle<VkDevice>(0x63);
  static inline const VkQueue kQueue = fake_handle<VkQueue>(0x64);
  static inline const VkImage kRenderImage = fake_handle<VkImage>(0x65);

  void SetUp() override {
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  folder_.path().wstring().c_str()));
    fake_.fill(api_);
    ASSERT_NE(window_.get(), nullptr);
    image_->image = kRenderImage;
  }
  void TearDown() override {
    presenter_.reset();
    configure_logging(nullptr, nullptr, nullptr);
  }

  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log")
                                                          : std::string();
  }

  // A presenter through the renderer's set-up order, on the fixture's window.
  void ready(uint32_t vsync, bool exclusive = false) {
    PresentationTarget target;
    target.window = window_.get();
    target.monitor = MonitorFromWindow(window_.get(), MONITOR_DEFAULTTOPRIMARY);
    target.vsync = vsync;
    target.exclusive = exclusive;
    presenter_ = std::make_unique<WsiPresenter>(api_);
    ASSERT_TRUE(presenter_->attach_instance(kInstance, target, true)) << log();
    auto info = vk::make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    ASSERT_TRUE(presenter_->accept_physical_device(kPhysical));
    ASSERT_TRUE(presenter_->prepare_device_extensions(kPhysical, info));
    ASSERT_TRUE(presenter_->attach_device(kDevice, kQueue, 0)) << log();
  }

  // One present of the render image at the surface's current size.
  PresentStatus present(std::vector<uint8_t>* capture = nullptr) {
    const VkExtent2D size = fake_.capabilities.currentExtent;
    return presenter_->present(image_, size.width, size.height, capture, nullptr);
  }

  ScratchFolder folder_;
  FakeVulkan fake_;
  VulkanDispatch api_;
  // Hidden until a test shows it: presents need no visible window, and an
  // exclusive request on a hidden window never counts as focused.
  TestWindow window_{L"present", 640, 480};
  std::shared_ptr<vk::RenderImage> image_ = std::make_shared<vk::RenderImage>();
  std::unique_ptr<WsiPresenter> presenter_;
};

}  // namespace vorla::testing
