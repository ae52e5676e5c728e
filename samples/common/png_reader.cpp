/*
 * Decodes the first frame of an image file into 32-bit BGRA pixels, passing it from a WIC decoder
 * through a format converter. A failing step returns the image as it was default-built, so callers
 * test the result rather than catch an error.
 */
#include "samples/common/png_reader.h"

#include <windows.h>

#include <wincodec.h>

#include "samples/common/com_ptr.h"

namespace vorla::demo {

Image read_png(const std::filesystem::path& path) {
  Image image;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              factory.put_void())))
    return image;
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFilename(path.wstring().c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, decoder.put())))
    return image;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  UINT width = 0, height = 0;
  if (FAILED(decoder->GetFrame(0, frame.put())) || FAILED(factory->CreateFormatConverter(converter.put())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)) ||
      FAILED(converter->GetSize(&width, &height)))
    return image;
  // One element holds one four-byte pixel, which is why the row stride below is width * 4 with no
  // padding.
  std::vector<uint32_t> pixels(size_t{width} * height);
  if (FAILED(converter->CopyPixels(nullptr, width * 4, width * height * 4, reinterpret_cast<BYTE*>(pixels.data()))))
    return image;
  // The image is filled in after the copy has succeeded, so a failure cannot leave a size without
  // its pixels.
  image.width = width;
  image.height = height;
  image.pixels = std::move(pixels);
  return image;
}

}  // namespace vorla::demo
