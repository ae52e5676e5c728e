#pragma once
// A window's client area captured into memory: a 32-bit top-down bitmap of
// the client size, selected into a memory device context that the window
// paints into through the system's print messages.

#include <windows.h>

#include <cstdint>

namespace vorla::testing {

class ClientCapture {
 public:
  // Sized to `window`'s client area; nothing is painted yet.
  explicit ClientCapture(HWND window);
  ~ClientCapture();
  ClientCapture(const ClientCapture&) = delete;
  ClientCapture& operator=(const ClientCapture&) = delete;

  // The memory device context; null when the bitmap could not be made.
  HDC dc() const { return bitmap_ ? dc_ : nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Asks `window` to paint into the bitmap (WM_PRINTCLIENT or WM_PRINT
  // with `flags`); false without a bitmap.
  bool print(HWND window, UINT message, LPARAM flags);

  // Pixel (x, y) as 0x00RRGGBB once drawing has finished; the top row
  // first. Null without a bitmap.
  const uint32_t* pixels() const;

 private:
  int width_ = 0;
  int height_ = 0;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
};

}  // namespace vorla::testing
