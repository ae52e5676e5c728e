// The launcher canvas painting a test window's client size into a 32-bit
// memory bitmap that stands for the window's device context, so that every
// pixel can be read back; failures are injected through the allocators.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/launcher/canvas/fitted_fonts.h"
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

// A memory device context over a top-down 32-bit bitmap.
class TargetBitmap {
 public:
  explicit TargetBitmap(int width = kSize, int height = kSize) : width_(width) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    previous_ = SelectObject(dc_, bitmap_);
    for (int i = 0; i < width * height; ++i) bits_[i] = 0x404040;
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
    const uint32_t pixel = bits_[y * width_ + x];  // blue in the low byte
    return ((pixel & 0xFF) << 16) | (pixel & 0xFF00) | ((pixel >> 16) & 0xFF);
  }

 private:
  int width_ = 0;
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

// Lines of upright bars ("I I I ...") in a face wider than the box was made
// for, painted into a strip; each bar is one glyph, so the bars counted say
// whether the line was drawn whole.
class FittedTextTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 64;
  static constexpr int kBox = 160;  // the box's width, from x 0
  static constexpr int kFullSize = 40;

  struct Ink {
    int bars = 0;    // runs of inked columns
    int height = 0;  // rows with ink
    int right = -1;  // the last inked column
  };

  void SetUp() override {
    font_ = CreateFontW(-kFullSize, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH, L"DejaVu Sans");
    ASSERT_NE(font_, nullptr);
  }
  void TearDown() override { DeleteObject(font_); }

  static std::wstring bars(int count) {
    std::wstring line;
    for (int i = 0; i < count; ++i) line += i ? L" I" : L"I";
    return line;
  }

  // Paints `line` in white on black, fitted or not, and reads its ink back.
  Ink paint(const std::wstring& line, bool fitted) {
    TargetBitmap target(kWidth, kHeight);
    LauncherCanvas canvas(allocators_);
    canvas.begin(window_.get(), target.dc());
    canvas.fill_rect(0, 0, kWidth, kHeight, 0);
    if (fitted)
      canvas.draw_fitted_text(sizes_, font_, 0, 0, kBox, kHeight, line, 0xFFFFFF, kTextSingleLeft);
    else
      canvas.draw_text(font_, 0, 0, kBox, kHeight, line, 0xFFFFFF, kTextSingleLeft);
    canvas.end();
    Ink ink;
    bool previous = false;
    for (int x = 0; x < kWidth; ++x) {
      int column = 0;
      for (int y = 0; y < kHeight; ++y) column += target.at(x, y) == 0xFFFFFFu ? 1 : 0;
      // Bars are as tall as capitals; ellipsis dots are not counted.
      const bool bar = column > kFullSize / 5;
      if (bar && !previous) ++ink.bars;
      if (column > 0) ink.right = x;
      previous = bar;
    }
    for (int y = 0; y < kHeight; ++y) {
      bool row = false;
      for (int x = 0; x < kWidth; ++x) row = row || target.at(x, y) == 0xFFFFFFu;
      ink.height += row ? 1 : 0;
    }
    return ink;
  }

  TestWindow window_{L"fitted text", kWidth, kHeight};
  CanvasAllocators allocators_ = system_canvas_allocators();
  FittedFonts sizes_;
  HFONT font_ = nullptr;
};

TEST_F(FittedTextTest, ALineThatFitsIsDrawnAtItsOwnSize) {
  const Ink plain = paint(bars(4), false);
  const Ink fitted = paint(bars(4), true);
  ASSERT_EQ(plain.bars, 4);
  EXPECT_EQ(fitted.bars, 4);
  EXPECT_EQ(fitted.height, plain.height);
  EXPECT_EQ(fitted.right, plain.right);
}

TEST_F(FittedTextTest, ALineTooWideIsDrawnWholeAtTheLargestSizeThatFits) {
  const Ink full = paint(bars(1), false);
  const Ink cut = paint(bars(10), false);
  const Ink fitted = paint(bars(10), true);
  // Drawn as it is, the line loses bars to the ellipsis.
  ASSERT_LT(cut.bars, 10);
  EXPECT_EQ(fitted.bars, 10);
  EXPECT_LT(fitted.height, full.height);
  EXPECT_GE(fitted.height, full.height / 2);
  EXPECT_LT(fitted.right, kBox);
  // The largest size that fits fills nearly the whole box.
  EXPECT_GT(fitted.right, kBox * 4 / 5);
}

TEST_F(FittedTextTest, ALineTooWideEvenAtHalfSizeKeepsItsEllipsisAtHalfSize) {
  const Ink full = paint(bars(1), false);
  const Ink fitted = paint(bars(40), true);
  EXPECT_LT(fitted.bars, 40);
  EXPECT_GT(fitted.bars, 0);
  EXPECT_NEAR(fitted.height, full.height / 2, 2);
  EXPECT_LT(fitted.right, kBox);
}

// A window's fonts are made again at each scale change: a size is found by
// what the font is, whatever its handle.
TEST_F(FittedTextTest, SizesAreKeptByWhatTheFontIs) {
  HFONT size = sizes_.sized(font_, -20);
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(sizes_.sized(font_, -20), size);
  LOGFONTW described{};
  ASSERT_EQ(GetObjectW(font_, sizeof described, &described), static_cast<int>(sizeof described));
  HFONT again = CreateFontIndirectW(&described);
  EXPECT_EQ(sizes_.sized(again, -20), size);
  EXPECT_NE(sizes_.sized(again, -21), size);
  described.lfWeight = FW_BOLD;
  HFONT bold = CreateFontIndirectW(&described);
  EXPECT_NE(sizes_.sized(bold, -20), size);
  DeleteObject(again);
  DeleteObject(bold);
}

}  // namespace
}  // namespace vorla::launcher
