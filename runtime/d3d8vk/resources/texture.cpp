// Textures: creation, the game's slots, locks, dirty regions, residency on
// the GPU and eviction.

#include "runtime/d3d8vk/resources/texture.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/resources/timed_call.h"

namespace vorla::vk {
namespace {

// Keeps each texture's contents in step between a CPU copy, which the program locks, and a GPU
// image, which draws use. Per level, one flag says whether the CPU bytes are current and another,
// with a bounding rectangle, what the image still lacks. Unlocks and dirty notifications mark
// levels stale, prepare_texture_for_draw uploads them or creates the image on first use, and
// ensure_cpu_level reads back what the GPU wrote. Dirty regions of the top level are kept
// separately for texture updates. Eviction first makes the CPU copy complete, then gives up the
// image, which a later draw can rebuild.
constexpr uint32_t kTextureUsages = D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC;
// Any flag outside this set makes LockRect refuse the call.
constexpr uint32_t kTextureLockFlags =
    D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK | D3DLOCK_DISCARD | D3DLOCK_NO_DIRTY_UPDATE;

// Image usage bits: sampled, colour attachment, transfer source and
// destination.
constexpr uint8_t kRenderTextureUsage = 0x1B;

// Serial of each draw preparation, shared by every texture of the process.
std::atomic<uint64_t> g_use_serial{0};

// Zero levels passes, and create_texture turns it into the full chain. Usage flags require the
// default pool, and a render target must carry that flag alone, so it cannot also be dynamic, and
// must have one of the two 32-bit colour formats.
bool texture_description_valid(Bridge& bridge, uint32_t width, uint32_t height, uint32_t levels,
                               uint32_t usage, uint32_t format, uint32_t pool) {
  if (!texture_extent_valid(width, height)) return false;
  if (levels > full_level_count(width, height)) return false;
  if (!texture_format_supported(format, bridge.texture_format_support_word())) return false;
  if (pool > D3DPOOL_SYSTEMMEM) return false;
  if ((usage & ~kTextureUsages) != 0) return false;
  if (usage != 0 && pool != D3DPOOL_DEFAULT) return false;
  if ((usage & D3DUSAGE_RENDERTARGET) != 0 &&
      (usage != D3DUSAGE_RENDERTARGET ||
       (format != kFormatA8R8G8B8 && format != kFormatX8R8G8B8))) {
    return false;
  }
  return true;
}

}  // namespace

HRESULT create_texture(Device8* device, Bridge& bridge, uint32_t width, uint32_t height,
                       uint32_t levels, uint32_t usage, uint32_t format, uint32_t pool,
                       IDirect3DTexture8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (!texture_description_valid(bridge, width, height, levels, usage, format, pool)) {
    log_message(LogLevel::Error,
                "Vulkan CreateTexture rejected: size=%ux%u levels=%u usage=0x%lx format=%lu "
                "pool=%lu",
                width, height, levels, static_cast<unsigned long>(usage),
                static_cast<unsigned long>(format), static_cast<unsigned long>(pool));
    return D3DERR_INVALIDCALL;
  }
  try {
    // From here on the count is at least 1, which SetLOD relies on when it subtracts one and
    // GetLevelDesc when it reads level 0.
    const uint32_t count = levels == 0 ? full_level_count(width, height) : levels;
    auto* texture = new TextureResource(device, bridge, width, height, count, usage, format, pool);
    *out = platform_interface(static_cast<Texture8*>(texture));
    return S_OK;
  } catch (const std::bad_alloc&) {
    // This handler has to precede the general one: bad_alloc is itself a std::exception and would
    // otherwise be reported as an invalid call.
    log_message(LogLevel::Error, "Vulkan CreateTexture allocation failed: size=%ux%u", width,
                height);
    return E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    // Reached, among others, when the constructor throws because the bridge gave no image for a
    // render target; out is still null then.
    log_message(LogLevel::Error, "Vulkan CreateTexture failed: %s", error.what());
    return D3DERR_INVALIDCALL;
  }
}

TextureResource* texture_of(ResourceLifetime* resource) {
  // Only textures publish a texture interface.
  return resource != nullptr && resource->interface_kind() == InterfaceKind::Texture
             ? static_cast<TextureResource*>(resource)
             : nullptr;
}

// The registry looks the address up, so the pointer is not read through. A texture that belongs to
// another device gets the same null answer as an unknown address.
TextureResource* find_texture(const ResourceRegistry& registry, const Device8* device,
                              const IDirect3DBaseTexture8* texture) {
  TextureResource* found = texture_of(registry.find_interface(texture, InterfaceKind::Texture));
  return found != nullptr && found->device() == device ? found : nullptr;
}

TextureResource::TextureResource(Device8* device, Bridge& bridge, uint32_t width,
                                 uint32_t height, uint32_t levels, uint32_t usage,
                                 uint32_t format, uint32_t pool)
    : ResourceObject(device, nullptr, &bridge.registry(), pool == D3DPOOL_DEFAULT),
      bridge_(&bridge),
      format_info_(find_texture_format(format)),
      usage_(usage),
      format_(format),
      pool_(pool) {
  const bool render_target = is_render_target();
  levels_.resize(levels);
  uint32_t w = width;
  uint32_t h = height;
  size_t chain_bytes = 0;
  // Each extent halves, rounding down but never below 1: a 16x4 texture with five levels gets
  // 16x4, 8x2, 4x1, 2x1 and 1x1. The byte total is gathered in the same pass because the chain
  // must be allocated before views into it are made.
  for (irbridge::TextureLevel& level : levels_) {
    level.width = w;
    level.height = h;
    level.row_pitch = level_pitch(*format_info_, w);
    chain_bytes += level_size(*format_info_, w, h);
    w = std::max<uint32_t>(1, w / 2);
    h = std::max<uint32_t>(1, h / 2);
  }
  // A render target's levels are read back one by one when needed; a
  // lockable texture keeps its whole chain in one allocation, level after
  // level.
  if (!render_target) {
    chain_.assign(chain_bytes, 0);
    size_t offset = 0;
    for (irbridge::TextureLevel& level : levels_) {
      const size_t size = level_size(*format_info_, level.width, level.height);
      // The level borrows its part of chain_ and owns nothing, so chain_ must not be resized or
      // reassigned while these views are in use.
      level.view(std::span<uint8_t>(chain_).subspan(offset, size));
      offset += size;
    }
  }
  locks_.resize(levels);
  // A lockable texture's zeroed CPU copy is its contents, all of it still to
  // go up; a render target's contents are on the GPU.
  level_states_.assign(levels, LevelState{});
  if (!render_target) {
    for (uint32_t level = 0; level < levels; ++level) {
      level_states_[level].cpu_valid = 1;
      mark_stale(level, nullptr);
    }
  }
  surfaces_.assign(levels, nullptr);
  if (render_target) {
    ir::ImageDescription description;
    description.width = width;
    description.height = height;
    description.mip_levels = levels;
    description.image_type = ir::kImageTypePlain;
    // For the formats a render target may have, the table's capability_bit also serves as the
    // image format number.
    description.format = static_cast<ir::ImageFormat>(format_info_->capability_bit);
    description.usage = kRenderTextureUsage;
    description.sample_count = 1;
    image_ = bridge.create_image(description);
    // Throwing is the constructor's only way to report this; create_texture turns it into
    // D3DERR_INVALIDCALL.
    if (image_ == nullptr) throw std::runtime_error("Render texture allocation failed");
  }
  log_message(LogLevel::Debug,
              "Vulkan texture create: id=%llu size=%ux%u levels=%u format=%lu usage=0x%lx "
              "pool=%lu",
              ull(id()), width, height, levels, static_cast<unsigned long>(format),
              static_cast<unsigned long>(usage), static_cast<unsigned long>(pool));
}

TextureResource::~TextureResource() {
  bridge_->release_image_or_buffer(image_);
  // Gives back the reference GetSurfaceLevel took for each surface it cached; levels never asked
  // for hold null.
  for (TextureSurface* surface : surfaces_) {
    if (surface != nullptr) surface->release_internal_ref();
  }
  log_message(LogLevel::Debug, "Vulkan texture destroy: id=%llu revision=%llu", ull(id()),
              ull(revision_));
}

HRESULT STDMETHODCALLTYPE TextureResource::QueryInterface(REFIID iid, void** out) {
  // The casts matter because the object has several base classes: each entry must be the address
  // of the right base. IUnknown shares the texture interface's address, as COM identity requires.
  const InterfaceEntry accepted[] = {
      {&IID_IUnknown, static_cast<Texture8*>(this)},
      {&kIidDirect3DResource8, static_cast<Texture8*>(this)},
      {&kIidDirect3DBaseTexture8, static_cast<Texture8*>(this)},
      {&kIidDirect3DTexture8, static_cast<Texture8*>(this)},
      {&kIidResourceIdentity8, static_cast<ResourceIdentity8*>(this)},
  };
  return query_interface(iid, out, accepted);
}

DWORD STDMETHODCALLTYPE TextureResource::SetPriority(DWORD priority) {
  return std::exchange(priority_, static_cast<uint32_t>(priority));
}
DWORD STDMETHODCALLTYPE TextureResource::GetPriority() { return priority_; }

// Uploads nothing; stale levels wait for prepare_texture_for_draw.
void STDMETHODCALLTYPE TextureResource::PreLoad() {
  log_message(LogLevel::Trace, "Vulkan texture preload deferred to draw: id=%llu revision=%llu",
              ull(id()), ull(revision_));
}

D3DRESOURCETYPE STDMETHODCALLTYPE TextureResource::GetType() { return D3DRTYPE_TEXTURE; }

DWORD STDMETHODCALLTYPE TextureResource::SetLOD(DWORD lod) {
  const uint32_t previous = lod_;
  if (pool_ == D3DPOOL_MANAGED) {
    // Clamped to the last level: with five levels, a request for 9 stores 4. Outside the managed
    // pool the request is ignored, and the caller still gets the unchanged value back.
    lod_ = static_cast<uint32_t>(std::min<DWORD>(lod, level_count() - 1));
  }
  log_message(LogLevel::Trace, "Vulkan texture LOD: id=%llu previous=%lu current=%lu", ull(id()),
              static_cast<unsigned long>(previous), static_cast<unsigned long>(lod_));
  return previous;
}

DWORD STDMETHODCALLTYPE TextureResource::GetLOD() { return lod_; }
DWORD STDMETHODCALLTYPE TextureResource::GetLevelCount() { return level_count(); }

HRESULT STDMETHODCALLTYPE TextureResource::GetLevelDesc(UINT level,
                                                        D3DSURFACE_DESC* description) {
  if (description == nullptr || level >= level_count()) return D3DERR_INVALIDCALL;
  // The level's extent as created: a render target's read-back may have
  // rewritten the CPU record, never the texture's shape.
  uint32_t width = levels_[0].width;
  uint32_t height = levels_[0].height;
  // Repeats the constructor's halving from the top level down to the one asked for, so both must
  // change together.
  for (uint32_t i = 0; i < level; ++i) {
    width = std::max<uint32_t>(1, width / 2);
    height = std::max<uint32_t>(1, height / 2);
  }
  description->Format = static_cast<D3DFORMAT>(format_);
  description->Type = D3DRTYPE_SURFACE;
  description->Usage = usage_;
  description->Pool = static_cast<D3DPOOL>(pool_);
  description->Size = level_size(*format_info_, width, height);
  description->MultiSampleType = D3DMULTISAMPLE_NONE;
  description->Width = width;
  description->Height = height;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TextureResource::GetSurfaceLevel(UINT level, IDirect3DSurface8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (level >= surfaces_.size()) return D3DERR_INVALIDCALL;
  // A level has one surface object for the texture's lifetime, so repeated calls give the program
  // the same pointer, each time with one more public reference.
  if (TextureSurface* existing = surfaces_[level]) {
    existing->add_public_ref();
    *out = platform_interface(static_cast<Surface8*>(existing));
    return S_OK;
  }
  try {
    auto* surface = new TextureSurface(*this, level);
    // The texture's own reference, apart from the one the program receives. It keeps the cached
    // pointer usable after the program has released its last reference, until the destructor lets
    // go.
    surface->add_internal_ref();
    surfaces_[level] = surface;
    *out = platform_interface(static_cast<Surface8*>(surface));
    return S_OK;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan texture surface allocation failed: texture=%llu level=%u",
                ull(id()), level);
    return E_OUTOFMEMORY;
  }
}

HRESULT STDMETHODCALLTYPE TextureResource::LockRect(UINT level, D3DLOCKED_RECT* locked,
                                                    const RECT* rect, DWORD flags) {
  TimedCall timed(*bridge_, kTimingTextures);
  if (locked == nullptr) return D3DERR_INVALIDCALL;
  locked->Pitch = 0;
  locked->pBits = nullptr;
  if (level >= level_count()) {
    log_message(LogLevel::Error, "Vulkan texture lock rejected: id=%llu invalid_level=%u levels=%zu",
                ull(id()), level, levels_.size());
    return D3DERR_INVALIDCALL;
  }
  irbridge::TextureLevel& cpu = levels_[level];
  const TexelRect area = rect != nullptr ? texel_rect(*rect)
                                         : TexelRect{0, 0, static_cast<int32_t>(cpu.width),
                                                     static_cast<int32_t>(cpu.height)};
  const bool dynamic = (usage_ & D3DUSAGE_DYNAMIC) != 0;
  const bool discard = (flags & D3DLOCK_DISCARD) != 0;
  // Render targets and non-dynamic default-pool textures cannot be locked at all. The rectangle
  // must lie on the format's block boundaries, and discarding is allowed only for a writable lock
  // of a whole level of a dynamic texture.
  const bool refused =
      is_render_target() || (pool_ == D3DPOOL_DEFAULT && !dynamic) ||
      (flags & ~kTextureLockFlags) != 0 || locks_[level].locked ||
      !rect_in_extent(area, cpu.width, cpu.height) ||
      !rect_block_aligned(area, *format_info_, cpu.width, cpu.height) ||
      (discard && ((flags & D3DLOCK_READONLY) != 0 || rect != nullptr || !dynamic));
  if (refused) {
    log_message(LogLevel::Error,
                "Vulkan texture lock rejected: id=%llu level=%u flags=0x%lx locked=%d "
                "rect=%ld,%ld,%ld,%ld",
                ull(id()), level, static_cast<unsigned long>(flags), locks_[level].locked ? 1 : 0,
                static_cast<long>(area.left), static_cast<long>(area.top),
                static_cast<long>(area.right), static_cast<long>(area.bottom));
    return D3DERR_INVALIDCALL;
  }
  // Must come before the lock is recorded, since ensure_cpu_level answers null for a locked level.
  // It reads the level back if the GPU wrote it last.
  if (ensure_cpu_level(level) == nullptr) return D3DERR_INVALIDCALL;
  locks_[level] = {true, (flags & D3DLOCK_READONLY) != 0, (flags & D3DLOCK_NO_DIRTY_UPDATE) != 0,
                   area};
  const TextureFormatInfo& row = *format_info_;
  locked->Pitch = static_cast<INT>(cpu.row_pitch);
  // Offsets count blocks, not texels. With 4x4 blocks of 8 bytes, left 8 and top 4 give 8 / 4 * 8
  // = 16 bytes plus one row of pitch, a row here being a row of blocks.
  locked->pBits = cpu.bytes.data() + (area.left / row.block_width) * row.block_bytes +
                  size_t(area.top / row.block_height) * cpu.row_pitch;
  log_message(LogLevel::Trace,
              "Vulkan texture lock: id=%llu level=%u flags=0x%lx rect=%ld,%ld,%ld,%ld pitch=%u",
              ull(id()), level, static_cast<unsigned long>(flags), static_cast<long>(area.left),
              static_cast<long>(area.top), static_cast<long>(area.right),
              static_cast<long>(area.bottom), cpu.row_pitch);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TextureResource::UnlockRect(UINT level) {
  TimedCall timed(*bridge_, kTimingTextures);
  if (level >= level_count() || !locks_[level].locked) {
    log_message(LogLevel::Error, "Vulkan texture unlock rejected: id=%llu level=%u levels=%zu",
                ull(id()), level, levels_.size());
    return D3DERR_INVALIDCALL;
  }
  // Takes the record out and clears the slot in one step; the copy is needed because the rectangle
  // is used after the level counts as unlocked.
  const LevelLock lock = std::exchange(locks_[level], LevelLock{});
  bool dirty = false;
  if (lock.read_only) {
    // Nothing was written.
  } else if (lock.no_dirty_update) {
    // The contents count as changed, but nothing is marked for upload or for texture updates. The
    // new bytes stay in the CPU copy until AddDirtyRect or another mark covers them.
    ++revision_;
  } else {
    mark_cpu_write(level, &lock.rect);
    dirty = true;
  }
  log_message(LogLevel::Trace, "Vulkan texture unlock: id=%llu level=%u revision=%llu dirty=%d",
              ull(id()), level, ull(revision_), dirty ? 1 : 0);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TextureResource::AddDirtyRect(const RECT* rect) {
  if (rect != nullptr) {
    const TexelRect area = texel_rect(*rect);
    const irbridge::TextureLevel& top = levels_[0];
    if (!rect_in_extent(area, top.width, top.height) ||
        !rect_block_aligned(area, *format_info_, top.width, top.height)) {
      log_message(LogLevel::Error,
                  "Vulkan texture dirty rectangle rejected: id=%llu format=%lu "
                  "rectangle=%ld,%ld,%ld,%ld",
                  ull(id()), static_cast<unsigned long>(format_), static_cast<long>(area.left),
                  static_cast<long>(area.top), static_cast<long>(area.right),
                  static_cast<long>(area.bottom));
      return D3DERR_INVALIDCALL;
    }
  }
  // The rectangle is still validated above, but the current contents are on the GPU, so marking a
  // CPU copy for upload would overwrite them.
  if (is_render_target()) {
    log_message(LogLevel::Trace,
                "Vulkan render texture dirty notification: id=%llu GPU contents retained",
                ull(id()));
    return S_OK;
  }
  // Feeds the list used for texture updates, while the loop below marks what this texture's own
  // image lacks; the two are consumed independently.
  if (rect != nullptr) {
    const TexelRect area = texel_rect(*rect);
    record_dirty_region(&area);
  } else {
    record_dirty_region(nullptr);
  }
  // The rectangle names texels of the top level; the levels below it go up
  // whole.
  uint32_t marked = 0;
  for (uint32_t level = 0; level < level_count(); ++level) {
    // The newest contents of such a level are on the GPU. Marking it stale would let the next draw
    // upload outdated bytes over them.
    if (level_states_[level].cpu_valid == 0) continue;
    if (level == 0 && rect != nullptr) {
      const TexelRect area = texel_rect(*rect);
      mark_stale(level, &area);
    } else {
      mark_stale(level, nullptr);
    }
    ++marked;
  }
  ++revision_;
  log_message(LogLevel::Trace, "Vulkan texture dirty: id=%llu revision=%llu CPU_mips=%u",
              ull(id()), ull(revision_), marked);
  return S_OK;
}

// The revision advances with CPU writes, GPU writes and accepted dirty marks, so an unchanged
// identity and revision mean no such change was reported in between.
HRESULT STDMETHODCALLTYPE TextureResource::get_identity(ResourceIdentityRecord* out) {
  if (out == nullptr) return E_POINTER;
  out->identity = id();
  out->revision = revision_;
  return S_OK;
}

// Collects top-level rectangles up to kDirtyRegionLimit, then falls back to the whole texture.
// While whole_dirty_ is set the count stays 0 and further rectangles are dropped, being covered
// already.
void TextureResource::record_dirty_region(const TexelRect* rect) {
  if (rect == nullptr || dirty_count_ == kDirtyRegionLimit) {
    whole_dirty_ = true;
    dirty_count_ = 0;
  } else if (!whole_dirty_) {
    dirty_regions_[dirty_count_++] = *rect;
  }
  log_message(LogLevel::Trace, "Vulkan texture update dirty: id=%llu whole=%d regions=%u",
              ull(id()), whole_dirty_ ? 1 : 0, dirty_count_);
}

// Clears only the record for texture updates. The stale areas of the levels remain, so uploads
// this texture's own image still needs are not lost.
void TextureResource::consume_dirty_regions() {
  whole_dirty_ = false;
  dirty_count_ = 0;
}

// Keeps one rectangle per level, grown to enclose each addition. Marks of {0,0,16,16} and
// {32,8,48,24} give {0,0,48,24}, so texels between them go up too; the CPU copy must therefore be
// valid beyond the rectangle just written.
void TextureResource::mark_stale(uint32_t level, const TexelRect* area) {
  LevelState& state = level_states_[level];
  const irbridge::TextureLevel& extent = levels_[level];
  const TexelRect whole{0, 0, static_cast<int32_t>(extent.width), static_cast<int32_t>(extent.height)};
  const TexelRect& added = area != nullptr ? *area : whole;
  // With nothing pending, the stored rectangle is left over from an earlier upload and must be
  // replaced, not enlarged.
  if (state.gpu_stale == 0) {
    state.stale_area = added;
  } else {
    state.stale_area = {std::min(state.stale_area.left, added.left), std::min(state.stale_area.top, added.top),
                        std::max(state.stale_area.right, added.right),
                        std::max(state.stale_area.bottom, added.bottom)};
  }
  state.gpu_stale = 1;
}

// A null rectangle means the whole level.
void TextureResource::mark_cpu_write(uint32_t level, const TexelRect* rect) {
  if (level >= level_count()) return;
  level_states_[level].cpu_valid = 1;
  mark_stale(level, rect);
  ++revision_;
  // Dirty regions are in top-level texels, so a write to a lower level leaves that list alone.
  if (level == 0) record_dirty_region(rect);
  log_message(LogLevel::Trace, "Vulkan texture CPU write: id=%llu level=%u revision=%llu GPU_dirty=1",
              ull(id()), level, ull(revision_));
}

// Makes the GPU image the level's only current copy. Resetting the state also forgets any pending
// upload, so earlier CPU writes must have reached the image before the GPU writes to it. The next
// use of the CPU bytes has to go through ensure_cpu_level.
void TextureResource::mark_gpu_write(uint32_t level) {
  if (level >= level_count()) return;
  level_states_[level] = LevelState{};
  ++revision_;
  if (level == 0) {
    whole_dirty_ = true;
    dirty_count_ = 0;
    log_message(LogLevel::Trace, "Vulkan texture update dirty: id=%llu whole=%d regions=%u",
                ull(id()), 1, 0u);
  }
  log_message(LogLevel::Trace, "Vulkan texture GPU write: id=%llu level=%u revision=%llu CPU_valid=0",
              ull(id()), level, ull(revision_));
}

// Returns the level with current bytes, reading it back if necessary, or null if the level is out
// of range, locked or unreadable. The pointer refers to the texture's own record, not a copy.
irbridge::TextureLevel* TextureResource::ensure_cpu_level(uint32_t level) {
  if (level >= level_count() || locks_[level].locked) return nullptr;
  const bool render_target = is_render_target();
  if (level_states_[level].cpu_valid != 0 && !render_target) return &levels_[level];
  // Without an image there is nothing to read an invalid level from.
  if (image_ == nullptr || !bridge_->begin_recording()) return nullptr;
  if (!bridge_->read_back(ImageSliceRef{image_, level, 0}, levels_[level])) return nullptr;
  // A render target's CPU copy is read again at each use.
  if (!render_target) level_states_[level].cpu_valid = 1;
  log_message(LogLevel::Debug, "Vulkan texture CPU refresh: id=%llu level=%u GPU_version=%llu",
              ull(id()), level, ull(image_->resource.identity));
  return &levels_[level];
}

// With allow_read_locks set, only writable locks count, since a read-only lock cannot change bytes
// while they are uploaded.
bool TextureResource::any_level_locked(bool allow_read_locks) const {
  return std::any_of(locks_.begin(), locks_.end(), [&](const LevelLock& lock) {
    return lock.locked && !(allow_read_locks && lock.read_only);
  });
}

namespace {
// What a refused preparation answers.
const std::shared_ptr<execution::Image> refused;
}  // namespace

// Returns references to avoid copying the shared pointer, so a refusal needs an object that
// outlives the call. A returned image reference names the texture's own member and lasts no longer
// than the texture; eviction can change what it holds.
const std::shared_ptr<execution::Image>& TextureResource::prepare_texture_for_draw(bool allow_read_locks) {
  if (any_level_locked(allow_read_locks)) {
    log_message(LogLevel::Error, "Vulkan draw rejected locked texture: id=%llu", ull(id()));
    return refused;
  }
  if (!bridge_->begin_recording()) return refused;
  if (image_ != nullptr) {
    std::vector<irbridge::LevelUpload> uploads;
    try {
      for (uint32_t i = 0; i < level_count(); ++i) {
        const LevelState& state = level_states_[i];
        if (state.gpu_stale == 0) continue;
        const TexelRect& area = state.stale_area;
        // Turns the rectangle's edges into origin and size: {8,4,24,12} becomes 16x8 texels at
        // 8,4.
        uploads.push_back({i, &levels_[i], 0, static_cast<uint32_t>(area.left), static_cast<uint32_t>(area.top),
                           static_cast<uint32_t>(area.right - area.left),
                           static_cast<uint32_t>(area.bottom - area.top)});
      }
    } catch (const std::bad_alloc&) {
      log_message(LogLevel::Error, "Vulkan texture upload planning allocation failed: id=%llu",
                  ull(id()));
      return refused;
    }
    if (!uploads.empty()) {
      if (!bridge_->upload_image(image_, uploads.data(), static_cast<uint32_t>(uploads.size()))) {
        return refused;
      }
      // Cleared only after the upload succeeded, so a failed attempt leaves the same areas pending
      // for the next draw.
      for (const irbridge::LevelUpload& upload : uploads) level_states_[upload.level].gpu_stale = 0;
      log_message(LogLevel::Debug,
                  "Vulkan texture update: id=%llu revision=%llu GPU_version=%llu mips=%zu",
                  ull(id()), ull(revision_), ull(image_->resource.identity), uploads.size());
    }
  } else {
    // No image yet, or it was evicted: the whole chain goes up at once from the CPU levels,
    // whatever their stale areas say.
    std::shared_ptr<execution::Image> image =
        bridge_->create_texture_image(format_, levels_.data(), level_count());
    if (image == nullptr) return refused;
    image_ = std::move(image);
    // Creation took all levels from the CPU bytes, so both copies now agree and nothing is
    // pending.
    level_states_.assign(level_count(), LevelState{1, 0, {}});
    log_message(LogLevel::Debug, "Vulkan texture resident: id=%llu revision=%llu GPU_version=%llu",
                ull(id()), ull(revision_), ull(image_->resource.identity));
  }
  // Serials start at 1 and rise with each successful preparation; a refused one returns earlier
  // and leaves the last use untouched.
  last_use_ = g_use_serial.fetch_add(1) + 1;
  return image_;
}

// Returns the bytes given up, or 0 when the texture keeps its image. Only managed textures
// qualify, and any lock, even a read-only one, prevents eviction.
uint64_t TextureResource::evict_managed_texture() {
  if (pool_ != D3DPOOL_MANAGED || image_ == nullptr || image_->byte_extent == 0 ||
      any_level_locked(false)) {
    return 0;
  }
  for (uint32_t i = 0; i < level_count(); ++i) {
    // The CPU copy must be complete before the image goes, or levels last written by the GPU would
    // be lost. If one read-back fails, the texture keeps its image.
    if (level_states_[i].cpu_valid == 0 && ensure_cpu_level(i) == nullptr) return 0;
  }
  // The count is taken after retire_resources, so references released there no longer matter. Any
  // owner besides this texture still postpones the eviction.
  if (!bridge_->retire_resources() || image_.use_count() != 1) {
    log_message(LogLevel::Debug, "Vulkan texture eviction deferred: id=%llu GPU_references=%ld",
                ull(id()), static_cast<long>(image_.use_count()));
    return 0;
  }
  // Read now because the image is given up on the next line.
  const uint64_t bytes = image_->byte_extent;
  bridge_->release_image_or_buffer(image_);
  // Nothing of the image may be counted on any more, so each level is marked as a whole.
  for (uint32_t level = 0; level < level_count(); ++level) mark_stale(level, nullptr);
  log_message(LogLevel::Debug,
              "Vulkan managed texture evicted: id=%llu bytes=%llu priority=%lu last_use=%llu "
              "CPU_mips=%zu",
              ull(id()), ull(bytes), static_cast<unsigned long>(priority_), ull(last_use_),
              levels_.size());
  return bytes;
}

}  // namespace vorla::vk
