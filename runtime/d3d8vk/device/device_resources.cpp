// The device's resource creation and copy slots: each hands the game's
// arguments to the resource layer with this device and its bridge, which
// validate them and answer the game.

#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/resources/buffers.h"
#include "runtime/d3d8vk/resources/standalone_surface.h"
#include "runtime/d3d8vk/resources/texture.h"

namespace vorla::vk {
namespace {

// The shared answer of the slots for kinds of object this device does not make. It is a template
// so that each slot can pass its own typed out pointer. That pointer is nulled before returning,
// so a game that ignores the result finds null instead of a stale value; a null out is tolerated.
template <typename Interface>
HRESULT refuse_creation(Device8Slot slot, Interface** out) {
  if (out != nullptr) *out = nullptr;
  report_unsupported_slot(slot);
  return D3DERR_INVALIDCALL;
}

}  // namespace

// The device passes itself along with its bridge. UpdateTexture later looks textures up with the
// same pair of device and registry, so a texture has to be created with this device to be found
// there.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                                         D3DFORMAT format, D3DPOOL pool, IDirect3DTexture8** out) {
  return create_texture(this, *bridge_, width, height, levels, usage, format, pool, out);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                                                              IDirect3DVertexBuffer8** out) {
  return create_vertex_buffer(this, *bridge_, length, usage, fvf, pool, out);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format,
                                                             D3DPOOL pool, IDirect3DIndexBuffer8** out) {
  return create_index_buffer(this, *bridge_, length, usage, format, pool, out);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                                                              D3DMULTISAMPLE_TYPE samples, WINBOOL lockable,
                                                              IDirect3DSurface8** out) {
  // WINBOOL is an integer, so the comparison with FALSE turns every nonzero value, 2 as well as 1,
  // into true. Of the three standalone surface slots, this one alone carries a choice of the game
  // here.
  return create_standalone_surface(this, *bridge_, SurfaceKind::RenderTarget, width, height, format, samples,
                                   lockable != FALSE, out);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                                                     D3DMULTISAMPLE_TYPE samples,
                                                                     IDirect3DSurface8** out) {
  // Direct3D 8 gives this slot no lockable parameter, hence the fixed false.
  return create_standalone_surface(this, *bridge_, SurfaceKind::DepthStencil, width, height, format, samples,
                                   false, out);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateImageSurface(UINT width, UINT height, D3DFORMAT format,
                                                              IDirect3DSurface8** out) {
  // The slot has no sample type parameter either, so the shared function gets D3DMULTISAMPLE_NONE.
  return create_standalone_surface(this, *bridge_, SurfaceKind::Image, width, height, format, D3DMULTISAMPLE_NONE,
                                   false, out);
}

// The parameters stay unnamed because they are never read: a well-formed description gets the same
// D3DERR_INVALIDCALL as a broken one. The same holds for the volume and cube slots below.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS*,
                                                                     IDirect3DSwapChain8** out) {
  return refuse_creation(Device8Slot::CreateAdditionalSwapChain, out);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateVolumeTexture(UINT, UINT, UINT, UINT, DWORD, D3DFORMAT, D3DPOOL,
                                                               IDirect3DVolumeTexture8** out) {
  return refuse_creation(Device8Slot::CreateVolumeTexture, out);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateCubeTexture(UINT, UINT, DWORD, D3DFORMAT, D3DPOOL,
                                                             IDirect3DCubeTexture8** out) {
  return refuse_creation(Device8Slot::CreateCubeTexture, out);
}

// Nothing is checked here, not even a null surface or a null rectangle array; the bridge's result
// goes back to the game as it is.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::CopyRects(IDirect3DSurface8* source, const RECT* rects, UINT count,
                                                     IDirect3DSurface8* destination, const POINT* points) {
  return bridge_->copy_rects(this, source, rects, count, destination, points);
}

// Both textures must be found before the bridge is called. The source is looked up first, and if
// that fails the destination is not looked up at all.
HRESULT STDMETHODCALLTYPE PrimitiveDevice::UpdateTexture(IDirect3DBaseTexture8* source,
                                                         IDirect3DBaseTexture8* destination) {
  // Volume and cube textures are never created here, so only this device's
  // plain textures can take part.
  if (find_texture(bridge_->registry(), this, source) == nullptr ||
      find_texture(bridge_->registry(), this, destination) == nullptr) {
    // One message covers both lookups, so the log does not tell which of the two textures was
    // refused.
    log_message(LogLevel::Error, "Vulkan UpdateTexture rejected: missing, foreign or unsupported texture type");
    return D3DERR_INVALIDCALL;
  }
  // The lookups above serve only as a check; the bridge receives the game's own interface
  // pointers.
  return bridge_->update_texture(this, source, destination);
}

}  // namespace vorla::vk
