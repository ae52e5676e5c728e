#pragma once
// The system's own Direct3D 8 for tests that compare with it or run our code
// over it, and COM ownership for what it hands out.

#include <windows.h>

#include <d3d8.h>

#include <memory>
#include <string>

namespace vorla::testing {

// Owns one COM reference and releases it with the pointer.
template <typename Interface>
struct Releaser {
  void operator()(Interface* object) const {
    if (object != nullptr) object->Release();
  }
};
template <typename Interface>
using Com = std::unique_ptr<Interface, Releaser<Interface>>;

// The back buffer of a test device; a size of zero takes the window's client
// area.
struct BackBuffer {
  UINT width = 0;
  UINT height = 0;
  bool depth = false;  // an automatic D24S8 depth-stencil buffer
};

// Wine's own Direct3D 8, loaded from the system folder so that no runtime of
// ours beside the test program is picked up; the factory is released before
// the library is unloaded.
class SystemDirect3D {
 public:
  SystemDirect3D() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    module_ = LoadLibraryExW((std::wstring(folder, length) + L"\\d3d8.dll").c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module_ == nullptr) return;
    using Create = IDirect3D8*(WINAPI*)(UINT);
    const auto create = reinterpret_cast<Create>(
        reinterpret_cast<void*>(GetProcAddress(module_, "Direct3DCreate8")));
    if (create != nullptr) factory_.reset(create(D3D_SDK_VERSION));
  }
  ~SystemDirect3D() {
    factory_.reset();
    if (module_ != nullptr) FreeLibrary(module_);
  }
  SystemDirect3D(const SystemDirect3D&) = delete;
  SystemDirect3D& operator=(const SystemDirect3D&) = delete;

  // Null when the library or its factory could not be had.
  IDirect3D8* factory() const { return factory_.get(); }

  // A windowed device with software vertex processing on `window`; the
  // creation's result, `device` set only on success.
  HRESULT create_device(HWND window, const BackBuffer& back_buffer,
                        Com<IDirect3DDevice8>& device) const {
    if (factory_ == nullptr) return D3DERR_NOTAVAILABLE;
    D3DPRESENT_PARAMETERS parameters{};
    parameters.Windowed = TRUE;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferWidth = back_buffer.width;
    parameters.BackBufferHeight = back_buffer.height;
    parameters.EnableAutoDepthStencil = back_buffer.depth ? TRUE : FALSE;
    if (back_buffer.depth) parameters.AutoDepthStencilFormat = D3DFMT_D24S8;
    parameters.hDeviceWindow = window;
    IDirect3DDevice8* created = nullptr;
    const HRESULT result =
        factory_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &created);
    if (SUCCEEDED(result)) device.reset(created);
    return result;
  }

 private:
  HMODULE module_ = nullptr;
  Com<IDirect3D8> factory_;
};

}  // namespace vorla::testing
