// The compositor driven as the device proxy drives it, on the Vulkan
// device: frames classified, corrected and composited with blurred sides,
// the asset-pack presentation's canvas viewport, mixed and partial frames,
// overlays in a later scene, and a failed restore that puts the game's
// frame back.

#include "runtime/artwork/device/artwork_compositor.h"
#include "runtime/artwork/pages/comic_hooks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tests/artwork/device/artwork_device_fixture.h"
#include "tests/artwork/pages/page_world.h"
#include "runtime/core/settings.h"
#include "runtime/entry/device_proxy.h"
#include "tests/support/child_process.h"
#include "tests/support/reference_pictures.h"
#include "tests/support/scratch.h"
#include "tests/support/system_direct3d.h"

namespace vorla::artwork {
namespace {

using testing::ArtworkDeviceTest;
using testing::banded_png;
using testing::FaultDevice;
using testing::near_color;
using testing::PackAsset;
using vorla::testing::Com;

constexpr uint32_t kWhite[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
constexpr uint32_t kPageColor = 0xFF40C080;

uint32_t channel(uint32_t color, int shift) { return (color >> shift) & 0xFF; }

// The brightness the backdrop gives the blurred page near pixel (x, y).
uint32_t backdrop_level(uint32_t width, uint32_t height, float aspect, uint32_t x, uint32_t y) {
  BackdropGeometry geometry;
  build_backdrop_geometry(geometry, static_cast<float>(width), static_cast<float>(height), aspect, false);
  float best = 1e9f;
  uint32_t level = 0;
  for (const BackdropVertex& v : geometry.vertices) {
    const float dx = v.x + 0.5f - static_cast<float>(x) - 0.5f;
    const float dy = v.y + 0.5f - static_cast<float>(y) - 0.5f;
    if (dx * dx + dy * dy < best) {
      best = dx * dx + dy * dy;
      level = v.color & 0xFF;
    }
  }
  return level;
}

class ArtworkCompositorTest : public ArtworkDeviceTest {
 protected:
  void start(uint32_t width, uint32_t height, const std::vector<PackAsset>& assets = {}) {
    if (!assets.empty()) write_pack(assets);
    ASSERT_NO_FATAL_FAILURE(create_windowed(device_, width, height));
    attach(width, height);
  }
  // The same on Wine's own Direct3D 8; false when Wine cannot make that
  // device here.
  bool start_native(uint32_t width, uint32_t height) {
    system_ = std::make_unique<vorla::testing::SystemDirect3D>();
    if (system_->factory() == nullptr) return false;
    if (system_->create_device(window.get(), {width, height}, device_) != D3D_OK) return false;
    attach(width, height);
    return true;
  }
  void attach(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
    fault_ = std::make_unique<FaultDevice>(device_.get());
    compositor_.emplace(fault_->device(), true);
    page_ = game_artwork(device_.get(), "data/menu/menu.dds", kPageColor);
  }
  void TearDown() override {
    if (compositor_) {
      compositor_->reset_device_resources();
      page_.reset();
      device_.reset();
      compositor_->release();
      compositor_.reset();
    }
    fault_.reset();
    system_.reset();
    ArtworkDeviceTest::TearDown();
  }

  void begin_scene() {
    compositor_->on_begin_scene();
    EXPECT_EQ(device_->BeginScene(), D3D_OK);
    compositor_->mark_scene_begun();
  }
  void end_scene() {
    EXPECT_EQ(device_->EndScene(), D3D_OK);
    compositor_->mark_scene_ended();
  }
  // One draw of the menu quad inside the compositor's hooks.
  void draw_quad(const uint32_t (&colors)[4] = kWhite) {
    compositor_->before_draw(D3DPT_TRIANGLELIST, 2, 4);
    const HRESULT hr = draw_menu_quad(device_.get(), colors);
    EXPECT_EQ(hr, D3D_OK);
    const std::vector<testing::MenuVertex> quad = menu_quad(colors);
    compositor_->after_draw(hr, D3DPT_TRIANGLELIST, 2, 4, 0, quad.data(), sizeof quad[0]);
  }
  // The game's menu scene: the page alone.
  void menu_scene() {
    EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    begin_scene();
    set_menu_state(device_.get(), page_.get());
    draw_quad();
    end_scene();
  }
  // Present as the proxy does it; the back buffer is read in between.
  bool present(bool full = true) {
    const bool committed = compositor_->on_present(full);
    uint32_t w = 0, h = 0;
    frame_ = back_buffer(device_.get(), w, h);
    EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    return committed;
  }
  // A 16:10 menu frame: without a comic layout the sharp canvas is 4:3
  // (144 wide) in the middle and the sides are the blurred, darkened page.
  // `earlier` devices of this test already logged their lines.
  void check_blurred_sides(size_t earlier = 0) {
    menu_scene();
    EXPECT_TRUE(present()) << log();
    EXPECT_TRUE(compositor_->correction_active());
    EXPECT_FLOAT_EQ(compositor_->presentation_aspect(), 4.0f / 3.0f);
    EXPECT_EQ(count("Artwork correction active: menu, 173x108, sharp aspect=1.333333; presentation=blurred sides"),
              earlier + 1)
        << log();
    EXPECT_EQ(count("Artwork GPU surfaces allocated: 173x108, two 256x256 blur targets"), earlier + 1);
    EXPECT_TRUE(near_color(at(86, 54), kPageColor)) << std::hex << at(86, 54);
    EXPECT_TRUE(near_color(at(20, 20), kPageColor)) << std::hex << at(20, 20);
    // A uniform page blurs to its own colour; the backdrop scales it.
    for (const uint32_t x : {4u, 168u}) {
      SCOPED_TRACE(x);
      const uint32_t level = backdrop_level(173, 108, 4.0f / 3.0f, x, 54);
      ASSERT_GT(level, 20u);
      const uint32_t side = at(x, 54);
      EXPECT_NEAR(channel(side, 8), 0xC0 * level / 255, 8) << std::hex << side;
      EXPECT_NEAR(channel(side, 16), 0x40 * level / 255, 8) << std::hex << side;
      EXPECT_NEAR(channel(side, 0), 0x80 * level / 255, 8) << std::hex << side;
    }
  }

  // The mapping the pack's manifest gives the loading asset.
  ArtworkUiMapping compositor_mapping() {
    ArtworkPackHolder holder;
    create_artwork_pack_state(holder, device_.get());
    open_artwork_pack(*holder);
    return holder->assets.empty() ? ArtworkUiMapping{} : holder->assets[0].ui_mapping;
  }
  uint32_t at(uint32_t x, uint32_t y) const { return frame_.empty() ? 0 : frame_[y * width_ + x]; }

  std::unique_ptr<vorla::testing::SystemDirect3D> system_;
  Com<IDirect3DDevice8> device_;
  std::unique_ptr<FaultDevice> fault_;
  std::optional<ArtworkCompositor> compositor_;
  Com<IDirect3DTexture8> page_;
  std::vector<uint32_t> frame_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

TEST_F(ArtworkCompositorTest, ExactFourThirdsIsNeverCorrected) {
  ASSERT_NO_FATAL_FAILURE(start(144, 108));
  for (int frame = 0; frame < 2; ++frame) {
    menu_scene();
    EXPECT_FALSE(present());
  }
  EXPECT_EQ(count("Artwork backbuffer: 144x108 format=22 multisample=0 usage=0x00000001 GetDesc=0x00000000"), 1u)
      << log();
  EXPECT_EQ(count("Artwork correction"), 0u);
  EXPECT_EQ(count("Artwork GPU surfaces"), 0u);
  EXPECT_FALSE(compositor_->correction_active());
  EXPECT_TRUE(near_color(at(2, 54), kPageColor)) << std::hex << at(2, 54);
}

// The comic hooks installed into a fixture game process, once for the
// program (installation patches code and is final).
bool comic_hooks_installed() {
  static test::PageWorld world;
  static const bool installed = [] {
    if (!world.ok()) return false;
    install_comic_hooks(1920, 1080, true);
    return world.site_bytes()[0] == 0xE9;
  }();
  return installed;
}

TEST_F(ArtworkCompositorTest, SixteenByNineWithTheComicLayoutIsCorrectedWithoutAComposite) {
  ASSERT_TRUE(comic_hooks_installed()) << log();
  // The other cases run without the comic layout, also after a failure here.
  struct LayoutOff {
    ~LayoutOff() { install_comic_hooks(192, 108, false); }
  } layout_off;
  install_comic_hooks(192, 108, true);
  ASSERT_TRUE(comic_layout_active());
  ASSERT_NO_FATAL_FAILURE(start(192, 108));
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    fault_->projections.clear();
    menu_scene();
    present();
    // The menu's projection drawn 4:3 inside the 16:9 canvas, then the
    // game's back after the draw.
    ASSERT_EQ(fault_->projections.size(), 2u);
    EXPECT_FLOAT_EQ(fault_->projections[0]._22, 1.9041975f * 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(fault_->projections[0]._11, 1.428148f);
    EXPECT_FLOAT_EQ(fault_->projections[1]._22, 1.9041975f);
    EXPECT_TRUE(compositor_->correction_active());
    EXPECT_FLOAT_EQ(compositor_->presentation_aspect(), 16.0f / 9.0f);
  }
  EXPECT_EQ(count("Artwork GPU surfaces"), 0u) << "nothing is composited: " << log();
  EXPECT_EQ(count("Artwork correction active: menu, 192x108, sharp aspect=1.777778"), 1u);
  EXPECT_TRUE(near_color(at(96, 54), kPageColor)) << std::hex << at(96, 54);
}

TEST_F(ArtworkCompositorTest, SixteenByTenMenuIsCompositedIntoACentred43CanvasWithBlurredSides) {
  ASSERT_NO_FATAL_FAILURE(start(173, 108));
  check_blurred_sides();
  // Later frames keep their surfaces; the INFO line is not repeated.
  menu_scene();
  EXPECT_TRUE(present());
  EXPECT_EQ(count("Artwork GPU surfaces allocated"), 1u);
  EXPECT_EQ(count("Artwork correction active"), 1u);
}

TEST_F(ArtworkCompositorTest, CompositeMatchesWhatWinesDirect3D8Draws) {
  ASSERT_NO_FATAL_FAILURE(start(173, 108));
  check_blurred_sides();
  const std::vector<uint32_t> vulkan = frame_;
  // The sharp 4:3 page in the middle, the blurred and darkened page beside it.
  EXPECT_TRUE(vorla::testing::matches_reference_picture(demo::Image{173, 108, vulkan}, "artwork_references",
                                                        "menu_blurred_sides_173x108", {4, 0.0}));
  TearDown();
  SetUp();
  if (!start_native(173, 108)) GTEST_SKIP() << "Wine's Direct3D 8 cannot create a 173x108 device here";
  check_blurred_sides(1);
  // Both filter the blur linearly and shade the backdrop per vertex; they
  // may round differently, never by more than a few steps.
  const testing::FrameDifference difference = testing::compare_frames(vulkan, frame_, 173, 108, 6, "artwork_blurred_sides");
  EXPECT_EQ(difference.beyond_loose, 0u) << "largest channel difference " << difference.largest;
}

TEST_F(ArtworkCompositorTest, ComicFrameWithoutLayoutIsCompositedFromTheFrameCopy) {
  ASSERT_NO_FATAL_FAILURE(start(173, 108));
  const D3DMATRIX comic = testing::scene_projection(2.4142134f, 3.2189512f, 1.0526316f, -0.10526316f);
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
  begin_scene();
  set_menu_state(device_.get(), page_.get());
  device_->SetTransform(D3DTS_PROJECTION, &comic);
  // Two comic draws of any shape: no artwork quad is needed.
  fault_->projections.clear();
  draw_quad();
  compositor_->before_draw(D3DPT_TRIANGLELIST, 1, 0);
  compositor_->after_draw(D3D_OK, D3DPT_TRIANGLELIST, 1, 0, 0, nullptr, 0);
  end_scene();
  EXPECT_TRUE(fault_->projections.empty()) << "a 4:3 sharp canvas leaves the game's projections";
  EXPECT_TRUE(present()) << log();
  EXPECT_EQ(count("Artwork correction active: comic, 173x108, sharp aspect=1.333333; presentation=blurred sides"),
            1u)
      << log();
  EXPECT_TRUE(near_color(at(86, 54), kPageColor)) << std::hex << at(86, 54);
  EXPECT_FALSE(near_color(at(2, 54), kPageColor)) << "blurred sides from the frame copy";
  EXPECT_GT(channel(at(2, 54), 8), channel(at(2, 54), 16)) << "the page's green, darkened";
}

TEST_F(ArtworkCompositorTest, MixedAndPartialFramesArePresentedAsDrawn) {
  ASSERT_NO_FATAL_FAILURE(start(173, 108));
  menu_scene();
  ASSERT_TRUE(present());
  // A second recognised draw of another scene (the loading projection).
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
  begin_scene();
  set_menu_state(device_.get(), page_.get());
  draw_quad();
  const D3DMATRIX loading = testing::scene_projection(1.3032253f, 1.7376336f, 1.0001f, -1.0001f);
  device_->SetTransform(D3DTS_PROJECTION, &loading);
  draw_quad();
  end_scene();
  EXPECT_FALSE(present());
  EXPECT_TRUE(near_color(at(2, 54), kPageColor)) << "presented as drawn";
  // A draw of an unknown vertex format on the full viewport.
  begin_scene();
  set_menu_state(device_.get(), page_.get());
  draw_quad();
  device_->SetVertexShader(D3DFVF_XYZ | D3DFVF_TEX1);
  compositor_->before_draw(D3DPT_TRIANGLELIST, 1, 0);
  compositor_->after_draw(D3D_OK, D3DPT_TRIANGLELIST, 1, 0, 0, nullptr, 0);
  end_scene();
  EXPECT_FALSE(present());
  EXPECT_EQ(count("Artwork correction skipped: mixed/unknown frame"), 1u) << log();
  EXPECT_FALSE(compositor_->correction_active());
  EXPECT_FLOAT_EQ(compositor_->presentation_aspect(), 4.0f / 3.0f);
  // A Present with a rectangle does not composite.
  menu_scene();
  EXPECT_FALSE(present(false));
  EXPECT_TRUE(near_color(at(2, 54), kPageColor)) << std::hex << at(2, 54);
}

TEST_F(ArtworkCompositorTest, AFrameDrawnThroughAPixelShaderIsPresentedAsDrawn) {
  ASSERT_NO_FATAL_FAILURE(start(173, 108));
  menu_scene();
  ASSERT_TRUE(present());
  // ps.1.1 that shows the texture as it is: tex t0; mov r0, t0.
  static constexpr DWORD kShowTexture[] = {0xFFFF0101, 0x00000042, 0xB00F0000, 0x00000001,
                                           0x800F0000, 0xB0E40000, 0x0000FFFF};
  DWORD shader = 0;
  ASSERT_EQ(device_->CreatePixelShader(kShowTexture, &shader), D3D_OK) << log();
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
  begin_scene();
  set_menu_state(device_.get(), page_.get());
  ASSERT_EQ(device_->SetPixelShader(shader), D3D_OK);
  draw_quad();
  EXPECT_EQ(device_->SetPixelShader(0), D3D_OK);
  end_scene();
  EXPECT_FALSE(present());
  EXPECT_TRUE(near_color(at(86, 54), kPageColor)) << "the shader drew the page: " << std::hex << at(86, 54);
  EXPECT_TRUE(near_color(at(2, 54), kPageColor)) << "presented as drawn: " << std::hex << at(2, 54);
  EXPECT_FALSE(compositor_->correction_active());
  EXPECT_EQ(count("Artwork correction skipped: mixed/unknown frame"), 1u) << log();
  EXPECT_EQ(device_->DeletePixelShader(shader), D3D_OK);
}

TEST_F(ArtworkCompositorTest, OverlayInALaterSceneLandsOverTheCompositedFrame) {
  ASSERT_NO_FATAL_FAILURE(start(173, 108));
  menu_scene();
  // The next scene commits the menu frame before its overlay is drawn.
  begin_scene();
  EXPECT_EQ(count("Artwork scene committed before overlay: profile=menu draws=1; later scene geometry retained"),
            1u)
      << log();
  const D3DRECT corner{0, 0, 6, 6};
  EXPECT_EQ(device_->Clear(1, &corner, D3DCLEAR_TARGET, 0xFFFF0000, 1.0f, 0), D3D_OK);
  end_scene();
  EXPECT_TRUE(present());
  EXPECT_TRUE(near_color(at(2, 2), 0xFFFF0000)) << std::hex << at(2, 2);
  EXPECT_FALSE(near_color(at(2, 54), kPageColor)) << "the sides are the darkened backdrop";
}

TEST_F(ArtworkCompositorTest, FailedRestoreCopiesTheGamesFrameBackAndDisablesUntilReset) {
  ASSERT_NO_FATAL_FAILURE(start(173, 108));
  fault_->fail(Device8Slot::ApplyStateBlock);
  menu_scene();
  EXPECT_FALSE(present());
  fault_->heal();
  EXPECT_EQ(count("Artwork failure: draws=1 target_restore=1 state_restore=0 viewport_restore=1 "
                  "recovery=0x00000000"),
            1u)
      << log();
  EXPECT_EQ(count("Artwork compositor disabled until reset: compositing or state restoration failed"), 1u);
  EXPECT_TRUE(near_color(at(2, 54), kPageColor)) << "the game's frame: " << std::hex << at(2, 54);
  EXPECT_TRUE(near_color(at(86, 54), kPageColor));
  menu_scene();
  EXPECT_FALSE(present()) << "disabled";
  EXPECT_EQ(count("Artwork compositor disabled until reset"), 1u);

  // Reset: nothing of the default pool survives, the device resets and the
  // compositor works again with fresh surfaces.
  compositor_->reset_device_resources();
  D3DPRESENT_PARAMETERS parameters = vk::testing::windowed_parameters(window.get());
  parameters.BackBufferWidth = 173;
  parameters.BackBufferHeight = 108;
  ASSERT_EQ(device_->Reset(&parameters), D3D_OK) << log();
  menu_scene();
  EXPECT_TRUE(present()) << log();
  EXPECT_EQ(count("Artwork GPU surfaces allocated"), 2u);
  EXPECT_FALSE(near_color(at(2, 54), kPageColor));
}

TEST_F(ArtworkCompositorTest, EachCompositeFailureKeepsTheGamesFrameAndDisablesUntilReset) {
  struct Row {
    Device8Slot slot;
    int skip;
    std::vector<std::string> lines;
  };
  const std::vector<Row> table = {
      {Device8Slot::CreateTexture, 0, {"Artwork compositor disabled until reset: render-target allocation failed"}},
      {Device8Slot::CopyRects,
       0,
       {"Artwork background CopyRects failed: 0x8876086c",
        "Artwork compositor disabled until reset: background copy failed"}},
      {Device8Slot::CopyRects,
       1,
       {"Artwork frame CopyRects failed: 0x8876086c", "Artwork compositor disabled until reset: frame copy failed"}},
      {Device8Slot::DrawIndexedPrimitiveUP,
       0,
       {"Artwork failure: draws=0 target_restore=1 state_restore=1 viewport_restore=1 recovery=0x00000000",
        "Artwork compositor disabled until reset: compositing or state restoration failed"}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.lines.front());
    ASSERT_NO_FATAL_FAILURE(start(173, 108));
    // The log runs on across the rows.
    const size_t disabled_before = count("Artwork compositor disabled until reset");
    fault_->fail(row.slot, row.skip);
    menu_scene();
    EXPECT_FALSE(present());
    fault_->heal();
    for (const std::string& line : row.lines) EXPECT_EQ(count(line), 1u) << line << "\n" << log();
    EXPECT_TRUE(near_color(at(2, 54), kPageColor)) << "the game's frame: " << std::hex << at(2, 54);
    menu_scene();
    EXPECT_FALSE(present()) << "disabled until reset";
    EXPECT_EQ(count("Artwork compositor disabled until reset"), disabled_before + 1);
    TearDown();
    SetUp();
  }
}

TEST_F(ArtworkCompositorTest, ReplacedMenuPageDrawsTheRestOfItsSceneInA169Canvas) {
  // 21:9 at height 108: the 16:9 canvas is 192 wide at x = 32.
  ASSERT_NO_FATAL_FAILURE(start(256, 108, {PackAsset{"menu", "data/menu/menu.dds", banded_png()}}));
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
  begin_scene();
  set_menu_state(device_.get(), page_.get());
  draw_quad();
  fault_->viewports.clear();
  draw_quad();  // the next interface draw of the scene
  end_scene();
  ASSERT_FALSE(fault_->viewports.empty()) << log();
  const D3DVIEWPORT8& canvas = fault_->viewports.front();
  EXPECT_EQ(canvas.X, 32u);
  EXPECT_EQ(canvas.Y, 0u);
  EXPECT_EQ(canvas.Width, 192u);
  EXPECT_EQ(canvas.Height, 108u);
  EXPECT_EQ(fault_->viewports.back().Width, 256u) << "the game's viewport after the draw";
  EXPECT_TRUE(present());
  EXPECT_EQ(count("Artwork correction active: menu, 256x108, sharp aspect=1.777778; presentation=asset pack"), 1u)
      << log();
  EXPECT_FLOAT_EQ(compositor_->presentation_aspect(), 1.7777778f);
  EXPECT_EQ(count("Artwork GPU surfaces"), 0u) << "nothing composited";
  // The second draw, the game's page again, fills the canvas only.
  EXPECT_TRUE(near_color(at(128, 54), kPageColor)) << std::hex << at(128, 54);
  EXPECT_TRUE(near_color(at(4, 54), 0xFF00FF00)) << "the replacement at the sides: " << std::hex << at(4, 54);
}

TEST_F(ArtworkCompositorTest, LoadingBarOfAReplacedLoadingPageFollowsTheAssetsMapping) {
  ASSERT_NO_FATAL_FAILURE(
      start(256, 108, {PackAsset{"loading", "data/menu/loading.dds", banded_png(), 64, 18, true}}));
  const Com<IDirect3DTexture8> loading_page = game_artwork(device_.get(), "data/menu/loading.dds", kPageColor);
  IDirect3DTexture8* made = nullptr;
  ASSERT_EQ(device_->CreateTexture(256, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &made), D3D_OK);
  const Com<IDirect3DTexture8> bar(made);
  const D3DMATRIX loading = testing::scene_projection(1.3032253f, 1.7376336f, 1.0001f, -1.0001f);

  begin_scene();
  set_menu_state(device_.get(), loading_page.get());
  device_->SetTransform(D3DTS_PROJECTION, &loading);
  draw_quad();
  // The bar: blended, 256 x 4.
  device_->SetTexture(0, bar.get());
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  fault_->projections.clear();
  draw_quad();
  end_scene();
  EXPECT_TRUE(present()) << log();
  EXPECT_EQ(count("presentation=asset pack"), 1u);
  ASSERT_EQ(fault_->projections.size(), 2u) << "the bar's projection, then the game's again";
  const ArtworkUiMapping mapping = compositor_mapping();
  ASSERT_TRUE(mapping.loading_layout);
  ASSERT_NE(mapping.scale_x, 0.75f) << "the mapping differs from the plain loading correction";
  const D3DMATRIX& bar_projection = fault_->projections[0];
  EXPECT_FLOAT_EQ(bar_projection._11, loading._11 * mapping.scale_x);
  EXPECT_FLOAT_EQ(bar_projection._22, loading._22 * mapping.scale_y);
  EXPECT_FLOAT_EQ(bar_projection._31, mapping.offset_x);
  EXPECT_FLOAT_EQ(bar_projection._32, mapping.offset_y);
  EXPECT_EQ(std::memcmp(&fault_->projections[1], &loading, sizeof loading), 0);
}

// As the game gets it: the Vulkan device behind the device proxy, in a
// process named like the game (the only one where the proxy switches the
// compositor on).
TEST_F(ArtworkDeviceTest, DISABLED_ProxyCompositesTheGamesMenuFrame) {
  ASSERT_TRUE(is_game_host_process());
  ASSERT_TRUE(artwork_aspect_enabled());
  Com<IDirect3DDevice8> inner;
  ASSERT_NO_FATAL_FAILURE(create_windowed(inner, 173, 108));
  Com<IDirect3DDevice8> device(create_device_proxy(inner.release(), platform_interface(factory.get()), window.get()));
  ASSERT_TRUE(device);
  const Com<IDirect3DTexture8> page = game_artwork(device.get(), "data/menu/menu.dds", kPageColor);
  for (int frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    EXPECT_EQ(device->BeginScene(), D3D_OK);
    set_menu_state(device.get(), page.get());
    EXPECT_EQ(draw_menu_quad(device.get(), kWhite), D3D_OK);
    EXPECT_EQ(device->EndScene(), D3D_OK);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
  }
  EXPECT_EQ(count("Artwork correction active: menu, 173x108, sharp aspect=1.333333; presentation=blurred sides"), 1u)
      << log();
  EXPECT_EQ(count("Artwork GPU surfaces allocated: 173x108"), 1u);
  EXPECT_EQ(count("Artwork compositor disabled"), 0u);
  // A Reset after composited frames succeeds: nothing of the default pool
  // is left.
  D3DPRESENT_PARAMETERS parameters = vk::testing::windowed_parameters(window.get());
  parameters.BackBufferWidth = 173;
  parameters.BackBufferHeight = 108;
  EXPECT_EQ(device->Reset(&parameters), D3D_OK) << log();
}

TEST(ArtworkProxyInGame, MenuFrameIsCompositedThroughTheDeviceProxy) {
  vorla::testing::ScratchFolder game;
  const auto result = vorla::testing::run_test_in_child("ArtworkDeviceTest.DISABLED_ProxyCompositesTheGamesMenuFrame",
                                                        game / "maxpayne2.exe");
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

}  // namespace
}  // namespace vorla::artwork
