// CopyRects and UpdateTexture, and the bridge's entries to them.

#include "runtime/d3d8vk/resources/copies.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/core/log.h"

namespace vorla::vk {
namespace {

// Copies pixels between surfaces and between textures. CopyRects turns the game's rectangles into
// checked regions, then copies them on the CPU when the target has a system memory level and as an
// image copy otherwise, bringing the source to the matching side first. UpdateTexture pairs source
// mips with target mips, scales the dirty rectangles for each pair and starts copying once all
// pairs have passed their checks. Both mark the target as written, and the source's dirty regions
// are consumed last, so a refused update keeps them. The Bridge methods at the end look up
// textures and count successes.
constexpr uint32_t kLargestRectCount = 65536;
// Colour attachment, transfer source and destination: a resolve target.
constexpr uint8_t kResolveImageUsage = 0x1A;

// Leaves nested helpers by exception; copy_rects catches it and returns D3DERR_INVALIDCALL with
// this reason in the log.
[[noreturn]] void refuse(const char* reason) { throw std::runtime_error(reason); }

// A refusal of CopyRects, with what was known when it happened.
struct CopyRejection {
  // The fields are filled in as copy_rects learns them, so a zero in the log can mean that the
  // refusal came before the value was known.
  uint64_t source = 0;
  uint64_t target = 0;
  uint32_t count = 0;
  D3DSURFACE_DESC source_desc{};
  D3DSURFACE_DESC target_desc{};

  // The result is the same for each reason, which lets callers log and leave in one return
  // statement.
  HRESULT operator()(const char* reason, LogLevel level = LogLevel::Error) const {
    log_message(level,
                "Vulkan CopyRects rejected: source=%llu target=%llu count=%u source_format=%lu "
                "target_format=%lu source_size=%ux%u target_size=%ux%u reason=%s",
                ull(source), ull(target), count, static_cast<unsigned long>(source_desc.Format),
                static_cast<unsigned long>(target_desc.Format), source_desc.Width,
                source_desc.Height, target_desc.Width, target_desc.Height, reason);
    return D3DERR_INVALIDCALL;
  }
};

// Copies the regions' block rows between two CPU levels of one format.
void copy_on_cpu(const irbridge::TextureLevel& from, irbridge::TextureLevel& to, const TextureFormatInfo& row,
                 const std::vector<CopyRegion>& regions) {
  for (const CopyRegion& r : regions) {
    // Rows and offsets are counted in blocks, not texels. With 4x4 blocks of 8 bytes, a region at
    // x 8 that is 16 wide and 8 high starts 16 bytes in and copies 2 rows of 32 bytes.
    const uint32_t block_rows = blocks_across(r.height, row.block_height);
    const size_t row_bytes = size_t(blocks_across(r.width, row.block_width)) * row.block_bytes;
    const size_t from_x = size_t(r.source_x / row.block_width) * row.block_bytes;
    const size_t to_x = size_t(r.destination_x / row.block_width) * row.block_bytes;
    for (uint32_t y = 0; y < block_rows; ++y) {
      // row_pitch is the distance between block rows, so the texel y is divided by the block
      // height before it is multiplied.
      const size_t from_at = size_t(r.source_y / row.block_height + y) * from.row_pitch + from_x;
      const size_t to_at = size_t(r.destination_y / row.block_height + y) * to.row_pitch + to_x;
      // The levels match their descriptions, which the regions were checked
      // against; a read-back of another shape must not be read past.
      if (from_at + row_bytes > from.bytes.size() || to_at + row_bytes > to.bytes.size()) {
        refuse("CPU readback failed");
      }
      // memcpy needs separate memory, which holds because copy_rects refuses a surface as its own
      // target.
      std::memcpy(to.bytes.data() + to_at, from.bytes.data() + from_at, row_bytes);
    }
  }
}

// Scales a rectangle of the top level to mip `mip`, widened to whole blocks
// and limited to the level.
TexelRect scale_to_mip(const TexelRect& r, uint32_t mip, const TextureFormatInfo& row,
                       const irbridge::TextureLevel& level) {
  // Left and top round down while right and bottom round up, so no touched texel is lost. At mip 1
  // with 4-texel blocks, 10 to 21 becomes 5 to 11 and then 4 to 12; a level 10 wide ends it at 10.
  const int64_t f = int64_t{1} << mip;
  // Division truncates toward zero, so both helpers round correctly for the non-negative
  // coordinates expected here.
  const auto down = [](int64_t value, int64_t block) { return value / block * block; };
  const auto up = [](int64_t value, int64_t block) { return (value + block - 1) / block * block; };
  const int64_t left = down(r.left / f, row.block_width);
  const int64_t top = down(r.top / f, row.block_height);
  const int64_t right = std::min<int64_t>(up((r.right + f - 1) / f, row.block_width), level.width);
  const int64_t bottom =
      std::min<int64_t>(up((r.bottom + f - 1) / f, row.block_height), level.height);
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right),
          static_cast<int32_t>(bottom)};
}

}  // namespace

std::vector<CopyRegion> build_copy_regions(const D3DSURFACE_DESC& source,
                                           const D3DSURFACE_DESC& target, const RECT* rects,
                                           uint32_t count, const POINT* points) {
  const TextureFormatInfo* row = find_texture_format(source.Format);
  // An unknown format is refused here, which is what allows copy_rects to use the format's table
  // row without a null check.
  if (row == nullptr || source.Format != target.Format || source.Width == 0 ||
      source.Height == 0 || target.Width == 0 || target.Height == 0) {
    refuse("CopyRects format or extent mismatch");
  }
  const bool depth = ((source.Usage | target.Usage) & D3DUSAGE_DEPTHSTENCIL) != 0;
  // The one permitted sample change is from multisampled to single-sampled. The reverse, or a
  // change between two multisample types, is refused.
  const bool resolving = source.MultiSampleType != 0 && target.MultiSampleType == 0;
  if (depth || (source.MultiSampleType != target.MultiSampleType && !resolving)) {
    refuse("CopyRects depth or sample conversion is unsupported");
  }
  if ((rects == nullptr && count != 0) || count > kLargestRectCount) {
    refuse("CopyRects invalid rectangle pointer/count");
  }
  // A null list with count 0 stands for the whole source, placed at the target's origin; points is
  // not consulted. A non-null list with count 0 instead gives an empty result.
  if (rects == nullptr) return {{0, 0, 0, 0, source.Width, source.Height}};
  std::vector<CopyRegion> regions;
  regions.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const TexelRect r = texel_rect(rects[i]);
    // Without points, a rectangle lands at the same coordinates it has in the source. The 64-bit
    // values keep the sums below from overflowing.
    const int64_t x = points != nullptr ? points[i].x : r.left;
    const int64_t y = points != nullptr ? points[i].y : r.top;
    if (!rect_in_extent(r, source.Width, source.Height) ||
        !rect_block_aligned(r, *row, source.Width, source.Height) || x < 0 || y < 0 ||
        x >= target.Width || y >= target.Height) {
      refuse("CopyRects invalid source rectangle or destination origin");
    }
    const int64_t width = int64_t{r.right} - r.left;
    const int64_t height = int64_t{r.bottom} - r.top;
    // x and y are already known to lie inside the target, so the remainders are positive. A
    // 32-wide rectangle at x 48 of a 64-wide target has 16 texels left and is refused.
    if (target.Width - x < width || target.Height - y < height) {
      refuse("CopyRects destination rectangle exceeds bounds");
    }
    const TexelRect destination{static_cast<int32_t>(x), static_cast<int32_t>(y),
                                static_cast<int32_t>(x + width), static_cast<int32_t>(y + height)};
    // An aligned source does not imply an aligned destination: with 4-texel blocks, 0 to 8 moved
    // to x 2 would start inside a block.
    if (!rect_block_aligned(destination, *row, target.Width, target.Height)) {
      refuse("CopyRects destination block alignment is invalid");
    }
    regions.push_back({static_cast<uint32_t>(r.left), static_cast<uint32_t>(r.top),
                       static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                       static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
  }
  return regions;
}

// Resolves and describes both surfaces, builds the regions, then picks one of two paths by where
// the target's pixels live. Refusals return D3DERR_INVALIDCALL and running out of memory returns
// E_OUTOFMEMORY; no exception derived from std::exception raised while copying leaves the
// function.
HRESULT copy_rects(Device8* device, irbridge::Bridge& bridge, IDirect3DSurface8* source,
                   const RECT* rects, UINT count, IDirect3DSurface8* target, const POINT* points) {
  CopyRejection reject;
  reject.count = count;
  SurfaceAccess* from = find_surface(bridge.registry(), device, source);
  SurfaceAccess* to = find_surface(bridge.registry(), device, target);
  if (from != nullptr) reject.source = from->lifetime()->id();
  if (to != nullptr) reject.target = to->lifetime()->id();
  // Lookup is limited to this device, so a surface of another device arrives here as null.
  if (from == nullptr || to == nullptr || from == to) {
    return reject("missing, foreign or identical surface");
  }
  if (from->is_locked() || to->is_locked()) return reject("source or destination is locked");
  // The descriptions are written straight into the rejection record, so later refusals log the
  // real formats and sizes.
  if (FAILED(from->describe(&reject.source_desc)) || FAILED(to->describe(&reject.target_desc))) {
    return reject("surface description unavailable");
  }
  const D3DSURFACE_DESC& source_desc = reject.source_desc;
  const D3DSURFACE_DESC& target_desc = reject.target_desc;
  if (source_desc.Format != target_desc.Format) {
    return reject("formats must match (native D3D8 contract)", LogLevel::Debug);
  }
  try {
    const std::vector<CopyRegion> regions =
        build_copy_regions(source_desc, target_desc, rects, count, points);
    // Reached when a non-null rectangle list came with count 0; it succeeds without marking the
    // target as written.
    if (regions.empty()) {
      log_message(LogLevel::Trace, "Vulkan CopyRects no-op: source=%llu target=%llu",
                  ull(reject.source), ull(reject.target));
      return S_OK;
    }
    const TextureFormatInfo& row = *find_texture_format(source_desc.Format);
    irbridge::TextureLevel* source_cpu = from->cpu_level();
    irbridge::TextureLevel* target_cpu = to->system_memory_level();
    // Remembered now because the read-back path points source_cpu at a local level, which would
    // make the log below claim a CPU source.
    const bool source_had_cpu = source_cpu != nullptr;
    // Temporary images live only for this call and are never released to
    // the IR: the operations that use them hold their leases.
    std::shared_ptr<execution::Image> temporary;
    if (target_cpu != nullptr) {
      // Declared outside the inner block because source_cpu may point at it until copy_on_cpu has
      // finished.
      irbridge::TextureLevel read_back;
      if (source_cpu == nullptr) {
        if (!bridge.begin_recording()) return reject("command recording failed");
        ImageSliceRef slice = from->resident_image();
        if (slice.image == nullptr) return reject("GPU source unavailable");
        // The CPU level needs one value per texel, so a multisampled source is first resolved into
        // a single-sampled image, which is then read back.
        if (source_desc.MultiSampleType != 0) {
          ir::ImageDescription description;
          description.width = source_desc.Width;
          description.height = source_desc.Height;
          description.mip_levels = 1;
          description.image_type = ir::kImageTypePlain;
          description.format = static_cast<ir::ImageFormat>(row.capability_bit);
          description.usage = kResolveImageUsage;
          description.sample_count = 1;
          temporary = bridge.create_image(description);
          // The whole surface is resolved at its own size, so the regions keep their source
          // coordinates and need no adjustment.
          const CopyRegion whole{0, 0, 0, 0, source_desc.Width, source_desc.Height};
          if (temporary == nullptr ||
              !bridge.copy_image_regions(slice, ImageSliceRef{temporary, 0, 0}, &whole, 1)) {
            return reject("CPU readback resolve failed");
          }
          slice = ImageSliceRef{temporary, 0, 0};
        }
        if (!bridge.read_back(slice, read_back)) return reject("CPU readback failed");
        source_cpu = &read_back;
      }
      copy_on_cpu(*source_cpu, *target_cpu, row, regions);
      // The two paths mark opposite sides: here the new pixels are in CPU memory, below they are
      // in the GPU image.
      to->mark_cpu_write();
    } else {
      if (!bridge.begin_recording()) return reject("command recording failed");
      ImageSliceRef from_image;
      if (source_cpu != nullptr) {
        // A source with CPU bytes is uploaded as a one-level image, so the copy itself is the same
        // as for a source already on the GPU.
        temporary = bridge.create_texture_image(source_desc.Format, source_cpu, 1);
        if (temporary != nullptr) from_image = ImageSliceRef{temporary, 0, 0};
      } else {
        from_image = from->resident_image();
      }
      const ImageSliceRef to_image = to->resident_image();
      // The image checks come first and short-circuit, so no copy is attempted with a missing
      // image on either side.
      if (from_image.image == nullptr || to_image.image == nullptr ||
          !bridge.copy_image_regions(from_image, to_image, regions.data(),
                                     static_cast<uint32_t>(regions.size()))) {
        return reject("GPU image copy failed");
      }
      to->mark_gpu_write();
    }
    log_message(LogLevel::Debug,
                "Vulkan CopyRects: source=%llu target=%llu format=%lu regions=%zu source_CPU=%d "
                "target_CPU=%d source_samples=%lu target_samples=%lu",
                ull(reject.source), ull(reject.target),
                static_cast<unsigned long>(source_desc.Format), regions.size(),
                source_had_cpu ? 1 : 0, target_cpu != nullptr ? 1 : 0,
                static_cast<unsigned long>(source_desc.MultiSampleType),
                static_cast<unsigned long>(target_desc.MultiSampleType));
    for (const CopyRegion& r : regions) {
      log_message(LogLevel::Trace,
                  "Vulkan CopyRects region: source=%llu target=%llu from=%u,%u to=%u,%u size=%ux%u",
                  ull(reject.source), ull(reject.target), r.source_x, r.source_y,
                  r.destination_x, r.destination_y, r.width, r.height);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan CopyRects allocation failed: count=%u", count);
    return E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    return reject(error.what());
  }
}

// Checks pools, formats and locks, finds the source mip that fits the target's top level, then
// works in two passes: one builds and checks the regions per mip, the next copies them. A refusal
// in the first pass leaves the target's pixels unchanged.
HRESULT update_texture(TextureResource& target, TextureResource& source) {
  const auto reject = [&](const char* reason) {
    log_message(LogLevel::Error, "Vulkan UpdateTexture rejected: source=%llu target=%llu reason=%s",
                ull(source.id()), ull(target.id()), reason);
    return D3DERR_INVALIDCALL;
  };
  if (&source == &target || source.device() != target.device() ||
      source.pool() != D3DPOOL_SYSTEMMEM || target.pool() != D3DPOOL_DEFAULT) {
    return reject("requires local system-memory source and default-pool target");
  }
  const TextureFormatInfo& row = source.format_info();
  // Compares the storage bit rather than the Direct3D format, so two formats that share it are
  // accepted.
  if (row.capability_bit != target.format_info().capability_bit) {
    return reject("incompatible texture storage formats");
  }
  // A read-only lock does not count, since the game does not change the pixels through it.
  const auto write_locked = [](const TextureResource& texture) {
    for (uint32_t i = 0; i < texture.level_count(); ++i) {
      if (texture.lock_of(i).locked && !texture.lock_of(i).read_only) return true;
    }
    return false;
  };
  if (write_locked(source)) return reject("writable source lock is unsupported");
  if (write_locked(target)) return reject("writable target lock is unsupported");
  const irbridge::TextureLevel& target_top = target.level(0);
  uint32_t first = 0;
  // Skips source mips larger than the target's top level in either direction. A 256x256 source for
  // a 64x64 target skips 256 and 128 and starts at mip 2.
  while (first < source.level_count() && (source.level(first).width > target_top.width ||
                                          source.level(first).height > target_top.height)) {
    ++first;
  }
  if (first == source.level_count()) return reject("no source mip fits the destination base");
  // A clean source has nothing to send and counts as success, though only after the checks above,
  // so an invalid pair is still refused.
  if (!source.whole_dirty() && source.dirty_count() == 0) {
    log_message(LogLevel::Trace,
                "Vulkan UpdateTexture no-op: source=%llu target=%llu reason=clean source",
                ull(source.id()), ull(target.id()));
    return S_OK;
  }
  try {
    std::vector<TexelRect> dirty;
    if (source.whole_dirty()) {
      // Dirty regions are in the coordinates of the source's top level, so a wholly dirty source
      // becomes one rectangle of that size.
      dirty.push_back({0, 0, static_cast<int32_t>(source.level(0).width),
                       static_cast<int32_t>(source.level(0).height)});
    } else {
      for (uint32_t i = 0; i < source.dirty_count(); ++i) dirty.push_back(source.dirty_region(i));
    }
    std::vector<MipUpdate> updates;
    uint32_t rectangles = 0;
    uint32_t skipped_locked = 0;
    // Stops at the shorter chain; target mips beyond the source's last one are left as they are.
    for (uint32_t t = 0; t < target.level_count() && first + t < source.level_count(); ++t) {
      // Writable target locks were refused above, so a lock found here is read-only; its mip is
      // passed over and counted for the log.
      if (target.lock_of(t).locked) {
        ++skipped_locked;
        continue;
      }
      const uint32_t s = first + t;
      // A read-only lock leaves valid bytes readable: only a level without
      // them needs the GPU copy.
      const irbridge::TextureLevel* source_level =
          source.state_of(s).cpu_valid != 0 ? &source.level(s) : source.ensure_cpu_level(s);
      if (source_level == nullptr) return reject("source CPU snapshot unavailable");
      const irbridge::TextureLevel& target_level = target.level(t);
      MipUpdate update{s, t, {}};
      for (const TexelRect& rect : dirty) {
        // Scales by the source mip, not the target's, because the rectangles belong to the
        // source's top level. With first at 2, target mip 0 uses a shift of 2, and 0 to 256
        // becomes 0 to 64.
        const TexelRect scaled = scale_to_mip(rect, s, row, *source_level);
        // Limiting to the level can empty a rectangle. In a 5-wide texture with single-texel
        // blocks, 4 to 5 becomes 2 to 3 at mip 1, which is 2 wide, so it ends as 2 to 2.
        if (scaled.right <= scaled.left || scaled.bottom <= scaled.top) continue;
        if (uint32_t(scaled.right) > target_level.width ||
            uint32_t(scaled.bottom) > target_level.height) {
          return reject("scaled update exceeds target mip");
        }
        // Tested against both levels, because the same rectangle can reach the edge of one and
        // stop inside the other.
        if (!rect_block_aligned(scaled, row, source_level->width, source_level->height) ||
            !rect_block_aligned(scaled, row, target_level.width, target_level.height)) {
          return reject("scaled update block alignment is unsupported");
        }
        const auto left = static_cast<uint32_t>(scaled.left);
        const auto top = static_cast<uint32_t>(scaled.top);
        // Source and target origins are equal: paired mips are copied without stretching, texel
        // for texel.
        update.regions.push_back({left, top, left, top, static_cast<uint32_t>(scaled.right) - left,
                                  static_cast<uint32_t>(scaled.bottom) - top});
      }
      if (update.regions.empty()) continue;
      rectangles += static_cast<uint32_t>(update.regions.size());
      updates.push_back(std::move(update));
    }
    if (!updates.empty()) {
      // Must come before the source image is prepared, since the flag tells that these mips' GPU
      // pixels can no longer be relied on.
      for (const MipUpdate& update : updates) source.mark_gpu_stale(update.source_mip);
      const std::shared_ptr<execution::Image> from = source.prepare_texture_for_draw(true);
      const std::shared_ptr<execution::Image> to =
          from != nullptr ? target.prepare_texture_for_draw(true) : nullptr;
      if (from == nullptr || to == nullptr) return reject("texture residency failed");
      for (const MipUpdate& update : updates) {
        if (!source.bridge().copy_image_regions(
                ImageSliceRef{from, update.source_mip, 0}, ImageSliceRef{to, update.target_mip, 0},
                update.regions.data(), static_cast<uint32_t>(update.regions.size()))) {
          return reject("GPU mip copy failed");
        }
        // Marked mip by mip as the copies succeed, so if a later one fails, the earlier mips are
        // still recorded as written.
        target.mark_gpu_write(update.target_mip);
        for (const CopyRegion& r : update.regions) {
          log_message(LogLevel::Trace,
                      "Vulkan UpdateTexture region: source=%llu source_mip=%u target=%llu "
                      "target_mip=%u origin=%u,%u size=%ux%u",
                      ull(source.id()), update.source_mip, ull(target.id()), update.target_mip,
                      r.source_x, r.source_y, r.width, r.height);
        }
      }
    }
    // Reached on success alone, also when no mip needed copying. The earlier refusals return with
    // the dirty regions intact, so a repeated call can send them.
    source.consume_dirty_regions();
    log_message(LogLevel::Debug,
                "Vulkan UpdateTexture: source=%llu target=%llu first_source_mip=%u "
                "updated_mips=%zu rectangles=%u skipped_locked_mips=%u source_format=%lu "
                "target_format=%lu dirty_consumed=1",
                ull(source.id()), ull(target.id()), first, updates.size(), rectangles,
                skipped_locked, static_cast<unsigned long>(source.format()),
                static_cast<unsigned long>(target.format()));
    return S_OK;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan UpdateTexture allocation failed: source=%llu target=%llu",
                ull(source.id()), ull(target.id()));
    return E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    return reject(error.what());
  }
}

}  // namespace vorla::vk

namespace vorla::vk::irbridge {

HRESULT Bridge::copy_rects(Device8* device, IDirect3DSurface8* source, const RECT* rects,
                           UINT count, IDirect3DSurface8* target, const POINT* points) {
  // The vk:: prefix is needed, because inside the class the plain name finds this member instead
  // of the free function.
  const HRESULT result = vk::copy_rects(device, *this, source, rects, count, target, points);
  // A call that succeeds without copying, such as one with an empty rectangle list, is counted as
  // well.
  if (SUCCEEDED(result)) count_copy();
  return result;
}

HRESULT Bridge::update_texture(Device8* device, IDirect3DBaseTexture8* source,
                               IDirect3DBaseTexture8* destination) {
  TextureResource* from = find_texture(registry(), device, source);
  TextureResource* to = find_texture(registry(), device, destination);
  // A pointer that is not a texture of this device ends here, before update_texture, which takes
  // references and could not express a missing one.
  if (from == nullptr || to == nullptr) return D3DERR_INVALIDCALL;
  // The arguments swap places: this method takes the source first, the function takes the target
  // first.
  const HRESULT result = vk::update_texture(*to, *from);
  if (SUCCEEDED(result)) count_copy();
  return result;
}

}  // namespace vorla::vk::irbridge
