#include "tests/launcher/launcher_pictures.h"

#include <objbase.h>

#include <algorithm>

#include "tests/support/reference_pictures.h"

namespace vorla::testing {
namespace {

constexpr int kChannelTolerance = 16;
constexpr double kOutlierShare = 0.005;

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
  return matches_reference_picture(picture, "launcher_references", name, {kChannelTolerance, kOutlierShare});
}

}  // namespace vorla::testing
