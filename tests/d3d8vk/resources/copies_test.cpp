// CopyRects and UpdateTexture over the real bridge and IR session.

#include "runtime/d3d8vk/resources/copies.h"

#include <stdexcept>
#include <string>

#include "runtime/d3d8vk/resources/standalone_surface.h"
#include "tests/d3d8vk/resources/resource_fixture.h"

namespace vorla::vk::testing {
namespace {

// Checks surface and texture copies on two levels. The region builder is called directly with
// made-up descriptions and answers with a list of regions or a thrown reason. The bridge's
// copy_rects and update_texture run on real resources and are judged by their result, the IR
// commands sent, the CPU bytes, the copy counter and the log. A source texture's dirty state
// carries over from one update to the next, so the order of updates and AddDirtyRect calls within
// a test matters.
constexpr uint32_t kManaged = 1;
// Pool numbers as the create calls take them; a bare 0 in the pool argument below is the default
// pool.
constexpr uint32_t kSystemMemory = 2;

// Fills in just the fields the tests vary and leaves the others zero. No surface exists behind
// such a description.
D3DSURFACE_DESC describe(uint32_t format, uint32_t width, uint32_t height, uint32_t samples = 0,
                         uint32_t usage = 0) {
  D3DSURFACE_DESC d{};
  d.Format = static_cast<D3DFORMAT>(format);
  d.Type = D3DRTYPE_SURFACE;
  d.Usage = usage;
  d.MultiSampleType = static_cast<D3DMULTISAMPLE_TYPE>(samples);
  d.Width = width;
  d.Height = height;
  return d;
}

// The refusal's reason, or "" when the regions were built.
std::string refusal_of(const D3DSURFACE_DESC& source, const D3DSURFACE_DESC& target,
                       const RECT* rects, uint32_t count, const POINT* points) {
  // Only std::runtime_error counts as a refusal; an exception of another type escapes and fails
  // the test. An accepted call gives "" even if its region list is empty.
  try {
    build_copy_regions(source, target, rects, count, points);
    return "";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

TEST(CopyRegions, WithoutRectanglesTheWholeSourceGoesToTheOrigin) {
  // The point is passed without rectangles and must have no effect: the copy still lands at 0,0.
  const POINT ignored{3, 3};
  const auto regions = build_copy_regions(describe(kA8R8G8B8, 8, 4), describe(kA8R8G8B8, 16, 16),
                                          nullptr, 0, &ignored);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].destination_x, 0u);
  EXPECT_EQ(regions[0].destination_y, 0u);
  EXPECT_EQ(regions[0].width, 8u);
  EXPECT_EQ(regions[0].height, 4u);
  // The null pointer selects the whole surface, not the zero count: with a valid pointer and a
  // count of 0 there is nothing to copy.
  const RECT one{0, 0, 1, 1};
  EXPECT_TRUE(build_copy_regions(describe(kA8R8G8B8, 8, 4), describe(kA8R8G8B8, 8, 4), &one, 0,
                                 nullptr)
                  .empty());
}

TEST(CopyRegions, RectanglesAndOriginsFollowTheBlockAndExtentRules) {
  // DXT1 stores blocks of 4x4 texels, so rectangles and origins on this 8x8 surface have to fall
  // on multiples of 4.
  const D3DSURFACE_DESC dxt = describe(kDxt1, 8, 8);
  const D3DSURFACE_DESC argb = describe(kA8R8G8B8, 8, 8);
  // Its right edge at 6 is neither a block boundary nor the edge of the surface, while full_row
  // ends at 8 and is valid.
  const RECT narrow{0, 0, 6, 4};
  const RECT full_row{0, 0, 8, 4};
  const RECT texel{2, 2, 4, 4};
  // For the 8 texel wide full_row this ends at 4 + 8 = 12, past the 8 of the DXT1 target. The 2x2
  // texel rectangle ends at 6 and fits.
  const POINT origin{4, 4};
  // Tried against a 16x16 target, where 2 + 8 = 10 stays within bounds, so the alignment is the
  // one thing left to refuse.
  const POINT unaligned{2, 0};
  const POINT beyond{8, 0};
  const POINT negative{-1, 0};
  struct Case {
    D3DSURFACE_DESC source, target;
    const RECT* rects;
    uint32_t count;
    const POINT* points;
    std::string reason;
  };
  // The count 65537 comes with a pointer to a single RECT, so it has to be refused before the
  // array is read. Two D24S8 surfaces are refused although their formats agree. For samples the
  // direction matters: a multisampled source may go to a single-sampled target, but not the
  // reverse, nor from 2 samples to 4.
  const Case cases[] = {
      {dxt, dxt, &narrow, 1, nullptr, "CopyRects invalid source rectangle or destination origin"},
      {dxt, dxt, &full_row, 1, nullptr, ""},
      {dxt, dxt, &full_row, 1, &origin, "CopyRects destination rectangle exceeds bounds"},
      {dxt, describe(kDxt1, 16, 16), &full_row, 1, &unaligned,
       "CopyRects destination block alignment is invalid"},
      {argb, argb, &texel, 1, &beyond, "CopyRects invalid source rectangle or destination origin"},
      {argb, argb, &texel, 1, &negative, "CopyRects invalid source rectangle or destination origin"},
      {argb, argb, &texel, 1, &origin, ""},
      {argb, argb, nullptr, 1, nullptr, "CopyRects invalid rectangle pointer/count"},
      {argb, argb, &texel, 65537, nullptr, "CopyRects invalid rectangle pointer/count"},
      {argb, describe(kX8R8G8B8, 8, 8), nullptr, 0, nullptr, "CopyRects format or extent mismatch"},
      {describe(kD24S8, 8, 8), describe(kD24S8, 8, 8), nullptr, 0, nullptr,
       "CopyRects format or extent mismatch"},
      {describe(kA8R8G8B8, 8, 8, 0, D3DUSAGE_DEPTHSTENCIL), argb, nullptr, 0, nullptr,
       "CopyRects depth or sample conversion is unsupported"},
      {argb, describe(kA8R8G8B8, 8, 8, 4), nullptr, 0, nullptr,
       "CopyRects depth or sample conversion is unsupported"},
      {describe(kA8R8G8B8, 8, 8, 2), describe(kA8R8G8B8, 8, 8, 4), nullptr, 0, nullptr,
       "CopyRects depth or sample conversion is unsupported"},
      {describe(kA8R8G8B8, 8, 8, 4), argb, nullptr, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of(c.source, c.target, c.rects, c.count, c.points), c.reason)
        << c.source.Format << " " << (c.rects != nullptr ? c.rects->right : -1) << " count "
        << c.count;
  }
  const auto regions = build_copy_regions(argb, argb, &texel, 1, &origin);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].source_x, 2u);
  EXPECT_EQ(regions[0].destination_x, 4u);
  EXPECT_EQ(regions[0].width, 2u);
}

// Holds one COM reference of whatever interface a create call returns and releases it at the end
// of the test. It cannot be copied, so the reference is released once.
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  ~Com() {
    if (object != nullptr) object->Release();
  }
  IUnknown* object = nullptr;
  // Gives a create call the address of the held pointer. Use it on an empty holder, since an
  // object already held would be overwritten without being released.
  template <typename Interface>
  Interface** out() {
    return reinterpret_cast<Interface**>(&object);
  }
  // A plain cast: it neither queries for the interface nor adds a reference. Name the interface
  // the object was created as or one of its bases, as with IDirect3DBaseTexture8 for a texture.
  template <typename Interface>
  Interface* as() const {
    return reinterpret_cast<Interface*>(object);
  }
};

class CopyTest : public ResourceTest {
 protected:
  // A system-memory surface in A8R8G8B8.
  IDirect3DSurface8* image_surface(uint32_t width, uint32_t height, Com& holder) {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the callers stop at the null pointer.
    EXPECT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::Image, width, height,
                                        kA8R8G8B8, 0, false, holder.out<IDirect3DSurface8>()),
              S_OK);
    return holder.as<IDirect3DSurface8>();
  }
};
VORLA_RESOURCE_TEST_MODES(CopyTest);

TEST_P(CopyTest, SystemMemoryTargetsAreCopiedOnTheCpuRowByRow) {
  Com source;
  Com target;
  ASSERT_NE(image_surface(4, 4, source), nullptr);
  ASSERT_NE(image_surface(4, 4, target), nullptr);
  SurfaceAccess* from = find_surface(bridge_->registry(), &device_, source.as<IDirect3DSurface8>());
  SurfaceAccess* to = find_surface(bridge_->registry(), &device_, target.as<IDirect3DSurface8>());
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  // 4x4 texels of four bytes make 64 bytes, so each byte can hold its own offset and shows later
  // where it came from.
  const std::span<uint8_t> bytes = from->cpu_level()->bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  forget_sent();
  const RECT rect{1, 1, 3, 2};  // two texels of row 1
  const POINT point{0, 3};
  ASSERT_EQ(bridge_->copy_rects(&device_, source.as<IDirect3DSurface8>(), &rect, 1,
                                target.as<IDirect3DSurface8>(), &point),
            S_OK);
  const std::span<uint8_t> copied = to->cpu_level()->bytes;
  // The rectangle starts at row 1, texel 1: byte 16 + 4 = 20 of the source. The target point is
  // row 3, byte 3 * 16 = 48. Two texels are 8 bytes, so bytes 48 to 55 must read 20 to 27, and
  // their neighbours 47 and 56 stay zero.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(copied[48 + i], 16 + 4 + i) << i;
  EXPECT_EQ(copied[56], 0);
  EXPECT_EQ(copied[47], 0);
  EXPECT_TRUE(nothing_sent());  // nothing went to the GPU
  EXPECT_EQ(bridge_->counters().copies, 1u);
}

TEST_P(CopyTest, AMultisampledSourceIsResolvedBeforeItIsReadBack) {
  Com source;
  Com target;
  ASSERT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::RenderTarget, 8, 4,
                                      kA8R8G8B8, 4, false, source.out<IDirect3DSurface8>()),
            S_OK);
  ASSERT_NE(image_surface(8, 4, target), nullptr);
  forget_sent();
  ASSERT_EQ(bridge_->copy_rects(&device_, source.as<IDirect3DSurface8>(), nullptr, 0,
                                target.as<IDirect3DSurface8>(), nullptr),
            S_OK);
  // One image is created on the way, with a single sample. The transfer writes into it and the
  // read-back takes its data from it, not from the multisampled source.
  const auto creations = sent<ir::CreateImage>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.sample_count, 1u);
  EXPECT_EQ(creations[0].description.usage, 0x1A);
  const auto transfers = sent<ir::Transfer>();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].destination.identity, creations[0].resource.identity);
  const auto readbacks = sent<ir::Readback>();
  ASSERT_EQ(readbacks.size(), 1u);
  EXPECT_EQ(readbacks[0].image.identity, creations[0].resource.identity);
  EXPECT_TRUE(sent<ir::ReleaseResource>().empty());
  SurfaceAccess* to = find_surface(bridge_->registry(), &device_, target.as<IDirect3DSurface8>());
  // A row is 8 * 4 = 32 bytes, so byte 37 lies in the second row and shows that the data got
  // beyond the first.
  EXPECT_EQ(to->cpu_level()->bytes[37], 37);  // the back end's read-back pattern

  // The other way a multisampled target is refused.
  EXPECT_EQ(bridge_->copy_rects(&device_, target.as<IDirect3DSurface8>(), nullptr, 0,
                                source.as<IDirect3DSurface8>(), nullptr),
            D3DERR_INVALIDCALL);
  // The refused copy is not counted.
  EXPECT_EQ(bridge_->counters().copies, 1u);
}

TEST_P(CopyTest, GpuTargetsTakeACopyOfTheSourceImage) {
  Com source;
  Com texture;
  ASSERT_NE(image_surface(8, 8, source), nullptr);
  ASSERT_EQ(create_texture(&device_, *bridge_, 8, 8, 1, 0, kA8R8G8B8, kManaged,
                           texture.out<IDirect3DTexture8>()),
            S_OK);
  Com level;
  ASSERT_EQ(texture.as<IDirect3DTexture8>()->GetSurfaceLevel(0, level.out<IDirect3DSurface8>()),
            S_OK);
  TextureResource* t =
      find_texture(bridge_->registry(), &device_, texture.as<IDirect3DBaseTexture8>());
  // Placed after the texture's creation on purpose: the two images counted below show that the
  // texture gets its GPU image only when the copy needs it.
  forget_sent();
  const RECT rect{0, 0, 4, 2};
  // The 4x2 rectangle ends exactly at the lower right corner of the 8x8 level: 4 + 4 and 6 + 2.
  const POINT point{4, 6};
  ASSERT_EQ(bridge_->copy_rects(&device_, source.as<IDirect3DSurface8>(), &rect, 1,
                                level.as<IDirect3DSurface8>(), &point),
            S_OK);
  const auto creations = sent<ir::CreateImage>();
  ASSERT_EQ(creations.size(), 2u);  // the source's temporary image and the texture's
  const auto transfers = sent<ir::Transfer>();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].destination_region.x, 4u);
  EXPECT_EQ(transfers[0].destination_region.y, 6u);
  EXPECT_EQ(transfers[0].source_region.width, 4u);
  EXPECT_EQ(transfers[0].destination.identity, t->image()->resource.identity);
  EXPECT_TRUE(sent<ir::ReleaseResource>().empty());
  EXPECT_EQ(t->state_of(0).cpu_valid, 0);  // the GPU copy is newer
  EXPECT_TRUE(t->whole_dirty());
}

TEST_P(CopyTest, ForeignIdenticalAndLockedSurfacesAreRefused) {
  Com source;
  Com target;
  ASSERT_NE(image_surface(4, 4, source), nullptr);
  ASSERT_NE(image_surface(4, 4, target), nullptr);
  IDirect3DSurface8* a = source.as<IDirect3DSurface8>();
  IDirect3DSurface8* b = target.as<IDirect3DSurface8>();
  ir::stream_testing::LogCapture log;
  EXPECT_EQ(bridge_->copy_rects(&device_, a, nullptr, 0, a, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("reason=missing, foreign or identical surface"), 1u);
  // A second device that created neither surface: both are live, but they do not belong to the
  // caller.
  vorla::testing::CountingDevice other;
  EXPECT_EQ(bridge_->copy_rects(&other, a, nullptr, 0, b, nullptr), D3DERR_INVALIDCALL);
  // The address of a plain int has no methods to call, so the surface has to be recognised by its
  // address before anything is called through it.
  int not_a_surface = 0;
  EXPECT_EQ(bridge_->copy_rects(&device_, reinterpret_cast<IDirect3DSurface8*>(&not_a_surface),
                                nullptr, 0, b, nullptr),
            D3DERR_INVALIDCALL);
  D3DLOCKED_RECT locked{};
  // A lock on the target alone is enough to refuse the copy. It is undone below, before the
  // holders release the surfaces.
  ASSERT_EQ(b->LockRect(&locked, nullptr, 0), S_OK);
  EXPECT_EQ(bridge_->copy_rects(&device_, a, nullptr, 0, b, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("reason=source or destination is locked"), 1u);
  ASSERT_EQ(b->UnlockRect(), S_OK);
  EXPECT_EQ(bridge_->counters().copies, 0u);
}

class UpdateTest : public ResourceTest {
 protected:
  // Creates a square texture; the level count 0 asks for the full mip chain, so size 256 gives 9
  // levels and size 8 gives 4. The holder owns the reference, and the returned resource is for
  // looking at the dirty state.
  TextureResource* make(uint32_t size, uint32_t usage, uint32_t format, uint32_t pool,
                        Com& holder) {
    EXPECT_EQ(create_texture(&device_, *bridge_, size, size, 0, usage, format, pool,
                             holder.out<IDirect3DTexture8>()),
              S_OK);
    return find_texture(bridge_->registry(), &device_, holder.as<IDirect3DBaseTexture8>());
  }
  HRESULT update(const Com& source, const Com& target) {
    return bridge_->update_texture(&device_, source.as<IDirect3DBaseTexture8>(),
                                   target.as<IDirect3DBaseTexture8>());
  }
};
VORLA_RESOURCE_TEST_MODES(UpdateTest);

TEST_P(UpdateTest, DirtyRectanglesAreScaledToEveryMipFromTheFirstThatFits) {
  Com source;
  Com target;
  TextureResource* s = make(256, 0, kA8R8G8B8, kSystemMemory, source);
  make(128, 0, kA8R8G8B8, 0, target);
  ASSERT_EQ(update(source, target), S_OK);  // consumes the new texture's whole dirt
  // The target has 8 levels, 128 down to 1. The first source level that fits is mip 1, also 128
  // wide, and from there each target level gets one transfer.
  EXPECT_EQ(sent<ir::Transfer>().size(), 8u);
  forget_sent();
  // Given in texels of source mip 0. Mip 1 halves 10..20 to 5..10, the 5x5 region checked first.
  // Mip 2 divides by 4: the near edge 2.5 rounds down to 2 and the far edge is 5, so target mip 1
  // gets 2..5. The smallest levels still need a region of at least one texel, or there would be
  // fewer than 8 transfers.
  const RECT dirty{10, 10, 20, 20};
  ASSERT_EQ(source.as<IDirect3DTexture8>()->AddDirtyRect(&dirty), S_OK);
  ASSERT_EQ(update(source, target), S_OK);
  const auto transfers = sent<ir::Transfer>();
  ASSERT_EQ(transfers.size(), 8u);
  const ir::ImageRegion& first = transfers[0].destination_region;
  EXPECT_EQ(transfers[0].source_region.mip, 1u);
  EXPECT_EQ(first.mip, 0u);
  EXPECT_EQ(first.x, 5u);
  EXPECT_EQ(first.y, 5u);
  EXPECT_EQ(first.width, 5u);
  EXPECT_EQ(first.height, 5u);
  const ir::ImageRegion& second = transfers[1].destination_region;
  EXPECT_EQ(transfers[1].source_region.mip, 2u);
  EXPECT_EQ(second.mip, 1u);
  EXPECT_EQ(second.x, 2u);
  EXPECT_EQ(second.y, 2u);
  EXPECT_EQ(second.x + second.width, 5u);
  EXPECT_EQ(second.y + second.height, 5u);
  EXPECT_FALSE(s->whole_dirty());
  EXPECT_EQ(s->dirty_count(), 0u);
  EXPECT_EQ(bridge_->counters().copies, 2u);

  // Nothing new: nothing copied. A new dirty rectangle copies again.
  forget_sent();
  ASSERT_EQ(update(source, target), S_OK);
  EXPECT_TRUE(sent<ir::Transfer>().empty());
  ASSERT_EQ(source.as<IDirect3DTexture8>()->AddDirtyRect(&dirty), S_OK);
  ASSERT_EQ(update(source, target), S_OK);
  EXPECT_EQ(sent<ir::Transfer>().size(), 8u);
}

TEST_P(UpdateTest, BlockFormatsWidenToWholeBlocks) {
  Com source;
  Com target;
  make(32, 0, kDxt1, kSystemMemory, source);
  make(16, 0, kDxt1, 0, target);
  ASSERT_EQ(update(source, target), S_OK);
  forget_sent();
  // On source mip 1, which feeds target mip 0, this becomes 2..6. That touches two 4x4 blocks in
  // each direction, so the region grows to 0..8.
  const RECT dirty{4, 4, 12, 12};
  ASSERT_EQ(source.as<IDirect3DTexture8>()->AddDirtyRect(&dirty), S_OK);
  ASSERT_EQ(update(source, target), S_OK);
  const auto transfers = sent<ir::Transfer>();
  ASSERT_FALSE(transfers.empty());
  const ir::ImageRegion& first = transfers[0].destination_region;
  EXPECT_EQ(first.mip, 0u);
  EXPECT_EQ(first.x, 0u);
  EXPECT_EQ(first.y, 0u);
  EXPECT_EQ(first.width, 8u);
  EXPECT_EQ(first.height, 8u);
}

TEST_P(UpdateTest, AReadOnlyLockedTargetMipIsSkippedAndTheDirtIsStillConsumed) {
  Com source;
  Com target;
  TextureResource* s = make(8, 0, kA8R8G8B8, kSystemMemory, source);
  make(8, D3DUSAGE_DYNAMIC, kA8R8G8B8, 0, target);
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(target.as<IDirect3DTexture8>()->LockRect(1, &locked, nullptr, D3DLOCK_READONLY), S_OK);
  ASSERT_EQ(update(source, target), S_OK);
  const auto transfers = sent<ir::Transfer>();
  ASSERT_EQ(transfers.size(), 3u);  // mips 0, 2 and 3 of four
  for (const ir::Transfer& transfer : transfers) EXPECT_NE(transfer.destination_region.mip, 1u);
  // The dirt is gone although mip 1 was left out, so that level keeps its old contents until the
  // source is marked dirty again.
  EXPECT_FALSE(s->whole_dirty());

  // A source locked for reading is still read.
  ASSERT_EQ(target.as<IDirect3DTexture8>()->UnlockRect(1), S_OK);
  // A null rectangle marks the whole texture. Without it the next update would find no dirt and
  // send nothing.
  ASSERT_EQ(source.as<IDirect3DTexture8>()->AddDirtyRect(nullptr), S_OK);
  ASSERT_EQ(source.as<IDirect3DTexture8>()->LockRect(0, &locked, nullptr, D3DLOCK_READONLY), S_OK);
  forget_sent();
  ASSERT_EQ(update(source, target), S_OK);
  // With the target unlocked, mip 1 takes part again and all four levels are sent.
  EXPECT_EQ(sent<ir::Transfer>().size(), 4u);
  ASSERT_EQ(source.as<IDirect3DTexture8>()->UnlockRect(0), S_OK);

  // A writing lock refuses the update and keeps the dirt.
  ASSERT_EQ(source.as<IDirect3DTexture8>()->AddDirtyRect(nullptr), S_OK);
  ASSERT_EQ(target.as<IDirect3DTexture8>()->LockRect(0, &locked, nullptr, 0), S_OK);
  ir::stream_testing::LogCapture log;
  EXPECT_EQ(update(source, target), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("reason=writable target lock is unsupported"), 1u);
  // The dirt has to survive a refusal, so that the same update can be repeated once the lock is
  // closed.
  EXPECT_TRUE(s->whole_dirty());
  ASSERT_EQ(target.as<IDirect3DTexture8>()->UnlockRect(0), S_OK);
}

TEST_P(UpdateTest, PoolsFormatsAndSizesAreChecked) {
  Com system_memory;
  Com managed;
  Com small;
  Com other_format;
  Com default_pool;
  make(16, 0, kA8R8G8B8, kSystemMemory, system_memory);
  make(16, 0, kA8R8G8B8, kManaged, managed);
  make(8, 0, kA8R8G8B8, kSystemMemory, small);
  make(16, 0, kDxt1, 0, other_format);
  make(4, 0, kA8R8G8B8, 0, default_pool);
  ir::stream_testing::LogCapture log;
  // Three pool errors in a row, each adding one line with the same reason: a managed source, a
  // managed target, and a system-memory texture used as its own target.
  EXPECT_EQ(update(managed, default_pool), D3DERR_INVALIDCALL);
  EXPECT_EQ(update(system_memory, managed), D3DERR_INVALIDCALL);
  EXPECT_EQ(update(system_memory, system_memory), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("reason=requires local system-memory source and default-pool target"), 3u);
  // Size and pools are right here; only the storage formats differ.
  EXPECT_EQ(update(system_memory, other_format), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("reason=incompatible texture storage formats"), 1u);
  // 16x16 down to 1x1 all fit a 4x4 base from mip 2 on; 8x8 fits from mip 1.
  EXPECT_EQ(update(small, default_pool), S_OK);
  Com tiny_target;
  Com wide_source;
  ASSERT_EQ(create_texture(&device_, *bridge_, 4, 1, 1, 0, kA8R8G8B8, 0,
                           tiny_target.out<IDirect3DTexture8>()),
            S_OK);
  // One texel wide and eight high, with a single level. Its 8 rows do not fit the target's one
  // row, and there is no smaller mip to fall back on.
  ASSERT_EQ(create_texture(&device_, *bridge_, 1, 8, 1, 0, kA8R8G8B8, kSystemMemory,
                           wide_source.out<IDirect3DTexture8>()),
            S_OK);
  EXPECT_EQ(update(wide_source, tiny_target), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("reason=no source mip fits the destination base"), 1u);
  // Textures the device does not know are refused without a line.
  EXPECT_EQ(bridge_->update_texture(&device_, nullptr, default_pool.as<IDirect3DBaseTexture8>()),
            D3DERR_INVALIDCALL);
  // Only the update from the 8x8 source went through; the refusals leave the counter alone.
  EXPECT_EQ(bridge_->counters().copies, 1u);
}

}  // namespace
}  // namespace vorla::vk::testing
