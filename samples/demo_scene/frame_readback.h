#pragma once
// Reads the finished frame back through Direct3D 8 itself.

#include <windows.h>

#include <d3d8.h>

#include "samples/demo_scene/image.h"

namespace vorla::demo {

// The back buffer, locked in place: call after EndScene and before Present.
Image read_back_buffer(IDirect3DDevice8* device);

// The window's client area cut from a copy of the whole front buffer: call
// after Present. For devices whose back buffer cannot be locked.
Image read_front_buffer(IDirect3DDevice8* device, HWND window);

}  // namespace vorla::demo
