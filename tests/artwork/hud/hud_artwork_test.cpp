// The HUD icon swaps on Wine's own Direct3D 8: game textures forged to the
// table's sizes and block CRCs, replacements from run data handed in through
// the test seam, the stage-0 texture and filters during the draw and after.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "runtime/artwork/hud/hud_artwork.h"
#include "tests/artwork/hud/forged_icon.h"
#include "tests/artwork/refusing_device.h"
#include "tests/artwork/scratch_log.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::artwork::test {
namespace {

using testing::Com;

// Checks that a HudIconDrawBinding, alive for the length of a draw, puts a larger replacement at
// stage 0 when the game's texture is a known one, and puts the game's texture and filters back
// when it ends. A texture is known by format, size and block CRC, and the verdict is cached per
// texture until a reset or a change of device. The tests watch stage 0, its filters and the log.
// Run data and configure_remastered_hud must come before the draws, as SetUp does it.
constexpr size_t kForegroundRow = 2;  // "BulletTime_Foreground", DXT5 16 x 64, 128 x 512
constexpr uint32_t kForegroundCrc = 0x1EFB4CA6;
constexpr char kActive[] =
    "Remastered HUD icon active: asset=BulletTime_Foreground source_crc=1efb4ca6 native=16x64 replacement=128x512 "
    "embedded=1";
// Run data is pairs of a pixel count and a colour. The first list gives 65535 + 1 = 65536 pixels,
// exactly 128 x 512; the second gives 65534 + 1 and is one short.
const std::vector<uint32_t> kForegroundRuns{128 * 512 - 1, 0xFF00FF00, 1, 0x80FF0000};
const std::vector<uint32_t> kShortRuns{128 * 512 - 2, 0xFF00FF00, 1, 0x80FF0000};

// One window and one device serve the whole suite, so bindings and run data left by one test would
// reach the next. SetUp starts from an empty icon cache and TearDown takes the texture and the run
// data away.
class HudIconDraws : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    direct3d_ = new testing::SystemDirect3D;
    window_ = new testing::TestWindow(L"hud icons", 32, 32);
    IDirect3DDevice8* device = nullptr;
    Com<IDirect3DDevice8> created;
    // release() hands the reference over to the static pointer, which outlives this function;
    // TearDownTestSuite gives it back.
    if (direct3d_->factory() && SUCCEEDED(direct3d_->create_device(window_->get(), {32, 32}, created)))
      device = created.release();
    device_ = device;
  }
  static void TearDownTestSuite() {
    // The cached icons belong to the device, so they go first, then the device, then the window
    // and the Direct3D object it was made with.
    reset_hud_icons();
    if (device_) device_->Release();
    delete window_;
    delete direct3d_;
  }
  void SetUp() override {
    ASSERT_NE(device_, nullptr);
    // The log comes first so that it catches the lines of the configuration below, and the run
    // data comes before that configuration because its log line counts the rows with artwork.
    log_ = std::make_unique<ScratchLog>();
    reset_hud_icons();
    set_hud_icon_runs_for_testing(kForegroundRow, kForegroundRuns);
    ASSERT_TRUE(configure_remastered_hud(device_));
    // 0x142 is a vertex format whose draws are swapped; OtherDrawsSwapNothing tries one that is
    // not.
    ASSERT_HRESULT_SUCCEEDED(device_->SetVertexShader(0x142));
  }
  void TearDown() override {
    device_->SetTexture(0, nullptr);
    // Every row is cleared, not just the foreground one, because tests may fill others.
    for (size_t row = 0; row < kHudIconAssetCount; ++row) set_hud_icon_runs_for_testing(row, {});
  }

  static Com<IDirect3DTexture8> forged(D3DFORMAT format, UINT width, UINT height, uint32_t crc, uint8_t seed = 1) {
    return forged_icon(device_, format, width, height, crc, seed);
  }

  static Com<IDirect3DBaseTexture8> stage_texture() {
    // GetTexture adds a reference, which the returned Com takes over and releases.
    IDirect3DBaseTexture8* texture = nullptr;
    device_->GetTexture(0, &texture);
    return Com<IDirect3DBaseTexture8>(texture);
  }
  static std::array<DWORD, 3> filters() {
    std::array<DWORD, 3> values{};
    device_->GetTextureStageState(0, D3DTSS_MAGFILTER, &values[0]);
    device_->GetTextureStageState(0, D3DTSS_MINFILTER, &values[1]);
    device_->GetTextureStageState(0, D3DTSS_MIPFILTER, &values[2]);
    return values;
  }
  static void bind_game_texture(IDirect3DBaseTexture8* texture) {
    device_->SetTexture(0, texture);
    // Point filtering in all three states differs from the linear, linear and none of a swapped
    // draw, so both the change and the way back can be seen.
    device_->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT);
    device_->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_POINT);
    device_->SetTextureStageState(0, D3DTSS_MIPFILTER, D3DTEXF_POINT);
  }
  // The texture stage 0 shows during one draw.
  static IDirect3DBaseTexture8* drawn_with(IDirect3DBaseTexture8* texture) {
    bind_game_texture(texture);
    // The binding lives until the function returns, so stage 0 is read while the swap is in force
    // and put back afterwards.
    const HudIconDrawBinding binding(device_);
    // The pointer carries no reference of its own. It is for comparing, not for calling through.
    return stage_texture().get();
  }

  static testing::SystemDirect3D* direct3d_;
  static testing::TestWindow* window_;
  static IDirect3DDevice8* device_;
  std::unique_ptr<ScratchLog> log_;
};

testing::SystemDirect3D* HudIconDraws::direct3d_ = nullptr;
testing::TestWindow* HudIconDraws::window_ = nullptr;
IDirect3DDevice8* HudIconDraws::device_ = nullptr;

TEST_F(HudIconDraws, AKnownTextureIsSwappedWithLinearFiltersForItsDrawOnly) {
  EXPECT_EQ(log_->count("Remastered HUD artwork enabled: 1 embedded vector-derived textures; exact native texture "
                        "identity required"),
            1u)
      << log_->text();
  const Com<IDirect3DTexture8> game = forged(D3DFMT_DXT5, 16, 64, kForegroundCrc);
  ASSERT_NE(game, nullptr);
  bind_game_texture(game.get());
  {
    // The inner scope ends the binding, and the checks after it see what was put back.
    const HudIconDrawBinding binding(device_);
    const Com<IDirect3DBaseTexture8> during = stage_texture();
    ASSERT_NE(during.get(), game.get());
    ASSERT_NE(during, nullptr);
    D3DSURFACE_DESC desc{};
    static_cast<IDirect3DTexture8*>(during.get())->GetLevelDesc(0, &desc);
    EXPECT_EQ(desc.Width, 128u);
    EXPECT_EQ(desc.Height, 512u);
    EXPECT_EQ(desc.Format, D3DFMT_A8R8G8B8);
    EXPECT_EQ(desc.Pool, D3DPOOL_MANAGED);
    EXPECT_EQ(filters(), (std::array<DWORD, 3>{D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_NONE}));
    // The runs' last pixel stands at the bottom right.
    D3DLOCKED_RECT locked{};
    ASSERT_HRESULT_SUCCEEDED(static_cast<IDirect3DTexture8*>(during.get())->LockRect(0, &locked, nullptr,
                                                                                     D3DLOCK_READONLY));
    // The row is reached by the locked pitch, which may exceed 128 * 4 bytes. Pixel 65535, the
    // last of the runs, is row 511, column 127 (511 * 128 + 127).
    const auto* last_row = static_cast<const uint32_t*>(
        static_cast<const void*>(static_cast<const uint8_t*>(locked.pBits) + 511 * locked.Pitch));
    EXPECT_EQ(last_row[127], 0x80FF0000u);
    EXPECT_EQ(last_row[126], 0xFF00FF00u);
    static_cast<IDirect3DTexture8*>(during.get())->UnlockRect(0);
  }
  EXPECT_EQ(stage_texture().get(), game.get());
  EXPECT_EQ(filters(), (std::array<DWORD, 3>{D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_POINT}));
  // Known from the cache from now on, logged once.
  IDirect3DBaseTexture8* again = drawn_with(game.get());
  EXPECT_NE(again, game.get());
  EXPECT_EQ(log_->count(kActive), 1u) << log_->text();

  // Another device drops the cache: the texture is identified anew.
  ASSERT_FALSE(configure_remastered_hud(nullptr));
  ASSERT_TRUE(configure_remastered_hud(device_));
  EXPECT_NE(drawn_with(game.get()), game.get());
  EXPECT_EQ(log_->count(kActive), 2u);
}

TEST_F(HudIconDraws, TexturesOfEqualContentGetTheirOwnReplacements) {
  const Com<IDirect3DTexture8> first = forged(D3DFMT_DXT5, 16, 64, kForegroundCrc);
  const Com<IDirect3DTexture8> second = forged(D3DFMT_DXT5, 16, 64, kForegroundCrc);
  ASSERT_TRUE(first && second);
  IDirect3DBaseTexture8* first_drawn = drawn_with(first.get());
  IDirect3DBaseTexture8* second_drawn = drawn_with(second.get());
  EXPECT_NE(first_drawn, first.get());
  EXPECT_NE(second_drawn, second.get());
  // The cache goes by texture, not by content. Both replacements stay in it, so the two addresses
  // cannot coincide through reuse.
  EXPECT_NE(first_drawn, second_drawn);
}

TEST_F(HudIconDraws, UnknownContentOrFailedArtworkKeepsTheGameTexture) {
  // Format and size are those of the foreground icon, so only the CRC tells this texture apart.
  const Com<IDirect3DTexture8> unknown = forged(D3DFMT_DXT5, 16, 64, 0x12345678);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(drawn_with(unknown.get()), unknown.get());
  EXPECT_EQ(drawn_with(unknown.get()), unknown.get());
  // The format is printed as the hex of its four-character code: 35 54 58 44 are 5, T, X and D,
  // lowest byte last. One line for two draws shows that the unknown verdict is cached too.
  EXPECT_EQ(log_->count("HUD icon candidate retained: unknown source_crc=12345678 format=35545844 size=16x64"), 1u)
      << log_->text();

  // Run data one pixel short: no replacement, the failure logged, the texture cached.
  set_hud_icon_runs_for_testing(kForegroundRow, kShortRuns);
  const Com<IDirect3DTexture8> known = forged(D3DFMT_DXT5, 16, 64, kForegroundCrc);
  EXPECT_EQ(drawn_with(known.get()), known.get());
  EXPECT_EQ(drawn_with(known.get()), known.get());
  EXPECT_EQ(log_->count("Remastered HUD icon upload failed: asset=BulletTime_Foreground; original retained"), 1u)
      << log_->text();
  EXPECT_EQ(filters(), (std::array<DWORD, 3>{D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_POINT}));
}

TEST_F(HudIconDraws, RowsWithoutArtworkKeepTheGameTexturesQuietly) {
  const Com<IDirect3DTexture8> known = forged(D3DFMT_DXT5, 16, 64, kForegroundCrc);
  ASSERT_NE(known, nullptr);
  // Another row of the same format and size carries artwork: the texture is
  // identified, and its own row has none.
  constexpr size_t kBackgroundRow = 0;
  set_hud_icon_runs_for_testing(kForegroundRow, {});
  // A single run of 65536 pixels, a complete icon, so row 0 counts as having artwork.
  set_hud_icon_runs_for_testing(kBackgroundRow, std::vector<uint32_t>{128 * 512, 0xFF000000});
  reset_hud_icons();
  ASSERT_TRUE(configure_remastered_hud(device_));
  EXPECT_EQ(drawn_with(known.get()), known.get());
  EXPECT_EQ(drawn_with(known.get()), known.get());
  set_hud_icon_runs_for_testing(kBackgroundRow, {});

  // None embedded, as the runtime ships: a device's creation and each Reset
  // say so once, and its draws leave every texture alone.
  for (int configuration = 0; configuration < 3; ++configuration) {
    reset_hud_icons();
    ASSERT_TRUE(configure_remastered_hud(device_));
    EXPECT_EQ(drawn_with(known.get()), known.get());
  }
  EXPECT_EQ(log_->count("Remastered HUD artwork enabled: 0 embedded vector-derived textures"), 3u) << log_->text();
  EXPECT_EQ(log_->count("[ERROR]"), 0u) << log_->text();
  // The lines for an active icon, an unknown candidate and a failed upload all contain these
  // words, so one count rules out each of them.
  EXPECT_EQ(log_->count("HUD icon"), 0u) << log_->text();
}

TEST_F(HudIconDraws, OtherDrawsSwapNothing) {
  const Com<IDirect3DTexture8> game = forged(D3DFMT_DXT5, 16, 64, kForegroundCrc);
  ASSERT_NE(game, nullptr);
  // Another vertex format.
  device_->SetVertexShader(0x144);
  EXPECT_EQ(drawn_with(game.get()), game.get());
  device_->SetVertexShader(0x152);
  // The same texture is swapped once the vertex format fits, so the refused draw before it left no
  // lasting verdict.
  EXPECT_NE(drawn_with(game.get()), game.get());

  // A cube texture at stage 0.
  IDirect3DCubeTexture8* cube = nullptr;
  // Stage 0 can hold any kind of texture, and the binding has to leave one that is not
  // two-dimensional alone.
  ASSERT_HRESULT_SUCCEEDED(device_->CreateCubeTexture(16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &cube));
  const Com<IDirect3DCubeTexture8> owned_cube(cube);
  EXPECT_EQ(drawn_with(cube), cube);

  // Another thread.
  bind_game_texture(game.get());
  IDirect3DBaseTexture8* seen = nullptr;
  // The binding acts only on the thread that configured it. join() comes before `seen` is read, so
  // the two threads never use the device at once.
  std::thread([&] {
    const HudIconDrawBinding binding(device_);
    seen = stage_texture().get();
  }).join();
  EXPECT_EQ(seen, game.get());

  // Disabled by the setting.
  log_->settings("[Overhaul]\r\nRemasteredFontsAndUI=0\r\n");
  EXPECT_FALSE(configure_remastered_hud(device_));
  EXPECT_EQ(log_->count("Remastered HUD artwork disabled: 1 embedded"), 1u);
  EXPECT_EQ(drawn_with(game.get()), game.get());
  // Without the Overhaul key, Enabled=0 under Fonts turns the icons off; with
  // RemasteredFontsAndUI=1 present, that key wins.
  log_->settings("[Fonts]\r\nEnabled=0\r\n");
  EXPECT_FALSE(configure_remastered_hud(device_));
  log_->settings("[Fonts]\r\nEnabled=0\r\n[Overhaul]\r\nRemasteredFontsAndUI=1\r\n");
  EXPECT_TRUE(configure_remastered_hud(device_));
}

TEST_F(HudIconDraws, ARejectedBindingPutsTheGamesTextureAndFiltersBack) {
  const Com<IDirect3DTexture8> game = forged(D3DFMT_DXT5, 16, 64, kForegroundCrc);
  ASSERT_NE(game, nullptr);
  for (const Device8Slot refused : {Device8Slot::SetTexture, Device8Slot::SetTextureStageState}) {
    RefusingDevice refusing(device_, refused);
    // The wrapper is both configured and drawn with, since the binding must go through the refused
    // call. The game's texture is bound and read on the real device, which refuses nothing.
    IDirect3DDevice8* device = platform_interface(&refusing);
    reset_hud_icons();
    ASSERT_TRUE(configure_remastered_hud(device));
    bind_game_texture(game.get());
    for (int draw = 0; draw < 2; ++draw) {
      const HudIconDrawBinding binding(device);
      EXPECT_EQ(stage_texture().get(), game.get());
      if (refused == Device8Slot::SetTexture) {
        // Filters could be set, and were put back.
        EXPECT_EQ(filters(), (std::array<DWORD, 3>{D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_POINT}));
      }
    }
    EXPECT_EQ(stage_texture().get(), game.get());
    EXPECT_EQ(filters(), (std::array<DWORD, 3>{D3DTEXF_POINT, D3DTEXF_POINT, D3DTEXF_POINT}));
    // Once for the two draws (the log thins a repeat with the next device).
    if (refused == Device8Slot::SetTexture) {
      EXPECT_EQ(log_->count("HUD icon draw binding rejected; native binding restored"), 1u) << log_->text();
    }
  }
  // The wrapper of the last round is gone by now, so the state configured for it is dropped before
  // another test runs.
  reset_hud_icons();
}

TEST_F(HudIconDraws, TheCacheHoldsFiveHundredAndTwelveTextures) {
  // Holding every texture keeps its address from being reused, so each one takes a cache entry of
  // its own: 512 fit and the 513th meets the limit.
  std::vector<Com<IDirect3DTexture8>> textures;
  for (int i = 0; i < 513; ++i) {
    IDirect3DTexture8* texture = nullptr;
    ASSERT_HRESULT_SUCCEEDED(device_->CreateTexture(16, 32, 1, 0, D3DFMT_DXT5, D3DPOOL_MANAGED, &texture));
    textures.emplace_back(texture);
    EXPECT_EQ(drawn_with(texture), texture);
  }
  EXPECT_EQ(log_->count("HUD icon identity cache limit reached; retaining original textures"), 1u);
  // One more draw of the 513th asks again, but the line stands once.
  EXPECT_EQ(drawn_with(textures.back().get()), textures.back().get());
  EXPECT_EQ(log_->count("HUD icon identity cache limit reached; retaining original textures"), 1u);
  // The full cache is emptied here, after the last texture is unbound, so that it does not hold on
  // to 512 textures about to be released.
  device_->SetTexture(0, nullptr);
  reset_hud_icons();
}

}  // namespace
}  // namespace vorla::artwork::test
