// Direct3DCreate8 in every start-up state, and the three other Direct3D 8
// exports.

#include "runtime/audio/audio_hooks.h"
#include "runtime/core/log.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/entry/entry_points.h"
#include "runtime/entry/loading/loading_indicator.h"
#include "runtime/entry/native_host.h"
#include "runtime/entry/startup_services.h"
#include "runtime/entry/startup_state.h"
#include "runtime/launcher/launcher_services.h"

namespace vorla {
namespace {

IDirect3D8* refuse_request() {
  // Counts the refusal; null is how Direct3DCreate8 reports failure.
  runtime_startup().refused_requests.fetch_add(1);
  return nullptr;
}

IDirect3D8* create_late_native(uint32_t sdk_version) {
  if (!ensure_runtime_initialized()) return refuse_request();
  // Done before the factory is made: with the selection cleared and the mask empty, a later
  // request for Vulkan is refused for every adapter.
  backend_selection().clear_vulkan();
  log_message(LogLevel::Info,
              "MP2 Direct3DCreate8 native fallback: sdk=%u preparation=late_native "
              "no_Vulkan_discovery=1",
              sdk_version);
  arm_game_window_dpi_bootstrap();
  launcher::install_launcher_hook();
  audio::install_audio_hooks();
  IDirect3D8* factory = create_native_factory(sdk_version);
  // A native factory that cannot be created returns null but is not counted as a refused request.
  if (factory == nullptr) return nullptr;
  return startup_services().make_proxy(factory);
}

}  // namespace

IDirect3D8* create_direct3d8(uint32_t sdk_version) {
  StartupState met = StartupState::None;
  // The first call moves the state; later calls meet LateNative and each gets a native factory of
  // its own.
  if (move_startup_state(met, StartupState::LateNative) || met == StartupState::LateNative) {
    return create_late_native(sdk_version);
  }
  if (met == StartupState::Prepared) {
    RuntimeStartup& startup = runtime_startup();
    // The prepared factory was made for one SDK version, so a different one gets null, uncounted.
    if (sdk_version != startup.prepared_sdk_version.load()) return nullptr;
    IDirect3D8* proxy = startup.prepared_proxy.load();
    // The stored proxy is shared by all callers, so each needs its own reference.
    proxy->AddRef();
    return proxy;
  }
  return refuse_request();
}

HRESULT validate_pixel_shader(const DWORD* function, const D3DCAPS8* caps, BOOL flag,
                              char** errors) {
  // The error pointer is cleared on this path so that a caller does not read or free a stale one.
  if (!ensure_runtime_initialized()) {
    if (errors != nullptr) *errors = nullptr;
    return E_FAIL;
  }
  return native_validate_pixel_shader(function, caps, flag, errors);
}

HRESULT validate_vertex_shader(const DWORD* function, const DWORD* declaration,
                               const D3DCAPS8* caps, BOOL flag, char** errors) {
  if (!ensure_runtime_initialized()) {
    if (errors != nullptr) *errors = nullptr;
    return E_FAIL;
  }
  return native_validate_vertex_shader(function, declaration, caps, flag, errors);
}

void debug_set_mute() {
  if (ensure_runtime_initialized()) native_debug_set_mute();
}

}  // namespace vorla
