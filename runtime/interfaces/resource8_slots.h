/*
 * Each table is a macro that takes another macro, X, and calls it once per method with the return
 * type, the name, the parenthesised parameters and the parenthesised argument names; the
 * parentheses keep a list's commas inside one macro argument. Declarations, enumerators and
 * compile-time checks all come from the same rows, so they cannot drift apart. A row's position
 * becomes its slot number, so moving a row changes the binary layout. Types are expanded only
 * where X uses them, so the enums here need no Direct3D header.
 */
#pragma once
// Slot tables of the resource interfaces, after IUnknown's three slots, in
// the platform's order. Rows as in device8_slots.h.

// What every resource and surface answers first: its device and private data.
#define VORLA_DEVICE_CHILD8_SLOTS(X)                                                           \
  X(HRESULT, GetDevice, (IDirect3DDevice8 * *out), (out))                                      \
  X(HRESULT, SetPrivateData, (REFGUID guid, const void* data, DWORD size, DWORD flags),        \
    (guid, data, size, flags))                                                                 \
  X(HRESULT, GetPrivateData, (REFGUID guid, void* data, DWORD* size), (guid, data, size))      \
  X(HRESULT, FreePrivateData, (REFGUID guid), (guid))

#define VORLA_RESOURCE8_SLOTS(X)                      \
  VORLA_DEVICE_CHILD8_SLOTS(X)                        \
  X(DWORD, SetPriority, (DWORD priority), (priority)) \
  X(DWORD, GetPriority, (), ())                       \
  X(void, PreLoad, (), ())                            \
  X(D3DRESOURCETYPE, GetType, (), ())

// Holds only the rows it adds: the user expands VORLA_RESOURCE8_SLOTS first, which puts these at
// slots 11 to 13. The surface table differs in carrying its device rows itself.
#define VORLA_BASETEXTURE8_SLOTS(X)          \
  X(DWORD, SetLOD, (DWORD lod), (lod))       \
  X(DWORD, GetLOD, (), ())                   \
  X(DWORD, GetLevelCount, (), ())

#define VORLA_TEXTURE8_SLOTS(X)                                                                \
  X(HRESULT, GetLevelDesc, (UINT level, D3DSURFACE_DESC * description), (level, description))  \
  X(HRESULT, GetSurfaceLevel, (UINT level, IDirect3DSurface8 * *out), (level, out))            \
  X(HRESULT, LockRect, (UINT level, D3DLOCKED_RECT * locked, const RECT* rect, DWORD flags),   \
    (level, locked, rect, flags))                                                              \
  X(HRESULT, UnlockRect, (UINT level), (level))                                                \
  X(HRESULT, AddDirtyRect, (const RECT* rect), (rect))

#define VORLA_SURFACE8_SLOTS(X)                                                                \
  VORLA_DEVICE_CHILD8_SLOTS(X)                                                                 \
  X(HRESULT, GetContainer, (REFIID iid, void** out), (iid, out))                               \
  X(HRESULT, GetDesc, (D3DSURFACE_DESC * description), (description))                         \
  X(HRESULT, LockRect, (D3DLOCKED_RECT * locked, const RECT* rect, DWORD flags),               \
    (locked, rect, flags))                                                                     \
  X(HRESULT, UnlockRect, (), ())

// Vertex and index buffers differ only in their description record.
#define VORLA_BUFFER8_SLOTS(X, Description)                                                    \
  X(HRESULT, Lock, (UINT offset, UINT size, BYTE * *data, DWORD flags), (offset, size, data, flags)) \
  X(HRESULT, Unlock, (), ())                                                                   \
  X(HRESULT, GetDesc, (Description * description), (description))
// Only GetDesc's parameter type depends on the argument. After the resource rows, Lock, Unlock and
// GetDesc land at 11, 12 and 13 in both buffers.
#define VORLA_VERTEXBUFFER8_SLOTS(X) VORLA_BUFFER8_SLOTS(X, D3DVERTEXBUFFER_DESC)
#define VORLA_INDEXBUFFER8_SLOTS(X) VORLA_BUFFER8_SLOTS(X, D3DINDEXBUFFER_DESC)

// Keeps the name and drops the other columns. The trailing comma is why Count can follow a table
// without a comma of its own.
#define VORLA_RESOURCE_SLOT_ENUMERATOR(R, name, params, args) name,

namespace vorla {

// Slot numbers of each resource interface, IUnknown's three first.
enum class Texture8Slot : unsigned {
  QueryInterface,
  AddRef,
  Release,
  // The order follows the inheritance chain: resource rows take 3 to 10, base texture rows 11 to
  // 13 and texture rows 14 to 18, which leaves Count at 19.
  VORLA_RESOURCE8_SLOTS(VORLA_RESOURCE_SLOT_ENUMERATOR)
  VORLA_BASETEXTURE8_SLOTS(VORLA_RESOURCE_SLOT_ENUMERATOR)
  VORLA_TEXTURE8_SLOTS(VORLA_RESOURCE_SLOT_ENUMERATOR) Count
};
// Scoped, since names recur at other positions: LockRect is 9 here but 16 in Texture8Slot.
enum class Surface8Slot : unsigned {
  QueryInterface,
  AddRef,
  Release,
  VORLA_SURFACE8_SLOTS(VORLA_RESOURCE_SLOT_ENUMERATOR) Count
};
enum class VertexBuffer8Slot : unsigned {
  QueryInterface,
  AddRef,
  Release,
  VORLA_RESOURCE8_SLOTS(VORLA_RESOURCE_SLOT_ENUMERATOR)
  VORLA_VERTEXBUFFER8_SLOTS(VORLA_RESOURCE_SLOT_ENUMERATOR) Count
};
enum class IndexBuffer8Slot : unsigned {
  QueryInterface,
  AddRef,
  Release,
  VORLA_RESOURCE8_SLOTS(VORLA_RESOURCE_SLOT_ENUMERATOR)
  VORLA_INDEXBUFFER8_SLOTS(VORLA_RESOURCE_SLOT_ENUMERATOR) Count
};
// Catches a row added or dropped, but not two rows swapped, which leave Count as it is; the offset
// checks in slot_proof.cpp catch those.
static_assert(static_cast<unsigned>(Texture8Slot::Count) == 19);
static_assert(static_cast<unsigned>(Surface8Slot::Count) == 11);
static_assert(static_cast<unsigned>(VertexBuffer8Slot::Count) == 14);
static_assert(static_cast<unsigned>(IndexBuffer8Slot::Count) == 14);

}  // namespace vorla
