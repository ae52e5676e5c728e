#include "runtime/audio/xaudio2_api.h"

#include <mutex>
#include <string>
#include <type_traits>

namespace vorla::audio {
namespace {

#if defined(__i386__)
// Only i686 has more than one calling convention: a wrong one here compiles,
// passes every 64-bit test and corrupts the game's stack on the first call.
static_assert(std::is_same_v<decltype(&::XAudio2Create), XAudio2CreateFn>,
              "XAudio2Create is WINAPI");
static_assert(!std::is_same_v<X3dAudioCalculateFn,
                              void(__stdcall*)(const X3dHandle, const X3dListener*,
                                               const X3dEmitter*, UINT32, X3dDspSettings*)>,
              "X3DAudioCalculate is cdecl");
static_assert(!std::is_same_v<X3dAudioInitializeFn, HRESULT(__stdcall*)(UINT32, float, X3dHandle)>,
              "X3DAudioInitialize is cdecl");
static_assert(!std::is_same_v<CreateAudioReverbFn, HRESULT(__cdecl*)(IUnknown**)>,
              "CreateAudioReverb is WINAPI");
#endif

std::mutex g_mutex;
XAudio2Api g_api{};
bool g_loaded = false;

template <class Fn>
bool resolve(HMODULE module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return out != nullptr;
}

}  // namespace

HRESULT hresult_from_system_error(DWORD error) {
  const auto code = static_cast<HRESULT>(error);
  if (code <= 0) return code;
  return static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

const XAudio2Api* xaudio2_api(HRESULT& error) {
  std::lock_guard lock(g_mutex);
  if (g_loaded) return &g_api;
  // Pinned for the process: voices created from it outlive any one engine's
  // view of it, and callbacks may still run during an engine's teardown.
  HMODULE module = LoadLibraryExW(L"xaudio2_9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    error = hresult_from_system_error(GetLastError());
    return nullptr;
  }
  XAudio2Api api{};
  const bool versioned = resolve(module, "XAudio2CreateWithVersionInfo", api.create_with_version_info);
  const bool ok = (versioned || resolve(module, "XAudio2Create", api.create)) &&
                  resolve(module, "CreateAudioReverb", api.create_audio_reverb) &&
                  resolve(module, "X3DAudioInitialize", api.x3daudio_initialize) &&
                  resolve(module, "X3DAudioCalculate", api.x3daudio_calculate);
  if (!ok) {
    error = hresult_from_system_error(GetLastError());
    FreeLibrary(module);
    return nullptr;
  }
  g_api = api;
  g_loaded = true;
  return &g_api;
}

}  // namespace vorla::audio
