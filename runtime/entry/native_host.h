#pragma once
// The native back end as the entry points reach it: the system Direct3D 8
// runtime's factory and its three other exports.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

namespace vorla {

// A native factory over the system runtime, or null with the thread's last
// error set to the reason.
IDirect3D8* create_native_factory(uint32_t sdk_version);

// The system runtime's DebugSetMute, or the last error set to the reason.
void native_debug_set_mute();

// The system runtime's validators; unavailable: 0 written through `errors`
// when given, and E_NOTIMPL.
HRESULT native_validate_pixel_shader(const DWORD* function, const D3DCAPS8* caps, BOOL flag,
                                     char** errors);
HRESULT native_validate_vertex_shader(const DWORD* function, const DWORD* declaration,
                                      const D3DCAPS8* caps, BOOL flag, char** errors);

}  // namespace vorla
