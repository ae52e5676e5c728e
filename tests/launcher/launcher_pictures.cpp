/*
 * Turns launcher windows into opaque images and compares them with reference pictures. One route
 * asks a window to print itself through a message; the other reads a dialog's painted pixels back
 * from its window. Both draw into a ClientCapture and end in image_of, and both give an empty
 * image when the capture cannot be made.
 */
#include "tests/launcher/launcher_pictures.h"

#include <objbase.h>

#include <algorithm>

#include "tests/support/client_capture.h"
#include "tests/support/reference_pictures.h"

namespace vorla::testing {
namespace {

constexpr int kChannelTolerance = 16;
constexpr double kOutlierShare = 0.005;

// The captured pixels as an opaque image.
demo::Image image_of(const ClientCapture& capture) {
  demo::Image out;
  const uint32_t* pixels = capture.pixels();
  if (!pixels) return out;
  out.width = static_cast<uint32_t>(capture.width());
  out.height = static_cast<uint32_t>(capture.height());
  out.pixels.assign(pixels, pixels + size_t{out.width} * out.height);
  // GDI drawing commonly leaves the top byte at zero, so alpha is forced to opaque to keep it from
  // counting as a difference.
  for (uint32_t& pixel : out.pixels) pixel |= 0xFF000000u;
  return out;
}

}  // namespace

demo::Image capture_client(HWND window, UINT message, LPARAM flags) {
  ClientCapture capture(window);
  return capture.print(window, message, flags) ? image_of(capture) : demo::Image{};
}

demo::Image capture_dialog(HWND dialog) {
  const ClientCapture canvas(dialog);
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
  // The loop below steps by this height, so zero would never end it and a negative height would
  // walk backwards.
  if (shown <= 0) return {};
  // With a parent 900 high whose client area starts at y = 100 on a screen 768 high, 668 rows are
  // shown. A dialog 1500 high is then read in bands at 0, 668 and 1336, the last one 164 rows
  // high.
  for (int band = 0; band < client.bottom; band += shown) {
    SetWindowPos(dialog, nullptr, 0, -band, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // RDW_UPDATENOW paints the dialog and its children before the call returns, so the copy below
    // does not read stale pixels.
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    GdiFlush();
    HDC window_dc = GetDC(dialog);
    // Source rows count from the dialog's own top, which the move does not change, so the band is
    // the offset on both sides.
    BitBlt(canvas.dc(), 0, band, client.right, std::min<int>(shown, client.bottom - band), window_dc, 0, band, SRCCOPY);
    ReleaseDC(dialog, window_dc);
  }
  return image_of(canvas);
}

::testing::AssertionResult matches_reference(const demo::Image& picture, const std::string& name) {
  return matches_reference_picture(picture, "launcher_references", name, {kChannelTolerance, kOutlierShare});
}

}  // namespace vorla::testing
