#pragma once
// The program's own resource interfaces, in the platform's slot order, and
// the private identity interface through which other subsystems read a
// texture's identity and revision. Every slot is pure.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

#include "runtime/interfaces/interfaces.h"
#include "runtime/interfaces/resource8_slots.h"

namespace vorla {

#define VORLA_PURE_RESOURCE_SLOT(R, name, params, args) virtual R STDMETHODCALLTYPE name params = 0;

struct Resource8 : IUnknown {
  VORLA_RESOURCE8_SLOTS(VORLA_PURE_RESOURCE_SLOT)

 protected:
  ~Resource8() = default;
};

struct BaseTexture8 : Resource8 {
  VORLA_BASETEXTURE8_SLOTS(VORLA_PURE_RESOURCE_SLOT)

 protected:
  ~BaseTexture8() = default;
};

struct Texture8 : BaseTexture8 {
  VORLA_TEXTURE8_SLOTS(VORLA_PURE_RESOURCE_SLOT)

 protected:
  ~Texture8() = default;
};

struct Surface8 : IUnknown {
  VORLA_SURFACE8_SLOTS(VORLA_PURE_RESOURCE_SLOT)

 protected:
  ~Surface8() = default;
};

struct VertexBuffer8 : Resource8 {
  VORLA_VERTEXBUFFER8_SLOTS(VORLA_PURE_RESOURCE_SLOT)

 protected:
  ~VertexBuffer8() = default;
};

struct IndexBuffer8 : Resource8 {
  VORLA_INDEXBUFFER8_SLOTS(VORLA_PURE_RESOURCE_SLOT)

 protected:
  ~IndexBuffer8() = default;
};

#undef VORLA_PURE_RESOURCE_SLOT

// The public interfaces' identifiers, defined here so that the runtime never
// links the system runtime's import library.
inline constexpr GUID kIidDirect3DResource8{
    0x1B36BB7B, 0x09B7, 0x410A, {0xB4, 0x45, 0x7D, 0x14, 0x30, 0xD7, 0xB3, 0x3F}};
inline constexpr GUID kIidDirect3DBaseTexture8{
    0xB4211CFA, 0x51B9, 0x4A9F, {0xAB, 0x78, 0xDB, 0x99, 0xB2, 0xBB, 0x67, 0x8E}};
inline constexpr GUID kIidDirect3DTexture8{
    0xE4CDD575, 0x2866, 0x4F01, {0xB1, 0x2E, 0x7E, 0xEC, 0xE1, 0xEC, 0x93, 0x58}};
inline constexpr GUID kIidDirect3DSurface8{
    0xB96EEBCA, 0xB326, 0x4EA5, {0x88, 0x2F, 0x2F, 0xF5, 0xBA, 0xE0, 0x21, 0xDD}};
inline constexpr GUID kIidDirect3DVertexBuffer8{
    0x8AEEEAC7, 0x05F9, 0x44D4, {0xB5, 0x91, 0x00, 0x0B, 0x0D, 0xF1, 0xCB, 0x95}};
inline constexpr GUID kIidDirect3DIndexBuffer8{
    0x0E689C9A, 0x053D, 0x44A0, {0x9D, 0x92, 0xDB, 0x0E, 0x3D, 0x75, 0x0F, 0x86}};

// {137485A2-C865-4CE9-B581-E7658A4D2039}
inline constexpr GUID kIidResourceIdentity8{
    0x137485A2, 0xC865, 0x4CE9, {0xB5, 0x81, 0xE7, 0x65, 0x8A, 0x4D, 0x20, 0x39}};

// What get_identity writes: a consumer that sees the same identity with the
// same revision may assume the texture's contents are unchanged.
struct ResourceIdentityRecord {
  uint64_t identity;
  uint64_t revision;
};
static_assert(sizeof(ResourceIdentityRecord) == 16);

struct ResourceIdentity8 : IUnknown {
  // E_POINTER for a null record, else S_OK.
  virtual HRESULT STDMETHODCALLTYPE get_identity(ResourceIdentityRecord* out) = 0;

 protected:
  ~ResourceIdentity8() = default;
};

inline IDirect3DTexture8* platform_interface(Texture8* texture) {
  return opaque_view<IDirect3DTexture8>(texture);
}
inline IDirect3DSurface8* platform_interface(Surface8* surface) {
  return opaque_view<IDirect3DSurface8>(surface);
}
inline IDirect3DVertexBuffer8* platform_interface(VertexBuffer8* buffer) {
  return opaque_view<IDirect3DVertexBuffer8>(buffer);
}
inline IDirect3DIndexBuffer8* platform_interface(IndexBuffer8* buffer) {
  return opaque_view<IDirect3DIndexBuffer8>(buffer);
}

}  // namespace vorla
