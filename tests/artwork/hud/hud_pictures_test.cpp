// The HUD's artwork as the game gets it: draws through the device proxy over
// the Vulkan device on lavapipe, read back and compared with reference
// pictures; the same calls through the proxy over Wine's own Direct3D 8 are
// compared with the same references. The HUD hooks are installed once into
// a fixture game process for the whole program, as the scope is recognised
// by the sprite hook.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/artwork/hud/hud_artwork.h"
#include "runtime/artwork/hud/hud_hooks.h"
#include "runtime/entry/device_proxy.h"
#include "runtime/fixes/game_word.h"
#include "tests/artwork/device/artwork_device_fixture.h"
#include "tests/artwork/hud/forged_icon.h"
#include "tests/artwork/hud/hud_world.h"
#include "tests/support/reference_pictures.h"

namespace vorla::artwork::test {
namespace {

using vorla::testing::Com;

constexpr size_t kForegroundRow = 2;  // "BulletTime_Foreground", DXT5 16 x 64, 128 x 512
constexpr uint32_t kForegroundCrc = 0x1EFB4CA6;
constexpr uint32_t kIconSide = 48;
constexpr uint32_t kScopeWidth = 64;  // a 16:9 output
constexpr uint32_t kScopeHeight = 36;

// Our frames on lavapipe are the references' source and match them within
// rounding. Wine's Direct3D 8 draws with OpenGL (measured identical here):
// another driver may round a filter tap a step apart or place a triangle
// edge on the neighbouring pixel, so a few edge pixels may differ more.
constexpr vorla::testing::PictureTolerance kOurs{4, 0.0};
constexpr vorla::testing::PictureTolerance kWines{8, 0.01};

// The replacement's run data: four bands of colour on the left half, white
// on the right, so a swap shows at a glance against the game's DXT noise.
std::vector<uint32_t> banded_icon_runs() {
  constexpr uint32_t kBands[] = {0xFFE03030, 0xFF30C030, 0xFF3050E0, 0xFFE0D030};
  std::vector<uint32_t> runs;
  for (uint32_t y = 0; y < 512; ++y) runs.insert(runs.end(), {64, kBands[y / 128], 64, 0xFFFFFFFF});
  return runs;
}

// The game's HUD vertex is the menu's: position, diffuse, one texture
// coordinate (format 0x142).
using HudVertex = testing::MenuVertex;
constexpr DWORD kHudFvf = testing::kMenuFvf;
static_assert(kHudFvf == 0x142);

struct ScreenVertex {
  float x, y, z, rhw;
  uint32_t color;
  float u, v;
};
constexpr DWORD kScreenFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

void set_identity_transforms(IDirect3DDevice8* device) {
  D3DMATRIX identity{};
  identity._11 = identity._22 = identity._33 = identity._44 = 1.0f;
  for (const D3DTRANSFORMSTATETYPE kind : {D3DTS_WORLD, D3DTS_VIEW, D3DTS_PROJECTION})
    device->SetTransform(kind, &identity);
}

// What the game sets for a HUD bitmap: the texture modulated by white, no
// blending or depth, point filters and wrapping addressing.
void set_hud_state(IDirect3DDevice8* device, IDirect3DBaseTexture8* texture, DWORD format) {
  set_identity_transforms(device);
  device->SetVertexShader(format);
  device->SetTexture(0, texture);
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetRenderState(D3DRS_ZENABLE, FALSE);
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  testing::set_modulated_stage(device);
  device->SetTextureStageState(0, D3DTSS_ADDRESSU, D3DTADDRESS_WRAP);
  device->SetTextureStageState(0, D3DTSS_ADDRESSV, D3DTADDRESS_WRAP);
  for (const D3DTEXTURESTAGESTATETYPE filter : {D3DTSS_MAGFILTER, D3DTSS_MINFILTER, D3DTSS_MIPFILTER})
    device->SetTextureStageState(0, filter, D3DTEXF_POINT);
}

// A 32 x 32 scope bitmap: a red cross on blue-grey.
Com<IDirect3DTexture8> scope_bitmap(IDirect3DDevice8* device) {
  IDirect3DTexture8* made = nullptr;
  if (FAILED(device->CreateTexture(32, 32, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &made))) return nullptr;
  Com<IDirect3DTexture8> texture(made);
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return nullptr;
  for (uint32_t y = 0; y < 32; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch);
    for (uint32_t x = 0; x < 32; ++x) row[x] = (x == 15 || x == 16 || y == 15 || y == 16) ? 0xFFE02020 : 0xFF5078A0;
  }
  texture->UnlockRect(0);
  return texture;
}

class HudPictures : public testing::ArtworkDeviceTest {
 protected:
  void SetUp() override {
    ArtworkDeviceTest::SetUp();
    // The comic page layers stay out of these scenes.
    vorla::testing::write_file(folder_ / "VORLA.ini",
                               "[Diagnostics]\r\nLogLevel=3\r\n[Vulkan]\r\nAllowCpuDevice=1\r\n"
                               "[Visuals]\r\nArtworkAspect=0\r\n");
    // Installation is final for the process: one world serves every case.
    if (!world_) {
      world_ = new HudWorld;
      ASSERT_TRUE(world_->ok());
      world_->accept_identities();
      ASSERT_TRUE(install_hud_aspect(kScopeWidth, kScopeHeight)) << log();
    }
    world_->clear_scene();
    engine_seen() = {};
    set_hud_icon_runs_for_testing(kForegroundRow, icon_runs_);  // read at each upload
  }
  void TearDown() override {
    set_hud_icon_runs_for_testing(kForegroundRow, {});
    ArtworkDeviceTest::TearDown();
  }

  // The game's device: the proxy over a Vulkan device of the size asked.
  Com<IDirect3DDevice8> game_device(uint32_t width, uint32_t height) {
    Com<IDirect3DDevice8> inner;
    create_windowed(inner, width, height);
    if (!inner) return nullptr;
    return Com<IDirect3DDevice8>(create_device_proxy(inner.release(), platform_interface(factory.get()),
                                                     window.get()));
  }
  // The same over Wine's Direct3D 8; null (with the reason) when Wine
  // cannot make that device here.
  Com<IDirect3DDevice8> system_device(uint32_t width, uint32_t height) {
    system_ = std::make_unique<vorla::testing::SystemDirect3D>();
    Com<IDirect3DDevice8> inner;
    if (!system_->factory() || FAILED(system_->create_device(window.get(), {width, height}, inner))) return nullptr;
    return Com<IDirect3DDevice8>(create_device_proxy(inner.release(), system_->factory(), window.get()));
  }
  demo::Image frame(IDirect3DDevice8* device) {
    demo::Image image;
    image.pixels = back_buffer(device, image.width, image.height);
    return image;
  }

  // One frame: the bullet-time bitmap forged to its table CRC drawn as the
  // game draws it, over a dark clear.
  void draw_icon_frame(IDirect3DDevice8* device) {
    const Com<IDirect3DTexture8> icon = forged_icon(device, D3DFMT_DXT5, 16, 64, kForegroundCrc);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF203040, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    set_hud_state(device, icon.get(), kHudFvf);
    const HudVertex quad[4] = {{-0.3f, 0.9f, 0.5f, 0xFFFFFFFF, 0.0f, 0.0f},
                               {0.3f, 0.9f, 0.5f, 0xFFFFFFFF, 1.0f, 0.0f},
                               {-0.3f, -0.9f, 0.5f, 0xFFFFFFFF, 0.0f, 1.0f},
                               {0.3f, -0.9f, 0.5f, 0xFFFFFFFF, 1.0f, 1.0f}};
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(HudVertex)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    // The game's texture and filters are bound again after the draw.
    IDirect3DBaseTexture8* bound = nullptr;
    device->GetTexture(0, &bound);
    EXPECT_EQ(bound, icon.get());
    if (bound) bound->Release();
    DWORD filter = 0;
    device->GetTextureStageState(0, D3DTSS_MINFILTER, &filter);
    EXPECT_EQ(filter, static_cast<DWORD>(D3DTEXF_POINT));
    device->SetTexture(0, nullptr);
  }

  // One frame: the scope overlay recognised by the sprite hook (its texture
  // coordinates spread for the canvas while the engine runs), then drawn
  // over the whole output with those coordinates, as the engine does.
  void draw_scope_frame(IDirect3DDevice8* device) {
    const Com<IDirect3DTexture8> scope = scope_bitmap(device);
    ASSERT_NE(scope, nullptr);
    uint8_t* sprite = world_->overlay(world_->group(world_->camera()), scope.get());
    using Dispatch = uint8_t (*)(void*);
    reinterpret_cast<Dispatch>(fixes::game_pointer(world_->word_at(WorldModule::Engine, kSpriteSlot)))(sprite);
    const std::array<float, 8>& uv = engine_seen().texcoords;
    ASSERT_NE(uv, kOverlayTexcoords) << "the overlay was not recognised";
    const auto w = static_cast<float>(kScopeWidth);
    const auto h = static_cast<float>(kScopeHeight);
    const ScreenVertex quad[4] = {{0.0f, 0.0f, 0.5f, 1.0f, 0xFFFFFFFF, uv[0], uv[1]},
                                  {w, 0.0f, 0.5f, 1.0f, 0xFFFFFFFF, uv[2], uv[3]},
                                  {w, h, 0.5f, 1.0f, 0xFFFFFFFF, uv[4], uv[5]},
                                  {0.0f, h, 0.5f, 1.0f, 0xFFFFFFFF, uv[6], uv[7]}};
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF808080, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    set_hud_state(device, scope.get(), kScreenFvf);
    device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_LINEAR);
    device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_LINEAR);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, quad, sizeof(ScreenVertex)), D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    // The game's addressing is back after the draw and its surround.
    DWORD address = 0;
    device->GetTextureStageState(0, D3DTSS_ADDRESSU, &address);
    EXPECT_EQ(address, static_cast<DWORD>(D3DTADDRESS_WRAP));
    DWORD format = 0;
    device->GetVertexShader(&format);
    EXPECT_EQ(format, kScreenFvf);
    device->SetTexture(0, nullptr);
  }

  static HudWorld* world_;  // kept for the process, as the hooks are
  const std::vector<uint32_t> icon_runs_ = banded_icon_runs();
  std::unique_ptr<vorla::testing::SystemDirect3D> system_;
};

HudWorld* HudPictures::world_ = nullptr;

TEST_F(HudPictures, TheBulletTimeBitmapIsDrawnAsItsReplacement) {
  Com<IDirect3DDevice8> device = game_device(kIconSide, kIconSide);
  ASSERT_NE(device, nullptr);
  ASSERT_NO_FATAL_FAILURE(draw_icon_frame(device.get()));
  EXPECT_EQ(count("Remastered HUD icon active: asset=BulletTime_Foreground"), 1u) << log();
  EXPECT_TRUE(vorla::testing::matches_reference_picture(frame(device.get()), "artwork_references", "hud_icon_swap",
                                                        kOurs));
  device.reset();

  Com<IDirect3DDevice8> system = system_device(kIconSide, kIconSide);
  if (!system) GTEST_SKIP() << "Wine's Direct3D 8 cannot create the device here";
  ASSERT_NO_FATAL_FAILURE(draw_icon_frame(system.get()));
  EXPECT_EQ(count("Remastered HUD icon active: asset=BulletTime_Foreground"), 2u) << log();
  EXPECT_TRUE(vorla::testing::matches_reference_picture(frame(system.get()), "artwork_references", "hud_icon_swap",
                                                        kWines));
}

TEST_F(HudPictures, TheScopeIsClampedAndSurroundedAtSixteenByNine) {
  Com<IDirect3DDevice8> device = game_device(kScopeWidth, kScopeHeight);
  ASSERT_NE(device, nullptr);
  ASSERT_NO_FATAL_FAILURE(draw_scope_frame(device.get()));
  EXPECT_EQ(count("HUD scope draw active: exact scope texture uses clamp addressing"), 1u) << log();
  EXPECT_EQ(count("Scope soft shadow active: circular feather into opaque black"), 1u) << log();
  EXPECT_TRUE(vorla::testing::matches_reference_picture(frame(device.get()), "artwork_references",
                                                        "hud_scope_16x9", kOurs));
  device.reset();

  Com<IDirect3DDevice8> system = system_device(kScopeWidth, kScopeHeight);
  if (!system) GTEST_SKIP() << "Wine's Direct3D 8 cannot create the device here";
  ASSERT_NO_FATAL_FAILURE(draw_scope_frame(system.get()));
  EXPECT_TRUE(vorla::testing::matches_reference_picture(frame(system.get()), "artwork_references",
                                                        "hud_scope_16x9", kWines));
}

}  // namespace
}  // namespace vorla::artwork::test
