// Compile-time proof that the slot table is the platform's interface: each
// slot sits at the platform's offset and has the platform's function type,
// calling convention included (which only the i686 build can tell apart).
// Built with the platform's C view of its interfaces, where each virtual
// table is a plain record of function pointers.

#define CINTERFACE
#include <windows.h>

#include <d3d8.h>

#include <cstddef>
#include <type_traits>

#include "runtime/interfaces/device8_slots.h"

namespace vorla {
namespace {

#define VORLA_WITH_THIS(...) (This* self __VA_OPT__(, ) __VA_ARGS__)
#define VORLA_APPLY(macro, arguments) macro arguments

#define VORLA_PROVE_SLOT(Table, Slots, R, name, params, args)                              \
  static_assert(offsetof(Table, name) == sizeof(void*) * static_cast<unsigned>(Slots::name), \
                "slot " #name " is out of place");                                         \
  static_assert(std::is_same_v<decltype(Table::name),                                      \
                               R(STDMETHODCALLTYPE*) VORLA_APPLY(VORLA_WITH_THIS, params)>, \
                "slot " #name " differs from the platform's");

namespace device {
using This = IDirect3DDevice8;
#define VORLA_PROVE_DEVICE_SLOT(R, name, params, args) \
  VORLA_PROVE_SLOT(IDirect3DDevice8Vtbl, Device8Slot, R, name, params, args)
VORLA_PROVE_DEVICE_SLOT(HRESULT, QueryInterface, (REFIID iid, void** out), ())
VORLA_PROVE_DEVICE_SLOT(ULONG, AddRef, (), ())
VORLA_PROVE_DEVICE_SLOT(ULONG, Release, (), ())
VORLA_DEVICE8_SLOTS(VORLA_PROVE_DEVICE_SLOT)
static_assert(sizeof(IDirect3DDevice8Vtbl) ==
              sizeof(void*) * static_cast<unsigned>(Device8Slot::Count));
}  // namespace device

namespace factory {
using This = IDirect3D8;
#define VORLA_PROVE_FACTORY_SLOT(R, name, params, args) \
  VORLA_PROVE_SLOT(IDirect3D8Vtbl, Direct3D8Slot, R, name, params, args)
VORLA_PROVE_FACTORY_SLOT(HRESULT, QueryInterface, (REFIID iid, void** out), ())
VORLA_PROVE_FACTORY_SLOT(ULONG, AddRef, (), ())
VORLA_PROVE_FACTORY_SLOT(ULONG, Release, (), ())
VORLA_DIRECT3D8_SLOTS(VORLA_PROVE_FACTORY_SLOT)
static_assert(sizeof(IDirect3D8Vtbl) ==
              sizeof(void*) * static_cast<unsigned>(Direct3D8Slot::Count));
}  // namespace factory

}  // namespace
}  // namespace vorla
