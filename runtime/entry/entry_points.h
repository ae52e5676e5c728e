#pragma once
// The bodies of the runtime DLL's exports; the exported functions only adapt
// the calling convention.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

namespace vorla {

// Called once by the bootstrap when the game registers its window class.
void prepare_startup_graphics();

// The prepared proxy for the prepared SDK version; on the late native road a
// new native factory and proxy per call; null when refused.
IDirect3D8* create_direct3d8(uint32_t sdk_version);

HRESULT validate_pixel_shader(const DWORD* function, const D3DCAPS8* caps, BOOL flag,
                              char** errors);
HRESULT validate_vertex_shader(const DWORD* function, const DWORD* declaration,
                               const D3DCAPS8* caps, BOOL flag, char** errors);
void debug_set_mute();

}  // namespace vorla
