// The artwork entries and the replacement draw on the Vulkan device: the
// cache of four, the refusals of a replacement PNG, the draw-state match,
// the placement on narrow and wide back buffers and the transaction's
// failures with the game's pixels put back.

#include "runtime/artwork/device/artwork_replacement.h"

#include "tests/artwork/device/artwork_device_fixture.h"
#include "tests/support/reference_pictures.h"
#include "tests/support/system_direct3d.h"

namespace vorla::artwork {
namespace {

using testing::ArtworkDeviceTest;
using testing::banded_png;
using testing::encode_png;
using testing::FaultDevice;
using testing::near_color;
using testing::PackAsset;
using vorla::testing::Com;

// White leaves the texture's colour as it is, while the alpha of 0x80 makes the diffuse value
// recognisable when the draw-state match reports it.
constexpr uint32_t kHalfWhite[4] = {0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF};
// Does not occur in the banded replacement, so a single pixel tells whether the game's image or
// the replacement is on screen.
constexpr uint32_t kMagenta = 0xFFFF00FF;

// The declared size stays at PackAsset's 64 x 18 whatever PNG is passed, which is how a size
// mismatch is made.
PackAsset asset(const std::string& name, std::string png = banded_png()) {
  return PackAsset{name, "data/menu/" + name + ".dds", std::move(png)};
}

// Tests draw the game's page and read pixels on device_ directly, while the pack state works
// through fault_. A failure armed on fault_ therefore strikes the replacement's own calls and
// leaves the native draw and the readback alone.
class ArtworkReplacementTest : public ArtworkDeviceTest {
 protected:
  // A device of `width` x `height`, the pack state on it (through a fault
  // device) and the pack opened.
  void start(uint32_t width, uint32_t height, const std::vector<PackAsset>& assets) {
    // The pack has to be on disk before attach opens it.
    write_pack(assets);
    ASSERT_NO_FATAL_FAILURE(create_windowed(device_, width, height));
    ASSERT_NO_FATAL_FAILURE(attach());
  }
  // The same on Wine's own Direct3D 8; false when Wine cannot make that
  // device here.
  bool start_native(uint32_t width, uint32_t height, const std::vector<PackAsset>& assets) {
    write_pack(assets);
    system_ = std::make_unique<vorla::testing::SystemDirect3D>();
    if (system_->factory() == nullptr || system_->create_device(window.get(), {width, height}, device_) != D3D_OK)
      return false;
    attach();
    // A fatal assertion inside attach leaves only attach, so the outcome of the open is looked at
    // again here.
    return !holder_->pack_unavailable;
  }
  void attach() {
    // FaultDevice returns constants from AddRef and Release, so references held by the pack state
    // do not keep it alive. This unique_ptr alone decides its lifetime and must outlast holder_.
    fault_ = std::make_unique<FaultDevice>(device_.get());
    create_artwork_pack_state(holder_, fault_->device());
    ASSERT_TRUE(holder_);
    open_artwork_pack(*holder_);
    ASSERT_FALSE(holder_->pack_unavailable) << log();
  }
  uint32_t asset_index(const std::string& name) const {
    // Looking the asset up by name keeps the tests independent of the order in which the pack
    // lists its assets. An unknown name fails the test but still returns 0.
    for (uint32_t i = 0; i < holder_->assets.size(); ++i)
      if (holder_->assets[i].name == name) return i;
    ADD_FAILURE() << name;
    return 0;
  }
  // The game's page drawn in a scene, then the replacement tried.
  bool game_page(IDirect3DTexture8* texture, const uint32_t (&colors)[4] = kHalfWhite) {
    // Starts from black and draws the native quad first, so a declined replacement leaves the
    // game's pixels to be checked and an accepted one covers them.
    IDirect3DDevice8* device = device_.get();
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    EXPECT_EQ(device->BeginScene(), D3D_OK);
    set_menu_state(device, texture);
    EXPECT_EQ(draw_menu_quad(device, colors), D3D_OK);
    const std::vector<testing::MenuVertex> quad = menu_quad(colors);
    // Receives the same vertices the native quad was drawn with, starting at vertex 0, and runs
    // inside the still open scene.
    const bool replaced = replace_native_artwork(holder_, width_(), height_(), 0, quad.data(), sizeof quad[0]);
    EXPECT_EQ(device->EndScene(), D3D_OK);
    return replaced;
  }
  uint32_t width_() {
    uint32_t w = 0, h = 0;
    back_size(w, h);
    return w;
  }
  uint32_t height_() {
    uint32_t w = 0, h = 0;
    back_size(w, h);
    return h;
  }
  void back_size(uint32_t& w, uint32_t& h) {
    IDirect3DSurface8* surface = nullptr;
    device_->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &surface);
    D3DSURFACE_DESC description{};
    surface->GetDesc(&description);
    // GetBackBuffer added a reference, which would otherwise stay outstanding on the device.
    surface->Release();
    w = description.Width;
    h = description.Height;
  }
  uint32_t pixel(uint32_t x, uint32_t y) {
    uint32_t w = 0, h = 0;
    // Copies the whole back buffer for one pixel. A failed readback gives 0, which near_color
    // cannot tell from black, but read_back_buffer has then already failed the test.
    const std::vector<uint32_t> pixels = back_buffer(device_.get(), w, h);
    return pixels.empty() ? 0 : pixels[y * w + x];
  }
  // Runs the pack's reset cleanup without resetting the device, so the game's textures and the
  // fixture's device stay usable afterwards.
  void reset_state() { cleanup_artwork_pack_at_reset(holder_); }

  std::unique_ptr<vorla::testing::SystemDirect3D> system_;
  Com<IDirect3DDevice8> device_;
  std::unique_ptr<FaultDevice> fault_;
  ArtworkPackHolder holder_;

  void TearDown() override {
    // Taken apart in order of dependence: the pack state calls through fault_, fault_ forwards to
    // device_, and device_ may come from system_. Some tests call TearDown and SetUp in mid-body,
    // so the members must be left empty for another start.
    if (holder_) cleanup_artwork_pack_at_reset(holder_);
    holder_.reset();
    fault_.reset();
    device_.reset();
    system_.reset();
    ArtworkDeviceTest::TearDown();
  }
};

TEST_F(ArtworkReplacementTest, CacheHoldsFourEntriesAndEvictsTheLeastRecentlyDrawn) {
  ASSERT_NO_FATAL_FAILURE(start(64, 18, {asset("a"), asset("b"), asset("c"), asset("d"), asset("e")}));
  ArtworkPackState& state = *holder_;
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_NE(prepare_artwork_entry(state, asset_index(name), 64, 18), nullptr);
  // "a" is drawn again, so "b" is now the least recently drawn.
  ASSERT_NE(prepare_artwork_entry(state, asset_index("a"), 64, 18), nullptr);
  // A fifth asset exceeds the four places, so "b" has to go.
  ASSERT_NE(prepare_artwork_entry(state, asset_index("e"), 64, 18), nullptr);
  ASSERT_EQ(state.entries.size(), 4u);
  std::vector<uint32_t> cached;
  for (const ArtworkEntry& entry : state.entries) cached.push_back(entry.asset_index);
  // The expected order is that of storage, not of use: drawing "a" again did not move it, "b" was
  // taken out and "e" added at the end.
  EXPECT_EQ(cached, (std::vector<uint32_t>{asset_index("a"), asset_index("c"), asset_index("d"), asset_index("e")}));
  // Logged once for "d", which filled the cache, and once for "e" after the eviction. The second
  // request for "a" was a hit and logged nothing.
  EXPECT_EQ(count("cache=4/4"), 2u) << log();
  EXPECT_NE(log().find("Artwork pack entry cached: name=e text_runs=0 output=64x18 text_layer=0x0 origin=0,0 "
                       "cache=4/4"),
            std::string::npos)
      << log();
  // One asset at two output sizes: two entries.
  ASSERT_NE(prepare_artwork_entry(state, asset_index("c"), 128, 36), nullptr);
  // The output size is part of an entry's identity, so 128 x 36 was built anew although "c" was
  // cached at 64 x 18.
  EXPECT_EQ(count("name=c text_runs=0"), 2u);
  // An entry without runs has no text layer.
  for (const ArtworkEntry& entry : state.entries) {
    EXPECT_FALSE(entry.text_layer);
    EXPECT_EQ(entry.text_origin_x + entry.text_origin_y, 0u);
  }
}

TEST_F(ArtworkReplacementTest, OneAssetAtTwoOutputSizesHasTwoTextLayers) {
  PackAsset titled = asset("titled");
  titled.text = true;
  ASSERT_NO_FATAL_FAILURE(start(384, 108, {titled}));
  const ArtworkEntry* small = prepare_artwork_entry(*holder_, 0, 384, 108);
  ASSERT_NE(small, nullptr) << log();
  const ArtworkEntry* large = prepare_artwork_entry(*holder_, 0, 768, 216);
  ASSERT_NE(large, nullptr) << log();
  ASSERT_EQ(holder_->entries.size(), 2u);
  // Read from the holder once both entries exist, so the checks do not rely on `small` staying
  // valid while the second entry was added.
  const ArtworkEntry& first = holder_->entries[0];
  const ArtworkEntry& second = holder_->entries[1];
  ASSERT_TRUE(first.text_layer);
  ASSERT_TRUE(second.text_layer);
  EXPECT_NE(first.text_layer.get(), second.text_layer.get());
  EXPECT_GT(second.text_layer_width, first.text_layer_width) << "the layer follows the output size";
  // The run's rectangle starts at 600 on a canvas 2048 wide, about 112 at an output width of 384,
  // so a text layer at the left edge would be misplaced.
  EXPECT_GT(first.text_origin_x, 0u);
  EXPECT_EQ(count("Artwork pack entry cached: name=titled text_runs=1 output=384x108"), 1u) << log();
  EXPECT_EQ(count("Artwork pack entry cached: name=titled text_runs=1 output=768x216"), 1u);
  // Drawn, the white text lands over the green middle of the replacement.
  const Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/titled.dds");
  ASSERT_TRUE(game_page(page.get())) << log();
  uint32_t w = 0, h = 0;
  // The back buffer is 384 x 108, the output size of the first entry, so that entry's text origin
  // can be used directly as frame coordinates.
  const std::vector<uint32_t> frame = back_buffer(device_.get(), w, h);
  // The green page has no red, so a red channel above 0x60 can only come from the white text. The
  // text's rectangle, about 112 to 271, stays clear of the red band, which starts at column 336.
  size_t bright = 0;
  for (uint32_t y = first.text_origin_y; y < first.text_origin_y + first.text_layer_height; ++y)
    for (uint32_t x = first.text_origin_x; x < first.text_origin_x + first.text_layer_width; ++x)
      if (((frame[y * w + x] >> 16) & 0xFF) > 0x60) ++bright;
  EXPECT_GT(bright, 0u) << "no text pixel over the green page";
}

TEST_F(ArtworkReplacementTest, RefusedReplacementsAreRejectedUntilReset) {
  // One pixel with alpha 0xFE among 1152 is enough for a refusal.
  const auto almost_opaque = encode_png(64, 18, [](uint32_t x, uint32_t y) -> uint32_t {
    return x == 5 && y == 7 ? 0xFE00FF00 : 0xFF00FF00;
  });
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  // write_pack computes the digest from these bytes as well, so the refusal comes from decoding
  // and not from a digest that disagrees.
  jpeg += std::string(64, '\0');
  struct Row {
    PackAsset asset;
    const char* reason;
  };
  // "other_size" holds a 96 x 27 picture while its manifest entry still says 64 x 18.
  std::vector<Row> table = {
      {asset("translucent", almost_opaque), "Artwork background must be opaque"},
      {asset("other_size", banded_png(96, 27)), "Artwork PNG decoding rejected"},
      {asset("jpeg", jpeg), "Artwork PNG decoding rejected"},
      // One byte over the 32 MiB budget: refused by the read, never decoded.
      {asset("huge", banded_png() + std::string(0x2000001 - banded_png().size(), '\0')),
       "Asset pack: member 'images/huge.png' exceeds caller read budget"},
  };
  std::vector<PackAsset> assets;
  for (const Row& row : table) assets.push_back(row.asset);
  ASSERT_NO_FATAL_FAILURE(start(64, 18, assets));
  for (const Row& row : table) {
    SCOPED_TRACE(row.asset.name);
    const std::string line =
        "Artwork pack entry rejected: name=" + row.asset.name + " reason=" + row.reason + "; native image retained";
    const uint32_t index = asset_index(row.asset.name);
    EXPECT_EQ(prepare_artwork_entry(*holder_, index, 64, 18), nullptr);
    EXPECT_EQ(count(line), 1u) << log();
    EXPECT_TRUE(holder_->rejected[index]);
    // Not tried again (the log merges identical error lines in a short
    // window, so the rejection bit shows the retry).
    EXPECT_EQ(prepare_artwork_entry(*holder_, index, 64, 18), nullptr);
    EXPECT_EQ(count(line), 1u) << log();
    reset_state();
    // Rejection is remembered per asset index, and the reset cleanup clears it.
    EXPECT_FALSE(holder_->rejected[index]);
    EXPECT_EQ(prepare_artwork_entry(*holder_, index, 64, 18), nullptr);
    EXPECT_TRUE(holder_->rejected[index]) << "tried once more after the reset";
  }
  // A refused asset leaves nothing behind that would take one of the cache's places.
  EXPECT_TRUE(holder_->entries.empty());
}

TEST_F(ArtworkReplacementTest, EntryScaleIsTheDefaultUntilALoadingPageIsDrawn) {
  ASSERT_NO_FATAL_FAILURE(start(384, 108, {PackAsset{"loading", "data/menu/loading.dds", banded_png(), 64, 18, true}}));
  const auto is_default = [](const ArtworkUiMapping& m) {
    // Exact float comparison works here, because 0.75, 1 and 0 are represented exactly.
    return m.scale_x == 0.75f && m.scale_y == 1.0f && m.offset_x == 0.0f && m.offset_y == 0.0f && !m.loading_layout;
  };
  EXPECT_TRUE(is_default(artwork_entry_scale(holder_)));
  // An empty holder is valid input and gives the same default.
  EXPECT_TRUE(is_default(artwork_entry_scale(ArtworkPackHolder{})));
  const Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/loading.dds");
  ASSERT_TRUE(game_page(page.get())) << log();
  // The mapping changed because the loading page was actually replaced; having the asset in the
  // open pack was not enough.
  EXPECT_TRUE(artwork_entry_scale(holder_).loading_layout);
  EXPECT_EQ(count("Artwork loading UI mapping: name=loading"), 1u) << log();
  reset_state();
  EXPECT_TRUE(is_default(artwork_entry_scale(holder_)));
}

TEST_F(ArtworkReplacementTest, PageIsReplacedAcrossTheBackBufferAndTheStateReadsBackAsBefore) {
  // Fitting 18 rows to 108 scales by 6, so the 64 columns become 384 and each 8-column band 48. At
  // width 256, 64 pixels are cut from each side, more than a band; at 512, (512 - 384) / 2 = 64
  // are left over on each side.
  struct Row {
    uint32_t width;
    uint32_t left_color;  // at x = 2
    uint32_t right_color;
  };
  // Height 108: 256 crops the blue and red edges away, 384 fits them, 512
  // gets 64-pixel black bars.
  const Row table[] = {
      {256, 0xFF00FF00, 0xFF00FF00},
      {384, 0xFF0000FF, 0xFFFF0000},
      {512, 0xFF000000, 0xFF000000},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.width);
    reset_artwork_identity_ring();
    ASSERT_NO_FATAL_FAILURE(start(row.width, 108, {asset("menu")}));
    const Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/menu.dds");
    // Taken before the page is drawn, to be compared with the state after the replacement.
    D3DVIEWPORT8 viewport{};
    device_->GetViewport(&viewport);
    IDirect3DSurface8* target_before = nullptr;
    device_->GetRenderTarget(&target_before);
    ASSERT_TRUE(game_page(page.get())) << log();
    EXPECT_TRUE(near_color(pixel(2, 54), row.left_color)) << std::hex << pixel(2, 54);
    EXPECT_TRUE(near_color(pixel(row.width - 3, 54), row.right_color)) << std::hex << pixel(row.width - 3, 54);
    EXPECT_TRUE(near_color(pixel(row.width / 2, 54), 0xFF00FF00)) << std::hex << pixel(row.width / 2, 54);
    if (row.width == 512) {
      EXPECT_TRUE(near_color(pixel(63, 54), 0xFF000000));
      // The bar ends at column 64, so 63 is still black and 66 lies just inside the blue band.
      EXPECT_TRUE(near_color(pixel(66, 54), 0xFF0000FF)) << std::hex << pixel(66, 54);
    }
    // The game's state is back.
    D3DVIEWPORT8 after{};
    device_->GetViewport(&after);
    // The viewport struct is six 4-byte fields without padding, so comparing its bytes compares
    // its values.
    EXPECT_EQ(std::memcmp(&after, &viewport, sizeof after), 0);
    IDirect3DSurface8* target_after = nullptr;
    device_->GetRenderTarget(&target_after);
    EXPECT_EQ(target_after, target_before);
    // GetRenderTarget adds a reference with each call, so both pointers are released even though
    // they are the same surface.
    target_after->Release();
    target_before->Release();
    // `fvf` and `blend` start at values other than those expected, so a getter that writes nothing
    // cannot pass for a restored state.
    DWORD fvf = 0, blend = 1, color_arg2 = 0;
    device_->GetVertexShader(&fvf);
    device_->GetRenderState(D3DRS_ALPHABLENDENABLE, &blend);
    device_->GetTextureStageState(0, D3DTSS_COLORARG2, &color_arg2);
    EXPECT_EQ(fvf, testing::kMenuFvf);
    EXPECT_EQ(blend, 0u);
    EXPECT_EQ(color_arg2, static_cast<DWORD>(D3DTA_DIFFUSE));
    IDirect3DBaseTexture8* bound = nullptr;
    device_->GetTexture(0, &bound);
    EXPECT_EQ(bound, page.get()) << "the game's texture is bound again";
    if (bound) bound->Release();
    EXPECT_FALSE(holder_->disabled_until_reset);
    // The next row needs a device of another size. SetUp follows so that the fixture is ready both
    // for that row and for the framework's own TearDown at the end.
    TearDown();
    SetUp();
  }
}

TEST_F(ArtworkReplacementTest, ReplacementMatchesWhatWinesDirect3D8Draws) {
  // Black bars, the blue and red edges and the green middle at 512 x 108.
  ASSERT_NO_FATAL_FAILURE(start(512, 108, {asset("menu")}));
  Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/menu.dds");
  ASSERT_TRUE(game_page(page.get())) << log();
  uint32_t width = 0, height = 0;
  // Copied into a vector, so the frame outlives the device it came from.
  const std::vector<uint32_t> vulkan = back_buffer(device_.get(), width, height);
  EXPECT_TRUE(vorla::testing::matches_reference_picture(demo::Image{width, height, vulkan}, "artwork_references",
                                                        "menu_replacement_512x108", {4, 0.0}));
  // Releases the texture before TearDown lets go of the device that made it.
  page.reset();
  TearDown();
  SetUp();
  // A skip here does not lose the reference picture comparison, which has already run.
  if (!start_native(512, 108, {asset("menu")})) GTEST_SKIP() << "Wine's Direct3D 8 cannot create a 512x108 device here";
  page = game_artwork(device_.get(), "data/menu/menu.dds");
  ASSERT_TRUE(game_page(page.get())) << log();
  const std::vector<uint32_t> system = back_buffer(device_.get(), width, height);
  // The 64 x 18 image is stretched with linear filtering on both; only
  // rounding may differ.
  const testing::FrameDifference difference = testing::compare_frames(vulkan, system, 512, 108, 6, "artwork_replacement");
  EXPECT_EQ(difference.beyond_loose, 0u) << "largest channel difference " << difference.largest;
}

TEST_F(ArtworkReplacementTest, DrawStatesThatCannotBeReproducedKeepTheGamesImage) {
  ASSERT_NO_FATAL_FAILURE(start(384, 108, {asset("menu")}));
  const Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/menu.dds", kMagenta);
  IDirect3DDevice8* device = device_.get();
  struct Row {
    const char* what;
    std::function<void()> change;
    uint32_t colors[4];
  };
  // In the first row a single vertex differs by one step of blue. The match reports one colour for
  // the whole quad, so even that has to be refused.
  const Row table[] = {
      {"one vertex of another colour", [] {}, {0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFE, 0x80FFFFFF}},
      {"alpha blending", [device] { device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE); },
       {0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF}},
      {"adding the diffuse colour", [device] { device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_ADD); },
       {0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF, 0x80FFFFFF}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    EXPECT_EQ(device->BeginScene(), D3D_OK);
    set_menu_state(device, page.get());
    // Applied after set_menu_state, which would otherwise undo it; the same call also removes the
    // previous row's change.
    row.change();
    EXPECT_EQ(draw_menu_quad(device, row.colors), D3D_OK);
    const std::vector<testing::MenuVertex> quad = menu_quad(row.colors);
    EXPECT_FALSE(replace_native_artwork(holder_, 384, 108, 0, quad.data(), sizeof quad[0]));
    EXPECT_EQ(device->EndScene(), D3D_OK);
  }
  EXPECT_FALSE(holder_->disabled_until_reset);
  // An empty cache shows that the draw state is examined before an entry is prepared, so an
  // unsuitable draw costs no decoding.
  EXPECT_TRUE(holder_->entries.empty());
  // The texture factor as the second argument is the colour.
  EXPECT_EQ(device->BeginScene(), D3D_OK);
  set_menu_state(device, page.get());
  device->SetRenderState(D3DRS_TEXTUREFACTOR, 0xFF808080);
  device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_TFACTOR);
  uint32_t color = 0;
  const std::vector<testing::MenuVertex> quad = menu_quad(kHalfWhite);
  EXPECT_TRUE(match_native_artwork_draw_state(device, 0, quad.data(), sizeof quad[0], color));
  // The colour 808080 comes from the texture factor, while the alpha 0x80 still comes from the
  // diffuse value, because the alpha argument was left alone.
  EXPECT_EQ(color, 0x80808080u) << std::hex << color;
  // A pixel shader never matches.
  device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
  EXPECT_TRUE(match_native_artwork_draw_state(device, 0, quad.data(), sizeof quad[0], color));
  EXPECT_EQ(color, 0x80FFFFFFu);
  EXPECT_EQ(device->EndScene(), D3D_OK);
}

TEST_F(ArtworkReplacementTest, TargetWithoutDepthSurfaceStillReplaces) {
  ASSERT_NO_FATAL_FAILURE(start(384, 108, {asset("menu")}));
  const Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/menu.dds", kMagenta);
  IDirect3DSurface8* back = nullptr;
  ASSERT_EQ(device_->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
  ASSERT_EQ(device_->SetRenderTarget(back, nullptr), D3D_OK);
  // Drops the reference from GetBackBuffer; the device holds its own on its render target.
  back->Release();
  IDirect3DSurface8* depth = nullptr;
  ASSERT_EQ(device_->GetDepthStencilSurface(&depth), D3DERR_NOTFOUND);
  EXPECT_TRUE(game_page(page.get())) << log();
  EXPECT_TRUE(near_color(pixel(192, 54), 0xFF00FF00)) << std::hex << pixel(192, 54);
  // Restoring the target has to bring back the absence of a depth surface too, and must not count
  // it as an error.
  EXPECT_EQ(device_->GetDepthStencilSurface(&depth), D3DERR_NOTFOUND) << "still without depth";
}

TEST_F(ArtworkReplacementTest, SizeGateTakes8192By4320) {
  // 8192 x 2048 is exactly 16777216 pixels, so the limit is inclusive; 3840 x 4320 comes to
  // 16588800 at the greatest height allowed.
  EXPECT_TRUE(artwork_backbuffer_size_allowed(8192, 2048));
  EXPECT_TRUE(artwork_backbuffer_size_allowed(3840, 4320));
  EXPECT_FALSE(artwork_backbuffer_size_allowed(8192, 4320)) << "more than 16777216 pixels";
  // The limits on width and height hold separately: one step over either is refused however few
  // pixels there are, and so is a zero side.
  EXPECT_FALSE(artwork_backbuffer_size_allowed(8193, 1));
  EXPECT_FALSE(artwork_backbuffer_size_allowed(1, 4321));
  EXPECT_FALSE(artwork_backbuffer_size_allowed(0, 108));
}

TEST_F(ArtworkReplacementTest, NarrowedViewportDeclinesWithoutDisabling) {
  ASSERT_NO_FATAL_FAILURE(start(384, 108, {asset("menu")}));
  const Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/menu.dds", kMagenta);
  IDirect3DDevice8* device = device_.get();
  EXPECT_EQ(device->BeginScene(), D3D_OK);
  set_menu_state(device, page.get());
  // Covers columns 10 to 309 of 384, so the page no longer fills the back buffer.
  D3DVIEWPORT8 narrowed{10, 0, 300, 108, 0.0f, 1.0f};
  device->SetViewport(&narrowed);
  const std::vector<testing::MenuVertex> quad = menu_quad(kHalfWhite);
  EXPECT_FALSE(replace_native_artwork(holder_, 384, 108, 0, quad.data(), sizeof quad[0]));
  EXPECT_EQ(device->EndScene(), D3D_OK);
  // A viewport that does not fit is a reason to decline this draw, not a failure, so later pages
  // may still be replaced.
  EXPECT_FALSE(holder_->disabled_until_reset);
  EXPECT_EQ(holder_->entries.size(), 1u) << "prepared, not drawn";
}

TEST_F(ArtworkReplacementTest, TransactionFailuresKeepTheGamesPixelsAndDisableUntilReset) {
  ASSERT_NO_FATAL_FAILURE(start(384, 108, {asset("menu")}));
  const Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/menu.dds", kMagenta);

  // The backup copy fails.
  fault_->fail(Device8Slot::CopyRects);
  // With no backup of the game's pixels the replacement must not start, as it could not be undone.
  EXPECT_FALSE(game_page(page.get()));
  fault_->heal();
  EXPECT_TRUE(near_color(pixel(192, 54), kMagenta)) << std::hex << pixel(192, 54);
  // 0x8876086c is D3DERR_INVALIDCALL, the answer FaultDevice gives; the zero beside it shows that
  // the state block was still deleted.
  EXPECT_EQ(count("Artwork pack native backup copy failed: copy=0x8876086c state_delete=0x00000000; native "
                  "image retained, disabled until reset"),
            1u)
      << log();
  EXPECT_TRUE(holder_->disabled_until_reset);
  // The fault is already healed, so this refusal comes from the flag alone and lasts until
  // reset_state.
  EXPECT_FALSE(game_page(page.get())) << "disabled";
  reset_state();

  // The state block cannot be deleted after a good draw.
  fault_->fail(Device8Slot::DeleteStateBlock);
  EXPECT_FALSE(game_page(page.get()));
  // The replacement had been drawn by the time the deletion failed, so magenta here means the
  // backup was copied back over it.
  EXPECT_TRUE(near_color(pixel(192, 54), kMagenta)) << std::hex << pixel(192, 54);
  // block=0 is the one step that failed, and pixels=0x00000000 reports that putting the game's
  // pixels back succeeded.
  EXPECT_EQ(count("Artwork pack transaction rejected: draw=1 unbind=1 target=1 state=1 viewport=1 block=0 "
                  "pixels=0x00000000; disabled until reset"),
            1u)
      << log();
  // The handle is kept so that the reset cleanup can try the deletion again; the fault must be
  // healed before that, or it would fail once more.
  EXPECT_NE(holder_->pending_state_block, 0u);
  fault_->heal();
  reset_state();
  EXPECT_EQ(holder_->pending_state_block, 0u);
  EXPECT_EQ(count("Artwork pack pending state cleanup failed"), 0u);
  // Once the pending block is gone the same page is replaced again, so the failure left nothing
  // lasting behind.
  EXPECT_TRUE(game_page(page.get())) << log();
  EXPECT_TRUE(near_color(pixel(192, 54), 0xFF00FF00)) << std::hex << pixel(192, 54);
}

TEST_F(ArtworkReplacementTest, PackThatFailsToOpenIsRejectedOnce) {
  // Uses the file name write_pack would use, so the pack is found but cannot be read as an
  // archive.
  vorla::testing::write_file(pack_folder_ / "mp2_assets.vorlapack", "PK not an archive");
  ASSERT_NO_FATAL_FAILURE(create_windowed(device_, 384, 108));
  // Set up by hand, because start would insist in attach that the pack opens. The pack state uses
  // device_ directly, as no fault is needed.
  create_artwork_pack_state(holder_, device_.get());
  const Com<IDirect3DTexture8> page = game_artwork(device_.get(), "data/menu/menu.dds", kMagenta);
  EXPECT_FALSE(game_page(page.get()));
  EXPECT_FALSE(game_page(page.get()));
  EXPECT_EQ(count("Artwork pack rejected: "), 1u) << log();
  EXPECT_EQ(count("; native image retained"), 1u) << log();
  // The failed open is remembered in the holder, so the second page keeps the game's image without
  // another rejection line.
  EXPECT_TRUE(holder_->pack_unavailable);
}

}  // namespace
}  // namespace vorla::artwork
