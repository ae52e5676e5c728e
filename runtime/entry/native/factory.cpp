#include "runtime/entry/native/factory.h"

#include <new>

#include "runtime/core/log.h"
#include "runtime/entry/native/wrapper_identity.h"
#include "runtime/interfaces/forwarding.h"

namespace vorla::native {

class Factory;
using FactoryIdentity = WrapperIdentity<Factory, Direct3D8, kIidDirect3D8>;

// Holds one reference to the system factory, the forwarding base's inner
// factory; only device creation is its own.
class Factory final : public ForwardingDirect3D8<Factory, FactoryIdentity> {
 public:
  Factory(IDirect3D8* system, ObserverFactory observer_factory)
      : ForwardingDirect3D8(system), observer_factory_(observer_factory) {}
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window,
                                         DWORD behaviour_flags,
                                         D3DPRESENT_PARAMETERS* parameters,
                                         IDirect3DDevice8** out_device) override {
    return wrap_native_device(inner_, platform_interface(this), adapter, type, focus_window,
                              behaviour_flags, parameters, out_device, observer_factory_,
                              nullptr);
  }

 private:
  friend FactoryIdentity;

  ~Factory() { inner_->Release(); }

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
  return platform_interface(factory);
}

}  // namespace vorla::native
