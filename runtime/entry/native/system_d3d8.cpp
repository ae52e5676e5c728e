/*
 * Loads d3d8.dll from the system folder by full path and looks up its exports, once per process.
 * The state word decides which thread loads and tells readers when the plain pointer fields may be
 * read. Those fields are therefore written before the state becomes ready, and a failure stores
 * its error before the state becomes failed.
 */
#include "runtime/entry/native/system_d3d8.h"

#include <cwchar>

#include "runtime/core/log.h"

namespace vorla::native {
namespace {

constexpr UINT kPathChars = 260;
// Room for the file name after the folder; a longer folder is refused
// rather than cut.
constexpr UINT kLongestFolder = 250;
constexpr wchar_t kFileName[] = L"\\d3d8.dll";

template <typename Function>
Function resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

uint32_t SystemD3D8::fail(DWORD error) {
  // The error goes first, so a thread that sees kSystemFailed also reads its cause. A zero error
  // is replaced, since it would read as success.
  error_.store(error == 0 ? ERROR_DLL_INIT_FAILED : error, std::memory_order_release);
  state_.store(kSystemFailed, std::memory_order_release);
  return kSystemFailed;
}

DWORD SystemD3D8::refusal_error() const {
  return state() == kSystemLoading ? ERROR_BUSY : error();
}

uint32_t SystemD3D8::load(HMODULE runtime_module) {
  uint32_t seen = state();
  if (seen != kSystemNotLoaded) return seen;
  // One thread wins the move to loading. For a loser the exchange writes the current state into
  // `seen`, which is returned without waiting.
  if (!state_.compare_exchange_strong(seen, kSystemLoading, std::memory_order_acq_rel)) {
    return seen;
  }

  wchar_t path[kPathChars] = {};
  const UINT length = GetSystemDirectoryW(path, kPathChars);
  // A buffer that is too small makes the call return the size it needs, so large values are
  // refused here as well. The longest accepted folder, 249 characters, plus the 9 of the file name
  // gives 258 and leaves room for the terminator.
  if (length == 0 || length >= kLongestFolder ||
      length + std::wcslen(kFileName) >= kPathChars) {
    const DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    log_message(LogLevel::Error, "Backend native: cannot resolve system D3D8 path; error=%lu",
                static_cast<unsigned long>(error));
    return fail(error);
  }
  std::wcscat(path, kFileName);

  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  DWORD load_error = module == nullptr ? GetLastError() : 0;
  if (module != nullptr && module == runtime_module) {
    // The system folder handed back this runtime: forwarding to it would
    // recurse into ourselves.
    FreeLibrary(module);
    module = nullptr;
    load_error = ERROR_INVALID_DLL;
  }
  if (module == nullptr) {
    const DWORD error = load_error == 0 ? ERROR_DLL_INIT_FAILED : load_error;
    log_message(LogLevel::Error, "Backend native: cannot load system D3D8; error=%lu",
                static_cast<unsigned long>(error));
    return fail(error);
  }

  create_ = resolve<SystemCreateFn>(module, "Direct3DCreate8");
  if (create_ == nullptr) {
    log_message(LogLevel::Error, "Backend native: Direct3DCreate8 export missing");
    FreeLibrary(module);
    return fail(ERROR_PROC_NOT_FOUND);
  }
  // These three exports may be missing: a null pointer is kept and the load still succeeds.
  debug_set_mute_ = resolve<SystemDebugSetMuteFn>(module, "DebugSetMute");
  validate_pixel_shader_ = resolve<SystemValidatePixelShaderFn>(module, "ValidatePixelShader");
  validate_vertex_shader_ =
      resolve<SystemValidateVertexShaderFn>(module, "ValidateVertexShader");
  module_ = module;
  log_message(LogLevel::Info,
              "Backend native ready: path='%ls' create=1 mute=%d pixel=%d vertex=%d", path,
              debug_set_mute_ != nullptr ? 1 : 0, validate_pixel_shader_ != nullptr ? 1 : 0,
              validate_vertex_shader_ != nullptr ? 1 : 0);
  state_.store(kSystemReady, std::memory_order_release);
  return kSystemReady;
}

SystemD3D8& system_d3d8() {
  static SystemD3D8 instance;
  return instance;
}

}  // namespace vorla::native
