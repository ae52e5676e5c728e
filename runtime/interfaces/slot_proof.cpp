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
#include "runtime/interfaces/resource8_slots.h"

namespace vorla {
namespace {

// Turns a row's parameters into those of the C view, where the object is an explicit first
// argument: (DWORD lod) becomes (This* self, DWORD lod). __VA_OPT__ adds the comma only when
// parameters follow, so () becomes (This* self). The name This is looked up where the macro
// expands, so each proof namespace supplies its own.
#define VORLA_WITH_THIS(...) (This* self __VA_OPT__(, ) __VA_ARGS__)
// Sets a macro's name beside an already parenthesised list, so the rescan sees a call with the
// list's contents as its arguments.
#define VORLA_APPLY(macro, arguments) macro arguments

// Offsets are counted in pointers: GetDevice is slot 3 of a texture, so it must sit at byte 12 on
// i686. The second check compares whole function pointer types, so a different return type,
// parameter or calling convention stops the build. The args column takes no part; it is accepted
// because the rows carry it.
#define VORLA_PROVE_SLOT(Table, Slots, R, name, params, args)                              \
  static_assert(offsetof(Table, name) == sizeof(void*) * static_cast<unsigned>(Slots::name), \
                "slot " #name " is out of place");                                         \
  static_assert(std::is_same_v<decltype(Table::name),                                      \
                               R(STDMETHODCALLTYPE*) VORLA_APPLY(VORLA_WITH_THIS, params)>, \
                "slot " #name " differs from the platform's");

// Each interface: IUnknown's slots, then its tables in order, and nothing
// after them.
#define VORLA_PROVE_INTERFACE(Interface, Slots, ...)                                         \
  namespace proof_##Interface {                                                            \
  using This = I##Interface;                                                               \
  VORLA_PROVE_SLOT(I##Interface##Vtbl, Slots, HRESULT, QueryInterface,                    \
                   (REFIID iid, void** out), ())                                           \
  VORLA_PROVE_SLOT(I##Interface##Vtbl, Slots, ULONG, AddRef, (), ())                       \
  VORLA_PROVE_SLOT(I##Interface##Vtbl, Slots, ULONG, Release, (), ())                      \
  __VA_ARGS__                                                                              \
  static_assert(sizeof(I##Interface##Vtbl) ==                                              \
                sizeof(void*) * static_cast<unsigned>(Slots::Count));                      \
  }

// Rows have four columns, so each adapter supplies the two that VORLA_PROVE_SLOT still needs: the
// platform's table and the enum with the positions. Both must belong to the same interface.
#define VORLA_PROVE_DEVICE_SLOT(R, name, params, args) \
  VORLA_PROVE_SLOT(IDirect3DDevice8Vtbl, Device8Slot, R, name, params, args)
#define VORLA_PROVE_FACTORY_SLOT(R, name, params, args) \
  VORLA_PROVE_SLOT(IDirect3D8Vtbl, Direct3D8Slot, R, name, params, args)
#define VORLA_PROVE_TEXTURE_SLOT(R, name, params, args) \
  VORLA_PROVE_SLOT(IDirect3DTexture8Vtbl, Texture8Slot, R, name, params, args)
#define VORLA_PROVE_SURFACE_SLOT(R, name, params, args) \
  VORLA_PROVE_SLOT(IDirect3DSurface8Vtbl, Surface8Slot, R, name, params, args)
// The shared resource rows are proved again for each buffer, since each platform table has its own
// copy of those slots, taking its own object type.
#define VORLA_PROVE_VERTEX_BUFFER_SLOT(R, name, params, args) \
  VORLA_PROVE_SLOT(IDirect3DVertexBuffer8Vtbl, VertexBuffer8Slot, R, name, params, args)
#define VORLA_PROVE_INDEX_BUFFER_SLOT(R, name, params, args) \
  VORLA_PROVE_SLOT(IDirect3DIndexBuffer8Vtbl, IndexBuffer8Slot, R, name, params, args)

// Offsets come from the enums, so the order of the tables within a call does not affect the
// result, but a table left out goes unchecked: without VORLA_BASETEXTURE8_SLOTS the texture's size
// check would still pass at 19 pointers, because Count includes those rows.
VORLA_PROVE_INTERFACE(Direct3DDevice8, Device8Slot, VORLA_DEVICE8_SLOTS(VORLA_PROVE_DEVICE_SLOT))
VORLA_PROVE_INTERFACE(Direct3D8, Direct3D8Slot, VORLA_DIRECT3D8_SLOTS(VORLA_PROVE_FACTORY_SLOT))
VORLA_PROVE_INTERFACE(Direct3DTexture8, Texture8Slot,
                      VORLA_RESOURCE8_SLOTS(VORLA_PROVE_TEXTURE_SLOT)
                      VORLA_BASETEXTURE8_SLOTS(VORLA_PROVE_TEXTURE_SLOT)
                      VORLA_TEXTURE8_SLOTS(VORLA_PROVE_TEXTURE_SLOT))
VORLA_PROVE_INTERFACE(Direct3DSurface8, Surface8Slot,
                      VORLA_SURFACE8_SLOTS(VORLA_PROVE_SURFACE_SLOT))
VORLA_PROVE_INTERFACE(Direct3DVertexBuffer8, VertexBuffer8Slot,
                      VORLA_RESOURCE8_SLOTS(VORLA_PROVE_VERTEX_BUFFER_SLOT)
                      VORLA_VERTEXBUFFER8_SLOTS(VORLA_PROVE_VERTEX_BUFFER_SLOT))
VORLA_PROVE_INTERFACE(Direct3DIndexBuffer8, IndexBuffer8Slot,
                      VORLA_RESOURCE8_SLOTS(VORLA_PROVE_INDEX_BUFFER_SLOT)
                      VORLA_INDEXBUFFER8_SLOTS(VORLA_PROVE_INDEX_BUFFER_SLOT))

}  // namespace
}  // namespace vorla
