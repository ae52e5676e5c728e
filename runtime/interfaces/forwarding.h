#pragma once
// The forwarding bases: every device or factory slot calls the same slot of
// an inner object with the same arguments and returns its result. Wrappers
// and test doubles derive from them and override only the slots they change.
//
// `Derived` may hide `forward(slot, call)` to run something around every
// forwarded call (a timer, a journal); `call()` makes the inner call. A
// double without an inner object hides it and never invokes `call`.
// `Base` supplies the IUnknown part; it is or derives from `Device8` /
// `Direct3D8` (or, for test doubles, the platform interface itself).

#include "runtime/interfaces/interfaces.h"

namespace vorla {

#define VORLA_FORWARDED_SLOT(Slot, R, name, params, args)                        \
  R STDMETHODCALLTYPE name params override {                                     \
    return static_cast<Derived*>(this)->forward(Slot::name,                      \
                                                [&]() -> R { return inner_->name args; }); \
  }
#define VORLA_FORWARDED_DEVICE_SLOT(R, name, params, args) \
  VORLA_FORWARDED_SLOT(Device8Slot, R, name, params, args)
#define VORLA_FORWARDED_FACTORY_SLOT(R, name, params, args) \
  VORLA_FORWARDED_SLOT(Direct3D8Slot, R, name, params, args)

template <typename Derived, typename Base = Device8>
class ForwardingDevice8 : public Base {
 public:
  VORLA_DEVICE8_SLOTS(VORLA_FORWARDED_DEVICE_SLOT)

 protected:
  explicit ForwardingDevice8(IDirect3DDevice8* inner) : inner_(inner) {}
  ~ForwardingDevice8() = default;

  template <typename Call>
  decltype(auto) forward(Device8Slot, Call&& call) {
    return call();
  }

  // Not owned here: each derived class decides what it holds.
  IDirect3DDevice8* inner_;
};

template <typename Derived, typename Base = Direct3D8>
class ForwardingDirect3D8 : public Base {
 public:
  VORLA_DIRECT3D8_SLOTS(VORLA_FORWARDED_FACTORY_SLOT)

 protected:
  explicit ForwardingDirect3D8(IDirect3D8* inner) : inner_(inner) {}
  ~ForwardingDirect3D8() = default;

  template <typename Call>
  decltype(auto) forward(Direct3D8Slot, Call&& call) {
    return call();
  }

  IDirect3D8* inner_;
};

#undef VORLA_FORWARDED_FACTORY_SLOT
#undef VORLA_FORWARDED_DEVICE_SLOT
#undef VORLA_FORWARDED_SLOT

}  // namespace vorla
