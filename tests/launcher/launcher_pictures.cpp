#include "tests/launcher/launcher_pictures.h"

#include <objbase.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "samples/common/png_reader.h"
#include "samples/common/png_writer.h"
#include "tests/support/scratch.h"

namespace vorla::testing {
namespace {

constexpr int kChannelTolerance = 16;
constexpr double kOutlierShare = 0.005;

int channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

int largest_difference(uint32_t a, uint32_t b) {
  int largest = 0;
  for (int shift : {0, 8, 16}) largest = std::max(largest, std::abs(channel(a, shift) - channel(b, shift)));
  return largest;
}

// COM for the imaging component, on the calling thread for this scope.
class ComScope {
 public:
  ComScope() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (initialised_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialised_;
};

// A 32-bit top-down memory bitmap of a window's client size, selected into a
// memory device context while it lives.
class Canvas {
 public:
  explicit Canvas(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    width_ = client.right;
    height_ = client.bottom;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width_;
    info.bmiHeader.biHeight = -height_;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = dc_ ? CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0) : nullptr;
    if (bitmap_) previous_ = SelectObject(dc_, bitmap_);
  }
  ~Canvas() {
    if (bitmap_) {
      SelectObject(dc_, previous_);
      DeleteObject(bitmap_);
    }
    if (dc_) DeleteDC(dc_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  HDC dc() const { return bitmap_ ? dc_ : nullptr; }

  demo::Image image() const {
    demo::Image out;
    if (!bitmap_) return out;
    GdiFlush();
    out.width = static_cast<uint32_t>(width_);
    out.height = static_cast<uint32_t>(height_);
    const auto* pixels = static_cast<const uint32_t*>(bits_);
    out.pixels.assign(pixels, pixels + size_t{out.width} * out.height);
    for (uint32_t& pixel : out.pixels) pixel |= 0xFF000000u;
    return out;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
};

}  // namespace

demo::Image capture_client(HWND window, UINT message, LPARAM flags) {
  const Canvas canvas(window);
  if (!canvas.dc()) return {};
  SendMessageW(window, message, reinterpret_cast<WPARAM>(canvas.dc()), flags);
  return canvas.image();
}

demo::Image capture_dialog(HWND dialog) {
  const Canvas canvas(dialog);
  HWND parent = GetParent(dialog);
  if (!canvas.dc() || !parent) return {};
  RECT client{};
  RECT room{};
  GetClientRect(dialog, &client);
  GetClientRect(parent, &room);
  POINT origin{0, 0};
  ClientToScreen(parent, &origin);
  // Only what is on screen can be read back, and the dialog may be taller
  // than the screen: it is moved up inside its parent band by band.
  const int shown = std::min<int>(room.bottom, GetSystemMetrics(SM_CYSCREEN) - origin.y);
  if (shown <= 0) return {};
  for (int band = 0; band < client.bottom; band += shown) {
    SetWindowPos(dialog, nullptr, 0, -band, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    GdiFlush();
    HDC window_dc = GetDC(dialog);
    BitBlt(canvas.dc(), 0, band, client.right, std::min<int>(shown, client.bottom - band), window_dc, 0, band, SRCCOPY);
    ReleaseDC(dialog, window_dc);
  }
  return canvas.image();
}

::testing::AssertionResult matches_reference(const demo::Image& picture, const std::string& name) {
  const ComScope com;
  if (const char* output = std::getenv("VORLA_LAUNCHER_REFERENCE_OUTPUT")) {
    std::filesystem::create_directories(output);
    demo::write_png(picture, std::filesystem::path(output) / (name + ".png"));
    return ::testing::AssertionFailure() << name << ".png written to " << output
                                         << "; check it by eye before it becomes a reference";
  }
  const std::filesystem::path reference_path = test_program_folder() / "launcher_references" / (name + ".png");
  const demo::Image reference = demo::read_png(reference_path);
  if (reference.width == 0) return ::testing::AssertionFailure() << "no reference " << reference_path.string();
  if (reference.width != picture.width || reference.height != picture.height)
    return ::testing::AssertionFailure() << name << ": " << picture.width << "x" << picture.height
                                         << " against a reference of " << reference.width << "x" << reference.height;
  demo::Image difference = picture;
  size_t outliers = 0;
  int worst = 0;
  for (size_t i = 0; i < picture.pixels.size(); ++i) {
    const int d = largest_difference(picture.pixels[i], reference.pixels[i]);
    worst = std::max(worst, d);
    if (d > kChannelTolerance) ++outliers;
    const uint32_t shade = static_cast<uint32_t>(std::min(255, d * 4));
    difference.pixels[i] = 0xFF000000u | (shade << 16) | (shade << 8) | shade;
  }
  if (static_cast<double>(outliers) <= kOutlierShare * static_cast<double>(picture.pixels.size()))
    return ::testing::AssertionSuccess();
  const std::filesystem::path failures = test_program_folder() / "launcher_picture_failures";
  std::filesystem::create_directories(failures);
  demo::write_png(picture, failures / (name + "_actual.png"));
  demo::write_png(difference, failures / (name + "_difference.png"));
  return ::testing::AssertionFailure() << name << ": " << outliers << " pixels differ by more than "
                                       << kChannelTolerance << " (largest " << worst << "); see "
                                       << failures.string();
}

}  // namespace vorla::testing
