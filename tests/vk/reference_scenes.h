#pragma once
// Reference scenes: small scenes of pre-transformed geometry, issued as
// Direct3D 8 calls to the system's own Direct3D 8 (Wine's, drawing with
// OpenGL) and compared with our frames of the same scenes within a
// per-channel tolerance.

#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "samples/common/png_writer.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::vk::testing::reference {

constexpr uint32_t kSize = 32;

// Direct3D rounds each of modulation, fog and blending to 8 bits; OpenGL
// and our shaders may each round the other way, so a surface pixel may
// differ by one per step: at most 3 in a scene of three steps. Pixels on a
// primitive's edge may differ by more (the two rasterisers break ties on
// the edge differently); the scenes keep edges on whole pixels, so only
// pixels within one pixel of an edge are excused.
constexpr int kTolerance = 3;

struct QuadRecord {
  float x0, y0, x1, y1;
  uint32_t diffuse;
  uint32_t specular;  // its alpha is the vertex fog factor
};

// One scene, as both sides draw it.
struct Scene {
  const char* name;
  uint32_t clear;  // A8R8G8B8
  std::vector<QuadRecord> quads;
  std::vector<uint32_t> texels;  // 2x2 A8R8G8B8, modulated by the diffuse colour; empty: diffuse only
  bool blend = false;            // source alpha, one minus source alpha
  bool fog = false;
  uint32_t fog_color = 0;
  // Further edges, x0, y0, x1, y1, for scenes whose primitives are not the
  // quads above (triangles, texel boundaries).
  std::vector<std::array<float, 4>> lines = {};
};

inline const Scene kScenes[] = {
    {"textured_modulated_quad",
     0xFF203040u,
     {{4, 4, 27, 27, 0xFFC08040u, 0xFF000000u}},
     {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu}},
    {"blended_quads_with_vertex_fog",
     0xFF101010u,
     {{2, 2, 20, 20, 0x80FF0000u, 0x40000000u}, {12, 12, 30, 30, 0xC00000FFu, 0xFF000000u}},
     {},
     true,
     true,
     0xFF00FF00u},
};

// Rows top to bottom, 0xAARRGGBB.
using Frame = std::vector<uint32_t>;

// The Direct3D 8 vertex of both scenes: XYZRHW, diffuse, specular, one set.
struct D3dVertex {
  float x, y, z, rhw;
  uint32_t diffuse, specular;
  float u, v;
};
constexpr DWORD kSceneFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX1;

template <typename V>
inline std::array<V, 6> corners(const QuadRecord& q, V (*make)(float, float, float, float, const QuadRecord&)) {
  return {make(q.x0, q.y0, 0, 0, q), make(q.x1, q.y0, 1, 0, q), make(q.x0, q.y1, 0, 1, q),
          make(q.x1, q.y0, 1, 0, q), make(q.x1, q.y1, 1, 1, q), make(q.x0, q.y1, 0, 1, q)};
}

// The back buffer of `device` (a `size` square), read back through a copy
// into an image surface (back buffers need not be lockable); an error text
// on failure.
inline std::optional<std::string> read_back_frame(IDirect3DDevice8* device, Frame& out, uint32_t size = kSize) {
  IDirect3DSurface8* back = nullptr;
  if (FAILED(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back))) return "GetBackBuffer failed";
  const vorla::testing::Com<IDirect3DSurface8> back_buffer(back);
  IDirect3DSurface8* copy = nullptr;
  if (FAILED(device->CreateImageSurface(size, size, D3DFMT_X8R8G8B8, &copy))) return "CreateImageSurface failed";
  const vorla::testing::Com<IDirect3DSurface8> image(copy);
  if (FAILED(device->CopyRects(back_buffer.get(), nullptr, 0, image.get(), nullptr))) return "CopyRects failed";
  D3DLOCKED_RECT locked{};
  if (FAILED(image->LockRect(&locked, nullptr, D3DLOCK_READONLY))) return "LockRect of the copy failed";
  out.assign(size_t{size} * size, 0);
  for (uint32_t y = 0; y < size; ++y)
    std::memcpy(&out[y * size], static_cast<const uint8_t*>(locked.pBits) + y * locked.Pitch, size * 4);
  image->UnlockRect();
  return std::nullopt;
}

// A 2x2 A8R8G8B8 texture of `texels` (rows top to bottom); empty for none.
inline std::optional<std::string> make_texture(IDirect3DDevice8* device, const std::vector<uint32_t>& texels,
                                               vorla::testing::Com<IDirect3DTexture8>& texture) {
  if (texels.empty()) return std::nullopt;
  IDirect3DTexture8* created = nullptr;
  if (FAILED(device->CreateTexture(2, 2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created)))
    return "CreateTexture failed";
  texture.reset(created);
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return "LockRect failed";
  for (int y = 0; y < 2; ++y)
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch, &texels[y * 2], 8);
  texture->UnlockRect(0);
  return std::nullopt;
}

// The scene as Direct3D 8 calls on `device` (a kSize square back buffer),
// read back through a copy into an image surface; an error text on failure.
inline std::optional<std::string> issue_scene(IDirect3DDevice8* device, const Scene& scene, Frame& out) {
  vorla::testing::Com<IDirect3DTexture8> texture;
  if (auto failure = make_texture(device, scene.texels, texture)) return failure;
  device->Clear(0, nullptr, D3DCLEAR_TARGET, scene.clear, 1.0f, 0);
  device->BeginScene();
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  device->SetRenderState(D3DRS_ALPHABLENDENABLE, scene.blend ? TRUE : FALSE);
  device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  device->SetRenderState(D3DRS_FOGENABLE, scene.fog ? TRUE : FALSE);
  device->SetRenderState(D3DRS_FOGCOLOR, scene.fog_color);
  device->SetRenderState(D3DRS_FOGTABLEMODE, D3DFOG_NONE);
  device->SetRenderState(D3DRS_FOGVERTEXMODE, D3DFOG_NONE);
  device->SetTexture(0, texture.get());
  const DWORD argument = texture ? D3DTA_TEXTURE : D3DTA_DIFFUSE;
  device->SetTextureStageState(0, D3DTSS_COLOROP, texture ? D3DTOP_MODULATE : D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, D3DTSS_COLORARG1, argument);
  device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
  device->SetTextureStageState(0, D3DTSS_ALPHAOP, texture ? D3DTOP_MODULATE : D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, D3DTSS_ALPHAARG1, argument);
  device->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
  device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MIPFILTER, D3DTEXF_NONE);
  device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  device->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
  device->SetVertexShader(kSceneFvf);
  for (const QuadRecord& q : scene.quads) {
    const auto vertices = corners<D3dVertex>(q, [](float x, float y, float u, float v, const QuadRecord& r) {
      return D3dVertex{x, y, 0.5f, 1.0f, r.diffuse, r.specular, u, v};
    });
    if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices.data(), sizeof(D3dVertex))))
      return "DrawPrimitiveUP failed";
  }
  device->EndScene();
  return read_back_frame(device, out);
}

// The shader scene: two quads through a vertex shader 1.1 and a pixel shader
// 1.1, the first from user memory, the second from a vertex buffer, with
// constants of both shaders driving their colours.
inline const Scene kShaderScene{"vertex_and_pixel_shader_quads",
                                0xFF203040u,
                                {{3, 4, 14, 27, 0xFFC08040u, 0}, {17, 4, 28, 27, 0xFF40C0FFu, 0}},
                                {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu}};

// Position, colour and one coordinate set, as the declaration reads them.
struct ShaderSceneVertex {
  float x, y, z;
  uint32_t diffuse;
  float u, v;
};

// Shader tokens: instruction words, then destination and source registers
// (bit 31, register type in bits 28-30, write mask or swizzle, number).
constexpr DWORD kShaderSceneDeclaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3),
                                             D3DVSD_REG(1, D3DVSDT_D3DCOLOR), D3DVSD_REG(2, D3DVSDT_FLOAT2),
                                             D3DVSD_END()};
// vs.1.1: mad oPos, v0, c0, c1 (pixels to clip space); mul oD0, v1, c2;
// mov oT0, v2.
constexpr DWORD kShaderSceneVertexShader[] = {
    0xFFFE0101u,                                                        //
    0x00000004u, 0xC00F0000u, 0x90E40000u, 0xA0E40000u, 0xA0E40001u,  //
    0x00000005u, 0xD00F0000u, 0x90E40001u, 0xA0E40002u,               //
    0x00000001u, 0xE00F0000u, 0x90E40002u,                            //
    0x0000FFFFu};
// ps.1.1: tex t0; mul r0, t0, v0; mad r0, r0, c0, c1.
constexpr DWORD kShaderScenePixelShader[] = {
    0xFFFF0101u,                                                        //
    0x00000042u, 0xB00F0000u,                                          //
    0x00000005u, 0x800F0000u, 0xB0E40000u, 0x90E40000u,               //
    0x00000004u, 0x800F0000u, 0x80E40000u, 0xA0E40000u, 0xA0E40001u,  //
    0x0000FFFFu};

// The shader scene as Direct3D 8 calls on `device`, read back as
// issue_scene reads it; an error text on failure.
inline std::optional<std::string> issue_shader_scene(IDirect3DDevice8* device, const Scene& scene, Frame& out) {
  vorla::testing::Com<IDirect3DTexture8> texture;
  if (auto failure = make_texture(device, scene.texels, texture)) return failure;
  DWORD vertex_shader = 0;
  DWORD pixel_shader = 0;
  if (FAILED(device->CreateVertexShader(kShaderSceneDeclaration, kShaderSceneVertexShader, &vertex_shader, 0)))
    return "CreateVertexShader failed";
  if (FAILED(device->CreatePixelShader(kShaderScenePixelShader, &pixel_shader))) return "CreatePixelShader failed";
  const auto quad = [&](size_t index) {
    return corners<ShaderSceneVertex>(scene.quads[index], [](float x, float y, float u, float v, const QuadRecord& r) {
      return ShaderSceneVertex{x, y, 0.5f, r.diffuse, u, v};
    });
  };
  const auto second = quad(1);
  IDirect3DVertexBuffer8* created = nullptr;
  if (FAILED(device->CreateVertexBuffer(sizeof second, D3DUSAGE_WRITEONLY, 0, D3DPOOL_MANAGED, &created)))
    return "CreateVertexBuffer failed";
  const vorla::testing::Com<IDirect3DVertexBuffer8> buffer(created);
  BYTE* bytes = nullptr;
  if (FAILED(buffer->Lock(0, sizeof second, &bytes, 0))) return "Lock of the vertex buffer failed";
  std::memcpy(bytes, second.data(), sizeof second);
  buffer->Unlock();

  // Pixel x, y to clip space: x / 16 - 1, 1 - y / 16.
  const float transform[2][4] = {{2.0f / kSize, -2.0f / kSize, 1, 1}, {-1, 1, 0, 0}};
  const float first_tint[4] = {1, 1, 1, 1};
  const float second_tint[4] = {0.5f, 1, 0.75f, 1};
  const float pixel_constants[2][4] = {{0.75f, 1, 0.5f, 1}, {0.125f, 0, 0.25f, 0}};
  device->Clear(0, nullptr, D3DCLEAR_TARGET, scene.clear, 1.0f, 0);
  device->BeginScene();
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  device->SetRenderState(D3DRS_FOGENABLE, FALSE);
  device->SetTexture(0, texture.get());
  device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MIPFILTER, D3DTEXF_NONE);
  device->SetVertexShader(vertex_shader);
  device->SetPixelShader(pixel_shader);
  device->SetVertexShaderConstant(0, transform, 2);
  device->SetVertexShaderConstant(2, first_tint, 1);
  device->SetPixelShaderConstant(0, pixel_constants, 2);
  const auto first = quad(0);
  std::optional<std::string> failure;
  if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, first.data(), sizeof(ShaderSceneVertex))))
    failure = "DrawPrimitiveUP with shaders failed";
  device->SetVertexShaderConstant(2, second_tint, 1);
  device->SetStreamSource(0, buffer.get(), sizeof(ShaderSceneVertex));
  if (!failure && FAILED(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2))) failure = "DrawPrimitive with shaders failed";
  device->EndScene();

  device->SetStreamSource(0, nullptr, 0);
  device->SetTexture(0, nullptr);
  device->SetPixelShader(0);
  device->SetVertexShader(kSceneFvf);
  device->DeletePixelShader(pixel_shader);
  device->DeleteVertexShader(vertex_shader);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// The scene through the system's Direct3D 8, issued by `issue` (a function
// of the device and the frame, as issue_scene); an error text on failure.
template <typename Issue>
inline std::optional<std::string> draw_with_system_direct3d(const Scene& scene, Frame& out, Issue&& issue) {
  vorla::testing::SystemDirect3D system;
  vorla::testing::TestWindow window(L"VORLA reference", kSize, kSize);
  if (system.factory() == nullptr || window.get() == nullptr) return "system Direct3D 8 unavailable";
  vorla::testing::Com<IDirect3DDevice8> device;
  if (FAILED(system.create_device(window.get(), {kSize, kSize, false}, device))) return "CreateDevice failed";
  return issue(device.get(), scene, out);
}

inline std::optional<std::string> draw_with_system_direct3d(const Scene& scene, Frame& out) {
  return draw_with_system_direct3d(scene, out, issue_scene);
}

inline bool near_a_line(const std::array<float, 4>& line, uint32_t x, uint32_t y) {
  const float px = static_cast<float>(x) + 0.5f - line[0];
  const float py = static_cast<float>(y) + 0.5f - line[1];
  const float dx = line[2] - line[0];
  const float dy = line[3] - line[1];
  const float length = dx * dx + dy * dy;
  const float along = length > 0 ? std::clamp((px * dx + py * dy) / length, 0.0f, 1.0f) : 0.0f;
  const float ex = px - along * dx;
  const float ey = py - along * dy;
  return ex * ex + ey * ey < 1.5f * 1.5f;
}

inline bool near_an_edge(const Scene& scene, uint32_t x, uint32_t y) {
  for (const auto& line : scene.lines)
    if (near_a_line(line, x, y)) return true;
  const auto near_line = [](float edge, uint32_t at) { return std::abs(static_cast<float>(at) + 0.5f - edge) < 1.5f; };
  for (const QuadRecord& q : scene.quads) {
    const bool within_x = static_cast<float>(x) + 1.5f > q.x0 && static_cast<float>(x) - 0.5f < q.x1;
    const bool within_y = static_cast<float>(y) + 1.5f > q.y0 && static_cast<float>(y) - 0.5f < q.y1;
    if ((within_y && (near_line(q.x0, x) || near_line(q.x1, x))) ||
        (within_x && (near_line(q.y0, y) || near_line(q.y1, y)))) {
      return true;
    }
  }
  return false;
}

inline int channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFFu); }

inline void save_pictures(const Scene& scene, const Frame& ours, const Frame& theirs) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  demo::Image difference{kSize, kSize, Frame(size_t{kSize} * kSize)};
  for (size_t i = 0; i < ours.size(); ++i) {
    uint32_t pixel = 0xFF000000u;
    for (int shift : {0, 8, 16}) {
      const int delta = std::min(255, 8 * std::abs(channel(ours[i], shift) - channel(theirs[i], shift)));
      pixel |= static_cast<uint32_t>(delta) << shift;
    }
    difference.pixels[i] = pixel;
  }
  const auto opaque = [](Frame frame) {
    for (uint32_t& pixel : frame) pixel |= 0xFF000000u;
    return demo::Image{kSize, kSize, std::move(frame)};
  };
  const std::filesystem::path folder = std::filesystem::current_path();
  const std::string stem = std::string("reference_") + scene.name;
  try {
    demo::write_png(difference, folder / (stem + "_difference.png"));
    demo::write_png(opaque(ours), folder / (stem + "_vulkan.png"));
    demo::write_png(opaque(theirs), folder / (stem + "_system.png"));
    ADD_FAILURE() << "difference image (x8): " << (folder / (stem + "_difference.png")).string();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "difference image not written: " << error.what();
  }
  CoUninitialize();
}

// Both frames must agree within kTolerance on every pixel not next to an
// edge; on failure both frames and their difference are written as PNG.
inline void expect_frames_agree(const Scene& scene, const Frame& ours, const Frame& theirs) {
  size_t surface_mismatches = 0;
  size_t edge_mismatches = 0;
  int worst = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      int delta = 0;
      for (int shift : {0, 8, 16})
        delta = std::max(delta, std::abs(channel(ours[y * kSize + x], shift) - channel(theirs[y * kSize + x], shift)));
      if (delta <= kTolerance) continue;
      if (near_an_edge(scene, x, y)) {
        ++edge_mismatches;
      } else {
        ++surface_mismatches;
        worst = std::max(worst, delta);
      }
    }
  }
  EXPECT_EQ(surface_mismatches, 0u) << "largest difference " << worst << "; edge pixels beyond tolerance "
                                    << edge_mismatches;
  if (surface_mismatches != 0) save_pictures(scene, ours, theirs);
}

}  // namespace vorla::vk::testing::reference
