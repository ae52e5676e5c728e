#pragma once
// Reads the finished frame back through Direct3D 8 itself, the same way on
// every road: the Vulkan device has no lockable back buffer.

#include <d3d8.h>

#include "samples/common/image.h"

namespace vorla::demo {

// The back buffer copied with CopyRects into an image surface of its format:
// call after EndScene and before Present.
Image read_back_buffer(IDirect3DDevice8* device);

}  // namespace vorla::demo
