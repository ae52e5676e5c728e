// The implicit display readback: the pixels of the monitor that shows the
// game window, captured through GDI and scaled to the requested extent.

#include <windows.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/ir/stream/backend_host.h"
#include "runtime/vk/execution/vulkan_backend.h"

namespace vorla::execution {
namespace {

// Source copy that includes layered windows.
constexpr DWORD kCaptureRop = 0x40CC0020;

// Owns the DCs and the DIB section of one capture; releases them in reverse.
class DisplayCapture {
 public:
  // Also runs after a capture that threw half way, so each handle is tested first. GDI does not
  // delete a bitmap that is still selected into a DC, so the earlier object goes back before the
  // bitmap is deleted.
  ~DisplayCapture() {
    if (memory_dc_ != nullptr && previous_ != nullptr) SelectObject(memory_dc_, previous_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    if (memory_dc_ != nullptr) DeleteDC(memory_dc_);
    if (display_dc_ != nullptr) DeleteDC(display_dc_);
  }

  // Rows of width x 4 bytes, alpha set to 255.
  std::vector<std::uint8_t> capture(const MONITORINFOEXW& monitor, std::uint32_t width, std::uint32_t height) {
    // Each handle goes into its member as soon as it exists, so a throw further down leaves the
    // destructor to free it. Use one object per capture, as a second call would replace handles
    // that still need releasing.
    display_dc_ = CreateDCW(L"DISPLAY", monitor.szDevice, nullptr, nullptr);
    if (display_dc_ == nullptr) throw std::runtime_error("display DC creation");
    memory_dc_ = CreateCompatibleDC(display_dc_);
    if (memory_dc_ == nullptr) throw std::runtime_error("readback DC creation");
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // The pixel memory belongs to the bitmap, so bits is valid only until the destructor deletes
    // it.
    bitmap_ = CreateDIBSection(display_dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap_ == nullptr || bits == nullptr) throw std::runtime_error("readback bitmap allocation");
    previous_ = SelectObject(memory_dc_, bitmap_);
    // The member is cleared so that the destructor does not try to select an error value back.
    if (previous_ == nullptr || previous_ == HGDI_ERROR) {
      previous_ = nullptr;
      throw std::runtime_error("readback bitmap selection");
    }
    const RECT& area = monitor.rcMonitor;
    const LONG area_width = area.right - area.left;
    const LONG area_height = area.bottom - area.top;
    BOOL copied = FALSE;
    if (area_width == static_cast<LONG>(width) && area_height == static_cast<LONG>(height)) {
      copied = BitBlt(memory_dc_, 0, 0, static_cast<int>(width), static_cast<int>(height), display_dc_, area.left,
                      area.top, kCaptureRop);
    } else {
      // COLORONCOLOR drops surplus rows and columns without blending them.
      if (SetStretchBltMode(memory_dc_, COLORONCOLOR) == 0) throw std::runtime_error("readback stretch mode");
      copied = StretchBlt(memory_dc_, 0, 0, static_cast<int>(width), static_cast<int>(height), display_dc_, area.left,
                          area.top, area_width, area_height, kCaptureRop);
    }
    if (!copied) throw std::runtime_error("display pixel readback");
    // GDI batches drawing calls per thread; without the flush the memory could be read before the
    // blit has landed in it.
    GdiFlush();
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    // Rows of 32-bit pixels need no padding, so one copy takes the whole image.
    std::memcpy(pixels.data(), bits, pixels.size());
    // The fourth byte of a BI_RGB pixel carries no alpha, so it is set here: bytes 3, 7, 11 and so
    // on.
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    return pixels;
  }

 private:
  HDC display_dc_ = nullptr;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

}  // namespace

bool VulkanBackend::display_readback(std::uint32_t width, std::uint32_t height, std::uint8_t* destination,
                                     std::size_t byte_count) {
  const ir::PresentationHostToken& token = presentation_.host_surface;
  // The OR is zero only when all three parts are zero, which means no host surface was given.
  if ((token.session | token.identity | token.generation) == 0 || !host_) return false;
  try {
    const PresentationHostEntry entry =
        host_->resolve_presentation_host(PresentationHostToken{token.session, token.identity, token.generation});
    // Windows reports monitor rectangles according to the thread's DPI awareness, so this scope
    // opens before the query.
    const PerMonitorDpiScope dpi;
    const HMONITOR monitor = MonitorFromWindow(static_cast<HWND>(entry.window), MONITOR_DEFAULTTONEAREST);
    MONITORINFOEXW info{};
    // The size of the extended structure is what makes Windows fill in szDevice, which capture()
    // needs.
    info.cbSize = sizeof(info);
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return false;
    DisplayCapture capture;
    const std::vector<std::uint8_t> pixels = capture.capture(info, width, height);
    if (width >= 0x40000000u || pixels.size() != byte_count) return false;
    std::memcpy(destination, pixels.data(), byte_count);
    return true;
  } catch (const std::bad_alloc&) {
    // Passed on so that execute_display_readback can answer kReplyNotCreated; other exceptions
    // become a plain false.
    throw;
  } catch (const std::exception& error) {
    log_message(LogLevel::Debug, "IR display readback unavailable: %s", error.what());
    return false;
  }
}

}  // namespace vorla::execution
