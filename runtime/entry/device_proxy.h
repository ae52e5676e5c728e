#pragma once
// The IDirect3DDevice8 object the game holds, whichever back end's device
// stands behind it.

#include <windows.h>

#include <d3d8.h>

namespace vorla {

// Takes over the caller's reference to `inner`; keeps one reference to
// `owner`, the factory the game asked (GetDirect3D answers it). Without
// memory the inner device itself is returned and nothing else happens.
IDirect3DDevice8* create_device_proxy(IDirect3DDevice8* inner, IDirect3D8* owner, HWND window);

}  // namespace vorla
