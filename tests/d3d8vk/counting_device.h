#pragma once
// A device that only counts its references: the device and owner of
// resources under test.

#include <type_traits>

#include "runtime/interfaces/forwarding.h"

namespace vorla::testing {

class CountingDevice final : public ForwardingDevice8<CountingDevice> {
 public:
  CountingDevice() : ForwardingDevice8(nullptr) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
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
