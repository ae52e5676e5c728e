#pragma once
// The Vulkan device's textures and the surfaces of their levels. Every level
// keeps a whole CPU copy, the chain in one allocation as Direct3D 8 lays it
// out; the GPU image is made when a draw or a copy first
// needs it, and afterwards only the levels whose CPU copy changed go up.
// Changes to the top level are kept as dirty rectangles for UpdateTexture.
// Render-target textures live on the GPU and are read back when the CPU
// needs a level.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/resources/resource_object.h"
#include "runtime/d3d8vk/resources/surface_access.h"
#include "runtime/d3d8vk/resources/texture_formats.h"

namespace vorla::vk {

using irbridge::Bridge;

inline constexpr uint32_t kDirtyRegionLimit = 64;

struct LevelLock {
  bool locked = false;
  bool read_only = false;
  bool no_dirty_update = false;
  TexelRect rect;
};

struct LevelState {
  uint8_t cpu_valid = 0;
  uint8_t gpu_stale = 0;
  // While gpu_stale: the part of the level the GPU copy lacks, on block
  // edges; the next upload sends only it.
  TexelRect stale_area;
};

class TextureSurface;

class TextureResource final : public ResourceObject<Texture8, kTextureKind>,
                              public ResourceIdentity8 {
 public:
  // Only create_texture makes textures; it has checked the arguments.
  TextureResource(Device8* device, Bridge& bridge, uint32_t width, uint32_t height,
                  uint32_t levels, uint32_t usage, uint32_t format, uint32_t pool);
  ~TextureResource() override;

  // IUnknown, shared by both interfaces.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return add_public_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release_public_ref(); }

  // Texture8.
  DWORD STDMETHODCALLTYPE SetPriority(DWORD priority) override;
  DWORD STDMETHODCALLTYPE GetPriority() override;
  void STDMETHODCALLTYPE PreLoad() override;
  D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override;
  DWORD STDMETHODCALLTYPE SetLOD(DWORD lod) override;
  DWORD STDMETHODCALLTYPE GetLOD() override;
  DWORD STDMETHODCALLTYPE GetLevelCount() override;
  HRESULT STDMETHODCALLTYPE GetLevelDesc(UINT level, D3DSURFACE_DESC* description) override;
  HRESULT STDMETHODCALLTYPE GetSurfaceLevel(UINT level, IDirect3DSurface8** out) override;
  HRESULT STDMETHODCALLTYPE LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect,
                                     DWORD flags) override;
  HRESULT STDMETHODCALLTYPE UnlockRect(UINT level) override;
  HRESULT STDMETHODCALLTYPE AddDirtyRect(const RECT* rect) override;

  // ResourceIdentity8.
  HRESULT STDMETHODCALLTYPE get_identity(ResourceIdentityRecord* out) override;

  // What the device, the surfaces and the copies use.
  const std::shared_ptr<execution::Image>& prepare_texture_for_draw(bool allow_read_locks);
  uint64_t evict_managed_texture();
  irbridge::TextureLevel* ensure_cpu_level(uint32_t level);
  void mark_cpu_write(uint32_t level, const TexelRect* rect);
  void mark_gpu_write(uint32_t level);

  Bridge& bridge() const { return *bridge_; }
  const TextureFormatInfo& format_info() const { return *format_info_; }
  uint32_t format() const { return format_; }
  uint32_t usage() const { return usage_; }
  uint32_t pool() const { return pool_; }
  uint32_t lod() const { return lod_; }
  uint32_t priority() const { return priority_; }
  uint32_t level_count() const { return static_cast<uint32_t>(levels_.size()); }
  const irbridge::TextureLevel& level(uint32_t i) const { return levels_[i]; }
  irbridge::TextureLevel& level(uint32_t i) { return levels_[i]; }
  const LevelLock& lock_of(uint32_t level) const { return locks_[level]; }
  const LevelState& state_of(uint32_t level) const { return level_states_[level]; }
  bool is_render_target() const { return (usage_ & D3DUSAGE_RENDERTARGET) != 0; }
  uint64_t revision() const { return revision_; }
  uint64_t last_use() const { return last_use_; }
  const std::shared_ptr<execution::Image>& image() const { return image_; }

  // The dirty state of the top level that UpdateTexture consumes.
  bool whole_dirty() const { return whole_dirty_; }
  uint32_t dirty_count() const { return dirty_count_; }
  const TexelRect& dirty_region(uint32_t i) const { return dirty_regions_[i]; }
  void consume_dirty_regions();
  // A level whose GPU copy must be uploaded again, whole, before the next use.
  void mark_gpu_stale(uint32_t level) { mark_stale(level, nullptr); }

  // Called by a level surface that is being destroyed.
  void forget_surface(uint32_t level) { surfaces_[level] = nullptr; }

 private:
  void record_dirty_region(const TexelRect* rect);
  // Adds `area` (none: the whole level) to what the level's GPU copy lacks.
  void mark_stale(uint32_t level, const TexelRect* area);
  bool any_level_locked(bool allow_read_locks) const;

  Bridge* bridge_;
  const TextureFormatInfo* format_info_;
  uint32_t usage_;
  uint32_t format_;
  uint32_t pool_;
  uint32_t lod_ = 0;
  uint32_t priority_ = 0;
  // Every level's CPU bytes, in level order; the levels view into it.
  std::vector<uint8_t> chain_;
  std::vector<irbridge::TextureLevel> levels_;
  std::vector<LevelLock> locks_;
  std::vector<LevelState> level_states_;
  std::vector<TextureSurface*> surfaces_;
  std::shared_ptr<execution::Image> image_;
  uint64_t revision_ = 0;
  uint64_t last_use_ = 0;
  bool whole_dirty_ = true;
  uint32_t dirty_count_ = 0;
  std::array<TexelRect, kDirtyRegionLimit> dirty_regions_{};
};

class TextureSurface final : public SurfaceResource {
 public:
  TextureSurface(TextureResource& texture, uint32_t level);
  ~TextureSurface() override;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  HRESULT STDMETHODCALLTYPE GetContainer(REFIID iid, void** out) override;
  HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect,
                                     DWORD flags) override;
  HRESULT STDMETHODCALLTYPE UnlockRect() override;

  ResourceLifetime* container_lifetime() override { return texture_; }
  ImageSliceRef gpu_image() override;
  bool is_locked() override;
  irbridge::TextureLevel* cpu_level() override;
  irbridge::TextureLevel* system_memory_level() override;
  ImageSliceRef resident_image() override;
  void mark_cpu_write() override;
  void mark_gpu_write() override;
  HRESULT describe(D3DSURFACE_DESC* description) override;

  TextureResource& texture() const { return *texture_; }
  uint32_t level() const { return level_; }

 private:
  TextureResource* texture_;
  uint32_t level_;
};

// The device's CreateTexture. D3DERR_INVALIDCALL for a null `out` or a
// refused description, E_OUTOFMEMORY when memory runs out; S_OK with the
// texture (one game reference) otherwise.
HRESULT create_texture(Device8* device, Bridge& bridge, uint32_t width, uint32_t height,
                       uint32_t levels, uint32_t usage, uint32_t format, uint32_t pool,
                       IDirect3DTexture8** out);

// The texture of this device behind a pointer the game hands back,
// recognised by the pointer's value alone; none when it is not one.
TextureResource* find_texture(const ResourceRegistry& registry, const Device8* device,
                              const IDirect3DBaseTexture8* texture);

// The texture a registry entry is, or none for another kind of resource.
TextureResource* texture_of(ResourceLifetime* resource);

}  // namespace vorla::vk
