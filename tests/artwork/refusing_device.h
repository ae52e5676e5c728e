// Wine's device, except for the one call it refuses: failures Wine's device
// does not produce for valid calls.
#pragma once

#include <type_traits>

#include "runtime/interfaces/forwarding.h"

namespace vorla::artwork::test {

class RefusingDevice final : public ForwardingDevice8<RefusingDevice> {
 public:
  RefusingDevice(IDirect3DDevice8* inner, Device8Slot refused) : ForwardingDevice8(inner), refused_(refused) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return inner_->QueryInterface(iid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

 private:
  friend ForwardingDevice8;
  template <typename Call>
  decltype(auto) forward(Device8Slot slot, Call&& call) {
    if constexpr (std::is_same_v<std::invoke_result_t<Call>, HRESULT>) {
      if (slot == refused_) return HRESULT{D3DERR_INVALIDCALL};
    }
    return call();
  }
  Device8Slot refused_;
};

}  // namespace vorla::artwork::test
