/*
 * Turns a Direct3D surface into an Image of 0xAARRGGBB pixels with alpha forced to full. Both
 * entry points get a surface, hold it under a SurfaceLock and pass the locked bits to copy_region,
 * which picks one pixel reader for the format and walks the region row by row. The back buffer is
 * read whole in its own format, while the front buffer arrives as a full display copy and is
 * cropped to the window.
 */
#include "samples/demo_scene/frame_readback.h"

#include <string>

#include "samples/demo_scene/com_ptr.h"
#include "samples/demo_scene/failure.h"

namespace vorla::demo {
namespace {

// Widens a 5- or 6-bit channel to 8 bits, repeating its top bits so that
// full intensity stays full.
uint32_t widen(uint32_t value, int bits) {
  // For 5 bits the shifts are 3 and 2, so 31 gives 248 | 7 = 255 and 16 gives 128 | 4 = 132. The
  // second shift would go negative below 4 bits.
  return (value << (8 - bits)) | (value >> (2 * bits - 8));
}

// Each channel must already fit in 8 bits, or it would spill into its neighbour.
uint32_t opaque(uint32_t red, uint32_t green, uint32_t blue) {
  return 0xFF000000u | (red << 16) | (green << 8) | blue;
}

uint32_t read_x8r8g8b8(const uint8_t* row, UINT x) {
  return reinterpret_cast<const uint32_t*>(row)[x] | 0xFF000000u;
}

uint32_t read_r5g6b5(const uint8_t* row, UINT x) {
  const uint32_t p = reinterpret_cast<const uint16_t*>(row)[x];
  return opaque(widen(p >> 11, 5), widen((p >> 5) & 0x3F, 6), widen(p & 0x1F, 5));
}

uint32_t read_x1r5g5b5(const uint8_t* row, UINT x) {
  const uint32_t p = reinterpret_cast<const uint16_t*>(row)[x];
  // The mask on red drops the top bit, which is alpha or unused; 5-6-5 pixels have no such bit and
  // need no mask there.
  return opaque(widen((p >> 10) & 0x1F, 5), widen((p >> 5) & 0x1F, 5), widen(p & 0x1F, 5));
}

using PixelReader = uint32_t (*)(const uint8_t* row, UINT x);

PixelReader reader_for(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A8R8G8B8:
      return read_x8r8g8b8;
    case D3DFMT_R5G6B5:
      return read_r5g6b5;
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
      return read_x1r5g5b5;
    default:
      throw CallFailed("reading a surface of format " + std::to_string(format),
                       D3DERR_WRONGTEXTUREFORMAT);
  }
}

struct Region {
  UINT left, top, width, height;
};

// The pixels of `region` of a locked surface in `format`, made opaque.
Image copy_region(const D3DLOCKED_RECT& locked, D3DFORMAT format, const Region& region) {
  // Chosen before anything is allocated, so an unsupported format throws at once.
  const PixelReader read = reader_for(format);
  Image image{region.width, region.height, {}};
  image.pixels.reserve(static_cast<size_t>(region.width) * region.height);
  for (UINT y = 0; y < region.height; ++y) {
    // Rows are Pitch bytes apart, which can be more than the width times the pixel size. The
    // pointer stays at the row's start because x below counts from the surface's left edge.
    const auto* row = static_cast<const uint8_t*>(locked.pBits) +
                      static_cast<size_t>(region.top + y) * locked.Pitch;
    for (UINT x = region.left; x < region.left + region.width; ++x) {
      image.pixels.push_back(read(row, x));
    }
  }
  return image;
}

// Unlocks on every way out, a failed conversion included.
class SurfaceLock {
 public:
  explicit SurfaceLock(IDirect3DSurface8* surface) : surface_(surface) {
    // If this throws, the destructor does not run, so a surface that was never locked is not
    // unlocked.
    check(surface->LockRect(&locked_, nullptr, D3DLOCK_READONLY), "IDirect3DSurface8::LockRect");
  }
  ~SurfaceLock() { surface_->UnlockRect(); }
  SurfaceLock(const SurfaceLock&) = delete;
  SurfaceLock& operator=(const SurfaceLock&) = delete;
  const D3DLOCKED_RECT& locked() const { return locked_; }

 private:
  IDirect3DSurface8* surface_;
  D3DLOCKED_RECT locked_{};
};

}  // namespace

Image read_back_buffer(IDirect3DDevice8* device) {
  ComPtr<IDirect3DSurface8> surface;
  check(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, surface.put()), "GetBackBuffer");
  D3DSURFACE_DESC description{};
  check(surface->GetDesc(&description), "IDirect3DSurface8::GetDesc");
  // Declared after the surface, so it is destroyed first and unlocks while the surface is still
  // held.
  const SurfaceLock lock(surface.get());
  return copy_region(lock.locked(), description.Format,
                     {0, 0, description.Width, description.Height});
}

Image read_front_buffer(IDirect3DDevice8* device, HWND window) {
  // The copy covers the whole display; the window's client area is cut from it.
  D3DDISPLAYMODE mode{};
  check(device->GetDisplayMode(&mode), "GetDisplayMode");
  ComPtr<IDirect3DSurface8> copy;
  // GetFrontBuffer requires a surface of the display's size in exactly this format, whatever
  // format the display uses.
  check(device->CreateImageSurface(mode.Width, mode.Height, D3DFMT_A8R8G8B8, copy.put()),
        "CreateImageSurface");
  check(device->GetFrontBuffer(copy.get()), "GetFrontBuffer");

  RECT client{};
  if (!GetClientRect(window, &client)) fail_with_last_error("GetClientRect");
  POINT origin{0, 0};
  if (!ClientToScreen(window, &origin)) fail_with_last_error("ClientToScreen");
  RECT area{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
  RECT screen{0, 0, static_cast<LONG>(mode.Width), static_cast<LONG>(mode.Height)};
  // Clips to the display, so the image can be smaller than the client area: a 640 wide client at x
  // = -10 keeps columns 0 to 629. A nonempty result also keeps the unsigned casts below from
  // wrapping.
  if (!IntersectRect(&area, &area, &screen)) {
    throw CallFailed("GetFrontBuffer (window off screen)", E_FAIL);
  }
  const SurfaceLock lock(copy.get());
  return copy_region(lock.locked(), D3DFMT_A8R8G8B8,
                     {static_cast<UINT>(area.left), static_cast<UINT>(area.top),
                      static_cast<UINT>(area.right - area.left),
                      static_cast<UINT>(area.bottom - area.top)});
}

}  // namespace vorla::demo
