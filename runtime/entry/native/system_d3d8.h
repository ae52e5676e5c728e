#pragma once
// The system's own Direct3D 8 runtime, loaded once on first need from the
// Windows system folder only, and the four entry points the runtime uses.

#include <windows.h>

#include <d3d8.h>

#include <atomic>
#include <cstdint>

namespace vorla::native {

// Load states; a load moves 0 -> 1 -> 2 or 3 once and never back.
inline constexpr uint32_t kSystemNotLoaded = 0;
inline constexpr uint32_t kSystemLoading = 1;
inline constexpr uint32_t kSystemReady = 2;
inline constexpr uint32_t kSystemFailed = 3;

using SystemCreateFn = IDirect3D8*(WINAPI*)(UINT);
using SystemDebugSetMuteFn = void(WINAPI*)();
using SystemValidatePixelShaderFn = HRESULT(WINAPI*)(const DWORD*, const D3DCAPS8*, BOOL, char**);
using SystemValidateVertexShaderFn = HRESULT(WINAPI*)(const DWORD*, const DWORD*,
                                                      const D3DCAPS8*, BOOL, char**);

class SystemD3D8 {
 public:
  SystemD3D8() = default;
  SystemD3D8(const SystemD3D8&) = delete;
  SystemD3D8& operator=(const SystemD3D8&) = delete;

  // Loads once; a caller arriving while another loads gets kSystemLoading
  // and does not wait. A module that turns out to be `runtime_module` (the
  // runtime itself) is refused. Failures are final.
  uint32_t load(HMODULE runtime_module);

  uint32_t state() const { return state_.load(std::memory_order_acquire); }
  // The Windows error of a failed load.
  DWORD error() const { return error_.load(std::memory_order_acquire); }
  // The thread's last error for a refused call: busy while loading, else
  // the stored failure.
  DWORD refusal_error() const;

  // Valid in kSystemReady; create is never null there, the others may be.
  HMODULE module() const { return module_; }
  SystemCreateFn create() const { return create_; }
  SystemDebugSetMuteFn debug_set_mute() const { return debug_set_mute_; }
  SystemValidatePixelShaderFn validate_pixel_shader() const { return validate_pixel_shader_; }
  SystemValidateVertexShaderFn validate_vertex_shader() const {
    return validate_vertex_shader_;
  }

 private:
  uint32_t fail(DWORD error);

  std::atomic<uint32_t> state_{kSystemNotLoaded};
  std::atomic<DWORD> error_{0};
  // Written by the one loader before the state is released as ready.
  HMODULE module_ = nullptr;
  SystemCreateFn create_ = nullptr;
  SystemDebugSetMuteFn debug_set_mute_ = nullptr;
  SystemValidatePixelShaderFn validate_pixel_shader_ = nullptr;
  SystemValidateVertexShaderFn validate_vertex_shader_ = nullptr;
};

// The process-wide system runtime of the native back end.
SystemD3D8& system_d3d8();

}  // namespace vorla::native
