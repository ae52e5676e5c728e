// The launcher canvas painting a test window's client size into a 32-bit
// memory bitmap that stands for the window's device context, so that every
// pixel can be read back; failures are injected through the allocators.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/core/log_setup.h"
#include "runtime/launcher/canvas/launcher_canvas.h"
#include "tests/support/scratch.h"
#include "tests/support/test_window.h"

namespace vorla::launcher {
namespace {

using vorla::testing::read_file;
using vorla::testing::ScratchFolder;
using vorla::testing::TestWindow;

constexpr int kSize = 32;
constexpr uint32_t kRed = 0x0000FF;    // GDI colour references: red in the low byte
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlank = 0x404040;

// A memory device context over a top-down 32-bit bitmap of kSize x kSize.
class TargetBitmap {
 public:
  TargetBitmap() {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = kSize;
    info.bmiHeader.biHeight = -kSize;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    previous_ = SelectObject(dc_, bitmap_);
    for (int i = 0; i < kSize * kSize; ++i) bits_[i] = 0x404040;
  }
  ~TargetBitmap() {
    SelectObject(dc_, previous_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  // As a GDI colour reference.
  uint32_t at(int x, int y) const {
    GdiFlush();
    const uint32_t pixel = bits_[y * kSize + x];  // blue in the low byte
    return ((pixel & 0xFF) << 16) | (pixel & 0xFF00) | ((pixel >> 16) & 0xFF);
  }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  uint32_t* bits_ = nullptr;
};

HBITMAP __stdcall failing_bitmap(HDC, int, int) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

class LauncherCanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), nullptr));
  }
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log") : std::string();
  }

  ScratchFolder folder_;
  TestWindow window_{L"canvas", kSize, kSize};
  TargetBitmap target_;
  CanvasAllocators allocators_ = system_canvas_allocators();
};

TEST_F(LauncherCanvasTest, AWindowWithoutWidthPaintsNothing) {
  // A child: top-level windows are widened to their minimum.
  const HWND empty = CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 0, kSize, window_.get(), nullptr, nullptr,
                                     nullptr);
  ASSERT_NE(empty, nullptr);
  LauncherCanvas canvas(allocators_);
  canvas.begin(empty, target_.dc());
  EXPECT_FALSE(canvas.drawing());
  canvas.fill_rect(0, 0, kSize, kSize, kRed);
  canvas.push_clip(0, 0, 4, 4);
  canvas.fill_gradient(0, 0, kSize, kSize);
  canvas.end();
  EXPECT_EQ(target_.at(5, 5), kBlank);
  DestroyWindow(empty);
}

TEST_F(LauncherCanvasTest, TheBackBufferReachesTheTargetAtTheEnd) {
  LauncherCanvas canvas(allocators_);
  canvas.begin(window_.get(), target_.dc());
  ASSERT_TRUE(canvas.buffered());
  canvas.fill_rect(0, 0, kSize, kSize, kRed);
  EXPECT_EQ(target_.at(5, 5), kBlank);
  canvas.fill_gradient(0, 0, 4, 4);
  canvas.end();
  EXPECT_EQ(target_.at(20, 20), kRed);
  // The background's top-left corner, within a step of the gradient.
  const uint32_t corner = target_.at(0, 0);
  EXPECT_NEAR(static_cast<int>(corner & 0xFF), 0x19, 2);
  EXPECT_NEAR(static_cast<int>((corner >> 16) & 0xFF), 0x22, 2);
}

TEST_F(LauncherCanvasTest, AFailedBitmapIsLoggedOnceAndTheWindowPaintsDirectly) {
  allocators_.create_compatible_bitmap = failing_bitmap;
  for (int paint = 0; paint < 2; ++paint) {
    LauncherCanvas canvas(allocators_);
    canvas.begin(window_.get(), target_.dc());
    EXPECT_FALSE(canvas.buffered());
    canvas.fill_rect(0, 0, 8, 8, paint == 0 ? kRed : kGreen);
    EXPECT_EQ(target_.at(2, 2), paint == 0 ? kRed : kGreen);
  }
  const std::string all = log();
  const std::string line = "Launcher CPU canvas allocation failed: stage=2 win32=8 direct_gdi=1";
  EXPECT_NE(all.find(line), std::string::npos) << all;
  EXPECT_EQ(all.find(line), all.rfind(line));
}

TEST_F(LauncherCanvasTest, TheNinthNestedClipSuppressesDrawingUntilItsPop) {
  LauncherCanvas canvas(allocators_);
  canvas.begin(window_.get(), target_.dc());
  for (int i = 0; i < 8; ++i) canvas.push_clip(i, 0, kSize, kSize);
  canvas.fill_rect(0, 0, kSize, 4, kRed);  // clipped to x >= 7
  canvas.push_clip(0, 0, kSize, kSize);
  EXPECT_FALSE(canvas.drawing());
  canvas.fill_rect(0, 8, kSize, 12, kGreen);
  canvas.pop_clip();
  EXPECT_TRUE(canvas.drawing());
  canvas.fill_rect(0, 16, kSize, 20, kGreen);
  canvas.end();
  EXPECT_EQ(target_.at(6, 2), 0u);  // the back buffer starts black
  EXPECT_EQ(target_.at(7, 2), kRed);
  EXPECT_EQ(target_.at(20, 10), 0u);
  EXPECT_EQ(target_.at(6, 18), 0u);
  EXPECT_EQ(target_.at(7, 18), kGreen);
}

TEST_F(LauncherCanvasTest, EndRestoresTheClipsStillPushed) {
  allocators_.create_compatible_bitmap = failing_bitmap;  // so that the clips are the target's own
  {
    LauncherCanvas canvas(allocators_);
    canvas.begin(window_.get(), target_.dc());
    canvas.push_clip(0, 0, 4, 4);
    canvas.push_clip(0, 0, 2, 2);
    canvas.end();
  }
  RECT box{};
  GetClipBox(target_.dc(), &box);
  EXPECT_EQ(box.right, kSize);
  EXPECT_EQ(box.bottom, kSize);
  const RECT all{0, 0, kSize, kSize};
  FillRect(target_.dc(), &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  EXPECT_EQ(target_.at(20, 20), 0xFFFFFFu);
}

TEST_F(LauncherCanvasTest, TextIsDrawnInItsColour) {
  LauncherCanvas canvas(allocators_);
  canvas.begin(window_.get(), target_.dc());
  canvas.fill_rect(0, 0, kSize, kSize, 0);
  canvas.draw_text(nullptr, 0, 0, kSize, kSize, L"\x2588\x2588\x2588", kGreen, kTextSingleCentre);
  canvas.draw_text(nullptr, 0, 0, kSize, kSize, L"", kRed, kTextSingleCentre);
  canvas.end();
  int green = 0;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) green += target_.at(x, y) == kGreen ? 1 : 0;
  EXPECT_GT(green, 0);
  EXPECT_EQ(GetTextColor(target_.dc()), 0u);
}

}  // namespace
}  // namespace vorla::launcher
