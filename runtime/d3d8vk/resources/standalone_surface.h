#pragma once
// Surfaces that belong to no texture: render targets, depth-stencil
// surfaces, system-memory image surfaces, and the device's own attachments
// handed to the game. A default-pool surface views one slice of a GPU
// image; an image surface is CPU bytes only.

#include <cstdint>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/resources/surface_access.h"

namespace vorla::vk {

enum class SurfaceKind : uint32_t { Image = 0, RenderTarget = 1, DepthStencil = 2 };

// The device's CreateImageSurface, CreateRenderTarget and
// CreateDepthStencilSurface. `samples` is the D3DMULTISAMPLE_TYPE.
HRESULT create_standalone_surface(Device8* device, irbridge::Bridge& bridge, SurfaceKind kind,
                                  uint32_t width, uint32_t height, uint32_t format,
                                  uint32_t samples, bool lockable, IDirect3DSurface8** out);

// A surface over a slice of an existing image (the device's attachments).
// `usage` is D3DUSAGE_RENDERTARGET or D3DUSAGE_DEPTHSTENCIL.
HRESULT wrap_attachment_surface(Device8* device, irbridge::Bridge& bridge,
                                const ImageSliceRef& slice, uint32_t format, uint32_t usage,
                                IDirect3DSurface8** out, bool lockable);

}  // namespace vorla::vk
