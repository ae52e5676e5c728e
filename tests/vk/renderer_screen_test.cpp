// A frame of the renderer's own reaches the window: the backbuffer is
// cleared to a chosen colour, presented, and read back from the screen.

#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/vk/wsi_presenter.h"
#include "tests/support/desktop.h"
#include "tests/support/test_window.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {

struct RendererScreenAccess {
  static const WsiPresenter& presenter(const PrimitiveRenderer& r) { return *r.presenter_; }
};

namespace {

using Access = PrimitiveRendererTestAccess;

struct Rgb {
  int r, g, b;
};

// The colour the test clears to: a full, an empty and a half channel, so
// that a swapped channel order or a missed encoding both show.
constexpr float kClear[4] = {1.0f, 0.5f, 0.0f, 1.0f};

int srgb_encode(double linear) {
  const double encoded = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(encoded * 255.0));
}

class RendererScreenTest : public testing::RendererFixture {
 protected:
  // A window of the given client size in front, and a presentation session
  // on it whose backbuffer is `width` x `height`.
  void start(int client_width, int client_height, uint32_t width, uint32_t height, bool preserve_aspect,
             uint32_t samples = 0) {
    log_at(3, "AllowCpuDevice=1\r\n");
    window_ = std::make_unique<vorla::testing::TestWindow>(L"renderer screen", client_width, client_height);
    ASSERT_NE(window_->get(), nullptr);
    ASSERT_TRUE(vorla::testing::bring_to_front(window_->get()));
    PresentationTarget target;
    target.window = window_->get();
    target.monitor = MonitorFromWindow(window_->get(), MONITOR_DEFAULTTOPRIMARY);
    target.vsync = 0;
    target.preserve_aspect = preserve_aspect;
    ASSERT_TRUE(renderer_->initialize_session(width, height, &target)) << log();
    // The session's backbuffer is no transfer destination; a reset one is.
    ASSERT_TRUE(renderer_->reset_backbuffer(width, height, 75, 0, false, samples, false)) << log();
  }
  void TearDown() override {
    renderer_.reset();
    window_.reset();
    RendererFixture::TearDown();
  }

  // Records the clear the renderer's own clear operation will later do.
  void clear_backbuffer() {
    const auto& image = renderer_->backbuffer();
    renderer_->transition_image(image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_ACCESS_TRANSFER_WRITE_BIT);
    VkClearColorValue color{};
    for (int i = 0; i < 4; ++i) color.float32[i] = kClear[i];
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    api().vkCmdClearColorImage(renderer_->active_command_buffer(), image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               &color, 1, &range);
  }

  // The screen's pixel at a point of the window's client area. The window's
  // own device context reads zeros under Wine; the screen's does not.
  Rgb screen_pixel(int x, int y) const {
    POINT point{x, y};
    ClientToScreen(window_->get(), &point);
    HDC screen = GetDC(nullptr);
    const COLORREF color = GetPixel(screen, point.x, point.y);
    ReleaseDC(nullptr, screen);
    return {GetRValue(color), GetGValue(color), GetBValue(color)};
  }

  // The clear colour as the swapchain stores it: an sRGB swapchain encodes
  // what a scaling blit writes, while a copy keeps the bytes.
  Rgb expected_color(bool scaled) const {
    const bool srgb = RendererScreenAccess::presenter(*renderer_).format() == VK_FORMAT_B8G8R8A8_SRGB;
    auto channel = [&](float value) {
      const int unorm = static_cast<int>(std::lround(value * 255.0f));
      return srgb && scaled ? srgb_encode(unorm / 255.0) : unorm;
    };
    return {channel(kClear[0]), channel(kClear[1]), channel(kClear[2])};
  }

  // Presents cleared frames until the screen shows the colour at (x, y), at
  // most 60 frames; the X server shows a presented image a little later.
  void present_until_shown(int x, int y, Rgb expected) {
    for (int frame = 0; frame < 60; ++frame) {
      ASSERT_TRUE(renderer_->begin_frame()) << log();
      clear_backbuffer();
      const PresentStatus status = renderer_->present(0);
      ASSERT_TRUE(status == PresentStatus::Presented || status == PresentStatus::Retry)
          << static_cast<int>(status) << log();
      vorla::testing::pump_messages();
      if (status == PresentStatus::Presented && close_to(screen_pixel(x, y), expected)) return;
      Sleep(20);
    }
  }

  static bool close_to(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1;
  }

  std::unique_ptr<vorla::testing::TestWindow> window_;
};

std::string describe(Rgb c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

TEST_F(RendererScreenTest, ClearedBackbufferFillsTheWindow) {
  start(160, 120, 160, 120, false);
  const Rgb expected = expected_color(false);
  present_until_shown(80, 60, expected);
  for (auto [x, y] : {std::pair{0, 0}, {159, 0}, {0, 119}, {159, 119}, {80, 60}}) {
    const Rgb seen = screen_pixel(x, y);
    EXPECT_TRUE(close_to(seen, expected)) << x << "," << y << ": " << describe(seen) << " expected " << describe(expected);
  }
}

TEST_F(RendererScreenTest, FourByThreeInSixteenByNineIsCentredBetweenBlackBars) {
  start(320, 180, 160, 120, true);
  const Rgb expected = expected_color(true);
  present_until_shown(160, 90, expected);
  // 240x180 at x=40; the edges of the image may be filtered, so the checks
  // stay two pixels away from them.
  for (auto [x, y] : {std::pair{160, 90}, {42, 2}, {277, 177}}) {
    const Rgb seen = screen_pixel(x, y);
    EXPECT_TRUE(close_to(seen, expected)) << x << "," << y << ": " << describe(seen) << " expected " << describe(expected);
  }
  for (auto [x, y] : {std::pair{0, 0}, {37, 90}, {282, 90}, {319, 179}}) {
    const Rgb seen = screen_pixel(x, y);
    EXPECT_TRUE(close_to(seen, Rgb{0, 0, 0})) << x << "," << y << ": " << describe(seen) << " expected black";
  }
}

TEST_F(RendererScreenTest, MultisampledBackbufferIsResolvedForPresentation) {
  start(160, 120, 160, 120, false, 4);
  ASSERT_EQ(renderer_->backbuffer()->description.samples, 4u);
  const Rgb expected = expected_color(false);
  present_until_shown(80, 60, expected);
  for (auto [x, y] : {std::pair{0, 0}, {159, 119}, {80, 60}}) {
    const Rgb seen = screen_pixel(x, y);
    EXPECT_TRUE(close_to(seen, expected)) << x << "," << y << ": " << describe(seen) << " expected " << describe(expected);
  }
  EXPECT_EQ(testing::count_lines(log(), "resolve=1"), testing::count_lines(log(), "image copy:")) << log();
  EXPECT_GE(testing::count_lines(log(), "resolve=1"), 1u) << log();
}

}  // namespace
}  // namespace vorla::vk
