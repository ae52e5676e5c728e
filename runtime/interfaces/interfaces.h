#pragma once
// The program's own IDirect3D8- and IDirect3DDevice8-shaped interfaces.
// Every object the runtime hands to the game as a factory or a device
// implements one of these. Their virtual tables are the platform's slot for
// slot, with the platform's calling convention (proved at compile time in
// slot_proof.cpp), so the game may hold them as the platform's interfaces.

#include <windows.h>

#include <d3d8.h>

#include "runtime/interfaces/device8_slots.h"

namespace vorla {

#define VORLA_PURE_SLOT(R, name, params, args) virtual R STDMETHODCALLTYPE name params = 0;

// IDirect3DDevice8 in its slot order: 3 slots of IUnknown, then 94.
struct Device8 : IUnknown {
  VORLA_DEVICE8_SLOTS(VORLA_PURE_SLOT)

 protected:
  ~Device8() = default;
};

// IDirect3D8 in its slot order: 3 slots of IUnknown, then 13.
struct Direct3D8 : IUnknown {
  VORLA_DIRECT3D8_SLOTS(VORLA_PURE_SLOT)

 protected:
  ~Direct3D8() = default;
};

#undef VORLA_PURE_SLOT

// The platform's view of our objects, for whoever expects the platform's
// interface (the game, the system runtime's callers). Sound at the binary
// level because the two tables are identical; this is the one place that
// relies on it. The compiler sees two unrelated classes, and where it knows
// the object's type it may treat a call through the other view as
// impossible and drop it, so the address passes through an empty asm that
// hides where it came from.
template <typename Platform, typename Ours>
Platform* opaque_view(Ours* object) {
  void* address = object;
  asm("" : "+r"(address));
  return static_cast<Platform*>(address);
}

inline IDirect3DDevice8* platform_interface(Device8* device) {
  return opaque_view<IDirect3DDevice8>(device);
}
inline IDirect3D8* platform_interface(Direct3D8* factory) {
  return opaque_view<IDirect3D8>(factory);
}

}  // namespace vorla
