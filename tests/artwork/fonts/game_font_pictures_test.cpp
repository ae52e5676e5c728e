// One game text drawn as the game draws it (vertex format 322, the native
// font texture on stage 0) through the device proxy over the Vulkan device
// on lavapipe, before and after its mesh is rewritten for the outlined
// atlas, against reference pictures; the same calls through the proxy over
// Wine's own Direct3D 8 are compared with the same references.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/artwork/fonts/text_mesh_rewrite.h"
#include "runtime/entry/device_proxy.h"
#include "tests/artwork/device/artwork_device_fixture.h"
#include "tests/artwork/fonts/engine_mesh_fixture.h"
#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/support/reference_pictures.h"

namespace vorla::artwork::test {
namespace {

// The game's logical 640 x 480: the atlas is rasterised at one pixel per
// native unit, so the glyphs are drawn at their own size. Only the corner
// with the text is compared.
constexpr uint32_t kOutputWidth = 640;
constexpr uint32_t kOutputHeight = 480;
constexpr uint32_t kCropWidth = 64;
constexpr uint32_t kCropHeight = 32;
constexpr float kTextX = 8.0f;
constexpr float kTextY = 8.0f;
constexpr uint32_t kTextColour = 0xFFFFE080;  // the engine's vertex colour for this text
const std::string kText = "Max 42";

// Our frames on lavapipe are the references' source. Wine's Direct3D 8
// draws with OpenGL (measured identical here): another driver may round a
// filter tap a step apart or put a glyph edge on the neighbouring pixel.
constexpr vorla::testing::PictureTolerance kOurs{4, 0.0};
constexpr vorla::testing::PictureTolerance kWines{8, 0.02};

// The game's text vertex is the menu's: position, diffuse, one texture
// coordinate (format 322).
using GameVertex = testing::MenuVertex;
constexpr DWORD kTextFvf = testing::kMenuFvf;
static_assert(kTextFvf == 322);

class GameFontPictures : public EngineMeshTest {
 protected:
  void SetUp() override {
    log_.settings("[Vulkan]\r\nAllowCpuDevice=1\r\n");
    EngineMeshTest::SetUp();
  }

  // The game's device: the proxy over a Vulkan device of the game's size.
  Com<IDirect3DDevice8> vulkan_device() {
    factory_.reset(vk::testing::make_vulkan_factory(catalog_, window_.get(), vk::testing::recording_profiles(journal_)));
    if (!factory_) return nullptr;
    D3DPRESENT_PARAMETERS parameters = vk::testing::windowed_parameters(window_.get());
    parameters.BackBufferWidth = kOutputWidth;
    parameters.BackBufferHeight = kOutputHeight;
    IDirect3DDevice8* inner = nullptr;
    if (factory_->CreateDevice(vk::testing::kVulkanAdapter, D3DDEVTYPE_HAL, window_.get(),
                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &inner) != D3D_OK)
      return nullptr;
    return Com<IDirect3DDevice8>(create_device_proxy(inner, platform_interface(factory_.get()), window_.get()));
  }
  // The same over Wine's Direct3D 8; null when Wine cannot make it here.
  Com<IDirect3DDevice8> system_device() {
    system_ = std::make_unique<vorla::testing::SystemDirect3D>();
    Com<IDirect3DDevice8> inner;
    if (!system_->factory() ||
        FAILED(system_->create_device(window_.get(), {kOutputWidth, kOutputHeight}, inner)))
      return nullptr;
    return Com<IDirect3DDevice8>(create_device_proxy(inner.release(), system_->factory(), window_.get()));
  }

  // The text's quads as they are in the engine's mesh now, drawn at the
  // text's place in pixels with the game's font texture bound.
  void draw_text(IDirect3DDevice8* device, IDirect3DTexture8* font) {
    std::vector<GameVertex> vertices;
    std::vector<uint16_t> indices;
    const size_t quads = static_cast<size_t>(std::count_if(kText.begin(), kText.end(), [](char c) { return c != ' '; }));
    for (size_t q = 0; q < quads; ++q) {
      for (int corner = 0; corner < 4; ++corner) {
        const Vertex& v = g_mesh.vertices.at(4 * q + corner);
        vertices.push_back({v.x, v.y, 0.5f, v.argb, v.u, v.v});
      }
      const auto base = static_cast<uint16_t>(4 * q);
      indices.insert(indices.end(), {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2), base,
                                     static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3)});
    }
    // Pixels to clip space, the pixel centres on integer coordinates.
    D3DMATRIX projection{};
    projection._11 = 2.0f / kOutputWidth;
    projection._22 = -2.0f / kOutputHeight;
    projection._33 = 1.0f;
    projection._44 = 1.0f;
    projection._41 = -1.0f + (2.0f * kTextX - 1.0f) / kOutputWidth;
    projection._42 = 1.0f - (2.0f * kTextY - 1.0f) / kOutputHeight;
    D3DMATRIX identity{};
    identity._11 = identity._22 = identity._33 = identity._44 = 1.0f;
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF304860, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    device->SetTransform(D3DTS_WORLD, &identity);
    device->SetTransform(D3DTS_VIEW, &identity);
    device->SetTransform(D3DTS_PROJECTION, &projection);
    device->SetVertexShader(kTextFvf);
    device->SetTexture(0, font);
    device->SetRenderState(D3DRS_LIGHTING, FALSE);
    device->SetRenderState(D3DRS_ZENABLE, FALSE);
    device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    testing::set_modulated_stage(device);
    for (const D3DTEXTURESTAGESTATETYPE filter : {D3DTSS_MAGFILTER, D3DTSS_MINFILTER})
      device->SetTextureStageState(0, filter, D3DTEXF_POINT);
    ASSERT_EQ(device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, static_cast<UINT>(vertices.size()),
                                             static_cast<UINT>(indices.size() / 3), indices.data(), D3DFMT_INDEX16,
                                             vertices.data(), sizeof(GameVertex)),
              D3D_OK);
    ASSERT_EQ(device->EndScene(), D3D_OK);
    // The game's texture is bound again after the draw.
    IDirect3DBaseTexture8* bound = nullptr;
    device->GetTexture(0, &bound);
    EXPECT_EQ(bound, font);
    if (bound) bound->Release();
  }

  demo::Image text_corner(IDirect3DDevice8* device) {
    uint32_t width = 0;
    uint32_t height = 0;
    const std::vector<uint32_t> frame = testing::read_back_buffer(device, width, height, log_.text());
    demo::Image corner{kCropWidth, kCropHeight, {}};
    if (width < kCropWidth || height < kCropHeight) return corner;
    for (uint32_t y = 0; y < kCropHeight; ++y)
      corner.pixels.insert(corner.pixels.end(), frame.begin() + y * width, frame.begin() + y * width + kCropWidth);
    return corner;
  }

  // The text in the engine's bitmap cells, then rewritten for the atlas,
  // each drawn and compared.
  void draw_before_and_after(IDirect3DDevice8* device, vorla::testing::PictureTolerance tolerance) {
    const Com<IDirect3DTexture8> font = font_texture(true, D3DFMT_A8R8G8B8, 64, 32, device);
    ASSERT_NE(font, nullptr);
    put_word(objects_.wrapper, 48, word_of(font.get()));
    set_text(kText);
    engine_update(kText);
    for (Vertex& v : g_mesh.vertices) v.argb = kTextColour;
    ASSERT_NO_FATAL_FAILURE(draw_text(device, font.get()));
    EXPECT_TRUE(vorla::testing::matches_reference_picture(text_corner(device), "artwork_references",
                                                          "game_text_native", tolerance));
    ASSERT_TRUE(rewrite_font_mesh(objects_.text, true)) << log_.text();
    ASSERT_NO_FATAL_FAILURE(draw_text(device, font.get()));
    EXPECT_TRUE(vorla::testing::matches_reference_picture(text_corner(device), "artwork_references",
                                                          "game_text_rewritten", tolerance));
    device->SetTexture(0, nullptr);
  }

  std::shared_ptr<vk::testing::ProfileJournal> journal_ = std::make_shared<vk::testing::ProfileJournal>();
  vk::testing::CatalogFixture catalog_;
  vorla::testing::TestWindow window_{L"game font pictures", 64, 48};
  Com<Direct3D8> factory_;
  std::unique_ptr<vorla::testing::SystemDirect3D> system_;
};

TEST_F(GameFontPictures, ATextDrawsInItsBitmapCellsThenInTheOutlinedAtlas) {
  {
    Com<IDirect3DDevice8> device = vulkan_device();
    ASSERT_NE(device, nullptr) << log_.text();
    ASSERT_NO_FATAL_FAILURE(draw_before_and_after(device.get(), kOurs));
    EXPECT_EQ(log_.count("Font atlas ready: "), 1u) << log_.text();
  }
  Com<IDirect3DDevice8> system = system_device();
  if (!system) GTEST_SKIP() << "Wine's Direct3D 8 cannot create the device here";
  ASSERT_NO_FATAL_FAILURE(draw_before_and_after(system.get(), kWines));
}

}  // namespace
}  // namespace vorla::artwork::test
