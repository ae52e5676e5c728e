/*
 * Encodes 32-bit BGRA pixels into a PNG file through a chain of WIC objects: factory, file stream,
 * encoder, frame. Each is initialised from the one before, so the order is fixed. The result of
 * each WIC call goes through check with a label naming the call, which ties a failure to its step.
 */
#include "samples/common/png_writer.h"

#include <windows.h>

#include <wincodec.h>

#include "samples/common/com_ptr.h"
#include "samples/common/failure.h"

namespace vorla::demo {

void write_png(const Image& image, const std::filesystem::path& path) {
  ComPtr<IWICImagingFactory> factory;
  check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                         IID_IWICImagingFactory, factory.put_void()),
        "CoCreateInstance(WICImagingFactory)");
  ComPtr<IWICStream> stream;
  check(factory->CreateStream(stream.put()), "IWICImagingFactory::CreateStream");
  check(stream->InitializeFromFilename(path.wstring().c_str(), GENERIC_WRITE),
        "IWICStream::InitializeFromFilename");
  ComPtr<IWICBitmapEncoder> encoder;
  check(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put()),
        "IWICImagingFactory::CreateEncoder(PNG)");
  check(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache),
        "IWICBitmapEncoder::Initialize");
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  check(encoder->CreateNewFrame(frame.put(), options.put()), "IWICBitmapEncoder::CreateNewFrame");
  check(frame->Initialize(options.get()), "IWICBitmapFrameEncode::Initialize");
  check(frame->SetSize(image.width, image.height), "IWICBitmapFrameEncode::SetSize");
  // SetPixelFormat writes the format it settled on back into this variable, so it has to be a
  // local that can be compared afterwards.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  check(frame->SetPixelFormat(&format), "IWICBitmapFrameEncode::SetPixelFormat");
  // The encoder may offer a nearby format instead; its bytes would not be ours.
  if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
    throw CallFailed("IWICBitmapFrameEncode::SetPixelFormat (32bppBGRA refused)",
                     WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
  }
  // Rows are packed at four bytes a pixel: 640 by 480 gives a stride of 2560 and 1228800 bytes in
  // all, so pixels must hold width * height entries.
  const UINT stride = image.width * 4;
  check(frame->WritePixels(image.height, stride, stride * image.height,
                           reinterpret_cast<BYTE*>(const_cast<uint32_t*>(image.pixels.data()))),
        "IWICBitmapFrameEncode::WritePixels");
  // The frame is committed before its encoder; the PNG is complete once both commits have
  // succeeded.
  check(frame->Commit(), "IWICBitmapFrameEncode::Commit");
  check(encoder->Commit(), "IWICBitmapEncoder::Commit");
}

}  // namespace vorla::demo
