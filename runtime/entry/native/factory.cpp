/*
 * Puts the system's IDirect3D8 behind a wrapper that forwards its calls except CreateDevice, which
 * goes through wrap_native_device so that the new device is wrapped and observed too.
 */
#include "runtime/entry/native/factory.h"

#include <new>

#include "runtime/core/direct3d8_forwarding.h"
#include "runtime/core/log.h"
#include "runtime/entry/native/wrapper_identity.h"

namespace vorla::native {

class Factory final
    : public Direct3D8Forwarding<WrapperIdentity<Factory, IDirect3D8, kIidDirect3D8>> {
 public:
  Factory(IDirect3D8* system, ObserverFactory observer_factory)
      : Direct3D8Forwarding(system), observer_factory_(observer_factory) {}
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window,
                                         DWORD behaviour_flags,
                                         D3DPRESENT_PARAMETERS* parameters,
                                         IDirect3DDevice8** out_device) override {
    // Passing `this` makes the device's GetDirect3D lead back to this wrapper instead of the
    // system object; the null caps leave GetDeviceCaps to the system device.
    return wrap_native_device(inner_, this, adapter, type, focus_window, behaviour_flags,
                              parameters, out_device, observer_factory_, nullptr);
  }

 private:
  friend class WrapperIdentity<Factory, IDirect3D8, kIidDirect3D8>;

  // Reached from Release at count zero; gives back the system reference taken over at
  // construction.
  ~Factory() { inner_->Release(); }

  ObserverFactory observer_factory_;
};

IDirect3D8* make_native_factory(IDirect3D8* system_factory, ObserverFactory observer_factory) {
  if (system_factory == nullptr) return nullptr;
  Factory* factory = new (std::nothrow) Factory(system_factory, observer_factory);
  if (factory == nullptr) {
    // Ownership came with the call, so the reference must be dropped here too.
    system_factory->Release();
    log_message(LogLevel::Error, "Native D3D8 factory allocation failed");
    return nullptr;
  }
  return factory;
}

}  // namespace vorla::native
