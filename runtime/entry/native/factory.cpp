#include "runtime/entry/native/factory.h"

#include <new>

#include "runtime/core/log.h"
#include "runtime/entry/native/wrapper_identity.h"

namespace vorla::native {

class Factory final : public WrapperIdentity<Factory, IDirect3D8, kIidDirect3D8> {
 public:
  Factory(IDirect3D8* system, ObserverFactory observer_factory)
      : system_(system), observer_factory_(observer_factory) {}
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  HRESULT STDMETHODCALLTYPE RegisterSoftwareDevice(void* initialize) override {
    return system_->RegisterSoftwareDevice(initialize);
  }
  UINT STDMETHODCALLTYPE GetAdapterCount() override { return system_->GetAdapterCount(); }
  HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT adapter, DWORD flags,
                                                 D3DADAPTER_IDENTIFIER8* identifier) override {
    return system_->GetAdapterIdentifier(adapter, flags, identifier);
  }
  UINT STDMETHODCALLTYPE GetAdapterModeCount(UINT adapter) override {
    return system_->GetAdapterModeCount(adapter);
  }
  HRESULT STDMETHODCALLTYPE EnumAdapterModes(UINT adapter, UINT mode,
                                             D3DDISPLAYMODE* out) override {
    return system_->EnumAdapterModes(adapter, mode, out);
  }
  HRESULT STDMETHODCALLTYPE GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* out) override {
    return system_->GetAdapterDisplayMode(adapter, out);
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceType(UINT adapter, D3DDEVTYPE type,
                                            D3DFORMAT display_format,
                                            D3DFORMAT back_buffer_format,
                                            WINBOOL windowed) override {
    return system_->CheckDeviceType(adapter, type, display_format, back_buffer_format,
                                    windowed);
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceFormat(UINT adapter, D3DDEVTYPE type,
                                              D3DFORMAT adapter_format, DWORD usage,
                                              D3DRESOURCETYPE resource_type,
                                              D3DFORMAT check_format) override {
    return system_->CheckDeviceFormat(adapter, type, adapter_format, usage, resource_type,
                                      check_format);
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceMultiSampleType(UINT adapter, D3DDEVTYPE type,
                                                       D3DFORMAT surface_format,
                                                       WINBOOL windowed,
                                                       D3DMULTISAMPLE_TYPE samples) override {
    return system_->CheckDeviceMultiSampleType(adapter, type, surface_format, windowed,
                                               samples);
  }
  HRESULT STDMETHODCALLTYPE CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type,
                                                   D3DFORMAT adapter_format,
                                                   D3DFORMAT render_target_format,
                                                   D3DFORMAT depth_format) override {
    return system_->CheckDepthStencilMatch(adapter, type, adapter_format,
                                           render_target_format, depth_format);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT adapter, D3DDEVTYPE type,
                                          D3DCAPS8* caps) override {
    return system_->GetDeviceCaps(adapter, type, caps);
  }
  HMONITOR STDMETHODCALLTYPE GetAdapterMonitor(UINT adapter) override {
    return system_->GetAdapterMonitor(adapter);
  }
  HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window,
                                         DWORD behaviour_flags,
                                         D3DPRESENT_PARAMETERS* parameters,
                                         IDirect3DDevice8** out_device) override {
    return wrap_native_device(system_, this, adapter, type, focus_window, behaviour_flags,
                              parameters, out_device, observer_factory_, nullptr);
  }

 private:
  friend class WrapperIdentity<Factory, IDirect3D8, kIidDirect3D8>;

  ~Factory() { system_->Release(); }

  IDirect3D8* system_;
  ObserverFactory observer_factory_;
};

IDirect3D8* make_native_factory(IDirect3D8* system_factory, ObserverFactory observer_factory) {
  if (system_factory == nullptr) return nullptr;
  Factory* factory = new (std::nothrow) Factory(system_factory, observer_factory);
  if (factory == nullptr) {
    system_factory->Release();
    log_message(LogLevel::Error, "Native D3D8 factory allocation failed");
    return nullptr;
  }
  return factory;
}

}  // namespace vorla::native
