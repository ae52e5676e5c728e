/*
 * Gives a test a window's client area as pixels in memory: the constructor sizes and selects a
 * bitmap, print has the window draw into it, and pixels exposes the result.
 */
#include "tests/support/client_capture.h"

namespace vorla::testing {

ClientCapture::ClientCapture(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  width_ = client.right;
  height_ = client.bottom;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width_;
  info.bmiHeader.biHeight = -height_;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  dc_ = CreateCompatibleDC(nullptr);
  // An empty client area gets no bitmap, which print and pixels then report.
  bitmap_ = dc_ && width_ > 0 && height_ > 0 ? CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0)
                                             : nullptr;
  if (bitmap_) previous_ = SelectObject(dc_, bitmap_);
}

ClientCapture::~ClientCapture() {
  if (bitmap_) {
    // A bitmap still selected into a device context cannot be deleted.
    SelectObject(dc_, previous_);
    DeleteObject(bitmap_);
  }
  if (dc_) DeleteDC(dc_);
}

bool ClientCapture::print(HWND window, UINT message, LPARAM flags) {
  if (!dc()) return false;
  SendMessageW(window, message, reinterpret_cast<WPARAM>(dc_), flags);
  return true;
}

const uint32_t* ClientCapture::pixels() const {
  if (!bitmap_) return nullptr;
  // GDI may batch drawing, so it is flushed before direct reads.
  GdiFlush();
  return static_cast<const uint32_t*>(bits_);
}

}  // namespace vorla::testing
