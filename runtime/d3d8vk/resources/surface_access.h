#pragma once
// How the bridge and the copies reach any surface of the device, whether it
// is a texture's level or a standalone surface.

#include "runtime/d3d8vk/bridge/bridge_records.h"
#include "runtime/d3d8vk/resource_lifetime.h"
#include "runtime/d3d8vk/resources/texture_formats.h"
#include "runtime/interfaces/resource8.h"

namespace vorla::vk {

using irbridge::ImageSliceRef;

inline TexelRect texel_rect(const RECT& rect) {
  return {static_cast<int32_t>(rect.left), static_cast<int32_t>(rect.top),
          static_cast<int32_t>(rect.right), static_cast<int32_t>(rect.bottom)};
}

class SurfaceAccess {
 public:
  virtual ~SurfaceAccess() = default;

  virtual Surface8* surface() = 0;
  virtual ResourceLifetime* lifetime() = 0;
  // The containing texture's base, or none for a standalone surface.
  virtual ResourceLifetime* container_lifetime() = 0;
  // The current GPU image, without uploading anything.
  virtual ImageSliceRef gpu_image() = 0;
  virtual bool is_locked() = 0;
  // CPU bytes that are valid and not locked, or none.
  virtual irbridge::TextureLevel* cpu_level() = 0;
  // The CPU bytes of a system-memory surface, or none.
  virtual irbridge::TextureLevel* system_memory_level() = 0;
  // The GPU image after its copy has been made current, or none.
  virtual ImageSliceRef resident_image() = 0;
  virtual void mark_cpu_write() = 0;
  virtual void mark_gpu_write() = 0;
};

// The surface of this device behind a pointer the game hands back, found
// among the device's live resources (so a foreign pointer is never
// dereferenced); none when it is not one.
SurfaceAccess* find_surface(ResourceRegistry& registry, const Device8* device,
                            const IDirect3DSurface8* surface);

}  // namespace vorla::vk
