/*
 * Copies the back buffer into a surface that can be locked and turns its pixels into opaque 32-bit
 * values in an Image. read_back_buffer makes the copy, locks it through SurfaceLock and hands the
 * locked memory to copy_region, which picks one reader for the format and calls it for each pixel.
 * A format without a reader ends in CallFailed.
 */
#include "samples/common/frame_readback.h"

#include <string>

#include "samples/common/com_ptr.h"
#include "samples/common/failure.h"

namespace vorla::demo {
namespace {

// Widens a 5- or 6-bit channel to 8 bits, repeating its top bits so that
// full intensity stays full.
uint32_t widen(uint32_t value, int bits) {
  // With 5 bits, 16 gives 128 | 4 = 132 and 31 gives 248 | 7 = 255; with 6 bits, 63 gives 252 | 3
  // = 255. The shifts hold only for widths from 4 to 8.
  return (value << (8 - bits)) | (value >> (2 * bits - 8));
}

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
  return opaque(widen((p >> 10) & 0x1F, 5), widen((p >> 5) & 0x1F, 5), widen(p & 0x1F, 5));
}

using PixelReader = uint32_t (*)(const uint8_t* row, UINT x);

// Formats with alpha share the reader of their X twin, because the readers replace the alpha bits
// anyway.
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
  const PixelReader read = reader_for(format);
  Image image{region.width, region.height, {}};
  image.pixels.reserve(static_cast<size_t>(region.width) * region.height);
  for (UINT y = 0; y < region.height; ++y) {
    // Rows are stepped by Pitch, counted in bytes, which can exceed the width times the pixel
    // size.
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
    // A failed lock throws from the constructor, so the destructor does not run and no UnlockRect
    // follows.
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
  ComPtr<IDirect3DSurface8> back_buffer;
  check(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, back_buffer.put()), "GetBackBuffer");
  D3DSURFACE_DESC description{};
  check(back_buffer->GetDesc(&description), "IDirect3DSurface8::GetDesc");
  ComPtr<IDirect3DSurface8> copy;
  check(device->CreateImageSurface(description.Width, description.Height, description.Format,
                                   copy.put()),
        "CreateImageSurface");
  // Null rectangles with a count of 0 copy the whole surface. CopyRects does not convert, so both
  // surfaces need the same format.
  check(device->CopyRects(back_buffer.get(), nullptr, 0, copy.get(), nullptr), "CopyRects");
  // Declared after copy, so the unlock comes before the surface is released.
  const SurfaceLock lock(copy.get());
  return copy_region(lock.locked(), description.Format,
                     {0, 0, description.Width, description.Height});
}

}  // namespace vorla::demo
