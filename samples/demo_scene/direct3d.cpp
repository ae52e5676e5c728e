/*
 * Sets up the device in one constructor: it looks up the factory's entry point in the loaded
 * library, reads the desktop format, picks back buffer and depth formats against it, then creates
 * the windowed device. The choices must run in that order, because the depth test needs the back
 * buffer format and both need the display's. Failures are reported under the name of the call.
 */
#include "samples/demo_scene/direct3d.h"

#include "samples/demo_scene/failure.h"

namespace vorla::demo {
namespace {

using Direct3DCreate8Fn = IDirect3D8*(WINAPI*)(UINT);

// X8R8G8B8 when the display can take it, else the display's own format.
D3DFORMAT choose_back_buffer_format(IDirect3D8* factory, D3DFORMAT display) {
  const HRESULT supported =
      factory->CheckDeviceType(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, display, D3DFMT_X8R8G8B8, TRUE);
  return SUCCEEDED(supported) ? D3DFMT_X8R8G8B8 : display;
}

// Prefers 24 bits of depth with stencil over plain 16. A format has to pass both tests: it exists
// as a depth surface in this display mode, and it can be paired with the chosen back buffer
// format.
D3DFORMAT choose_depth_format(IDirect3D8* factory, D3DFORMAT display, D3DFORMAT back_buffer) {
  for (const D3DFORMAT depth : {D3DFMT_D24S8, D3DFMT_D16}) {
    if (SUCCEEDED(factory->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, display,
                                             D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, depth)) &&
        SUCCEEDED(factory->CheckDepthStencilMatch(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, display,
                                                  back_buffer, depth))) {
      return depth;
    }
  }
  throw CallFailed("CheckDepthStencilMatch (no D24S8 or D16)", D3DERR_NOTAVAILABLE);
}

}  // namespace

Direct3D::Library::Library() : module_(LoadLibraryW(L"d3d8.dll")) {
  if (module_ == nullptr) fail_with_last_error("LoadLibraryW(d3d8.dll)");
}

Direct3D::Library::~Library() { FreeLibrary(module_); }

Direct3D::Direct3D(HWND window, UINT width, UINT height)  {
  // library_ is a member, so it is built before this body runs and the module is already loaded
  // here.
  const auto create = reinterpret_cast<Direct3DCreate8Fn>(
      reinterpret_cast<void*>(GetProcAddress(library_.get(), "Direct3DCreate8")));
  if (create == nullptr) fail_with_last_error("GetProcAddress(Direct3DCreate8)");
  factory_ = ComPtr<IDirect3D8>(create(D3D_SDK_VERSION));
  if (!factory_) throw CallFailed("Direct3DCreate8", E_FAIL);

  D3DDISPLAYMODE display{};
  check(factory_->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &display), "GetAdapterDisplayMode");
  back_buffer_format_ = choose_back_buffer_format(factory_.get(), display.Format);

  D3DPRESENT_PARAMETERS parameters{};
  parameters.BackBufferWidth = width;
  parameters.BackBufferHeight = height;
  parameters.BackBufferFormat = back_buffer_format_;
  parameters.BackBufferCount = 1;
  // Discard leaves the back buffer undefined after Present, so its pixels have to be read before
  // that call.
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.hDeviceWindow = window;
  parameters.Windowed = TRUE;
  parameters.EnableAutoDepthStencil = TRUE;
  parameters.AutoDepthStencilFormat =
      choose_depth_format(factory_.get(), display.Format, back_buffer_format_);
  parameters.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
  check(factory_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, device_.put()),
        "CreateDevice");
}

}  // namespace vorla::demo
