#pragma once
// The device's two copies: CopyRects between any two surfaces (on the CPU
// when the target is system memory, else as GPU image copies) and
// UpdateTexture, which brings a default-pool texture up to date from the
// dirty regions of a system-memory texture.

#include <cstdint>
#include <vector>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/resources/surface_access.h"
#include "runtime/d3d8vk/resources/texture.h"

namespace vorla::vk {

using CopyRegion = irbridge::Bridge::CopyRegion;

struct MipUpdate {
  uint32_t source_mip = 0;
  uint32_t target_mip = 0;
  std::vector<CopyRegion> regions;
};

// The regions CopyRects copies; throws std::runtime_error with the reason
// of a refusal.
std::vector<CopyRegion> build_copy_regions(const D3DSURFACE_DESC& source,
                                           const D3DSURFACE_DESC& target, const RECT* rects,
                                           uint32_t count, const POINT* points);

HRESULT copy_rects(Device8* device, irbridge::Bridge& bridge, IDirect3DSurface8* source,
                   const RECT* rects, UINT count, IDirect3DSurface8* target, const POINT* points);

HRESULT update_texture(TextureResource& target, TextureResource& source);

}  // namespace vorla::vk
