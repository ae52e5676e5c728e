#pragma once
// How the bridge and the copies reach any surface of the device, whether it
// is a texture's level or a standalone surface.

#include "runtime/d3d8vk/bridge/bridge_records.h"
#include "runtime/d3d8vk/resource_lifetime.h"
#include "runtime/d3d8vk/resources/resource_object.h"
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
  // What GetDesc answers, reached without the interface's table, which the
  // program may have written over.
  virtual HRESULT describe(D3DSURFACE_DESC* description) = 0;
};

// The base of both surface classes, texture levels and standalone surfaces:
// the program's surface and the device's access to it in one object.
class SurfaceResource : public ResourceObject<Surface8, kSurfaceKind>, public SurfaceAccess {
 public:
  using ResourceObject::ResourceObject;

  HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* description) final { return describe(description); }

  Surface8* surface() override { return this; }
  ResourceLifetime* lifetime() override { return this; }
};

// The surface of this device behind a pointer the game hands back,
// recognised by the pointer's value alone (so that no pointer is read
// through); none when it is not one.
SurfaceAccess* find_surface(const ResourceRegistry& registry, const Device8* device,
                            const IDirect3DSurface8* surface);

}  // namespace vorla::vk
