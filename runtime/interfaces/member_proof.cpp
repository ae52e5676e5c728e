// Compile-time proof that the program's interfaces declare every slot as the
// platform's C++ interfaces do, calling convention included: slot_proof.cpp
// proves the table, this proves what was declared from it.

#include <type_traits>

#include "runtime/interfaces/interfaces.h"
#include "runtime/interfaces/resource8.h"

namespace vorla {
namespace {

// A member's function type without its class (inherited slots name the
// class that declared them), calling convention kept.
template <typename Slot>
struct Unbound;
template <typename R, typename Class, typename... Args>
struct Unbound<R (STDMETHODCALLTYPE Class::*)(Args...)> {
  using type = R(STDMETHODCALLTYPE*)(Args...);
};

#define VORLA_PROVE_MEMBER(Ours, Platform, name)                                             \
  static_assert(std::is_same_v<typename Unbound<decltype(&Ours::name)>::type,                 \
                               typename Unbound<decltype(&Platform::name)>::type>,           \
                #Ours "::" #name " differs from the platform's");
#define VORLA_PROVE_DEVICE_MEMBER(R, name, params, args) \
  VORLA_PROVE_MEMBER(Device8, IDirect3DDevice8, name)
#define VORLA_PROVE_FACTORY_MEMBER(R, name, params, args) \
  VORLA_PROVE_MEMBER(Direct3D8, IDirect3D8, name)

VORLA_DEVICE8_SLOTS(VORLA_PROVE_DEVICE_MEMBER)
VORLA_DIRECT3D8_SLOTS(VORLA_PROVE_FACTORY_MEMBER)

#define VORLA_PROVE_TEXTURE_MEMBER(R, name, params, args) \
  VORLA_PROVE_MEMBER(Texture8, IDirect3DTexture8, name)
#define VORLA_PROVE_SURFACE_MEMBER(R, name, params, args) \
  VORLA_PROVE_MEMBER(Surface8, IDirect3DSurface8, name)
#define VORLA_PROVE_VERTEX_BUFFER_MEMBER(R, name, params, args) \
  VORLA_PROVE_MEMBER(VertexBuffer8, IDirect3DVertexBuffer8, name)
#define VORLA_PROVE_INDEX_BUFFER_MEMBER(R, name, params, args) \
  VORLA_PROVE_MEMBER(IndexBuffer8, IDirect3DIndexBuffer8, name)

VORLA_RESOURCE8_SLOTS(VORLA_PROVE_TEXTURE_MEMBER)
VORLA_BASETEXTURE8_SLOTS(VORLA_PROVE_TEXTURE_MEMBER)
VORLA_TEXTURE8_SLOTS(VORLA_PROVE_TEXTURE_MEMBER)
VORLA_SURFACE8_SLOTS(VORLA_PROVE_SURFACE_MEMBER)
VORLA_RESOURCE8_SLOTS(VORLA_PROVE_VERTEX_BUFFER_MEMBER)
VORLA_VERTEXBUFFER8_SLOTS(VORLA_PROVE_VERTEX_BUFFER_MEMBER)
VORLA_RESOURCE8_SLOTS(VORLA_PROVE_INDEX_BUFFER_MEMBER)
VORLA_INDEXBUFFER8_SLOTS(VORLA_PROVE_INDEX_BUFFER_MEMBER)

}  // namespace
}  // namespace vorla
