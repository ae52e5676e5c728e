// The device's resources over the bridge, the real IR session and the
// Vulkan back end on the machine's driver, in Worker and Inline mode: the
// bytes of every texture format and the pixels of a cleared render target
// come back as they went in.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/d3d8vk/resources/standalone_surface.h"
#include "runtime/d3d8vk/resources/texture.h"
#include "runtime/d3d8vk/resources/texture_formats.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"
#include "runtime/vk/execution/vulkan_backend.h"
#include "tests/d3d8vk/resources/resource_fixture.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk::testing {
namespace {

// Plain numbers for the pool argument of create_texture: the texture the test writes sits in
// system memory, and the one it reads back from sits in the default pool.
constexpr uint32_t kD3DPoolDefault = 0;
constexpr uint32_t kD3DPoolSystemMemory = 2;
// Direct3D 8 lets a default-pool texture be locked only when it is dynamic, so the target needs
// this usage for its LockRect.
constexpr uint32_t kD3DUsageDynamic = 0x200;

// Owns the one reference that a creation call stores through &ref.api and gives it back at scope
// exit. It cannot be copied, since two owners would release twice. Fill it only once: a second
// store would lose the first reference.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (api != nullptr) api->Release();
  }
  Interface* api = nullptr;
};

// A level's bytes, distinct per byte, per level and per format.
irbridge::TextureLevel patterned_level(const TextureFormatInfo& row, uint32_t width, uint32_t height, uint32_t seed) {
  irbridge::TextureLevel level;
  level.width = width;
  level.height = height;
  level.row_pitch = level_pitch(row, width);
  // The level must have its storage before the loop below, which takes its bound from level.bytes.
  level.own(std::vector<uint8_t>(level_size(row, width, height)));
  for (std::size_t i = 0; i < level.bytes.size(); ++i) {
    // The cast keeps the low eight bits. With seed 1, byte 8 is 37 + 104 + 1 = 142. The i / 7 term
    // keeps the pattern from repeating every 256 bytes: for seed 0, byte 0 is 0 and byte 256 is
    // 36.
    level.bytes[i] = static_cast<uint8_t>(seed * 37 + i * 13 + i / 7);
  }
  return level;
}

// The rows of blocks of `expected`, compared with `actual` read at its own
// row pitch.
void expect_same_rows(const TextureFormatInfo& row, const irbridge::TextureLevel& expected, const uint8_t* actual,
                      std::size_t actual_size, uint32_t actual_pitch) {
  // The tight width of a row of blocks. Padding beyond it in `actual` is never compared, so the
  // two sides may have different pitches.
  const uint32_t row_bytes = level_pitch(row, expected.width);
  const uint32_t rows = blocks_across(expected.height, row.block_height);
  ASSERT_GE(actual_pitch, row_bytes);
  // The last row need not be padded to the full pitch: 8 rows of 32 bytes at pitch 40 need 40 * 7
  // + 32 = 312 bytes. These fatal checks leave only this helper, so the calling test goes on to
  // its next level.
  ASSERT_GE(actual_size, std::size_t{actual_pitch} * (rows - 1) + row_bytes);
  for (uint32_t y = 0; y < rows; ++y) {
    ASSERT_EQ(std::memcmp(expected.bytes.data() + std::size_t{y} * expected.row_pitch,
                          actual + std::size_t{y} * actual_pitch, row_bytes),
              0)
        << "format " << row.format << " " << expected.width << "x" << expected.height << " block row " << y;
  }
}

// Builds session, client and bridge on the real Vulkan back end, once per test and execution mode.
// The client points at the session and the bridge refers to the client, so they are made in that
// order and taken down in reverse.
class LavapipeResourceTest : public RendererFixture, public ::testing::WithParamInterface<ir::ExecutionMode> {
 protected:
  void SetUp() override {
    log_at(3, "AllowCpuDevice=1\r\n");
    ir::SessionConfig config;
    config.mode = GetParam();
    config.payload_budget = 0x8000000;
    config.backend_factory = execution::create_vulkan_backend;
    session_ = std::make_unique<ir::Session>(config);
    client_ = std::make_unique<ir::Client>(session_.get(), nullptr);
    bridge_ = std::make_unique<irbridge::Bridge>(*client_);
    // A fatal failure here skips the test body, but TearDown still runs. It can use bridge_
    // because the bridge exists by this point.
    ASSERT_TRUE(bridge_->initialize(16, 16, kFormatX8R8G8B8)) << log();
  }
  // The bridge is closed while its client and session still exist. The log is printed only after a
  // failure, and only once the session is gone, so messages written during shutdown are in it.
  void TearDown() override {
    bridge_->close();
    bridge_.reset();
    client_.reset();
    session_.reset();
    if (HasFailure()) std::printf("%s\n", log().c_str());
    RendererFixture::TearDown();
  }

  vorla::testing::CountingDevice device_;
  std::unique_ptr<ir::Session> session_;
  std::unique_ptr<ir::Client> client_;
  std::unique_ptr<irbridge::Bridge> bridge_;
};

VORLA_RESOURCE_TEST_MODES(LavapipeResourceTest);

// 8×8 down to 1×1: the last two levels of a block format are a partial block.
TEST_P(LavapipeResourceTest, EveryTextureFormatRoundTripsItsBytesThroughImageCreationAndReadBack) {
  for (const TextureFormatInfo& row : kTextureFormats) {
    std::vector<irbridge::TextureLevel> levels;
    // Gives 8, 4, 2 and 1. Halving 1 then yields 0, which ends the loop.
    for (uint32_t size = 8; size >= 1; size /= 2) {
      // The seed is the level's index, read before the push, plus the format's capability bit:
      // level 2 of the format with bit 3 gets 5. Neighbouring levels therefore hold different
      // bytes, and a read of the wrong one shows.
      levels.push_back(patterned_level(row, size, size, static_cast<uint32_t>(levels.size()) + row.capability_bit));
    }
    std::shared_ptr<execution::Image> image =
        bridge_->create_texture_image(row.format, levels.data(), static_cast<uint32_t>(levels.size()));
    ASSERT_NE(image, nullptr) << "format " << row.format << "\n" << log();
    for (uint32_t i = 0; i < levels.size(); ++i) {
      irbridge::TextureLevel back;
      ASSERT_TRUE(bridge_->read_back({image, i, 0}, back)) << "format " << row.format << " level " << i;
      EXPECT_EQ(back.width, levels[i].width);
      EXPECT_EQ(back.height, levels[i].height);
      expect_same_rows(row, levels[i], back.bytes.data(), back.bytes.size(), back.row_pitch);
    }
    bridge_->release_image_or_buffer(image);
  }
}

// The game's way: a system-memory texture written through LockRect, copied
// by UpdateTexture into a default-pool dynamic texture, whose LockRect
// reads the GPU copy back.
TEST_P(LavapipeResourceTest, EveryTextureFormatRoundTripsItsBytesThroughUpdateTextureAndLockRect) {
  for (const TextureFormatInfo& row : kTextureFormats) {
    // Both references live for one pass of the loop, so one format's textures are released before
    // the next format's are made.
    ComRef<IDirect3DTexture8> source;
    ComRef<IDirect3DTexture8> target;
    ASSERT_EQ(create_texture(&device_, *bridge_, 8, 8, 2, 0, row.format, kD3DPoolSystemMemory, &source.api), S_OK)
        << "format " << row.format;
    ASSERT_EQ(create_texture(&device_, *bridge_, 8, 8, 2, kD3DUsageDynamic, row.format, kD3DPoolDefault,
                             &target.api),
              S_OK)
        << "format " << row.format;
    std::vector<irbridge::TextureLevel> written;
    for (uint32_t level = 0; level < 2; ++level) {
      const uint32_t size = 8 >> level;
      // Doubling the bit leaves room for the two levels: bit 3 gives seeds 7 and 8, bit 4 gives 9
      // and 10. No two levels in the test share a seed.
      written.push_back(patterned_level(row, size, size, level + 2 * row.capability_bit + 1));
      const irbridge::TextureLevel& bytes = written.back();
      D3DLOCKED_RECT locked{};
      ASSERT_EQ(source.api->LockRect(level, &locked, nullptr, 0), S_OK);
      const uint32_t rows = blocks_across(size, row.block_height);
      for (uint32_t y = 0; y < rows; ++y) {
        // Copied row by row because the locked pitch may be wider than the tight pitch of the
        // pattern.
        std::memcpy(static_cast<uint8_t*>(locked.pBits) + std::size_t{y} * locked.Pitch,
                    bytes.bytes.data() + std::size_t{y} * bytes.row_pitch, bytes.row_pitch);
      }
      ASSERT_EQ(source.api->UnlockRect(level), S_OK);
    }
    ASSERT_EQ(bridge_->update_texture(&device_, source.api, target.api), S_OK) << "format " << row.format;
    for (uint32_t level = 0; level < 2; ++level) {
      D3DLOCKED_RECT locked{};
      ASSERT_EQ(target.api->LockRect(level, &locked, nullptr, D3DLOCK_READONLY), S_OK)
          << "format " << row.format << " level " << level << "\n" << log();
      const uint32_t rows = blocks_across(written[level].height, row.block_height);
      // LockRect reports no byte count, so the size passed here is worked out from the pitch it
      // returned.
      expect_same_rows(row, written[level], static_cast<const uint8_t*>(locked.pBits),
                       std::size_t{static_cast<uint32_t>(locked.Pitch)} * rows,
                       static_cast<uint32_t>(locked.Pitch));
      ASSERT_EQ(target.api->UnlockRect(level), S_OK);
    }
  }
}

TEST_P(LavapipeResourceTest, ALockableRenderTargetClearedWholeReadsBackTheClearColourThroughLockRect) {
  // The four bytes of the colour all differ, so swapped channels would fail the comparison.
  constexpr uint32_t kWidth = 8, kHeight = 4, kColor = 0xFF3366C9u;
  ComRef<IDirect3DSurface8> surface;
  ASSERT_EQ(create_standalone_surface(&device_, *bridge_, SurfaceKind::RenderTarget, kWidth, kHeight,
                                      kFormatA8R8G8B8, 0, true, &surface.api),
            S_OK)
      << log();
  // The COM interface does not expose the GPU image. The registry finds the surface's internal
  // side, whose image is then bound as the colour target.
  SurfaceAccess* access = find_surface(bridge_->registry(), &device_, surface.api);
  ASSERT_NE(access, nullptr);
  ASSERT_TRUE(bridge_->set_render_targets(access->gpu_image(), {}));
  irbridge::ClearRequest clear;
  clear.flags = 1;
  clear.color = kColor;
  // The rectangle spans the whole surface, so every pixel checked below must have the clear
  // colour.
  clear.rects = {{0, 0, kWidth, kHeight}};
  ASSERT_TRUE(bridge_->clear(clear));

  D3DLOCKED_RECT locked{};
  ASSERT_EQ(surface.api->LockRect(&locked, nullptr, D3DLOCK_READONLY), S_OK) << log();
  ASSERT_GE(locked.Pitch, static_cast<INT>(kWidth * 4));
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint32_t pixel = 0;
      // Rows are stepped by the returned pitch, not by the width: at pitch 32, pixel (2, 1) starts
      // at byte 32 + 8 = 40.
      std::memcpy(&pixel, static_cast<const uint8_t*>(locked.pBits) + std::size_t{y} * locked.Pitch + x * 4, 4);
      ASSERT_EQ(pixel, kColor) << x << "," << y;
    }
  }
  EXPECT_EQ(surface.api->UnlockRect(), S_OK);
}

}  // namespace
}  // namespace vorla::vk::testing
