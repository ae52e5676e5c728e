/*
 * Builds the surroundings the artwork tests draw in, from a pack on disk to pixels read back.
 * SetUp prepares logging, COM and the pack folder; a test then writes its pack with write_pack,
 * makes a device, and asks game_artwork for a texture whose registered name equals an asset's
 * source path. set_menu_state has to run before draw_menu_quad, because the quad's corners are
 * worked out from the projection it sets. read_back_buffer turns the result into pixels for
 * near_color and compare_frames. The pack directory and the registered names live outside the
 * fixture object, so both SetUp and TearDown reset them.
 */
#include "tests/artwork/device/artwork_device_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "runtime/artwork/pack/artwork_pack.h"
#include "runtime/artwork/pack/sha256_hex.h"
#include "runtime/artwork/pack/source_identity.h"
#include "samples/common/png_writer.h"
#include "tests/support/zip_writer.h"

namespace vorla::artwork::testing {
namespace {

std::string digest_of(const std::string& bytes) {
  return sha256_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Serves as the zip member name, the manifest's language_file and the prefix of each
// text_entry_reference, which have to agree.
constexpr char kLanguageFile[] = "text/en-EN.json";

// The menu projection's view of a quad at depth 2 that fills the screen.
constexpr float kDepth = 2.0f;
// With w equal to view depth, x lands at x * 1.428148 / 2 after the divide, so about 1.4004 maps
// to exactly 1, the screen edge. The literals here and below must stay equal to those in
// set_menu_state.
constexpr float kHalfWidth = kDepth / 1.428148f;
constexpr float kHalfHeight = kDepth / 1.9041975f;

}  // namespace

std::string encode_png(uint32_t width, uint32_t height, const PixelRule& pixel) {
  demo::Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) image.pixels[y * width + x] = pixel(x, y);
  // write_png takes a path, so the bytes make a round trip through a file in a scratch folder.
  vorla::testing::ScratchFolder folder;
  demo::write_png(image, folder / "image.png");
  return vorla::testing::read_file(folder / "image.png");
}

std::string banded_png(uint32_t width, uint32_t height) {
  // Integer division sets the bands: at width 64 columns 0 to 7 are blue, 56 to 63 red and the 48
  // between green. Below width 8 the bands are empty and the picture is all green.
  return encode_png(width, height, [width](uint32_t x, uint32_t) -> uint32_t {
    if (x < width / 8) return 0xFF0000FF;
    if (x >= width - width / 8) return 0xFFFF0000;
    return 0xFF00FF00;
  });
}

D3DMATRIX scene_projection(float m11, float m22, float m33, float m43) {
  // The terms not set below stay zero. _34 = 1 copies view depth into w, so the depth after the
  // divide is m33 + m43 / z.
  D3DMATRIX projection{};
  projection._11 = m11;
  projection._22 = m22;
  projection._33 = m33;
  projection._34 = 1.0f;
  projection._43 = m43;
  return projection;
}

FrameDifference compare_frames(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& theirs,
                               uint32_t width, uint32_t height, int loose, const std::string& stem) {
  FrameDifference difference;
  // The difference picture is sized from `ours`; where `theirs` is shorter, the remaining pixels
  // stay zero.
  demo::Image picture{width, height, std::vector<uint32_t>(ours.size())};
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    int largest = 0;
    uint32_t shown = 0xFF000000;
    // Stops before bit 24, so alpha takes no part in the comparison.
    for (int shift = 0; shift < 24; shift += 8) {
      const int delta = std::abs(static_cast<int>((ours[i] >> shift) & 0xFF) - static_cast<int>((theirs[i] >> shift) & 0xFF));
      largest = std::max(largest, delta);
      // Enlarged so that small errors can be seen: a delta of 10 shows as 40, and from 64 on the
      // channel is capped at 255.
      shown |= static_cast<uint32_t>(std::min(255, delta * 4)) << shift;
    }
    picture.pixels[i] = shown;
    difference.largest = std::max(difference.largest, largest);
    if (largest > loose) ++difference.beyond_loose;
  }
  // Frames of unequal length also write the pictures, even when the pixels they share agree.
  if (difference.beyond_loose != 0 || ours.size() != theirs.size()) {
    const std::filesystem::path folder = vorla::testing::test_program_folder();
    demo::write_png(picture, folder / (stem + "_difference.png"));
    demo::write_png(demo::Image{width, height, ours}, folder / (stem + "_vulkan.png"));
    demo::write_png(demo::Image{width, height, theirs}, folder / (stem + "_system.png"));
  }
  return difference;
}

bool near_color(uint32_t actual, uint32_t expected, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    // The channels become signed before the subtraction, since an unsigned difference would wrap
    // when `actual` is the smaller. The tolerance itself still passes, and alpha is ignored.
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int b = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

void ArtworkDeviceTest::SetUp() {
  vk::testing::PrimitiveDeviceTest::SetUp();
  vorla::testing::write_file(folder_ / "VORLA.ini",
                             "[Diagnostics]\r\nLogLevel=3\r\n[Vulkan]\r\nAllowCpuDevice=1\r\n");
  ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  // Remembers whether TearDown owes a CoUninitialize. S_FALSE, for a thread already initialised,
  // counts as success and needs the matching call too; a failure must not be matched.
  com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  set_artwork_pack_directory_for_testing(pack_folder_.path());
  reset_artwork_identity_ring();
}

void ArtworkDeviceTest::TearDown() {
  reset_artwork_identity_ring();
  set_artwork_pack_directory_for_testing({});
  if (com_) CoUninitialize();
  vk::testing::PrimitiveDeviceTest::TearDown();
}

void ArtworkDeviceTest::write_pack(const std::vector<PackAsset>& assets) {
  nlohmann::json textures = nlohmann::json::array();
  nlohmann::json manifest_assets = nlohmann::json::array();
  std::vector<vorla::testing::ZipEntry> entries;
  // The index i goes into text_entry_reference as "#textures/i", so `textures` and
  // `manifest_assets` must grow in the same order.
  for (size_t i = 0; i < assets.size(); ++i) {
    const PackAsset& asset = assets[i];
    const std::string member = "images/" + asset.name + ".png";
    // Width and height are what the asset declares, not what its PNG holds, so a test can make the
    // two disagree. The digest is taken from the bytes given, so even a deliberately bad image
    // carries a matching one.
    nlohmann::json entry{
        {"name", asset.name},
        {"source_texture_path", asset.source},
        {"original_width", 1024},
        {"original_height", 512},
        {"original_format", "DXT1"},
        {"replacement_width", asset.width},
        {"replacement_height", asset.height},
        {"artwork_display_policy", "center_fit_height"},
        {"ui_canvas_policy", "unchanged_16_9"},
        {"replacement_path", member},
        {"replacement_sha256", digest_of(asset.png)},
        {"text_entry_reference", std::string(kLanguageFile) + "#textures/" + std::to_string(i)},
    };
    if (asset.loading) {
      entry["loading_progress_layout"] = true;
      entry["source_useful_crop"] = {0, 0, 1024, 512};
      entry["source_pixel_y_restore_scale"] = 1;
    }
    manifest_assets.push_back(entry);
    // Made an array explicitly: an asset without text then gets [] in the catalogue, where a
    // default json value would be null.
    nlohmann::json runs = nlohmann::json::array();
    if (asset.text)
      runs.push_back({{"key", "brand.number"},
                      {"font_role", "brand"},
                      {"alignment", "center"},
                      {"prototype_rect_nominal", {600, 150, 1448, 426}},
                      {"color", "#FFFFFF"}});
    textures.push_back({{"name", asset.name}, {"source_path", asset.source}, {"baked_text", runs}});
    vorla::testing::ZipEntry png;
    png.name = member;
    png.data = asset.png;
    entries.push_back(png);
  }
  // Turned into text before the manifest is built, because the manifest carries the digest of
  // exactly the bytes stored in the zip.
  const std::string catalog = nlohmann::json{{"schema", 1},
                                             {"language", "en-EN"},
                                             {"target_canvas", {2048, 576}},
                                             {"textures", textures},
                                             {"strings", {{"brand.number", "Two"}}}}
                                  .dump();
  const nlohmann::json manifest{
      {"schema", 1},
      {"kind", "artwork_prototype"},
      {"canvas", {2048, 576}},
      {"artwork_display_policy", "center_fit_height"},
      {"ui_canvas_policy", "unchanged_16_9"},
      {"language_file", kLanguageFile},
      {"language_file_sha256", digest_of(catalog)},
      {"asset_count", assets.size()},
      {"assets", manifest_assets},
  };
  vorla::testing::ZipEntry manifest_entry;
  manifest_entry.name = "manifest.json";
  manifest_entry.data = manifest.dump();
  vorla::testing::ZipEntry catalog_entry;
  catalog_entry.name = kLanguageFile;
  catalog_entry.data = catalog;
  entries.insert(entries.begin(), {manifest_entry, catalog_entry});
  vorla::testing::write_file(pack_folder_ / "mp2_assets.vorlapack", vorla::testing::simple_zip(entries));
}

Com<IDirect3DTexture8> ArtworkDeviceTest::game_artwork(IDirect3DDevice8* device, const std::string& source,
                                                       uint32_t color) {
  IDirect3DTexture8* made = nullptr;
  // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns a
  // value. A failed creation therefore gives back an empty pointer.
  EXPECT_EQ(device->CreateTexture(1024, 512, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &made), D3D_OK);
  Com<IDirect3DTexture8> texture(made);
  if (!made) return texture;
  D3DLOCKED_RECT locked{};
  EXPECT_EQ(texture->LockRect(0, &locked, nullptr, 0), D3D_OK);
  for (uint32_t y = 0; y < 512; ++y) {
    // Rows are stepped by the pitch, which may be larger than the 4096 bytes of pixels in a row.
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch);
    for (uint32_t x = 0; x < 1024; ++x) row[x] = color;
  }
  EXPECT_EQ(texture->UnlockRect(0), D3D_OK);
  // The name is tied to this texture object, and has to equal the PackAsset's source for the
  // replacement to be found.
  register_artwork_source_name(texture.get(), source);
  return texture;
}

void ArtworkDeviceTest::set_menu_state(IDirect3DDevice8* device, IDirect3DTexture8* texture) {
  // The quad's depth of 2 becomes 1.25 - 1.25 / 2 = 0.625, inside the 0 to 1 range, so it is not
  // clipped.
  const D3DMATRIX projection = scene_projection(1.428148f, 1.9041975f, 1.25f, -1.25f);
  D3DMATRIX identity{};
  identity._11 = identity._22 = identity._33 = identity._44 = 1.0f;
  ASSERT_EQ(device->SetTransform(D3DTS_PROJECTION, &projection), D3D_OK);
  ASSERT_EQ(device->SetTransform(D3DTS_VIEW, &identity), D3D_OK);
  ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &identity), D3D_OK);
  ASSERT_EQ(device->SetVertexShader(kMenuFvf), D3D_OK);
  ASSERT_EQ(device->SetTexture(0, texture), D3D_OK);
  device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetRenderState(D3DRS_ZENABLE, FALSE);
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  // Overwrites the stage 0 operations, so a test that wants other states must change them after
  // set_menu_state.
  set_modulated_stage(device);
}

void set_modulated_stage(IDirect3DDevice8* device) {
  // Magenta 0xFFFF00FF under a diffuse of 0x80FFFFFF gives 0x80FF00FF: the colour is kept, and
  // with blending off the halved alpha does not darken the pixel.
  device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
  device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
  device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
  device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
  device->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
}

std::vector<MenuVertex> ArtworkDeviceTest::menu_quad(const uint32_t (&colors)[4]) const {
  // Corners run top left, top right, bottom left, bottom right; the indices in draw_menu_quad
  // depend on this order.
  return {
      {-kHalfWidth, kHalfHeight, kDepth, colors[0], 0.0f, 0.0f},
      {kHalfWidth, kHalfHeight, kDepth, colors[1], 1.0f, 0.0f},
      {-kHalfWidth, -kHalfHeight, kDepth, colors[2], 0.0f, 1.0f},
      {kHalfWidth, -kHalfHeight, kDepth, colors[3], 1.0f, 1.0f},
  };
}

HRESULT ArtworkDeviceTest::draw_menu_quad(IDirect3DDevice8* device, const uint32_t (&colors)[4]) {
  static constexpr uint16_t kIndices[6] = {0, 1, 2, 2, 1, 3};
  const std::vector<MenuVertex> quad = menu_quad(colors);
  return device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, kIndices, D3DFMT_INDEX16, quad.data(),
                                        sizeof(MenuVertex));
}

std::vector<uint32_t> read_back_buffer(IDirect3DDevice8* device, uint32_t& width, uint32_t& height,
                                       const std::string& log) {
  IDirect3DSurface8* raw = nullptr;
  EXPECT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &raw), D3D_OK);
  // On this early return `width` and `height` keep the caller's values, and the empty vector marks
  // the failure.
  if (!raw) return {};
  Com<IDirect3DSurface8> surface(raw);
  D3DSURFACE_DESC description{};
  surface->GetDesc(&description);
  width = description.Width;
  height = description.Height;
  IDirect3DSurface8* copy_raw = nullptr;
  // A back buffer can be locked only if the device was created for it, whereas an image surface
  // lies in system memory and can be locked.
  EXPECT_EQ(device->CreateImageSurface(width, height, description.Format, &copy_raw), D3D_OK);
  if (!copy_raw) return {};
  Com<IDirect3DSurface8> copy(copy_raw);
  EXPECT_EQ(device->CopyRects(surface.get(), nullptr, 0, copy.get(), nullptr), D3D_OK) << log;
  D3DLOCKED_RECT locked{};
  EXPECT_EQ(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3D_OK);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  // Four bytes are copied per pixel, so the back buffer must have a 32-bit format.
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(&pixels[y * width], static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch, width * 4);
  copy->UnlockRect();
  // In a format without alpha the top byte is undefined; forcing it lets pixels be compared with
  // 0xFF constants.
  for (uint32_t& pixel : pixels) pixel |= 0xFF000000;
  return pixels;
}

}  // namespace vorla::artwork::testing
