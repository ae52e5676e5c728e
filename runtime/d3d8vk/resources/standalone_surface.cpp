// Standalone surfaces: creation, the game's slots and the copies' access.

#include "runtime/d3d8vk/resources/standalone_surface.h"

#include <new>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/resources/resource_object.h"
#include "runtime/d3d8vk/resources/texture_formats.h"
#include "runtime/d3d8vk/resources/timed_call.h"

namespace vorla::vk {
namespace {

// Creates and serves surfaces with no containing texture, in two forms behind one class: an image
// surface, whose contents are a zeroed block of CPU bytes, and a default-pool surface, which views
// one slice of a GPU image. Creation checks the description first, then either builds the CPU form
// directly or has the bridge create an image and wraps it. A lock on the CPU form hands out its
// bytes; a lock on the GPU form reads the slice back first, and the matching unlock uploads it
// again unless the lock was read-only. Each surface holds at most one lock at a time.
constexpr uint32_t kSurfaceLockFlags = D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK | D3DLOCK_NO_DIRTY_UPDATE;
// Enough for the surfaces created below: image surfaces and lockable render targets are limited to
// the two 32-bit colour formats, and a D16 surface cannot be created lockable, so its texels never
// enter this arithmetic.
constexpr uint32_t kBytesPerTexel = 4;

// Image usage bits of a render target (colour attachment, transfer source
// and destination; never sampled) and of a depth-stencil surface.
constexpr uint8_t kRenderTargetImageUsage = 0x1A;
constexpr uint8_t kDepthStencilImageUsage = 0x04;

bool is_color_format(uint32_t format) {
  return format == kFormatA8R8G8B8 || format == kFormatX8R8G8B8;
}

// The default stands for A8R8G8B8 alone only because surface_description_valid has already turned
// away formats outside the four; call it after that check.
ir::ImageFormat image_format_of(uint32_t format) {
  switch (format) {
    case kFormatX8R8G8B8: return ir::ImageFormat::X8R8G8B8;
    case kFormatD16: return ir::ImageFormat::D16;
    case kFormatD24S8: return ir::ImageFormat::D24S8;
    default: return ir::ImageFormat::A8R8G8B8;
  }
}

// Multisampling excludes both locking and image surfaces, and only a render target may ask to be
// lockable. An image surface must therefore come with lockable false, although LockRect does
// accept it.
bool surface_description_valid(const Device8* device, SurfaceKind kind, uint32_t width,
                               uint32_t height, uint32_t format, uint32_t samples,
                               bool lockable) {
  if (device == nullptr || !texture_extent_valid(width, height)) return false;
  if (samples != 0) {
    // Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 6 & 5 is
    // 4 and is refused. A count of 1 passes this test but fails the lower bound, so 2, 4, 8 and 16
    // remain.
    const bool power_of_two = (samples & (samples - 1)) == 0;
    if (samples < 2 || samples > 16 || !power_of_two || lockable || kind == SurfaceKind::Image) {
      return false;
    }
  } else if (lockable && kind != SurfaceKind::RenderTarget) {
    return false;
  }
  if (kind == SurfaceKind::DepthStencil) return format == kFormatD24S8 || format == kFormatD16;
  return is_color_format(format);
}

// The constructor chosen fixes the form for life, and desc_.Pool is what the methods test to tell
// the two apart. slice_ stays empty in the system-memory form; in the GPU form cpu_ is only the
// staging copy of a lock.
class StandaloneSurface final : public SurfaceResource {
 public:
  // A system-memory image surface.
  StandaloneSurface(Device8* device, irbridge::Bridge& bridge, uint32_t width, uint32_t height,
                    uint32_t format)
      : SurfaceResource(device, nullptr, &bridge.registry(), false), bridge_(&bridge) {
    desc_.Format = static_cast<D3DFORMAT>(format);
    desc_.Type = D3DRTYPE_SURFACE;
    desc_.Usage = 0;
    desc_.Pool = D3DPOOL_SYSTEMMEM;
    // Rows are packed without padding, so the size equals pitch times height: 64x32 gives a pitch
    // of 256 and 8192 bytes.
    desc_.Size = width * height * kBytesPerTexel;
    desc_.MultiSampleType = D3DMULTISAMPLE_NONE;
    desc_.Width = width;
    desc_.Height = height;
    cpu_.width = width;
    cpu_.height = height;
    cpu_.row_pitch = width * kBytesPerTexel;
    cpu_.own(std::vector<uint8_t>(desc_.Size));
    log_creation();
  }

  // A view of one slice of a GPU image.
  StandaloneSurface(Device8* device, irbridge::Bridge& bridge, const ImageSliceRef& slice,
                    uint32_t format, uint32_t usage, bool lockable)
      : SurfaceResource(device, nullptr, &bridge.registry(), true),
        bridge_(&bridge),
        lockable_(lockable),
        slice_(slice) {
    const uint32_t samples = slice.image->description.sample_count;
    desc_.Format = static_cast<D3DFORMAT>(format);
    desc_.Type = D3DRTYPE_SURFACE;
    desc_.Usage = usage;
    desc_.Pool = D3DPOOL_DEFAULT;
    desc_.Size = 0;
    // A single-sampled image has a count of 1, while the program's description expresses that as
    // 0, D3DMULTISAMPLE_NONE. This undoes the mapping create_standalone_surface makes from 0 to 1.
    desc_.MultiSampleType = static_cast<D3DMULTISAMPLE_TYPE>(samples > 1 ? samples : 0);
    desc_.Width = slice.width();
    desc_.Height = slice.height();
    log_creation();
  }

  // The image goes back through the bridge instead of simply being dropped with the member.
  ~StandaloneSurface() override {
    bridge_->release_image_or_buffer(slice_.image);
    log_message(LogLevel::Debug, "Vulkan surface destroy: id=%llu", ull(id()));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    const InterfaceEntry accepted[] = {
        {&IID_IUnknown, static_cast<Surface8*>(this)},
        {&kIidDirect3DSurface8, static_cast<Surface8*>(this)},
    };
    return query_interface(iid, out, accepted);
  }
  HRESULT STDMETHODCALLTYPE GetContainer(REFIID iid, void** out) override {
    // With no texture around it, the surface names its device as the container, so only interfaces
    // the device answers for can be obtained here.
    return device()->QueryInterface(iid, out);
  }
  HRESULT describe(D3DSURFACE_DESC* description) override {
    if (description == nullptr) return D3DERR_INVALIDCALL;
    *description = desc_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect,
                                     DWORD flags) override;
  HRESULT STDMETHODCALLTYPE UnlockRect() override;

  ResourceLifetime* container_lifetime() override { return nullptr; }
  ImageSliceRef gpu_image() override { return slice_; }
  bool is_locked() override { return locked_; }
  // Withheld during a lock, so a copy cannot read or write bytes the program currently holds a
  // pointer to. A GPU surface has no lasting CPU copy and answers none even when unlocked.
  irbridge::TextureLevel* cpu_level() override {
    return desc_.Pool == D3DPOOL_SYSTEMMEM && !locked_ ? &cpu_ : nullptr;
  }
  irbridge::TextureLevel* system_memory_level() override { return cpu_level(); }
  // Same answer as gpu_image: no CPU write waits for upload here, because UnlockRect uploads
  // before it gives up the lock.
  ImageSliceRef resident_image() override { return slice_; }
  // Neither write notification has state to change. Each form has a single home for its contents,
  // and a GPU surface reads its staging bytes anew at each lock, so nothing can go stale.
  void mark_cpu_write() override {
    log_message(LogLevel::Trace, "Vulkan surface CPU write: id=%llu", ull(id()));
  }
  void mark_gpu_write() override {
    log_message(LogLevel::Trace, "Vulkan surface GPU write: id=%llu", ull(id()));
  }

 private:
  // Called last in both constructors, once desc_ and slice_ are filled in.
  void log_creation() {
    log_message(LogLevel::Debug,
                "Vulkan surface create: id=%llu format=%lu usage=%lu pool=%lu size=%ux%u "
                "bytes=%u GPU_image=%llu",
                ull(id()), static_cast<unsigned long>(desc_.Format),
                static_cast<unsigned long>(desc_.Usage), static_cast<unsigned long>(desc_.Pool),
                desc_.Width, desc_.Height, desc_.Size,
                ull(slice_.image != nullptr ? slice_.image->resource.identity : 0));
  }

  irbridge::Bridge* bridge_;
  D3DSURFACE_DESC desc_{};
  // Concerns the GPU form only; it stays false for an image surface, which LockRect admits by its
  // pool.
  bool lockable_ = false;
  ImageSliceRef slice_;
  irbridge::TextureLevel cpu_;
  bool locked_ = false;
  bool lock_read_only_ = false;
};

// Checks are finished and the bytes are in place before locked_ is set, so a refused or failed
// lock leaves the surface unlocked and the program with a null pointer and zero pitch.
HRESULT STDMETHODCALLTYPE StandaloneSurface::LockRect(D3DLOCKED_RECT* locked, const RECT* rect,
                                                      DWORD flags) {
  TimedCall timed(*bridge_, kTimingSurfaces);
  if (locked == nullptr) return D3DERR_INVALIDCALL;
  locked->Pitch = 0;
  locked->pBits = nullptr;
  const TexelRect area = rect != nullptr ? texel_rect(*rect)
                                         : TexelRect{0, 0, static_cast<int32_t>(desc_.Width),
                                                     static_cast<int32_t>(desc_.Height)};
  const bool system_memory = desc_.Pool == D3DPOOL_SYSTEMMEM;
  if ((!system_memory && !lockable_) || (flags & ~kSurfaceLockFlags) != 0 || locked_ ||
      !rect_in_extent(area, desc_.Width, desc_.Height)) {
    log_message(LogLevel::Error,
                "Vulkan surface lock rejected: id=%llu pool=%lu flags=0x%lx locked=%d "
                "rect=%ld,%ld,%ld,%ld",
                ull(id()), static_cast<unsigned long>(desc_.Pool),
                static_cast<unsigned long>(flags), locked_ ? 1 : 0, static_cast<long>(area.left),
                static_cast<long>(area.top), static_cast<long>(area.right),
                static_cast<long>(area.bottom));
    return D3DERR_INVALIDCALL;
  }
  if (!system_memory) {
    // The whole slice is read whatever the rectangle, and for write locks too: UnlockRect sends
    // the whole level back, so texels the program leaves alone must already hold their current
    // values.
    if (!bridge_->begin_recording() || !bridge_->read_back(slice_, cpu_)) {
      return D3DERR_INVALIDCALL;
    }
  }
  // A read-back narrower than the rectangle would hand out memory past its
  // bytes.
  if (uint64_t{cpu_.row_pitch} * (area.bottom - 1) + uint64_t(area.right) * kBytesPerTexel >
      cpu_.bytes.size()) {
    // With a pitch of 256, a full 64x32 lock ends at 256 * 31 + 64 * 4 = 8192, which just fits in
    // 8192 bytes. The 64-bit arithmetic keeps the sum from wrapping.
    return D3DERR_INVALIDCALL;
  }
  locked_ = true;
  lock_read_only_ = (flags & D3DLOCK_READONLY) != 0;
  locked->Pitch = static_cast<INT>(cpu_.row_pitch);
  // With a pitch of 256, a rectangle starting at left 3, top 2 begins 2 * 256 + 3 * 4 = 524 bytes
  // in.
  locked->pBits = cpu_.bytes.data() + size_t(area.top) * cpu_.row_pitch +
                  size_t(area.left) * kBytesPerTexel;
  log_message(LogLevel::Trace,
              "Vulkan surface lock: id=%llu flags=0x%lx pitch=%d rect=%ld,%ld,%ld,%ld", ull(id()),
              static_cast<unsigned long>(flags), static_cast<int>(cpu_.row_pitch),
              static_cast<long>(area.left), static_cast<long>(area.top),
              static_cast<long>(area.right), static_cast<long>(area.bottom));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE StandaloneSurface::UnlockRect() {
  TimedCall timed(*bridge_, kTimingSurfaces);
  if (!locked_) {
    log_message(LogLevel::Error, "Vulkan surface unlock rejected: id=%llu no active lock",
                ull(id()));
    return D3DERR_INVALIDCALL;
  }
  bool uploaded = false;
  // An image surface needs no upload since the program wrote straight into its contents, and a
  // read-only lock leaves the GPU image as it was.
  if (desc_.Pool != D3DPOOL_SYSTEMMEM && !lock_read_only_) {
    // No rectangle is given: the complete staging copy filled by LockRect goes back to the same
    // level and layer.
    const irbridge::LevelUpload upload{slice_.level, &cpu_, slice_.layer};
    // A failed upload keeps the lock and the bytes: the game may unlock
    // again.
    if (!bridge_->begin_recording() || !bridge_->upload_image(slice_.image, &upload, 1)) {
      return D3DERR_INVALIDCALL;
    }
    uploaded = true;
  }
  locked_ = false;
  log_message(LogLevel::Trace, "Vulkan surface unlock: id=%llu uploaded=%d", ull(id()),
              uploaded ? 1 : 0);
  return S_OK;
}

}  // namespace

// Out is cleared before anything can fail, so a caller never sees a stale pointer beside an error.
// Refusal by the checks or by the bridge gives D3DERR_INVALIDCALL, exhausted CPU memory
// E_OUTOFMEMORY.
HRESULT create_standalone_surface(Device8* device, irbridge::Bridge& bridge, SurfaceKind kind,
                                  uint32_t width, uint32_t height, uint32_t format,
                                  uint32_t samples, bool lockable, IDirect3DSurface8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (!surface_description_valid(device, kind, width, height, format, samples, lockable)) {
    log_message(LogLevel::Error,
                "Vulkan surface creation rejected: kind=%u size=%ux%u format=%lu samples=%lu "
                "lockable=%d reason=unsupported description",
                static_cast<unsigned>(kind), width, height, static_cast<unsigned long>(format),
                static_cast<unsigned long>(samples), lockable ? 1 : 0);
    return D3DERR_INVALIDCALL;
  }
  try {
    if (kind == SurfaceKind::Image) {
      auto* surface = new StandaloneSurface(device, bridge, width, height, format);
      *out = platform_interface(static_cast<Surface8*>(surface));
      return S_OK;
    }
    const bool depth = kind == SurfaceKind::DepthStencil;
    ir::ImageDescription description;
    description.width = width;
    description.height = height;
    description.mip_levels = 1;
    description.image_type = ir::kImageTypePlain;
    description.format = image_format_of(format);
    description.usage = depth ? kDepthStencilImageUsage : kRenderTargetImageUsage;
    // The program's 0 means no multisampling, which an image describes as one sample per texel.
    description.sample_count = samples == 0 ? 1 : samples;
    std::shared_ptr<execution::Image> image = bridge.create_image(description);
    if (image == nullptr) return D3DERR_INVALIDCALL;
    return wrap_attachment_surface(device, bridge, ImageSliceRef{std::move(image), 0, 0}, format,
                                   depth ? D3DUSAGE_DEPTHSTENCIL : D3DUSAGE_RENDERTARGET, out,
                                   lockable);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan surface allocation failed: size=%ux%u", width, height);
    return E_OUTOFMEMORY;
  }
}

// Takes format and usage on trust from the caller and checks only that there is a device and a
// slice with an extent. The surface shares ownership of the image through its copy of the slice.
HRESULT wrap_attachment_surface(Device8* device, irbridge::Bridge& bridge,
                                const ImageSliceRef& slice, uint32_t format, uint32_t usage,
                                IDirect3DSurface8** out, bool lockable) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  // The image must be present before construction, because the constructor reads its sample count
  // without testing the pointer.
  if (device == nullptr || slice.image == nullptr || slice.width() == 0 || slice.height() == 0) {
    return D3DERR_INVALIDCALL;
  }
  try {
    auto* surface = new StandaloneSurface(device, bridge, slice, format, usage, lockable);
    *out = platform_interface(static_cast<Surface8*>(surface));
    return S_OK;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan attachment surface wrapper allocation failed");
    return E_OUTOFMEMORY;
  }
}

}  // namespace vorla::vk
