#pragma once
// The IUnknown part of the native wrappers: each answers as IUnknown and as
// its one interface, and owns itself through its reference count.

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "runtime/interfaces/interface_ids.h"

namespace vorla::native {

// `Wrapper` is the final class that implements the rest of `Interface`. Its
// destructor stays private; it befriends this base, which deletes it when the
// last reference goes. The three calls are resolved here, not through the
// table, since the wrapper cannot override them.
template <typename Wrapper, typename Interface, const GUID& kOwnIid>
class WrapperIdentity : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) final {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!is_own_interface(iid, kOwnIid)) return E_NOINTERFACE;
    ++references_;
    *out = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() final { return static_cast<ULONG>(++references_); }
  ULONG STDMETHODCALLTYPE Release() final {
    const int32_t left = --references_;
    if (left == 0) delete static_cast<Wrapper*>(this);
    return static_cast<ULONG>(left);
  }

 protected:
  WrapperIdentity() = default;
  ~WrapperIdentity() = default;

 private:
  // One for the reference its creator hands out.
  std::atomic<int32_t> references_{1};
};

}  // namespace vorla::native
