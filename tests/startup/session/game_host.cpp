// A stand-in for the game executable, built as "maxpayne2.exe" beside the
// real bootstrap (winmm.dll), the real runtime (d3d8.dll) and a stand-in
// mfc71.dll. Registering the game's window class through mfc71.dll runs the
// bootstrap's startup call, which runs the startup session; then it creates
// Direct3D and a device as the game does, and prints what it got:
//   factory=<0|1> adapters=<n> device=<HRESULT in hex>
// With the argument "startup-dialog" it shows the game's startup dialog
// between the two, as the game does, and prints the rows it ended with:
//   dialog=<1 Play|2 Exit> adapter=<row> mode=<row> acceleration=<row>
// Only Play goes on to the device; Exit ends the game there.

#include <windows.h>

#include <d3d8.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstring>

#include "tests/support/fixtures/game_dialogs.h"

extern "C" {
__declspec(dllimport) ATOM fixture_register_game_class(HINSTANCE instance);
__declspec(dllimport) HWND fixture_create_window(LPCSTR class_name, DWORD style, HWND parent,
                                                 HINSTANCE instance);
}

int main(int argc, char** argv) {
  const bool startup_dialog = argc > 1 && std::strcmp(argv[1], "startup-dialog") == 0;
  // The game imports winmm.dll, which is how the bootstrap gets loaded.
  timeGetTime();
  HINSTANCE exe = GetModuleHandleW(nullptr);
  fixture_register_game_class(exe);

  HMODULE runtime = LoadLibraryW(L"d3d8.dll");
  using Create = IDirect3D8*(WINAPI*)(UINT);
  const auto create = runtime != nullptr
                          ? reinterpret_cast<Create>(reinterpret_cast<void*>(
                                GetProcAddress(runtime, "Direct3DCreate8")))
                          : nullptr;
  IDirect3D8* d3d = create != nullptr ? create(D3D_SDK_VERSION) : nullptr;
  std::printf("factory=%d", d3d != nullptr ? 1 : 0);
  if (d3d == nullptr) {
    std::printf("\n");
    return 1;
  }
  std::printf(" adapters=%u", d3d->GetAdapterCount());
  if (startup_dialog) {
    const vorla::testing::GameDialogChoice choice = vorla::testing::run_game_launcher_dialog(nullptr);
    std::printf(" dialog=%d adapter=%d mode=%d acceleration=%d", choice.ended_with, choice.adapter, choice.mode,
                choice.acceleration);
    if (choice.ended_with != IDOK) {
      std::printf("\n");
      d3d->Release();
      return 0;
    }
  }

  HWND game = fixture_create_window("MaxPayne2", WS_OVERLAPPED | WS_CAPTION, nullptr, exe);
  D3DDISPLAYMODE desktop{};
  d3d->GetAdapterDisplayMode(0, &desktop);
  D3DPRESENT_PARAMETERS parameters{};
  parameters.BackBufferWidth = 64;
  parameters.BackBufferHeight = 64;
  parameters.BackBufferFormat = desktop.Format;
  parameters.BackBufferCount = 1;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.hDeviceWindow = game;
  parameters.Windowed = TRUE;
  IDirect3DDevice8* device = nullptr;
  const HRESULT created = d3d->CreateDevice(0, D3DDEVTYPE_HAL, game,
                                            D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters,
                                            &device);
  std::printf(" device=%08lx\n", static_cast<unsigned long>(created));
  std::fflush(stdout);
  if (device != nullptr) device->Release();
  d3d->Release();
  if (game != nullptr) DestroyWindow(game);
  return 0;
}
