#pragma once
// A device that only counts its references: the device and owner of
// resources under test.

#include <type_traits>

#include "runtime/interfaces/interface_ids.h"
#include "runtime/interfaces/forwarding.h"

namespace vorla::testing {

class CountingDevice final : public ForwardingDevice8<CountingDevice> {
 public:
  CountingDevice() : ForwardingDevice8(nullptr) {}
  // Answers as a device: what a surface's GetContainer asks of it.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!native::is_own_interface(iid, native::kIidDirect3DDevice8)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<Device8*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }

  ULONG references = 1;

 private:
  friend ForwardingDevice8;
  // No inner device: every other slot answers zero or nothing.
  template <typename Call>
  auto forward(Device8Slot, Call&&) {
    return std::invoke_result_t<Call>();
  }
};

}  // namespace vorla::testing
