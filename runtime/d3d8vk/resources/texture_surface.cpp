// The surfaces of texture levels: the game's view of one level, and the
// copies' way into it.

#include "runtime/core/log.h"
#include "runtime/d3d8vk/resources/texture.h"

namespace vorla::vk {
namespace {


}  // namespace

// A pointer the registry does not know and a surface of another device both give null, so callers
// cannot tell the two apart.
SurfaceAccess* find_surface(const ResourceRegistry& registry, const Device8* device,
                            const IDirect3DSurface8* surface) {
  // Only the two surface classes publish a surface interface, and both
  // derive from SurfaceResource.
  ResourceLifetime* found = registry.find_interface(surface, InterfaceKind::Surface);
  return found != nullptr && found->device() == device ? static_cast<SurfaceResource*>(found) : nullptr;
}

// The level is stored unchecked, and the surface does not enter itself in the texture's per-level
// slot, although its destructor empties that slot.
TextureSurface::TextureSurface(TextureResource& texture, uint32_t level)
    : SurfaceResource(texture.device(), static_cast<Texture8*>(&texture), &texture.bridge().registry(),
                      texture.default_pool()),
      texture_(&texture),
      level_(level) {
  log_message(LogLevel::Debug, "Vulkan texture surface create: id=%llu texture=%llu level=%u",
              ull(id()), ull(texture.id()), level);
}

TextureSurface::~TextureSurface() {
  // The texture holds a plain pointer to this surface, which would dangle if the slot were not
  // cleared. The texture must therefore still be alive here.
  texture_->forget_surface(level_);
  log_message(LogLevel::Debug, "Vulkan texture surface destroy: id=%llu", ull(id()));
}

HRESULT STDMETHODCALLTYPE TextureSurface::QueryInterface(REFIID iid, void** out) {
  const InterfaceEntry accepted[] = {
      {&IID_IUnknown, static_cast<Surface8*>(this)},
      {&kIidDirect3DSurface8, static_cast<Surface8*>(this)},
  };
  return query_interface(iid, out, accepted);
}

HRESULT STDMETHODCALLTYPE TextureSurface::GetContainer(REFIID iid, void** out) {
  return texture_->QueryInterface(iid, out);
}
HRESULT TextureSurface::describe(D3DSURFACE_DESC* description) {
  // A qualified call does not go through the texture's table.
  return texture_->TextureResource::GetLevelDesc(level_, description);
}
HRESULT STDMETHODCALLTYPE TextureSurface::LockRect(D3DLOCKED_RECT* locked, const RECT* rect,
                                                   DWORD flags) {
  // The lock belongs to the texture's level, not to this object, so is_locked reads the texture's
  // record.
  return texture_->LockRect(level_, locked, rect, flags);
}
HRESULT STDMETHODCALLTYPE TextureSurface::UnlockRect() { return texture_->UnlockRect(level_); }

// Hands out the texture's current image without preparing it, so the image inside the result can
// itself be null; resident_image prepares it first.
ImageSliceRef TextureSurface::gpu_image() {
  if (!texture_->is_render_target() || level_ >= texture_->level_count()) return {};
  return {texture_->image(), level_, 0};
}

bool TextureSurface::is_locked() {
  return level_ < texture_->level_count() && texture_->lock_of(level_).locked;
}

// Never fetches anything: a level without valid CPU bytes, or under any lock, even a read-only
// one, gives null.
irbridge::TextureLevel* TextureSurface::cpu_level() {
  if (level_ >= texture_->level_count() || texture_->state_of(level_).cpu_valid == 0 ||
      texture_->lock_of(level_).locked) {
    return nullptr;
  }
  return &texture_->level(level_);
}

// Unlike cpu_level, this asks the texture to ensure the bytes and does not test the lock itself.
irbridge::TextureLevel* TextureSurface::system_memory_level() {
  return texture_->pool() == D3DPOOL_SYSTEMMEM ? texture_->ensure_cpu_level(level_) : nullptr;
}

ImageSliceRef TextureSurface::resident_image() {
  // Copying the shared pointer gives the result its own hold on the image, independent of the
  // texture's member.
  std::shared_ptr<execution::Image> image = texture_->prepare_texture_for_draw(false);
  if (image == nullptr) return {};
  return {std::move(image), level_, 0};
}

// No rectangle is known at this point, so null is passed and the write cannot be narrowed to part
// of the level.
void TextureSurface::mark_cpu_write() { texture_->mark_cpu_write(level_, nullptr); }
void TextureSurface::mark_gpu_write() { texture_->mark_gpu_write(level_); }

}  // namespace vorla::vk
