// The entry points' view of the native back end: every call first makes
// sure the system runtime is loaded, and a runtime that is not ready
// answers the way the system's own exports answer an unusable call.

#include "runtime/entry/native_host.h"

#include "runtime/entry/native/factory.h"
#include "runtime/entry/native/system_d3d8.h"
#include "runtime/entry/renderer_request.h"

namespace vorla {
namespace {

// HRESULT_FROM_WIN32(ERROR_BUSY): the runtime is still being loaded by
// another thread.
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AAu);

native::SystemD3D8& loaded_system() {
  native::SystemD3D8& system = native::system_d3d8();
  system.load(renderer_request().runtime_module);
  return system;
}

HRESULT refuse_validation(const native::SystemD3D8& system, char** errors) {
  if (errors != nullptr) *errors = nullptr;
  return system.state() == native::kSystemLoading ? kBusy : E_NOTIMPL;
}

}  // namespace

IDirect3D8* create_native_factory(uint32_t sdk_version) {
  native::SystemD3D8& system = loaded_system();
  if (system.state() != native::kSystemReady) {
    SetLastError(system.refusal_error());
    return nullptr;
  }
  return native::make_native_factory(system.create()(sdk_version),
                                     native::create_presentation_observer);
}

void native_debug_set_mute() {
  native::SystemD3D8& system = loaded_system();
  if (system.state() != native::kSystemReady || system.debug_set_mute() == nullptr) {
    SetLastError(system.state() == native::kSystemReady ? ERROR_PROC_NOT_FOUND
                                                        : system.refusal_error());
    return;
  }
  system.debug_set_mute()();
}

HRESULT native_validate_pixel_shader(const DWORD* function, const D3DCAPS8* caps, BOOL flag,
                                     char** errors) {
  native::SystemD3D8& system = loaded_system();
  if (system.state() != native::kSystemReady || system.validate_pixel_shader() == nullptr) {
    return refuse_validation(system, errors);
  }
  return system.validate_pixel_shader()(function, caps, flag, errors);
}

HRESULT native_validate_vertex_shader(const DWORD* function, const DWORD* declaration,
                                      const D3DCAPS8* caps, BOOL flag, char** errors) {
  native::SystemD3D8& system = loaded_system();
  if (system.state() != native::kSystemReady || system.validate_vertex_shader() == nullptr) {
    return refuse_validation(system, errors);
  }
  return system.validate_vertex_shader()(function, declaration, caps, flag, errors);
}

}  // namespace vorla
