// Until the native back end is part of the runtime, the system Direct3D 8
// runtime counts as unavailable: every entry fails the way it fails when the
// system runtime cannot be loaded.

#include "runtime/entry/native_host.h"

namespace vorla {
namespace {

constexpr DWORD kUnavailableError = ERROR_DLL_INIT_FAILED;

}  // namespace

IDirect3D8* create_native_factory(uint32_t) {
  SetLastError(kUnavailableError);
  return nullptr;
}

void native_debug_set_mute() { SetLastError(kUnavailableError); }

HRESULT native_validate_pixel_shader(const DWORD*, const D3DCAPS8*, BOOL, char** errors) {
  if (errors != nullptr) *errors = nullptr;
  return E_NOTIMPL;
}

HRESULT native_validate_vertex_shader(const DWORD*, const DWORD*, const D3DCAPS8*, BOOL,
                                      char** errors) {
  if (errors != nullptr) *errors = nullptr;
  return E_NOTIMPL;
}

}  // namespace vorla
