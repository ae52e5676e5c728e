// The runtime DLL's exports, with the Direct3D 8 runtime's calling convention.
// Nothing may unwind out of them into the game.

#include <windows.h>

#include <d3d8.h>

#include "runtime/entry/entry_points.h"
#include "runtime/startup/probe/probe_child.h"

#if defined(VORLA_TEST_SEAMS)
#include "runtime/entry/startup_state.h"
#include "runtime/entry/test_seam.h"
#endif

extern "C" {

IDirect3D8* WINAPI Direct3DCreate8(UINT sdk_version) {
  try {
    return vorla::create_direct3d8(sdk_version);
  } catch (...) {
    return nullptr;
  }
}

HRESULT WINAPI ValidatePixelShader(const DWORD* function, const D3DCAPS8* caps, BOOL flag,
                                   char** errors) {
  try {
    return vorla::validate_pixel_shader(function, caps, flag, errors);
  } catch (...) {
    if (errors != nullptr) *errors = nullptr;
    return E_FAIL;
  }
}

HRESULT WINAPI ValidateVertexShader(const DWORD* function, const DWORD* declaration,
                                    const D3DCAPS8* caps, BOOL flag, char** errors) {
  try {
    return vorla::validate_vertex_shader(function, declaration, caps, flag, errors);
  } catch (...) {
    if (errors != nullptr) *errors = nullptr;
    return E_FAIL;
  }
}

void WINAPI DebugSetMute() {
  try {
    vorla::debug_set_mute();
  } catch (...) {
  }
}

void WINAPI VorlaPrepareStartupGraphics() { vorla::prepare_startup_graphics(); }

// The graphics probe process: rundll32.exe calls this with the tail of its
// command line, which names the mapping the game process shares with it.
void CALLBACK VorlaGraphicsProbe(HWND, HINSTANCE, LPSTR command_tail, int) {
  vorla::startup::probe::graphics_probe_entry(command_tail);
}

#if defined(VORLA_TEST_SEAMS)
void WINAPI VorlaTestSetStartupServices(const VorlaTestStartupServices* services) {
  vorla::install_test_startup_services(services);
}

void WINAPI VorlaTestGetStartupSnapshot(VorlaTestStartupSnapshot* snapshot) {
  const vorla::RuntimeStartup& startup = vorla::runtime_startup();
  snapshot->state = startup.state.load();
  snapshot->refused_requests = startup.refused_requests.load();
  snapshot->once_flag = startup.once_flag.load();
  snapshot->prepared_sdk_version = startup.prepared_sdk_version.load();
}
#endif

}  // extern "C"
