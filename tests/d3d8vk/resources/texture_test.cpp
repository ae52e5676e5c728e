// Textures and the surfaces of their levels over the real bridge and IR
// session.

#include "runtime/d3d8vk/resources/texture.h"

#include <array>
#include <cstring>

#include "runtime/d3d8vk/resources/copies.h"
#include "tests/d3d8vk/resources/resource_fixture.h"

namespace vorla::vk::testing {
namespace {

using TextureTest = ResourceTest;
VORLA_RESOURCE_TEST_MODES(TextureTest);

// Pools are passed as plain numbers with the values of D3DPOOL_MANAGED and D3DPOOL_SYSTEMMEM; a
// bare 0 in the calls below is D3DPOOL_DEFAULT.
constexpr uint32_t kManaged = 1;
constexpr uint32_t kSystemMemory = 2;

// A texture and its object, released at the end of the test.
struct Texture {
  IDirect3DTexture8* api = nullptr;
  // Borrowed from the registry lookup and never released here: only `api` carries a reference, so
  // `object` must not be used once that reference is gone.
  TextureResource* object = nullptr;
  Texture() = default;
  Texture(const Texture&) = delete;
  // Nulling the source leaves its destructor with nothing to release, so a texture handed out by
  // value is still released exactly once.
  Texture(Texture&& other) noexcept
      : api(std::exchange(other.api, nullptr)), object(std::exchange(other.object, nullptr)) {}
  // `api` is null after a refused creation or a move, and both are normal here.
  ~Texture() {
    if (api != nullptr) api->Release();
  }
};

// Creates textures on one device and bridge. It keeps references to both and owns neither, so it
// has to stay within their lifetime.
class Textures {
 public:
  Textures(vorla::testing::CountingDevice& device, irbridge::Bridge& bridge) : device_(device), bridge_(bridge) {}
  // Looks the object up only after success, so a refusal leaves `out.object` as it was. The new
  // pointer is written straight over `out.api` without releasing an old one, so pass an empty
  // Texture.
  HRESULT create(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                 uint32_t format, uint32_t pool, Texture& out) {
    const HRESULT result = create_texture(&device_, bridge_, width, height, levels, usage, format,
                                          pool, &out.api);
    if (SUCCEEDED(result)) out.object = find_texture(bridge_.registry(), &device_, out.api);
    return result;
  }
  Texture make(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, uint32_t format,
               uint32_t pool) {
    // The checks are EXPECT because the ASSERT macros return without a value and cannot be used in
    // a function that returns a Texture.
    Texture texture;
    EXPECT_EQ(create(width, height, levels, usage, format, pool, texture), S_OK);
    EXPECT_NE(texture.object, nullptr);
    return texture;
  }

 private:
  vorla::testing::CountingDevice& device_;
  irbridge::Bridge& bridge_;
};

TEST_P(TextureTest, AFullChainHalvesDownToOneTexel) {
  Textures textures(device_, *bridge_);
  // Zero levels asks for the whole chain. 256 needs eight halvings to reach 1, which makes nine
  // levels; the height reaches 1 at level 6 and stays there while the width goes on shrinking.
  Texture texture = textures.make(256, 64, 0, 0, kA8R8G8B8, kManaged);
  ASSERT_EQ(texture.api->GetLevelCount(), 9u);
  const std::pair<UINT, UINT> extents[] = {{256, 64}, {128, 32}, {64, 16}, {32, 8}, {16, 4},
                                           {8, 2},    {4, 1},    {2, 1},   {1, 1}};
  for (UINT level = 0; level < 9; ++level) {
    D3DSURFACE_DESC d{};
    ASSERT_EQ(texture.api->GetLevelDesc(level, &d), S_OK);
    EXPECT_EQ(d.Width, extents[level].first) << level;
    EXPECT_EQ(d.Height, extents[level].second) << level;
    // Four bytes per texel with no padding between rows: level 0 is 256 * 64 * 4 = 65536 bytes and
    // level 8 is 4.
    EXPECT_EQ(d.Size, d.Width * d.Height * 4);
    EXPECT_EQ(d.Type, D3DRTYPE_SURFACE);
    EXPECT_EQ(d.Pool, D3DPOOL_MANAGED);
  }
  // Level 9 is one past the last of the nine, and a null description is refused even for a level
  // that exists.
  D3DSURFACE_DESC d{};
  EXPECT_EQ(texture.api->GetLevelDesc(9, &d), D3DERR_INVALIDCALL);
  EXPECT_EQ(texture.api->GetLevelDesc(0, nullptr), D3DERR_INVALIDCALL);
}

TEST_P(TextureTest, CreationRefusesWhatTheDeviceCannotHold) {
  Textures textures(device_, *bridge_);
  struct Case {
    uint32_t width, height, levels, usage, format, pool;
    HRESULT expected;
  };
  // Most rows break a single rule. The first two straddle the size limit: 16384 * 1024 is 16777216
  // texels and passes, while one more row makes 16793600 and fails. 16385 is too long for a side
  // even at a height of 1, and 256x64 has nine levels, so ten are too many. The later rows combine
  // usage, pool and format: dynamic is refused with the managed pool, and a render target is
  // refused in system memory, when also dynamic, or as DXT1.
  const Case cases[] = {
      {16384, 1024, 1, 0, kDxt1, kManaged, S_OK},  // 16777216 / 1024 = 16384
      {16384, 1025, 1, 0, kDxt1, kManaged, D3DERR_INVALIDCALL},
      {16385, 1, 1, 0, kA8R8G8B8, kManaged, D3DERR_INVALIDCALL},
      {0, 4, 1, 0, kA8R8G8B8, kManaged, D3DERR_INVALIDCALL},
      {256, 64, 10, 0, kA8R8G8B8, kManaged, D3DERR_INVALIDCALL},
      {4, 4, 1, 0, 23 /* R5G6B5 */, kManaged, D3DERR_INVALIDCALL},
      {4, 4, 1, 0, kA8R8G8B8, 3, D3DERR_INVALIDCALL},
      {4, 4, 1, D3DUSAGE_WRITEONLY, kA8R8G8B8, 0, D3DERR_INVALIDCALL},
      {4, 4, 1, D3DUSAGE_DYNAMIC, kA8R8G8B8, kManaged, D3DERR_INVALIDCALL},
      {4, 4, 1, D3DUSAGE_RENDERTARGET, kA8R8G8B8, kSystemMemory, D3DERR_INVALIDCALL},
      {4, 4, 1, D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC, kA8R8G8B8, 0, D3DERR_INVALIDCALL},
      {4, 4, 1, D3DUSAGE_RENDERTARGET, kDxt1, 0, D3DERR_INVALIDCALL},
      {4, 4, 1, D3DUSAGE_RENDERTARGET, kX8R8G8B8, 0, S_OK},
      {4, 4, 1, D3DUSAGE_DYNAMIC, 60 /* V8U8 */, 0, S_OK},
  };
  uint64_t refusals = 0;
  for (const Case& c : cases) {
    // A fresh holder for each row, so the null check after a refusal looks at this call's output
    // and not at an earlier texture.
    Texture texture;
    EXPECT_EQ(textures.create(c.width, c.height, c.levels, c.usage, c.format, c.pool, texture),
              c.expected)
        << c.width << "x" << c.height << " levels " << c.levels << " usage " << c.usage;
    if (c.expected != S_OK) {
      EXPECT_EQ(texture.api, nullptr);
      ++refusals;
    }
  }
  // Proves the table still holds refused rows, without which the null check above would never run.
  EXPECT_GT(refusals, 0u);
  // The log keeps only its last few lines: one refusal on its own.
  ir::stream_testing::LogCapture last;
  Texture refused;
  // The height of 1026 appears in no row of the table, so the counted line can only come from this
  // call. The format is logged in decimal: 827611204 is 0x31545844, the letters DXT1 with the
  // first in the lowest byte.
  EXPECT_EQ(textures.create(16384, 1026, 1, 0, kDxt1, kManaged, refused), D3DERR_INVALIDCALL);
  EXPECT_EQ(last.count("Vulkan CreateTexture rejected: size=16384x1026 levels=1 usage=0x0 "
                       "format=827611204 pool=1"),
            1u);
  EXPECT_EQ(create_texture(&device_, *bridge_, 4, 4, 1, 0, kA8R8G8B8, kManaged, nullptr),
            D3DERR_INVALIDCALL);
}

TEST_P(TextureTest, AFormatTheRendererLacksIsRefused) {
  // 0x1F7 is 1 1111 0111 in binary, so bit 3 is the only one of the low nine left clear. It is set
  // before the bridge is initialized with these capabilities in place.
  state_->capabilities.format_bits = 0x1F7;  // no DXT1
  ASSERT_TRUE(bridge_->initialize(64, 64, kX8R8G8B8));
  Textures textures(device_, *bridge_);
  Texture texture;
  EXPECT_EQ(textures.create(8, 8, 1, 0, kDxt1, kManaged, texture), D3DERR_INVALIDCALL);
  // Same size, levels, usage and pool as the refused call, so the format alone made the
  // difference.
  EXPECT_EQ(textures.create(8, 8, 1, 0, kA8R8G8B8, kManaged, texture), S_OK);
}

TEST_P(TextureTest, BlockFormatsLockOnBlockEdgesOrTheLevelEdge) {
  Textures textures(device_, *bridge_);
  Texture texture = textures.make(8, 8, 3, 0, kDxt1, kManaged);
  // Level 2 of an 8x8 texture is 2x2, less than one 4x4 block, yet it still takes a whole DXT1
  // block of 8 bytes.
  D3DSURFACE_DESC d{};
  ASSERT_EQ(texture.api->GetLevelDesc(2, &d), S_OK);
  EXPECT_EQ(d.Width, 2u);
  EXPECT_EQ(d.Size, 8u);
  D3DLOCKED_RECT locked{};
  // The right and bottom edges of 2 are not multiples of four; they are accepted because they are
  // the edges of the level.
  const RECT whole{0, 0, 2, 2};
  ASSERT_EQ(texture.api->LockRect(2, &locked, &whole, 0), S_OK);
  // For block formats the pitch counts the bytes of one row of blocks, here a single block.
  EXPECT_EQ(locked.Pitch, 8);
  EXPECT_EQ(locked.pBits, texture.object->level(2).bytes.data());
  ASSERT_EQ(texture.api->UnlockRect(2), S_OK);
  ir::stream_testing::LogCapture log;
  // A left edge of 1 is neither a block edge nor the level's edge. The refusal also clears the
  // pointer that the earlier lock left in `locked`.
  const RECT inside{1, 0, 2, 2};
  EXPECT_EQ(texture.api->LockRect(2, &locked, &inside, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(locked.pBits, nullptr);
  EXPECT_EQ(log.count("Vulkan texture lock rejected: id="), 1u);
  // The pointer starts at the rectangle's block.
  const RECT lower{4, 4, 8, 8};
  // Level 0 is two blocks by two, so a row of blocks is 16 bytes. Texel (4, 4) lies in the second
  // block of the second row, at 16 + 8 = 24 bytes.
  ASSERT_EQ(texture.api->LockRect(0, &locked, &lower, D3DLOCK_READONLY), S_OK);
  EXPECT_EQ(static_cast<uint8_t*>(locked.pBits), texture.object->level(0).bytes.data() + 16 + 8);
  EXPECT_EQ(texture.api->UnlockRect(0), S_OK);
}

TEST_P(TextureTest, LockRulesOfPoolsAndFlags) {
  Textures textures(device_, *bridge_);
  // One texture for each kind that the rules tell apart: dynamic, plain default pool, managed and
  // render target.
  Texture dynamic = textures.make(8, 8, 1, D3DUSAGE_DYNAMIC, kA8R8G8B8, 0);
  Texture plain_default = textures.make(8, 8, 1, 0, kA8R8G8B8, 0);
  Texture managed = textures.make(8, 8, 1, 0, kA8R8G8B8, kManaged);
  Texture target = textures.make(8, 8, 1, D3DUSAGE_RENDERTARGET, kA8R8G8B8, 0);
  const RECT part{0, 0, 4, 4};
  const RECT outside{0, 0, 9, 4};
  struct Case {
    IDirect3DTexture8* texture;
    const RECT* rect;
    DWORD flags;
    HRESULT expected;
  };
  // Discarding needs a dynamic texture, the whole level and no read-only flag; the no-overwrite
  // flag is refused even on the dynamic one. `outside` ends at column 9 of an 8-wide level. The
  // plain default texture and the render target cannot be locked at all, even with no flags.
  const Case cases[] = {
      {dynamic.api, nullptr, D3DLOCK_DISCARD, S_OK},
      {dynamic.api, &part, D3DLOCK_DISCARD, D3DERR_INVALIDCALL},
      {dynamic.api, nullptr, D3DLOCK_DISCARD | D3DLOCK_READONLY, D3DERR_INVALIDCALL},
      {dynamic.api, nullptr, D3DLOCK_NOOVERWRITE, D3DERR_INVALIDCALL},
      {dynamic.api, &outside, 0, D3DERR_INVALIDCALL},
      {managed.api, nullptr, D3DLOCK_DISCARD, D3DERR_INVALIDCALL},
      {managed.api, &part, D3DLOCK_NOSYSLOCK | D3DLOCK_NO_DIRTY_UPDATE, S_OK},
      {plain_default.api, nullptr, 0, D3DERR_INVALIDCALL},
      {target.api, nullptr, 0, D3DERR_INVALIDCALL},
  };
  for (const Case& c : cases) {
    D3DLOCKED_RECT locked{};
    EXPECT_EQ(c.texture->LockRect(0, &locked, c.rect, c.flags), c.expected) << c.flags;
    // Rows share textures, so each successful lock has to be undone; otherwise a later row could
    // be refused for the lock still held and not for its own arguments.
    if (c.expected == S_OK) {
      EXPECT_EQ(c.texture->UnlockRect(0), S_OK);
    }
  }
  D3DLOCKED_RECT locked{};
  // The remaining refusals do not depend on flags: no output structure, a level past the only one,
  // a second lock while the first is held, and an unlock with nothing locked.
  EXPECT_EQ(managed.api->LockRect(0, nullptr, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(managed.api->LockRect(1, &locked, nullptr, 0), D3DERR_INVALIDCALL);
  ASSERT_EQ(managed.api->LockRect(0, &locked, nullptr, 0), S_OK);
  EXPECT_EQ(managed.api->LockRect(0, &locked, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(managed.api->UnlockRect(0), S_OK);
  EXPECT_EQ(managed.api->UnlockRect(0), D3DERR_INVALIDCALL);
}

// Writes `value` into every texel of `rect` of a 32-bit level.
void write_texels(IDirect3DTexture8* texture, UINT level, const RECT& rect, uint32_t value) {
  D3DLOCKED_RECT locked{};
  // A failed ASSERT leaves only this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop their test as well.
  ASSERT_EQ(texture->LockRect(level, &locked, &rect, 0), S_OK);
  // `pBits` already points at the rectangle's first texel, so both loops count from zero, while
  // rows are a full level pitch apart. RECT{2, 2, 6, 4} gives two rows of four texels. The pitch
  // is in bytes, hence the addition before the cast to 32-bit texels.
  for (LONG y = 0; y < rect.bottom - rect.top; ++y)
    for (LONG x = 0; x < rect.right - rect.left; ++x)
      reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch)[x] = value;
  ASSERT_EQ(texture->UnlockRect(level), S_OK);
}

// A resident texture sends up only what changed since its last upload: the
// union of the locked rectangles, the dirty rectangle of the top level
// (the levels below it whole), and DXT blocks.
TEST_P(TextureTest, UploadsSendOnlyTheRectanglesThatChanged) {
  Textures textures(device_, *bridge_);
  Texture texture = textures.make(8, 8, 2, 0, kA8R8G8B8, kManaged);
  TextureResource& t = *texture.object;
  // The first draw uploads everything, so whatever is sent from here on is only the difference.
  // Each step then forgets the earlier traffic before making its change.
  ASSERT_NE(t.prepare_texture_for_draw(false), nullptr);

  forget_sent();
  ASSERT_NO_FATAL_FAILURE(write_texels(texture.api, 0, RECT{2, 2, 6, 4}, 0x11223344u));
  ASSERT_NE(t.prepare_texture_for_draw(false), nullptr);
  // A region reads as mip, x, y, width, height and the first 32 bits of its data: {2, 2, 6, 4}
  // becomes a 4x2 region at (2, 2).
  EXPECT_EQ(uploaded_regions(), (std::vector<UploadedRegion>{{0, 2, 2, 4, 2, 0x11223344u}}));

  forget_sent();
  // Two locks without a draw between them merge into one bounding rectangle: {1, 5, 2, 6} and {6,
  // 7, 8, 8} span {1, 5, 8, 8}, which is 7 wide and 3 high. Its first texel is the one written by
  // the first lock.
  ASSERT_NO_FATAL_FAILURE(write_texels(texture.api, 0, RECT{1, 5, 2, 6}, 0x55667788u));
  ASSERT_NO_FATAL_FAILURE(write_texels(texture.api, 0, RECT{6, 7, 8, 8}, 0x99AABBCCu));
  ASSERT_NE(t.prepare_texture_for_draw(false), nullptr);
  EXPECT_EQ(uploaded_regions(), (std::vector<UploadedRegion>{{0, 1, 5, 7, 3, 0x55667788u}}));

  forget_sent();
  // The dirty rectangle is in top level coordinates. Level 0 sends just that 4x4 corner, while
  // level 1, itself 4x4, is sent whole from x = 0.
  const RECT dirty{4, 4, 8, 8};
  ASSERT_EQ(texture.api->AddDirtyRect(&dirty), S_OK);
  ASSERT_NE(t.prepare_texture_for_draw(false), nullptr);
  ASSERT_EQ(uploaded_regions().size(), 2u);
  EXPECT_EQ(uploaded_regions_[0].mip, 0u);
  EXPECT_EQ((std::array<uint32_t, 4>{uploaded_regions_[0].x, uploaded_regions_[0].y, uploaded_regions_[0].width,
                                     uploaded_regions_[0].height}),
            (std::array<uint32_t, 4>{4, 4, 4, 4}));
  EXPECT_EQ((std::array<uint32_t, 4>{uploaded_regions_[1].mip, uploaded_regions_[1].x, uploaded_regions_[1].width,
                                     uploaded_regions_[1].height}),
            (std::array<uint32_t, 4>{1, 0, 4, 4}));

  Texture blocks = textures.make(16, 16, 1, 0, kDxt1, kManaged);
  ASSERT_NE(blocks.object->prepare_texture_for_draw(false), nullptr);
  forget_sent();
  D3DLOCKED_RECT locked{};
  // Columns 4 to 12 and rows 8 to 12 cover two blocks side by side, 16 bytes in one run, so a
  // single memset fills them without stepping by the pitch.
  const RECT block{4, 8, 12, 12};
  ASSERT_EQ(blocks.api->LockRect(0, &locked, &block, 0), S_OK);
  std::memset(locked.pBits, 0x5A, 16);  // the two blocks of the rectangle's row
  ASSERT_EQ(blocks.api->UnlockRect(0), S_OK);
  ASSERT_NE(blocks.object->prepare_texture_for_draw(false), nullptr);
  EXPECT_EQ(uploaded_regions(), (std::vector<UploadedRegion>{{0, 4, 8, 8, 4, 0x5A5A5A5Au}}));
}

TEST_P(TextureTest, UnlocksMarkWhatTheLockWrote) {
  Textures textures(device_, *bridge_);
  Texture texture = textures.make(8, 8, 2, 0, kA8R8G8B8, kManaged);
  TextureResource& t = *texture.object;
  // A first draw brings the image up to date, so a stale flag seen later must come from one of the
  // locks below.
  ASSERT_NE(t.prepare_texture_for_draw(false), nullptr);
  EXPECT_EQ(t.state_of(1).gpu_stale, 0);
  D3DLOCKED_RECT locked{};
  const uint64_t start = t.revision();

  // A read-only lock changes neither the revision nor the stale flag.
  ASSERT_EQ(texture.api->LockRect(1, &locked, nullptr, D3DLOCK_READONLY), S_OK);
  ASSERT_EQ(texture.api->UnlockRect(1), S_OK);
  EXPECT_EQ(t.revision(), start);
  EXPECT_EQ(t.state_of(1).gpu_stale, 0);

  // This flag separates the two records: the revision still counts the possible write, but the
  // level is not queued for upload.
  ASSERT_EQ(texture.api->LockRect(1, &locked, nullptr, D3DLOCK_NO_DIRTY_UPDATE), S_OK);
  ASSERT_EQ(texture.api->UnlockRect(1), S_OK);
  EXPECT_EQ(t.revision(), start + 1);
  EXPECT_EQ(t.state_of(1).gpu_stale, 0);

  // A plain lock does both, even though nothing was written through the pointer: the unlock goes
  // by the flags and does not compare contents.
  ASSERT_EQ(texture.api->LockRect(1, &locked, nullptr, 0), S_OK);
  ASSERT_EQ(texture.api->UnlockRect(1), S_OK);
  EXPECT_EQ(t.revision(), start + 2);
  EXPECT_EQ(t.state_of(1).gpu_stale, 1);

  // Only the stale level goes up at the next draw.
  forget_sent();
  ASSERT_NE(t.prepare_texture_for_draw(false), nullptr);
  // The image already exists, so the draw makes no new one and sends a single upload that holds
  // mip 1 alone.
  EXPECT_TRUE(sent<ir::CreateImage>().empty());
  ASSERT_EQ(uploaded_mips_.size(), 1u);
  EXPECT_EQ(uploaded_mips_[0], std::vector<uint32_t>{1});
  EXPECT_EQ(t.state_of(1).gpu_stale, 0);

  ResourceIdentity8* identity = nullptr;
  ASSERT_EQ(texture.api->QueryInterface(kIidResourceIdentity8, reinterpret_cast<void**>(&identity)),
            S_OK);
  ResourceIdentityRecord record{};
  ASSERT_EQ(identity->get_identity(&record), S_OK);
  EXPECT_EQ(record.identity, t.id());
  // Still two above the start: uploading the level for the draw did not count as a change of
  // contents.
  EXPECT_EQ(record.revision, start + 2);
  EXPECT_EQ(identity->get_identity(nullptr), E_POINTER);
  // QueryInterface returned a counted reference, which would otherwise keep the texture alive past
  // the end of the test.
  identity->Release();
}

TEST_P(TextureTest, TheFirstDrawMakesTheImageWithEveryLevelAndLaterDrawsUploadNothing) {
  Textures textures(device_, *bridge_);
  // Zero levels on 16x16 gives 16, 8, 4, 2 and 1: five levels, the last two smaller than a DXT
  // block.
  Texture texture = textures.make(16, 16, 0, 0, kDxt1, kManaged);
  TextureResource& t = *texture.object;
  EXPECT_TRUE(sent<ir::CreateImage>().empty());  // no image until needed
  const std::shared_ptr<execution::Image> image = t.prepare_texture_for_draw(false);
  ASSERT_NE(image, nullptr);
  const auto creations = sent<ir::CreateImage>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.mip_levels, 5u);
  EXPECT_EQ(creations[0].description.format, ir::ImageFormat::Dxt1);
  EXPECT_EQ(creations[0].description.usage, 0x19);
  // All five levels travel in one upload, not in one upload each.
  ASSERT_EQ(uploaded_mips_.size(), 1u);
  EXPECT_EQ(uploaded_mips_[0], (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t.state_of(i).cpu_valid, 1);
    EXPECT_EQ(t.state_of(i).gpu_stale, 0);
  }
  const uint64_t first_use = t.last_use();
  forget_sent();
  // The second draw gets the same image and sends nothing, yet it still moves the last use
  // forward.
  EXPECT_EQ(t.prepare_texture_for_draw(false), image);
  EXPECT_TRUE(uploaded_mips_.empty());
  EXPECT_GT(t.last_use(), first_use);
}

TEST_P(TextureTest, AReadOnlyLockRefusesDrawsButNotUpdates) {
  Textures textures(device_, *bridge_);
  Texture texture = textures.make(8, 8, 1, 0, kA8R8G8B8, kManaged);
  D3DLOCKED_RECT locked{};
  // Even a lock that cannot change the contents blocks a draw. Passing true instead of false lets
  // the same locked texture through.
  ASSERT_EQ(texture.api->LockRect(0, &locked, nullptr, D3DLOCK_READONLY), S_OK);
  ir::stream_testing::LogCapture log;
  EXPECT_EQ(texture.object->prepare_texture_for_draw(false), nullptr);
  EXPECT_EQ(log.count("Vulkan draw rejected locked texture: id="), 1u);
  EXPECT_NE(texture.object->prepare_texture_for_draw(true), nullptr);
  ASSERT_EQ(texture.api->UnlockRect(0), S_OK);
}

TEST_P(TextureTest, DirtyRegionsFillUpToSixtyFourThenTheWholeLevelIsDirty) {
  Textures textures(device_, *bridge_);
  Texture source = textures.make(64, 64, 1, 0, kA8R8G8B8, kSystemMemory);
  Texture target = textures.make(64, 64, 1, 0, kA8R8G8B8, 0);
  TextureResource& s = *source.object;
  // A new texture starts wholly dirty, so a single rectangle adds nothing and is not stored.
  EXPECT_TRUE(s.whole_dirty());
  const RECT one{0, 0, 1, 1};
  ASSERT_EQ(source.api->AddDirtyRect(&one), S_OK);
  EXPECT_EQ(s.dirty_count(), 0u);  // already wholly dirty
  // A successful update clears the source's dirty state, which gives the loop below an empty list
  // to fill.
  ASSERT_EQ(update_texture(*target.object, s), S_OK);
  EXPECT_FALSE(s.whole_dirty());
  // Sixty-four one-texel rectangles side by side fill the list exactly; the last, at index 63,
  // keeps its left edge of 63, so they stay in the order added.
  for (int i = 0; i < 64; ++i) {
    const RECT r{i, 0, i + 1, 1};
    ASSERT_EQ(source.api->AddDirtyRect(&r), S_OK);
  }
  EXPECT_EQ(s.dirty_count(), 64u);
  EXPECT_FALSE(s.whole_dirty());
  EXPECT_EQ(s.dirty_region(63).left, 63);
  // The 65th rectangle turns the list into one whole-level mark and empties it. It equals the
  // first one stored, {0, 0, 1, 1}, so repeated rectangles are not merged.
  ASSERT_EQ(source.api->AddDirtyRect(&one), S_OK);
  EXPECT_TRUE(s.whole_dirty());
  EXPECT_EQ(s.dirty_count(), 0u);

  ir::stream_testing::LogCapture log;
  // A right edge of 65 is one past the 64-texel level.
  const RECT outside{0, 0, 65, 1};
  EXPECT_EQ(source.api->AddDirtyRect(&outside), D3DERR_INVALIDCALL);
  EXPECT_EQ(log.count("Vulkan texture dirty rectangle rejected: id="), 1u);
}

TEST_P(TextureTest, AddDirtyRectMarksEveryCpuLevelStale) {
  Textures textures(device_, *bridge_);
  Texture texture = textures.make(8, 8, 3, 0, kA8R8G8B8, kManaged);
  TextureResource& t = *texture.object;
  ASSERT_NE(t.prepare_texture_for_draw(false), nullptr);
  const uint64_t before = t.revision();
  // A null rectangle means the whole texture. The revision rises once for the call, not once for
  // each of the three levels.
  ASSERT_EQ(texture.api->AddDirtyRect(nullptr), S_OK);
  EXPECT_EQ(t.revision(), before + 1);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(t.state_of(i).gpu_stale, 1) << i;
}

TEST_P(TextureTest, ARenderTargetLivesOnTheGpuAndIsReadBackWhenNeeded) {
  Textures textures(device_, *bridge_);
  Texture texture = textures.make(8, 4, 1, D3DUSAGE_RENDERTARGET, kA8R8G8B8, 0);
  TextureResource& t = *texture.object;
  // The image exists as soon as the texture does, unlike a managed texture, which waits for its
  // first draw. Its usage of 0x1B has one bit more than the 0x19 expected there.
  const auto creations = sent<ir::CreateImage>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.usage, 0x1B);
  EXPECT_TRUE(t.level(0).bytes.empty());
  EXPECT_EQ(t.state_of(0).cpu_valid, 0);

  ir::stream_testing::LogCapture log;
  // With no CPU copy there is nothing to mark, so the call succeeds quietly: no new revision and
  // no rejection in the log.
  EXPECT_EQ(texture.api->AddDirtyRect(nullptr), S_OK);
  EXPECT_EQ(t.revision(), 0u);
  EXPECT_EQ(log.count("Vulkan texture dirty rectangle rejected"), 0u);

  forget_sent();
  // Eight texels of four bytes make a 32-byte row, and four rows make 128. The level never becomes
  // CPU-valid, so the second pass has to read back again, which accounts for the two readbacks.
  for (int pass = 0; pass < 2; ++pass) {
    const irbridge::TextureLevel* level = t.ensure_cpu_level(0);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->row_pitch, 32u);
    EXPECT_EQ(level->bytes.size(), 128u);
    EXPECT_EQ(t.state_of(0).cpu_valid, 0);  // read again at each use
  }
  EXPECT_EQ(sent<ir::Readback>().size(), 2u);

  IDirect3DSurface8* surface = nullptr;
  ASSERT_EQ(texture.api->GetSurfaceLevel(0, &surface), S_OK);
  SurfaceAccess* access = find_surface(bridge_->registry(), &device_, surface);
  ASSERT_NE(access, nullptr);
  // The level surface has no image of its own: it shares the texture's image and names the texture
  // as its container.
  EXPECT_EQ(access->gpu_image().image, t.image());
  EXPECT_EQ(access->container_lifetime(), static_cast<ResourceLifetime*>(&t));
  surface->Release();
}

TEST_P(TextureTest, SetLodClampsOnManagedTexturesOnly) {
  Textures textures(device_, *bridge_);
  Texture managed = textures.make(4, 4, 3, 0, kA8R8G8B8, kManaged);
  // SetLOD returns the previous value. With three levels the highest is 2, so 5 is stored as 2,
  // which the next SetLOD then returns.
  EXPECT_EQ(managed.api->SetLOD(5), 0u);
  EXPECT_EQ(managed.api->GetLOD(), 2u);
  EXPECT_EQ(managed.api->SetLOD(1), 2u);
  Texture plain = textures.make(4, 4, 3, D3DUSAGE_DYNAMIC, kA8R8G8B8, 0);
  // Outside the managed pool the value is ignored and zero comes back, whereas the priority of the
  // same texture is stored.
  EXPECT_EQ(plain.api->SetLOD(2), 0u);
  EXPECT_EQ(plain.api->GetLOD(), 0u);
  EXPECT_EQ(plain.api->SetPriority(7), 0u);
  EXPECT_EQ(plain.api->GetPriority(), 7u);
  EXPECT_EQ(plain.api->GetType(), D3DRTYPE_TEXTURE);
}

TEST_P(TextureTest, LevelSurfacesCountBothReferencesAndKeepTheTextureAlive) {
  Textures textures(device_, *bridge_);
  Texture texture = textures.make(8, 8, 2, 0, kA8R8G8B8, kManaged);
  IDirect3DSurface8* surface = nullptr;
  ASSERT_EQ(texture.api->GetSurfaceLevel(1, &surface), S_OK);
  EXPECT_EQ(surface->AddRef(), 3u);  // public 2 + the texture's table
  EXPECT_EQ(surface->Release(), 2u);
  EXPECT_EQ(texture.api->AddRef(), 3u);  // the surface holds the texture
  texture.api->Release();
  // Dropping the last public reference also drops the surface's hold on the texture, so the AddRef
  // below gives 2: the test's own reference and the new one.
  EXPECT_EQ(surface->Release(), 1u);     // kept by the table
  EXPECT_EQ(texture.api->AddRef(), 2u);  // the texture was released once
  texture.api->Release();

  IDirect3DSurface8* again = nullptr;
  ASSERT_EQ(texture.api->GetSurfaceLevel(1, &again), S_OK);
  // The table kept the surface, so asking again returns the same object, not a new one.
  EXPECT_EQ(again, surface);
  D3DSURFACE_DESC d{};
  ASSERT_EQ(again->GetDesc(&d), S_OK);
  EXPECT_EQ(d.Width, 4u);
  void* container = nullptr;
  ASSERT_EQ(again->GetContainer(kIidDirect3DTexture8, &container), S_OK);
  EXPECT_EQ(container, static_cast<void*>(texture.api));
  // GetContainer added a reference to the texture; this gives it back.
  texture.api->Release();
  // Starts non-null so that the check shows the failed query clearing its output.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(again->QueryInterface(kIidDirect3DTexture8, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(again->GetDevice(&device), S_OK);
  EXPECT_EQ(static_cast<void*>(device), static_cast<Device8*>(&device_));
  device->Release();
  // The reference must go before `again` is reused as an output, since the refused call below
  // overwrites it with null.
  again->Release();
  EXPECT_EQ(texture.api->GetSurfaceLevel(2, &again), D3DERR_INVALIDCALL);
  EXPECT_EQ(again, nullptr);
}

TEST_P(TextureTest, ManagedTexturesGiveUpTheirImageAndRebuildIt) {
  Textures textures(device_, *bridge_);
  Texture texture = textures.make(8, 8, 2, 0, kA8R8G8B8, kManaged);
  TextureResource& t = *texture.object;
  EXPECT_EQ(t.evict_managed_texture(), 0u);  // no image yet
  std::shared_ptr<execution::Image> held = t.prepare_texture_for_draw(false);
  ASSERT_NE(held, nullptr);
  const uint64_t identity = held->resource.identity;
  // Eviction returns the bytes it freed. While a caller shares the image it returns 0 and leaves
  // the image in place, so a pending draw cannot lose it.
  EXPECT_EQ(t.evict_managed_texture(), 0u);  // a draw still holds it
  EXPECT_EQ(t.image(), held);
  // The identity was copied above because the image is out of reach after this. Dropping the
  // pointer leaves no outside holder, and eviction can go ahead.
  held.reset();
  forget_sent();
  EXPECT_EQ(t.evict_managed_texture(), ir::stream_testing::kFakeImageBytes);
  EXPECT_EQ(t.image(), nullptr);
  const auto releases = sent<ir::ReleaseResource>();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].resource.identity, identity);
  // Every level has to be uploaded again into the next image, so eviction marks them stale; the
  // following draw creates that image.
  EXPECT_EQ(t.state_of(1).gpu_stale, 1);
  ASSERT_NE(t.prepare_texture_for_draw(false), nullptr);
  EXPECT_EQ(sent<ir::CreateImage>().size(), 1u);

  // Having an image is not enough: this one is outside the managed pool and is never given up.
  Texture dynamic = textures.make(8, 8, 1, D3DUSAGE_DYNAMIC, kA8R8G8B8, 0);
  ASSERT_NE(dynamic.object->prepare_texture_for_draw(false), nullptr);
  EXPECT_EQ(dynamic.object->evict_managed_texture(), 0u);
}

TEST_P(TextureTest, DestructionReleasesTheImageAndTheDevice) {
  Textures textures(device_, *bridge_);
  // Read before the texture exists, to show that it takes one device reference and gives it back.
  const ULONG device_references = device_.references;
  {
    Texture texture = textures.make(8, 8, 1, 0, kA8R8G8B8, kManaged);
    EXPECT_EQ(device_.references, device_references + 1);
    ASSERT_NE(texture.object->prepare_texture_for_draw(false), nullptr);
    // Forgetting the traffic inside the scope leaves only what destruction sends, so the single
    // release counted below belongs to the image.
    forget_sent();
  }
  EXPECT_EQ(device_.references, device_references);
  EXPECT_EQ(sent<ir::ReleaseResource>().size(), 1u);
  // An empty registry shows that the texture also took itself off the list of live objects.
  EXPECT_EQ(bridge_->registry().newest, nullptr);
}

}  // namespace
}  // namespace vorla::vk::testing
