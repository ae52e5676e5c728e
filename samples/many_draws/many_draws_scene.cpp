/*
 * Draws a grid of textured quads with one draw call per quad. The constructor does the one-time
 * work: it builds the textures, the shared vertex buffer and one world matrix per quad, then sets
 * the device state common to all draws. render() changes just the world matrix and texture between
 * draws, so it depends on that state still being in place on the device.
 */
#include "samples/many_draws/many_draws_scene.h"

#include <cmath>
#include <cstdint>

#include "samples/common/direct3d.h"
#include "samples/common/failure.h"
#include "samples/common/matrix.h"

namespace vorla::demo {
namespace {

// The field order is fixed by kQuadFvf: Direct3D expects position, then diffuse, then texture
// coordinates, without padding.
struct QuadVertex {
  float x, y, z;
  D3DCOLOR diffuse;
  float u, v;
};
static_assert(sizeof(QuadVertex) == 24);
constexpr DWORD kQuadFvf = D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX1;

constexpr UINT kTextureSize = 16;
constexpr D3DCOLOR kClearColour = 0xFF202830;

// A unit quad in [0, 1]², drawn as a strip of two triangles.
constexpr QuadVertex kQuad[] = {{0.0f, 0.0f, 0.5f, 0xFFFFFFFF, 0.0f, 1.0f},
                                {0.0f, 1.0f, 0.5f, 0xFFFFFFFF, 0.0f, 0.0f},
                                {1.0f, 0.0f, 0.5f, 0xFFFFFFFF, 1.0f, 1.0f},
                                {1.0f, 1.0f, 0.5f, 0xFFFFFFFF, 1.0f, 0.0f}};

// Texture `index`: a two-colour checker whose colours and cell size differ
// from texture to texture, so a wrong binding shows.
ComPtr<IDirect3DTexture8> make_texture(IDirect3DDevice8* device, size_t index) {
  ComPtr<IDirect3DTexture8> texture;
  check(device->CreateTexture(kTextureSize, kTextureSize, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                              texture.put()),
        "CreateTexture");
  D3DLOCKED_RECT locked{};
  check(texture->LockRect(0, &locked, nullptr, 0), "IDirect3DTexture8::LockRect");
  // Indices 0 to 7 give red 64 to 232, which fits its byte; index 8 would reach 256 and spill into
  // the alpha bits.
  const auto red = static_cast<uint32_t>(64 + 24 * index);
  const uint32_t light = 0xFF000000u | red << 16 | (255 - red) << 8 | 0xC0u;
  const uint32_t dark = 0xFF000000u | (red / 3) << 16 | 0x30u << 8 | (index * 30);
  const UINT cell = 1u + static_cast<UINT>(index % 4);
  for (UINT y = 0; y < kTextureSize; ++y) {
    // Pitch counts bytes and may exceed the 64 bytes of a row's texels, so the step is made on a
    // byte pointer before the cast.
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch);
    for (UINT x = 0; x < kTextureSize; ++x) row[x] = ((x / cell + y / cell) % 2) ? light : dark;
  }
  check(texture->UnlockRect(0), "IDirect3DTexture8::UnlockRect");
  return texture;
}

// The world transform of each draw: its cell of a grid filling clip space
// (view and projection stay identity), a little inset so cells stay apart.
std::vector<D3DMATRIX> make_grid(int draws) {
  // Needs at least one draw, since zero columns would divide by zero below. For 1000 draws,
  // sqrt(1333.3) rounds up to 37 columns and 28 rows, with a single quad in the last row.
  const int columns = static_cast<int>(std::ceil(std::sqrt(draws * 4.0 / 3.0)));
  const int rows = (draws + columns - 1) / columns;
  const float width = 2.0f / static_cast<float>(columns);
  const float height = 2.0f / static_cast<float>(rows);
  std::vector<D3DMATRIX> worlds;
  worlds.reserve(static_cast<size_t>(draws));
  for (int i = 0; i < draws; ++i) {
    D3DMATRIX world = identity_matrix();
    world._11 = 0.8f * width;
    world._22 = 0.8f * height;
    world._41 = -1.0f + width * (static_cast<float>(i % columns) + 0.1f);
    // Clip space y points up, so row 0 is at the top. The quad's origin is its lower edge, 0.9 of
    // a cell down; its 0.8 height leaves 0.1 free above and below.
    world._42 = 1.0f - height * (static_cast<float>(i / columns) + 0.9f);
    worlds.push_back(world);
  }
  return worlds;
}

}  // namespace

// The device pointer is kept without taking a reference, so the device must outlive the scene.
ManyDrawsScene::ManyDrawsScene(IDirect3DDevice8* device, int draws)
    : device_(device), worlds_(make_grid(draws)) {
  for (size_t i = 0; i < kTextures; ++i) textures_[i] = make_texture(device, i);
  quad_ = make_vertex_buffer(device, kQuad, sizeof kQuad, kQuadFvf);

  const D3DMATRIX identity = identity_matrix();
  check(device->SetTransform(D3DTS_VIEW, &identity), "SetTransform(VIEW)");
  check(device->SetTransform(D3DTS_PROJECTION, &identity), "SetTransform(PROJECTION)");
  // The vertices carry no normals; with lighting off their diffuse colour is used directly.
  check(device->SetRenderState(D3DRS_LIGHTING, FALSE), "SetRenderState(LIGHTING)");
  check(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), "SetRenderState(CULLMODE)");
  check(device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE), "SetRenderState(ZENABLE)");
  // Modulating by the white diffuse leaves the texture's colours unchanged.
  check(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE),
        "SetTextureStageState(COLOROP)");
  check(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE),
        "SetTextureStageState(COLORARG1)");
  check(device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE),
        "SetTextureStageState(COLORARG2)");
  check(device->SetVertexShader(kQuadFvf), "SetVertexShader");
  check(device->SetStreamSource(0, quad_.get(), sizeof(QuadVertex)), "SetStreamSource");
}

void ManyDrawsScene::render(int frame) {
  check(device_->Clear(0, nullptr, D3DCLEAR_TARGET, kClearColour, 1.0f, 0), "Clear");
  check(device_->BeginScene(), "BeginScene");
  // Hot loop: nothing but the three calls of a draw.
  for (size_t i = 0; i < worlds_.size(); ++i) {
    check(device_->SetTransform(D3DTS_WORLD, &worlds_[i]), "SetTransform(WORLD)");
    // Adding the frame number moves every quad on to the next texture each frame: quad 0 uses
    // texture 0, then 1, and returns to 0 at frame 8.
    check(device_->SetTexture(0, textures_[(i + static_cast<size_t>(frame)) % kTextures].get()),
          "SetTexture");
    check(device_->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), "DrawPrimitive");
  }
  check(device_->EndScene(), "EndScene");
}

}  // namespace vorla::demo
