/*
 * Builds the scene's geometry and checker texture once, then draws them each frame through the
 * fixed-function pipeline. The constructor sets the state that stays constant: camera, light, fog
 * range, filters and blend factors. render() sets the state that its passes change, then runs the
 * cubes, torus, translucent quad and HUD in that order. The later passes alter only what differs
 * from the pass before, so they depend on their order, and render() has to restore the opaque
 * settings at the start of the next frame.
 */
#include "samples/demo_scene/scene.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "samples/common/direct3d.h"
#include "samples/common/failure.h"
#include "samples/common/matrix.h"

namespace vorla::demo {
namespace {

// Must describe LitVertex exactly: Direct3D reads position, normal and texture coordinates in that
// fixed order, 12 + 12 + 8 = 32 bytes.
constexpr DWORD kLitFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1;

struct ColouredVertex {
  float x, y, z;
  D3DCOLOR diffuse;
};
// The size is also the stride handed to the draw call, so padding or an added field would shift
// every vertex after the first.
static_assert(sizeof(ColouredVertex) == 16);
constexpr DWORD kColouredFvf = D3DFVF_XYZ | D3DFVF_DIFFUSE;

struct ScreenVertex {
  float x, y, z, rhw;
  D3DCOLOR diffuse;
  float u, v;
};
static_assert(sizeof(ScreenVertex) == 28);
constexpr DWORD kScreenFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

constexpr int kGridColumns = 16;
constexpr int kGridRows = 16;
// Six faces of two triangles. The draw call uses this constant rather than the buffer's size, so
// it has to change together with make_cube().
constexpr UINT kCubeTriangles = 12;  // what make_cube() lays out
constexpr int kTorusRing = 48;  // segments around the ring
constexpr int kTorusTube = 24;  // segments around the tube
constexpr UINT kCheckerSize = 64;
// Distances at which linear fog begins and becomes total; halfway, at 28.5, a pixel is half fog
// colour.
constexpr float kFogStart = 12.0f;
constexpr float kFogEnd = 45.0f;

// SetRenderState takes only a DWORD, so float states are passed as their raw bits: 12.0f becomes
// 0x41400000. A plain cast would pass the integer 12 instead.
DWORD float_bits(float value) {
  DWORD bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

Vec3 position(const LitVertex& v) { return {v.x, v.y, v.z}; }

// Appends a triangle so that it faces the way its vertices' normals point:
// Direct3D culls counter-clockwise triangles by default, and in its
// left-handed space a clockwise triangle abc has cross(b - a, c - a) towards
// the viewer.
void append_front_facing(std::vector<uint16_t>& indices, const std::vector<LitVertex>& vertices,
                         uint16_t a, uint16_t b, uint16_t c) {
  const Vec3 pa = position(vertices[a]);
  const Vec3 face = cross(position(vertices[b]) - pa, position(vertices[c]) - pa);
  // The sum is not normalised because only the sign of the dot product matters.
  const Vec3 normal{vertices[a].nx + vertices[b].nx + vertices[c].nx,
                    vertices[a].ny + vertices[b].ny + vertices[c].ny,
                    vertices[a].nz + vertices[b].nz + vertices[c].nz};
  if (dot(face, normal) >= 0.0f) {
    indices.insert(indices.end(), {a, b, c});
  } else {
    // Swapping two corners reverses the winding and leaves the triangle's area unchanged.
    indices.insert(indices.end(), {a, c, b});
  }
}

// A unit cube as a plain triangle list: one draw per cube needs no index buffer.
std::vector<LitVertex> make_cube() {
  constexpr Vec3 kNormals[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},
                               {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::vector<LitVertex> corners;
  std::vector<uint16_t> indices;
  for (const Vec3& n : kNormals) {
    // Any axis perpendicular to the normal will do; the cross product then supplies the second
    // one, so the two span the face.
    const Vec3 tangent = n.x != 0 ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
    const Vec3 bitangent = cross(n, tangent);
    const auto first = static_cast<uint16_t>(corners.size());
    for (int corner = 0; corner < 4; ++corner) {
      // Bit 0 of the corner picks the side along the tangent and bit 1 the side along the
      // bitangent. For the +x face, corner 1 is at (0.5, 0.5, -0.5) with texture coordinates (1,
      // 0).
      const float s = (corner & 1) ? 0.5f : -0.5f;
      const float t = (corner & 2) ? 0.5f : -0.5f;
      corners.push_back({n.x * 0.5f + tangent.x * s + bitangent.x * t,
                         n.y * 0.5f + tangent.y * s + bitangent.y * t,
                         n.z * 0.5f + tangent.z * s + bitangent.z * t, n.x, n.y, n.z,
                         s + 0.5f, t + 0.5f});
    }
    // The two triangles share the diagonal from corner 1 to corner 2. Their winding need not be
    // right here, since append_front_facing() corrects it from the normals.
    append_front_facing(indices, corners, first, first + 1, first + 2);
    append_front_facing(indices, corners, first + 1, first + 3, first + 2);
  }
  std::vector<LitVertex> triangles;
  // Expands 24 corners into 36 vertices, three per triangle, in the order the indices list them.
  for (uint16_t index : indices) triangles.push_back(corners[index]);
  return triangles;
}

// Both vectors must come in empty: the indices count from zero and would otherwise point at
// vertices that were there before.
void make_torus(std::vector<LitVertex>& vertices, std::vector<uint16_t>& indices) {
  constexpr float kRing = 2.2f, kTube = 0.8f;
  constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
  // Both loops include the end value, so the seam has its own vertices at the same place as the
  // first ones. They let u reach 4 and v reach 1; sharing the first vertices would squeeze the
  // whole texture backwards into the last segment.
  for (int i = 0; i <= kTorusRing; ++i) {
    const float theta = kTwoPi * static_cast<float>(i) / kTorusRing;
    for (int j = 0; j <= kTorusTube; ++j) {
      const float phi = kTwoPi * static_cast<float>(j) / kTorusTube;
      const float nx = std::cos(phi) * std::cos(theta);
      const float ny = std::sin(phi);
      const float nz = std::cos(phi) * std::sin(theta);
      // Distance from the torus's axis, from 2.2 - 0.8 = 1.4 on the inside to 3.0 on the outside.
      const float spread = kRing + kTube * std::cos(phi);
      vertices.push_back({spread * std::cos(theta), kTube * ny, spread * std::sin(theta), nx, ny,
                          nz, 4.0f * static_cast<float>(i) / kTorusRing,
                          static_cast<float>(j) / kTorusTube});
    }
  }
  // Each ring step holds 25 vertices, so the last index is 48 * 25 + 24 = 1224. Finer segments
  // must keep this within 16 bits.
  const auto at = [](int i, int j) { return static_cast<uint16_t>(i * (kTorusTube + 1) + j); };
  for (int i = 0; i < kTorusRing; ++i) {
    for (int j = 0; j < kTorusTube; ++j) {
      // Splits each cell of the grid into two triangles along the same diagonal, 48 * 24 * 2 =
      // 2304 in total.
      append_front_facing(indices, vertices, at(i, j), at(i + 1, j), at(i, j + 1));
      append_front_facing(indices, vertices, at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
    }
  }
}

ComPtr<IDirect3DTexture8> make_checker(IDirect3DDevice8* device) {
  ComPtr<IDirect3DTexture8> texture;
  // A single mip level, so there are no smaller levels to fill. The managed pool allows the direct
  // lock below.
  check(device->CreateTexture(kCheckerSize, kCheckerSize, 1, 0, D3DFMT_A8R8G8B8,
                              D3DPOOL_MANAGED, texture.put()),
        "CreateTexture");
  D3DLOCKED_RECT locked;
  check(texture->LockRect(0, &locked, nullptr, 0), "IDirect3DTexture8::LockRect");
  for (UINT y = 0; y < kCheckerSize; ++y) {
    // Steps by the pitch in bytes before casting, since a row may be padded beyond its 64 texels.
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) +
                                            static_cast<size_t>(y) * locked.Pitch);
    for (UINT x = 0; x < kCheckerSize; ++x) {
      // Squares of 8 texels, 8 to a side: texel (8, 0) gives 1 + 0 and is dark, while (8, 8) gives
      // 1 + 1 and is white.
      row[x] = ((x / 8 + y / 8) % 2 == 0) ? 0xFFFFFFFF : 0xFF505A64;
    }
  }
  check(texture->UnlockRect(0), "IDirect3DTexture8::UnlockRect");
  return texture;
}

ComPtr<IDirect3DVertexBuffer8> make_vertex_buffer(IDirect3DDevice8* device,
                                                  const std::vector<LitVertex>& vertices) {
  // Passes the size in bytes, not vertices: the cube's 36 vertices make 1152.
  return make_vertex_buffer(device, vertices.data(), static_cast<UINT>(vertices.size() * sizeof(LitVertex)),
                            kLitFvf);
}

D3DMATERIAL8 material(float red, float green, float blue) {
  // Zeroing leaves specular and emissive black, so only the light and the ambient state colour the
  // surface.
  D3DMATERIAL8 m{};
  m.Diffuse = {red, green, blue, 1.0f};
  m.Ambient = {red, green, blue, 1.0f};
  return m;
}

}  // namespace

// Keeps the plain device pointer for later frames, so the device must stay alive as long as the
// scene is rendered.
Scene::Scene(IDirect3DDevice8* device) : device_(device) {
  checker_ = make_checker(device);
  cube_ = make_vertex_buffer(device, make_cube());
  make_torus(torus_vertices_, torus_indices_);
  set_fixed_state();
}

// 256 cubes plus the torus, the quad and the HUD, 259 in all. A draw added to render() has to be
// counted here too.
int Scene::draws_per_frame() const { return kGridColumns * kGridRows + 3; }

// Sets what no pass changes later, so once is enough. A device reset would return these states to
// their defaults and require another call.
void Scene::set_fixed_state() {
  IDirect3DDevice8* d = device_;
  const D3DMATRIX view = look_at({0.0f, 7.0f, -16.0f}, {0.0f, 1.5f, 6.0f}, {0.0f, 1.0f, 0.0f});
  // The aspect ratio is fixed at 4:3, so a target of another shape would show a stretched picture.
  const D3DMATRIX projection =
      perspective(55.0f * std::numbers::pi_v<float> / 180.0f, 640.0f / 480.0f, 0.5f, 100.0f);
  check(d->SetTransform(D3DTS_VIEW, &view), "SetTransform(VIEW)");
  check(d->SetTransform(D3DTS_PROJECTION, &projection), "SetTransform(PROJECTION)");

  D3DLIGHT8 light{};
  light.Type = D3DLIGHT_DIRECTIONAL;
  light.Diffuse = {1.0f, 0.95f, 0.85f, 1.0f};
  // The direction is the way the light travels, here mostly downward and away from the camera.
  const Vec3 direction = normalize({-0.4f, -1.0f, 0.6f});
  light.Direction = {direction.x, direction.y, direction.z};
  check(d->SetLight(0, &light), "SetLight");
  check(d->LightEnable(0, TRUE), "LightEnable");
  check(d->SetRenderState(D3DRS_AMBIENT, 0xFF404040), "SetRenderState(AMBIENT)");

  // Matching the clear colour makes distant cubes fade into the background instead of standing out
  // as flat shapes.
  check(d->SetRenderState(D3DRS_FOGCOLOR, kBackgroundColour), "SetRenderState(FOGCOLOR)");
  check(d->SetRenderState(D3DRS_FOGTABLEMODE, D3DFOG_LINEAR), "SetRenderState(FOGTABLEMODE)");
  check(d->SetRenderState(D3DRS_FOGSTART, float_bits(kFogStart)), "SetRenderState(FOGSTART)");
  check(d->SetRenderState(D3DRS_FOGEND, float_bits(kFogEnd)), "SetRenderState(FOGEND)");

  check(d->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_LINEAR),
        "SetTextureStageState(MINFILTER)");
  check(d->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_LINEAR),
        "SetTextureStageState(MAGFILTER)");
  // These factors act only while blending is enabled, so they can stay set through the opaque
  // passes. The result is source * alpha + destination * (1 - alpha).
  check(d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA), "SetRenderState(SRCBLEND)");
  check(d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA), "SetRenderState(DESTBLEND)");
}

void Scene::render(int frame) {
  // Clears depth to 1.0, the far end, so that the first surface at each pixel passes the depth
  // test.
  check(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kBackgroundColour, 1.0f,
                       0),
        "Clear");
  check(device_->BeginScene(), "BeginScene");
  // Opaque and lit first, the blended quad over them, the HUD over everything.
  check(device_->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE), "SetRenderState(ZENABLE)");
  // The quad switches depth writes off, and without this line the next frame's cubes and torus
  // would no longer hide one another correctly.
  check(device_->SetRenderState(D3DRS_ZWRITEENABLE, TRUE), "SetRenderState(ZWRITEENABLE)");
  check(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE),
        "SetRenderState(ALPHABLENDENABLE)");
  check(device_->SetRenderState(D3DRS_FOGENABLE, TRUE), "SetRenderState(FOGENABLE)");
  check(device_->SetRenderState(D3DRS_LIGHTING, TRUE), "SetRenderState(LIGHTING)");
  check(device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW), "SetRenderState(CULLMODE)");
  check(device_->SetTexture(0, checker_.get()), "SetTexture");
  // Multiplies the texture by the lit colour. The two arguments below stay in force for the whole
  // frame; the quad changes only the operation.
  check(device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE),
        "SetTextureStageState(COLOROP)");
  check(device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE),
        "SetTextureStageState(COLORARG1)");
  check(device_->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE),
        "SetTextureStageState(COLORARG2)");
  // Takes alpha from the vertex or material colour and not from the texture, which is what gives
  // the quad its coverage.
  check(device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1),
        "SetTextureStageState(ALPHAOP)");
  check(device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE),
        "SetTextureStageState(ALPHAARG1)");
  draw_cube_grid(frame);
  draw_torus(frame);
  draw_translucent_quad();
  draw_hud();
  check(device_->EndScene(), "EndScene");
}

void Scene::draw_cube_grid(int frame) {
  const D3DMATERIAL8 blue = material(0.6f, 0.8f, 1.0f);
  check(device_->SetMaterial(&blue), "SetMaterial");
  check(device_->SetVertexShader(kLitFvf), "SetVertexShader");
  // Has to be bound again each frame, because the DrawPrimitiveUP family leaves stream 0 unset
  // when it returns.
  check(device_->SetStreamSource(0, cube_.get(), sizeof(LitVertex)), "SetStreamSource");
  for (int row = 0; row < kGridRows; ++row) {
    for (int column = 0; column < kGridColumns; ++column) {
      // Neighbours are 0.3 radians apart, so the grid turns as a wave: at frame 10, row 1, column
      // 2 the angle is 0.5 + 0.9 = 1.4.
      const float spin = 0.05f * static_cast<float>(frame) + 0.3f * static_cast<float>(row + column);
      // Scales and spins about the cube's own centre before moving it; translating first would
      // swing it around the world's origin. A height of 0.45, half the scaled edge, rests the cube
      // on y = 0. Columns run from x = -15 to 15 and rows from z = -4 to 41, which puts the last
      // row beyond the fog's end.
      const D3DMATRIX world = scaling(0.9f) * rotation_y(spin) *
                              translation(-15.0f + 2.0f * column, 0.45f, -4.0f + 3.0f * row);
      check(device_->SetTransform(D3DTS_WORLD, &world), "SetTransform(WORLD)");
      check(device_->DrawPrimitive(D3DPT_TRIANGLELIST, 0, kCubeTriangles), "DrawPrimitive");
    }
  }
}

void Scene::draw_torus(int frame) {
  const D3DMATERIAL8 gold = material(1.0f, 0.8f, 0.35f);
  check(device_->SetMaterial(&gold), "SetMaterial");
  // Spun about its own axis, stood up to face the camera, and swaying.
  const float angle = 0.04f * static_cast<float>(frame);
  // The matrices apply from left to right. The sway is at most 0.5 radians either way and comes
  // before the translation, so the torus turns in place.
  const D3DMATRIX world = rotation_y(angle) * rotation_x(-1.2f) *
                          rotation_y(0.5f * std::sin(angle)) * translation(-0.5f, 4.0f, 1.0f);
  check(device_->SetTransform(D3DTS_WORLD, &world), "SetTransform(WORLD)");
  check(device_->SetVertexShader(kLitFvf), "SetVertexShader");
  // Passes 1225 vertices and 6912 / 3 = 2304 triangles straight from the vectors, which stay
  // unchanged after construction.
  check(device_->DrawIndexedPrimitiveUP(
            D3DPT_TRIANGLELIST, 0, static_cast<UINT>(torus_vertices_.size()),
            static_cast<UINT>(torus_indices_.size() / 3), torus_indices_.data(), D3DFMT_INDEX16,
            torus_vertices_.data(), sizeof(LitVertex)),
        "DrawIndexedPrimitiveUP");
}

void Scene::draw_translucent_quad() {
  // Blended over what is drawn, so it writes no depth; vertex alpha gives the coverage.
  constexpr ColouredVertex kQuad[] = {{-1.0f, 1.0f, -4.0f, 0x90FF4020},
                                      {-1.0f, 6.0f, -4.0f, 0x90FFD040},
                                      {4.5f, 1.0f, -4.0f, 0x90C02080},
                                      {4.5f, 6.0f, -4.0f, 0x90FFFF80}};
  // The corners are already in world coordinates, so the matrix left by the torus has to be
  // replaced.
  const D3DMATRIX world = identity_matrix();
  check(device_->SetTransform(D3DTS_WORLD, &world), "SetTransform(WORLD)");
  // These vertices have no normals to light; with lighting off, their own colours are used
  // directly.
  check(device_->SetRenderState(D3DRS_LIGHTING, FALSE), "SetRenderState(LIGHTING)");
  check(device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), "SetRenderState(CULLMODE)");
  check(device_->SetRenderState(D3DRS_ZWRITEENABLE, FALSE), "SetRenderState(ZWRITEENABLE)");
  // The alpha of 0x90 is 144 / 255, so the quad covers about 56 percent of what lies behind it.
  // The depth test stays on, so nearer opaque surfaces still hide it.
  check(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE),
        "SetRenderState(ALPHABLENDENABLE)");
  check(device_->SetTexture(0, nullptr), "SetTexture");
  // With no texture bound, the second argument, the vertex colour, is passed through alone.
  check(device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2),
        "SetTextureStageState(COLOROP)");
  check(device_->SetVertexShader(kColouredFvf), "SetVertexShader");
  check(device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, kQuad, sizeof(ColouredVertex)),
        "DrawPrimitiveUP");
}

void Scene::draw_hud() {
  // Already in screen space: no fog, no depth test, textured and tinted.
  constexpr float kLeft = 16.0f, kTop = 404.0f, kRight = 272.0f, kBottom = 464.0f;
  // Positions are pixels on a 640x480 target, and an rhw of 1 means no perspective. Across, u runs
  // to 4 over 256 pixels, so the 64-texel checker repeats four times at one texel per pixel,
  // relying on Direct3D's default wrap addressing.
  constexpr ScreenVertex kPanel[] = {{kLeft, kTop, 0.0f, 1.0f, 0xFF40FF80, 0.0f, 0.0f},
                                     {kRight, kTop, 0.0f, 1.0f, 0xFF40C0FF, 4.0f, 0.0f},
                                     {kLeft, kBottom, 0.0f, 1.0f, 0xFF208040, 0.0f, 1.0f},
                                     {kRight, kBottom, 0.0f, 1.0f, 0xFF2060A0, 4.0f, 1.0f}};
  check(device_->SetRenderState(D3DRS_FOGENABLE, FALSE), "SetRenderState(FOGENABLE)");
  // Disabling the depth test also stops depth writes, so the panel covers everything already
  // drawn.
  check(device_->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE), "SetRenderState(ZENABLE)");
  check(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE),
        "SetRenderState(ALPHABLENDENABLE)");
  // The quad unbound the texture and bypassed it in the colour stage, so both settings are
  // restored before the panel is drawn.
  check(device_->SetTexture(0, checker_.get()), "SetTexture");
  check(device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE),
        "SetTextureStageState(COLOROP)");
  check(device_->SetVertexShader(kScreenFvf), "SetVertexShader");
  check(device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, kPanel, sizeof(ScreenVertex)),
        "DrawPrimitiveUP");
}

}  // namespace vorla::demo
