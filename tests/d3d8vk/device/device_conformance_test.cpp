// Direct3D 8 programs that are not the game, each drawn through the whole
// Vulkan device and through the system's own Direct3D 8, compared pixel by
// pixel within the reference tolerance: shader instructions, shading modes,
// texture updates and depth ranges where a program expects Direct3D 8's
// exact answer.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/shader/pixel/pixel_test_shaders.h"
#include "tests/shader/token_builder.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using namespace testing::reference;
using namespace vorla::shader::testing;

using Issue = std::optional<std::string> (*)(IDirect3DDevice8*, Frame&);
using testing::ColouredVertex;
using vorla::testing::Com;

struct ConformanceScene {
  Scene layout;  // the name and the edges that excuse pixels
  Issue issue;
  bool depth = false;  // an automatic D24S8 depth buffer on both sides
};

// The scene's own states from a known start: no lighting, culling, depth,
// blending or fog; stage 0 passes the diffuse colour on.
void plain_states(IDirect3DDevice8* device) {
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  device->SetRenderState(D3DRS_FOGENABLE, FALSE);
  device->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
  device->SetTexture(0, nullptr);
  device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  device->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
}

// Vertex shaders created for one scene, deleted with it.
class VertexShaders {
 public:
  explicit VertexShaders(IDirect3DDevice8* device) : device_(device) {}
  ~VertexShaders() {
    device_->SetVertexShader(D3DFVF_XYZ);
    for (DWORD handle : handles_) device_->DeleteVertexShader(handle);
  }
  VertexShaders(const VertexShaders&) = delete;
  VertexShaders& operator=(const VertexShaders&) = delete;

  // The handle, or zero when the device refused the shader.
  DWORD create(const DWORD* declaration, const ShaderTokens& tokens) {
    DWORD handle = 0;
    if (FAILED(device_->CreateVertexShader(declaration, reinterpret_cast<const DWORD*>(tokens.data()), &handle, 0))) return 0;
    handles_.push_back(handle);
    return handle;
  }

 private:
  IDirect3DDevice8* device_;
  std::vector<DWORD> handles_;
};

// Pixel x, y to clip space for `mad oPos, v0, c0, c1`: x / 16 - 1, 1 - y / 16.
void set_pixel_transform(IDirect3DDevice8* device) {
  const float transform[2][4] = {{2.0f / kSize, -2.0f / kSize, 1, 1}, {-1, 1, 0, 0}};
  device->SetVertexShaderConstant(0, transform, 2);
}

ShaderTokens vs11_with_position() {
  ShaderTokens vs(kVs11);
  vs.ins(op::kMad, {dst(kRasterOut, 0), src(kInput, 0), src(kConst, 0), src(kConst, 1)});
  return vs;
}

HRESULT draw_shader_quad(IDirect3DDevice8* device, const QuadRecord& quad, float z = 0.5f) {
  auto vertices = corners<ShaderSceneVertex>(quad, [](float x, float y, float u, float v, const QuadRecord& r) {
    return ShaderSceneVertex{x, y, 0.5f, r.diffuse, u, v};
  });
  for (ShaderSceneVertex& vertex : vertices) vertex.z = z;
  return device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices.data(), sizeof(ShaderSceneVertex));
}

// Eight tiles of 6x14 pixels, four in a row.
QuadRecord tile(int index) {
  const float x = static_cast<float>(8 * (index % 4) + 1);
  const float y = static_cast<float>(16 * (index / 4) + 1);
  return {x, y, x + 6, y + 14, 0, 0};
}

std::vector<QuadRecord> tiles(int count) {
  std::vector<QuadRecord> all;
  for (int i = 0; i < count; ++i) all.push_back(tile(i));
  return all;
}

// Opcodes the token builder does not name.
enum : uint16_t { kRsq = 7, kExp = 14, kLog = 15, kExpp = 78, kLogp = 79 };

Param rep(Param p, uint32_t c) { return p.swizzle(c, c, c, c); }

// Each vs.1.1 scalar instruction writes the colour of one tile from c4 and
// c5, whole or through a mask over a grey from c6.
struct ScalarCase {
  uint16_t opcode;
  Param source;
  uint32_t mask;
};
const ScalarCase kScalarCases[] = {
    {op::kRcp, rep(src(kConst, 4), 0), kXyzw},            // 1 / 2.5
    {kRsq, rep(src(kConst, 4), 1), kXyzw},                // 1 / sqrt(4)
    {kExp, rep(src(kConst, 4), 2), kXyzw},                // 2^-1
    {kLog, rep(src(kConst, 4), 3), kXyzw},                // log2(1.5)
    {kExpp, rep(src(kConst, 5), 0), kXyz},                // 2^floor(-0.5), fraction, 2^-0.5
    {kLogp, rep(src(kConst, 5), 1), kZ},                  // log2(1.5)
    {op::kRcp, src(kConst, 5), kXy},                      // no swizzle: the w component, 1 / 1.25
    {kRsq, rep(src(kConst, 5), 2).modifier(kNegate), kX}, // magnitude of -(-0.25)
};

std::optional<std::string> issue_scalar_instructions(IDirect3DDevice8* device, Frame& out) {
  VertexShaders shaders(device);
  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_REG(1, D3DVSDT_D3DCOLOR),
                               D3DVSD_REG(2, D3DVSDT_FLOAT2), D3DVSD_END()};
  const float constants[3][4] = {{2.5f, 4.0f, -1.0f, 1.5f}, {-0.5f, 1.5f, -0.25f, 1.25f}, {0.25f, 0.25f, 0.25f, 1}};
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF203040u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  set_pixel_transform(device);
  device->SetVertexShaderConstant(4, constants, 3);
  std::optional<std::string> failure;
  for (size_t i = 0; i < std::size(kScalarCases) && !failure; ++i) {
    const ScalarCase& c = kScalarCases[i];
    ShaderTokens vs = vs11_with_position();
    vs.ins(op::kMov, {dst(kColorOut, 0), src(kConst, 6)});
    vs.ins(c.opcode, {dst(kColorOut, 0, c.mask), c.source}).end();
    const DWORD handle = shaders.create(declaration, vs);
    if (handle == 0) {
      failure = "CreateVertexShader refused case " + std::to_string(i);
    } else {
      device->SetVertexShader(handle);
      if (FAILED(draw_shader_quad(device, tile(static_cast<int>(i))))) failure = "draw failed";
    }
  }
  device->EndScene();
  if (failure) return failure;
  return read_back_frame(device, out);
}

// Four tiles through one vs.1.0 program, fogged towards green by the fog
// factor each tile's constant c4 gives.
std::optional<std::string> issue_vs10_fog(IDirect3DDevice8* device, Frame& out) {
  VertexShaders shaders(device);
  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_REG(1, D3DVSDT_D3DCOLOR),
                               D3DVSD_REG(2, D3DVSDT_FLOAT2), D3DVSD_END()};
  ShaderTokens vs(0xFFFE0100);
  vs.ins(op::kMad, {dst(kRasterOut, 0), src(kInput, 0), src(kConst, 0), src(kConst, 1)})
      .ins(op::kMov, {dst(kColorOut, 0), src(kInput, 1)})
      .ins(op::kMov, {dst(kRasterOut, 1, kX), rep(src(kConst, 4), 0)})
      .end();
  const DWORD handle = shaders.create(declaration, vs);
  if (handle == 0) return "CreateVertexShader refused vs.1.0";
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF101010u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetRenderState(D3DRS_FOGENABLE, TRUE);
  device->SetRenderState(D3DRS_FOGCOLOR, 0xFF00FF00u);
  device->SetRenderState(D3DRS_FOGTABLEMODE, D3DFOG_NONE);
  device->SetRenderState(D3DRS_FOGVERTEXMODE, D3DFOG_NONE);
  set_pixel_transform(device);
  device->SetVertexShader(handle);
  std::optional<std::string> failure;
  const float factors[] = {1.0f, 0.75f, 0.25f, 0.0f};
  for (int i = 0; i < 4 && !failure; ++i) {
    const float fog[4] = {factors[i], 0, 0, 0};
    device->SetVertexShaderConstant(4, fog, 1);
    QuadRecord quad = tile(i);
    quad.diffuse = 0xFFC04080u;
    if (FAILED(draw_shader_quad(device, quad))) failure = "draw failed";
  }
  device->EndScene();
  if (failure) return failure;
  return read_back_frame(device, out);
}

// A 4x4 texel pattern: red rising along x, blue along y.
uint32_t first_texel(int x, int y) { return 0xFF000000u | uint32_t(64 * x + 32) << 16 | uint32_t(64 * y + 32); }

// Writes `colour` into `rect` of level 0 through a lock of that rectangle.
std::optional<std::string> fill_rect(IDirect3DTexture8* texture, const RECT& rect, DWORD flags, uint32_t colour) {
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, &rect, flags))) return "LockRect of a rectangle failed";
  for (LONG y = 0; y < rect.bottom - rect.top; ++y)
    for (LONG x = 0; x < rect.right - rect.left; ++x)
      reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch)[x] = colour;
  texture->UnlockRect(0);
  return std::nullopt;
}

// Three quads of one managed 4x4 texture, one texel to 2x5 pixels, in the
// frame after one that drew it: the first drawn as created, the second after a lock of the middle texels, the third
// after a lock of the lower half that only AddDirtyRect announces. Each draw
// must see every update made before it and none made after.
std::optional<std::string> issue_managed_updates(IDirect3DDevice8* device, Frame& out) {
  IDirect3DTexture8* created = nullptr;
  if (FAILED(device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created)))
    return "CreateTexture failed";
  const vorla::testing::Com<IDirect3DTexture8> texture(created);
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return "LockRect failed";
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch)[x] = first_texel(x, y);
  texture->UnlockRect(0);

  device->BeginScene();
  plain_states(device);
  device->SetTexture(0, texture.get());
  device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MIPFILTER, D3DTEXF_NONE);
  device->SetVertexShader(kSceneFvf);
  const auto draw = [&](float left) {
    // Half a pixel up and left, so that texel edges fall between pixel centres.
    const QuadRecord quad{left - 0.5f, 5.5f, left + 7.5f, 25.5f, 0xFFFFFFFFu, 0};
    const auto vertices = corners<D3dVertex>(quad, [](float x, float y, float u, float v, const QuadRecord& r) {
      return D3dVertex{x, y, 0.5f, 1.0f, r.diffuse, r.specular, u, v};
    });
    return device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices.data(), sizeof(D3dVertex));
  };
  // A frame that makes the texture resident before the one that updates it.
  std::optional<std::string> failure;
  if (FAILED(draw(2))) failure = "draw of the first frame failed";
  device->EndScene();
  device->Present(nullptr, nullptr, nullptr, nullptr);
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  if (!failure && FAILED(draw(2))) failure = "first draw failed";
  if (!failure) failure = fill_rect(texture.get(), RECT{1, 1, 3, 3}, 0, 0xFFFFFF00u);
  if (!failure && FAILED(draw(12))) failure = "second draw failed";
  const RECT lower{0, 2, 4, 4};
  if (!failure) failure = fill_rect(texture.get(), lower, D3DLOCK_NO_DIRTY_UPDATE, 0xFF00FFFFu);
  if (!failure && FAILED(texture->AddDirtyRect(&lower))) failure = "AddDirtyRect failed";
  if (!failure && FAILED(draw(22))) failure = "third draw failed";
  device->EndScene();
  device->SetTexture(0, nullptr);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// Writes `colour` into the whole of level 0 through a lock without a
// rectangle, and `pattern` where it is given.
std::optional<std::string> fill_level(IDirect3DTexture8* texture, DWORD flags, uint32_t (*pattern)(int, int)) {
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, flags))) return "LockRect of the level failed";
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch)[x] = pattern(x, y);
  texture->UnlockRect(0);
  return std::nullopt;
}

Com<IDirect3DTexture8> texture_of(IDirect3DDevice8* device, DWORD usage, D3DPOOL pool) {
  IDirect3DTexture8* created = nullptr;
  device->CreateTexture(4, 4, 1, usage, D3DFMT_A8R8G8B8, pool, &created);
  return Com<IDirect3DTexture8>(created);
}

// Stage 0 shows the texture, texel for texel.
void point_sampled(IDirect3DDevice8* device, IDirect3DTexture8* texture) {
  device->SetTexture(0, texture);
  device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_POINT);
  device->SetTextureStageState(0, D3DTSS_MIPFILTER, D3DTEXF_NONE);
  device->SetVertexShader(kSceneFvf);
}

// A 4x4 texture over 8x12 pixels at `left`, `top`; texel edges fall between
// pixel centres.
HRESULT draw_texels(IDirect3DDevice8* device, float left, float top) {
  const QuadRecord quad{left - 0.5f, top - 0.5f, left + 7.5f, top + 11.5f, 0xFFFFFFFFu, 0};
  const auto vertices = corners<D3dVertex>(quad, [](float x, float y, float u, float v, const QuadRecord& r) {
    return D3dVertex{x, y, 0.5f, 1.0f, r.diffuse, r.specular, u, v};
  });
  return device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices.data(), sizeof(D3dVertex));
}

std::vector<QuadRecord> texel_quads(int rows) {
  std::vector<QuadRecord> quads;
  for (int row = 0; row < rows; ++row)
    for (const float left : {2.0f, 12.0f, 22.0f}) {
      const float top = 2.0f + 16.0f * static_cast<float>(row);
      quads.push_back({left - 0.5f, top - 0.5f, left + 7.5f, top + 11.5f, 0, 0});
    }
  return quads;
}

uint32_t yellow(int, int) { return 0xFFFFFF00u; }

// A system-memory texture copied into a default-pool one by UpdateTexture,
// drawn after each copy: the whole level first; then a lock of the middle
// texels after changes the program did not announce (NO_DIRTY_UPDATE), so
// that only the middle is copied; then the lower half announced by
// AddDirtyRect.
std::optional<std::string> issue_dirty_rectangle_copies(IDirect3DDevice8* device, Frame& out) {
  const Com<IDirect3DTexture8> source = texture_of(device, 0, D3DPOOL_SYSTEMMEM);
  const Com<IDirect3DTexture8> target = texture_of(device, 0, D3DPOOL_DEFAULT);
  if (!source || !target) return "CreateTexture failed";
  std::optional<std::string> failure = fill_level(source.get(), 0, first_texel);
  if (!failure && FAILED(device->UpdateTexture(source.get(), target.get()))) failure = "first UpdateTexture failed";
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  point_sampled(device, target.get());
  if (!failure && FAILED(draw_texels(device, 2, 2))) failure = "first draw failed";
  if (!failure) failure = fill_level(source.get(), D3DLOCK_NO_DIRTY_UPDATE, yellow);
  if (!failure) failure = fill_rect(source.get(), RECT{1, 1, 3, 3}, 0, 0xFFFF0000u);
  if (!failure && FAILED(device->UpdateTexture(source.get(), target.get()))) failure = "second UpdateTexture failed";
  if (!failure && FAILED(draw_texels(device, 12, 2))) failure = "second draw failed";
  const RECT lower{0, 2, 4, 4};
  if (!failure && FAILED(source->AddDirtyRect(&lower))) failure = "AddDirtyRect failed";
  if (!failure && FAILED(device->UpdateTexture(source.get(), target.get()))) failure = "third UpdateTexture failed";
  if (!failure && FAILED(draw_texels(device, 22, 2))) failure = "third draw failed";
  device->EndScene();
  device->SetTexture(0, nullptr);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// A managed texture drawn, its video copy given up by
// ResourceManagerDiscardBytes, drawn again and after a lock of its right
// half; a dynamic texture filled through a discarding lock and then through
// a lock of its top left quarter.
std::optional<std::string> issue_managed_and_dynamic_updates(IDirect3DDevice8* device, Frame& out) {
  const Com<IDirect3DTexture8> managed = texture_of(device, 0, D3DPOOL_MANAGED);
  const Com<IDirect3DTexture8> dynamic = texture_of(device, D3DUSAGE_DYNAMIC, D3DPOOL_DEFAULT);
  if (!managed || !dynamic) return "CreateTexture failed";
  std::optional<std::string> failure = fill_level(managed.get(), 0, first_texel);
  device->BeginScene();
  plain_states(device);
  point_sampled(device, managed.get());
  if (!failure && FAILED(draw_texels(device, 2, 2))) failure = "first managed draw failed";
  device->EndScene();
  device->Present(nullptr, nullptr, nullptr, nullptr);
  if (!failure && FAILED(device->ResourceManagerDiscardBytes(0))) failure = "ResourceManagerDiscardBytes failed";
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  if (!failure && FAILED(draw_texels(device, 2, 2))) failure = "managed draw after the discard failed";
  if (!failure && FAILED(draw_texels(device, 12, 2))) failure = "second managed draw failed";
  if (!failure) failure = fill_rect(managed.get(), RECT{2, 0, 4, 4}, 0, 0xFF00FFFFu);
  if (!failure && FAILED(draw_texels(device, 22, 2))) failure = "managed draw after the lock failed";

  if (!failure) failure = fill_level(dynamic.get(), D3DLOCK_DISCARD, first_texel);
  point_sampled(device, dynamic.get());
  if (!failure && FAILED(draw_texels(device, 2, 18))) failure = "first dynamic draw failed";
  if (!failure) failure = fill_rect(dynamic.get(), RECT{0, 0, 2, 2}, 0, 0xFF0000FFu);
  if (!failure && FAILED(draw_texels(device, 12, 18))) failure = "dynamic draw after the lock failed";
  device->EndScene();
  device->SetTexture(0, nullptr);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// Rows of two quads of four coloured corners, a fan on the left and a strip
// on the right, in each shading mode: flat (each triangle takes its first
// vertex's colour), Gouraud, Phong (which Direct3D 8 draws as Gouraud), and
// flat again through a pixel shader (fan) and a vertex shader (strip).
constexpr uint32_t kCornerColours[] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
constexpr float kShadingRow = 8.0f;

struct ShadingRow {
  DWORD mode;
  bool shaders;
};
constexpr ShadingRow kShadingRows[] = {
    {D3DSHADE_FLAT, false}, {D3DSHADE_GOURAUD, false}, {D3DSHADE_PHONG, false}, {D3DSHADE_FLAT, true}};

std::optional<std::string> issue_shading(IDirect3DDevice8* device, Frame& out) {
  VertexShaders vertex_shaders(device);
  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_REG(1, D3DVSDT_D3DCOLOR),
                               D3DVSD_REG(2, D3DVSDT_FLOAT2), D3DVSD_END()};
  ShaderTokens vs = vs11_with_position();
  vs.ins(op::kMov, {dst(kColorOut, 0), src(kInput, 1)}).end();
  const DWORD vertex_shader = vertex_shaders.create(declaration, vs);
  if (vertex_shader == 0) return "CreateVertexShader refused";
  ShaderTokens ps(ps1(1));
  ps.ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)}).end();
  DWORD pixel_shader = 0;
  if (FAILED(device->CreatePixelShader(reinterpret_cast<const DWORD*>(ps.data()), &pixel_shader)))
    return "CreatePixelShader refused";

  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  set_pixel_transform(device);
  std::optional<std::string> failure;
  for (size_t row = 0; row < std::size(kShadingRows) && !failure; ++row) {
    const ShadingRow& shading = kShadingRows[row];
    if (FAILED(device->SetRenderState(D3DRS_SHADEMODE, shading.mode))) failure = "SetRenderState(SHADEMODE) failed";
    const float top = 1.0f + kShadingRow * static_cast<float>(row);
    const float bottom = top + kShadingRow - 2.0f;
    const auto vertex = [&](float x, float y, int corner) { return ColouredVertex{x, y, 0.5f, 1, kCornerColours[corner]}; };
    const ColouredVertex fan[] = {vertex(1, top, 0), vertex(15, top, 1), vertex(15, bottom, 2), vertex(1, bottom, 3)};
    device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
    device->SetPixelShader(shading.shaders ? pixel_shader : 0);
    if (!failure && FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLEFAN, 2, fan, sizeof(ColouredVertex))))
      failure = "fan draw failed";
    device->SetPixelShader(0);
    if (shading.shaders) {
      device->SetVertexShader(vertex_shader);
      const auto shaded = [&](float x, float y, int corner) {
        return ShaderSceneVertex{x, y, 0.5f, kCornerColours[corner], 0, 0};
      };
      const ShaderSceneVertex strip[] = {shaded(17, top, 0), shaded(31, top, 1), shaded(17, bottom, 3),
                                         shaded(31, bottom, 2)};
      if (!failure && FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, strip, sizeof(ShaderSceneVertex))))
        failure = "strip draw failed";
    } else {
      const ColouredVertex strip[] = {vertex(17, top, 0), vertex(31, top, 1), vertex(17, bottom, 3),
                                      vertex(31, bottom, 2)};
      if (!failure && FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, strip, sizeof(ColouredVertex))))
        failure = "strip draw failed";
    }
  }
  device->EndScene();
  device->DeletePixelShader(pixel_shader);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// The quads and diagonals of the shading rows.
Scene shading_layout() {
  Scene scene{"flat_gouraud_and_phong_fans_and_strips", 0xFF000000u, {}, {}};
  for (size_t row = 0; row < std::size(kShadingRows); ++row) {
    const float top = 1.0f + kShadingRow * static_cast<float>(row);
    const float bottom = top + kShadingRow - 2.0f;
    scene.quads.push_back({1, top, 15, bottom, 0, 0});
    scene.quads.push_back({17, top, 31, bottom, 0, 0});
    scene.lines.push_back({1, top, 15, bottom});
    scene.lines.push_back({17, bottom, 31, top});
  }
  return scene;
}

// Whole-target clears: a count without rectangles clears everything, and an
// inverted rectangle beside a proper one clears nothing.
std::optional<std::string> issue_clears(IDirect3DDevice8* device, Frame& out) {
  if (FAILED(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0))) return "Clear failed";
  if (FAILED(device->Clear(1, nullptr, D3DCLEAR_TARGET, 0xFFC00000u, 1.0f, 0)))
    return "Clear of a count without rectangles failed";
  const D3DRECT rects[] = {{20, 4, 10, 12}, {4, 4, 12, 12}};
  if (FAILED(device->Clear(2, rects, D3DCLEAR_TARGET, 0xFF00C000u, 1.0f, 0)))
    return "Clear with an inverted rectangle failed";
  return read_back_frame(device, out);
}

// ps.1.1 with a co-issued cnd pair on r0.a, the colour half first or the
// alpha half first; the alpha half writes the register the colour half
// tests, so the colour half must read r0.a as it was before the pair.
ShaderTokens coissued_cnd(bool alpha_first) {
  ShaderTokens ps(ps1(1));
  const auto def = [&](uint32_t n, float x, float y, float z, float w) {
    ps.ins(op::kDef, {dst(kConst, n), float_bits(x), float_bits(y), float_bits(z), float_bits(w)});
  };
  def(0, 1.0f, 0.25f, 0.0f, 0.75f);
  def(1, 0.0f, 0.5f, 1.0f, 0.25f);
  const Param condition = rep(src(kTemp, 0), 3);
  ps.ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)});
  const auto colour = [&](bool co) {
    ps.ins(op::kCnd, {dst(kTemp, 0, kXyz), condition, src(kConst, 0), src(kConst, 1)}, co ? 1u << 30 : 0);
  };
  const auto alpha = [&](bool co) {
    ps.ins(op::kCnd, {dst(kTemp, 0, kW), condition, src(kConst, 1), src(kConst, 0)}, co ? 1u << 30 : 0);
  };
  if (alpha_first) {
    alpha(false);
    colour(true);
  } else {
    colour(false);
    alpha(true);
  }
  ps.end();
  return ps;
}

// Four tiles blended over grey: each order of the pair, with r0.a above and
// below one half.
std::optional<std::string> issue_coissued_cnd(IDirect3DDevice8* device, Frame& out) {
  DWORD shaders[2] = {};
  for (int order = 0; order < 2; ++order) {
    const ShaderTokens ps = coissued_cnd(order == 1);
    if (FAILED(device->CreatePixelShader(reinterpret_cast<const DWORD*>(ps.data()), &shaders[order])))
      return "CreatePixelShader refused order " + std::to_string(order);
  }
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF808080u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  std::optional<std::string> failure;
  for (int i = 0; i < 4 && !failure; ++i) {
    device->SetPixelShader(shaders[i / 2]);
    const QuadRecord q = tile(i);
    const uint32_t colour = (i % 2 == 0 ? 0xC0000000u : 0x40000000u) | 0x00406080u;
    const ColouredVertex quad[] = {{q.x0, q.y0, 0.5f, 1, colour}, {q.x1, q.y0, 0.5f, 1, colour},
                                   {q.x0, q.y1, 0.5f, 1, colour}, {q.x1, q.y1, 0.5f, 1, colour}};
    if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(ColouredVertex)))) failure = "draw failed";
  }
  device->EndScene();
  device->SetPixelShader(0);
  for (DWORD shader : shaders) device->DeletePixelShader(shader);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// A quad drawn from a vertex buffer, its stream unbound with (NULL, 0) after
// the draw, bound again with its stride, and the quad drawn again.
std::optional<std::string> issue_kept_stride(IDirect3DDevice8* device, Frame& out) {
  const QuadRecord q{6, 6, 26, 26, 0, 0};
  const ColouredVertex quad[] = {{q.x0, q.y0, 0.5f, 1, 0xFFFF8000u}, {q.x1, q.y0, 0.5f, 1, 0xFF00FF80u},
                                 {q.x0, q.y1, 0.5f, 1, 0xFF8000FFu}, {q.x1, q.y1, 0.5f, 1, 0xFFFFFFFFu}};
  IDirect3DVertexBuffer8* created = nullptr;
  if (FAILED(device->CreateVertexBuffer(sizeof quad, D3DUSAGE_WRITEONLY, 0, D3DPOOL_MANAGED, &created)))
    return "CreateVertexBuffer failed";
  const vorla::testing::Com<IDirect3DVertexBuffer8> buffer(created);
  BYTE* bytes = nullptr;
  if (FAILED(buffer->Lock(0, sizeof quad, &bytes, 0))) return "Lock failed";
  std::memcpy(bytes, quad, sizeof quad);
  buffer->Unlock();
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  std::optional<std::string> failure;
  if (FAILED(device->SetStreamSource(0, buffer.get(), sizeof(ColouredVertex))) ||
      FAILED(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2)) || FAILED(device->SetStreamSource(0, nullptr, 0)) ||
      FAILED(device->SetStreamSource(0, buffer.get(), sizeof(ColouredVertex))) ||
      FAILED(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2)))
    failure = "a draw or SetStreamSource failed";
  device->EndScene();
  device->SetStreamSource(0, nullptr, 0);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// Pixel shaders 1.x, one program a tile: each row its own instructions,
// source modifiers, result shifts, saturation, write masks and constants,
// over a 2x2 texture at stages 0 and 1 (no texel edge falls on a pixel
// centre of a tile) and blended by their alpha over grey, so that alpha
// results show. A row's coordinates run from u0 to u0 + 1 across its tile.
struct PixelRow {
  uint32_t version;
  void (*body)(ShaderTokens&);
  float u0 = 0.0f;
};

void def(ShaderTokens& ps, uint32_t n, float x, float y, float z, float w) {
  ps.ins(op::kDef, {dst(kConst, n), float_bits(x), float_bits(y), float_bits(z), float_bits(w)});
}

const PixelRow kPixelRows[] = {
    // The texture modulated by the diffuse colour.
    {ps1(1), [](ShaderTokens& ps) { ps.ins(op::kTex, {dst(kTexture, 0)}).ins(op::kMul, {dst(kTemp, 0), src(kTexture, 0), src(kInput, 0)}); }},
    // lrp between the diffuse colour and a constant set through the API (c1).
    {ps1(1), [](ShaderTokens& ps) {
       def(ps, 0, 0.25f, 0.5f, 0.75f, 0.5f);
       ps.ins(pop::kLrp, {dst(kTemp, 0), src(kConst, 0), src(kInput, 0), src(kConst, 1)});
     }},
    // dp3 of a signed-scaled colour, replicated.
    {ps1(1), [](ShaderTokens& ps) {
       def(ps, 0, 0.5f, -0.25f, -0.75f, 0.0f);
       ps.ins(op::kDp3, {dst(kTemp, 0), src(kInput, 0).modifier(kSignedScale), src(kConst, 0)});
     }},
    // A doubled, saturated mad of a negated colour into the colour only.
    {ps1(1), [](ShaderTokens& ps) {
       def(ps, 0, 1.5f, 0.75f, -2.0f, 0.6f);
       def(ps, 2, 0.25f, 0.9f, 0.1f, 0.0f);
       ps.ins(op::kMov, {dst(kTemp, 0), src(kConst, 0)})
           .ins(op::kMad, {dst(kTemp, 0, kXyz).shift(1).saturate(), src(kInput, 0).modifier(kNegate), src(kConst, 0), src(kConst, 2)});
     }},
    // sub of a biased colour, halved.
    {ps1(1), [](ShaderTokens& ps) {
       def(ps, 0, 0.9f, 0.6f, 0.3f, 1.0f);
       ps.ins(pop::kSub, {dst(kTemp, 0).shift(-1), src(kConst, 0), src(kInput, 0).modifier(kBias)});
     }},
    // cmp per component on signs, zero taking the first choice.
    {ps1(2), [](ShaderTokens& ps) {
       def(ps, 0, -0.5f, 0.5f, 0.0f, -1.0f);
       def(ps, 2, 1.0f, 0.8f, 0.6f, 0.9f);
       def(ps, 3, 0.1f, 0.2f, 0.3f, 0.4f);
       ps.ins(op::kCmp, {dst(kTemp, 0), src(kConst, 0), src(kConst, 2), src(kConst, 3)});
     }},
    // cnd on the complemented alpha, then the alpha alone from the texture.
    {ps1(3), [](ShaderTokens& ps) {
       def(ps, 0, 0.9f, 0.1f, 0.5f, 0.8f);
       def(ps, 2, 0.2f, 0.7f, 0.3f, 0.3f);
       ps.ins(op::kTex, {dst(kTexture, 0)})
           .ins(op::kMov, {dst(kTemp, 0), src(kInput, 0).modifier(kComplement)})
           .ins(op::kCnd, {dst(kTemp, 0, kXyz), rep(src(kTemp, 0), 3), src(kConst, 0), src(kConst, 2)})
           .ins(op::kMov, {dst(kTemp, 0, kW), rep(src(kTexture, 0), 2)});
     }},
    // ps.1.4: stage 0 sampled into r0, doubled through the source modifier,
    // saturated.
    {ps(1, 4), [](ShaderTokens& ps) {
       def(ps, 0, 0.75f, 0.5f, 0.25f, 1.0f);
       ps.ins(op::kTex, {dst(kTemp, 0), src(kTexture, 0)})
           .ins(op::kMul, {dst(kTemp, 0).saturate(), src(kTemp, 0).modifier(kTimesTwo), src(kConst, 0)});
     }},
};

// Texture addressing: dependent reads through texreg2ar and texreg2gb, the
// coordinates as a colour (texcoord, texcrd), texkill on negative ones, and
// a ps.1.4 dependent read across the phase.
const PixelRow kPixelTextureRows[] = {
    {ps1(1), [](ShaderTokens& ps) {
       ps.ins(op::kTex, {dst(kTexture, 0)}).ins(pop::kTexreg2ar, {dst(kTexture, 1), src(kTexture, 0)})
           .ins(op::kMov, {dst(kTemp, 0), src(kTexture, 1)});
     }},
    {ps1(1), [](ShaderTokens& ps) {
       ps.ins(op::kTex, {dst(kTexture, 0)}).ins(pop::kTexreg2gb, {dst(kTexture, 1), src(kTexture, 0)})
           .ins(op::kMov, {dst(kTemp, 0), src(kTexture, 1)});
     }},
    {ps1(1), [](ShaderTokens& ps) {
       def(ps, 0, 0.0f, 0.0f, 0.5f, 0.75f);
       ps.ins(op::kTexcoord, {dst(kTexture, 0)}).ins(op::kAdd, {dst(kTemp, 0), src(kTexture, 0), src(kConst, 0)});
     }},
    {ps1(1),
     [](ShaderTokens& ps) {
       ps.ins(op::kTexkill, {dst(kTexture, 0)}).ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)});
     },
     -0.5f},
    {ps(1, 4), [](ShaderTokens& ps) {
       def(ps, 0, 0.2f, 0.4f, 0.6f, 0.8f);
       ps.ins(pop::kTexcrd, {dst(kTemp, 0, kXyz), src(kTexture, 0)}).ins(op::kMov, {dst(kTemp, 0, kW), src(kConst, 0)});
     }},
    {ps(1, 4), [](ShaderTokens& ps) {
       def(ps, 0, 0.9f, 0.9f, 0.0f, 0.0f);
       ps.ins(pop::kTexcrd, {dst(kTemp, 1, kXyz), src(kTexture, 0)})
           .ins(op::kMul, {dst(kTemp, 1, kXyz), src(kTemp, 1), src(kConst, 0)})
           .ins(op::kPhase, {})
           .ins(pop::kTexld, {dst(kTemp, 0), src(kTemp, 1)})
           .ins(op::kMul, {dst(kTemp, 0), src(kTemp, 0), src(kInput, 0)});
     }},
};

// Modified constants, which Direct3D 8 validates before ps.1.4.
const PixelRow kModifiedConstantRows[] = {
    {ps1(1), [](ShaderTokens& ps) {
       def(ps, 2, 0.25f, 0.5f, 0.125f, -0.5f);
       ps.ins(op::kAdd, {dst(kTemp, 0), src(kInput, 0), src(kConst, 2).modifier(kNegate)});
     }},
    {ps1(2), [](ShaderTokens& ps) {
       def(ps, 0, 0.75f, 0.25f, 1.0f, 0.875f);
       ps.ins(op::kMul, {dst(kTemp, 0), src(kInput, 0), src(kConst, 0).modifier(kSignedScale)});
     }},
    {ps1(3), [](ShaderTokens& ps) {
       // c1 is set through the API beyond 1 in red: it reads as 1 before its modifiers.
       ps.ins(op::kAdd, {dst(kTemp, 0), src(kInput, 0), src(kConst, 1).modifier(kBias | kNegate)});
     }},
};

struct TexturedVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};

std::optional<std::string> draw_pixel_rows(IDirect3DDevice8* device, std::span<const PixelRow> rows, Frame& out) {
  IDirect3DTexture8* created = nullptr;
  if (FAILED(device->CreateTexture(2, 2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created))) return "CreateTexture failed";
  vorla::testing::Com<IDirect3DTexture8> texture(created);
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return "LockRect failed";
  const uint32_t texels[2][2] = {{0xFFE02010u, 0x8010C040u}, {0x40304080u, 0xC0F0F0F0u}};
  for (int y = 0; y < 2; ++y) std::memcpy(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch, texels[y], 8);
  texture->UnlockRect(0);
  std::vector<DWORD> shaders;
  const auto release = [&] {
    device->SetPixelShader(0);
    device->SetTexture(0, nullptr);
    device->SetTexture(1, nullptr);
    for (DWORD shader : shaders) device->DeletePixelShader(shader);
  };
  for (size_t row = 0; row < rows.size(); ++row) {
    ShaderTokens ps(rows[row].version);
    rows[row].body(ps);
    ps.end();
    DWORD handle = 0;
    if (FAILED(device->CreatePixelShader(reinterpret_cast<const DWORD*>(ps.data()), &handle))) {
      release();
      return "CreatePixelShader refused row " + std::to_string(row);
    }
    shaders.push_back(handle);
  }
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF808080u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetTexture(0, texture.get());
  device->SetTexture(1, texture.get());
  device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
  // Beyond -1..1 in red, as the c0 of the mad row: both read as 1.
  const float api_constant[4] = {1.1f, 0.1f, 0.4f, 0.7f};
  device->SetPixelShaderConstant(1, api_constant, 1);
  std::optional<std::string> failure;
  for (size_t row = 0; row < shaders.size() && !failure; ++row) {
    device->SetPixelShader(shaders[row]);
    const QuadRecord q = tile(static_cast<int>(row));
    const uint32_t colour = 0xC0A06030u;
    const float u0 = rows[row].u0;
    const float u1 = u0 + 1.0f;
    const TexturedVertex quad[] = {{q.x0, q.y0, 0.5f, 1, colour, u0, 0}, {q.x1, q.y0, 0.5f, 1, colour, u1, 0},
                                   {q.x0, q.y1, 0.5f, 1, colour, u0, 1}, {q.x1, q.y1, 0.5f, 1, colour, u1, 1}};
    if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(TexturedVertex))))
      failure = "draw failed on row " + std::to_string(row);
  }
  device->EndScene();
  release();
  if (failure) return failure;
  return read_back_frame(device, out);
}

std::optional<std::string> issue_pixel_shader_table(IDirect3DDevice8* device, Frame& out) {
  return draw_pixel_rows(device, kPixelRows, out);
}

std::optional<std::string> issue_pixel_texture_table(IDirect3DDevice8* device, Frame& out) {
  return draw_pixel_rows(device, kPixelTextureRows, out);
}

std::optional<std::string> issue_modified_constants(IDirect3DDevice8* device, Frame& out) {
  return draw_pixel_rows(device, kModifiedConstantRows, out);
}

// Texture addressing that reads 3-component coordinate sets: a 2x2 texture of
// normals at stage 0 (coordinate set 0 runs across the tile), a 2x2 texture
// of colours at stages 1 to 3, and sets 1 to 3 carrying one vector each per
// quad. The normals' components, scaled to -1..1 and wrapped, fall inside a
// texel of the colour texture, never on its edge.
struct MatrixVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
  float rows[3][3];
};
constexpr DWORD kMatrixFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX4 | D3DFVF_TEXCOORDSIZE2(0) |
                             D3DFVF_TEXCOORDSIZE3(1) | D3DFVF_TEXCOORDSIZE3(2) | D3DFVF_TEXCOORDSIZE3(3);
constexpr uint32_t kNormalTexels[] = {0xFFE030F0u, 0xFF30E0C8u, 0xFFF0F0E0u, 0xFF3838D0u};
constexpr uint32_t kColourTexels[] = {0xFFFF4020u, 0xFF20C040u, 0xFF4060FFu, 0xFFE0E0E0u};

struct MatrixRow {
  uint32_t version;
  void (*body)(ShaderTokens&);
  float rows[3][3];  // coordinate sets 1 to 3
};

const MatrixRow kMatrixRows[] = {
    // A 3x2 matrix picks a texel of stage 2 at the normal's x and y.
    {ps1(1),
     [](ShaderTokens& ps) {
       ps.ins(op::kTex, {dst(kTexture, 0)})
           .ins(pop::kTexm3x2pad, {dst(kTexture, 1), src(kTexture, 0).modifier(kSignedScale)})
           .ins(pop::kTexm3x2tex, {dst(kTexture, 2), src(kTexture, 0).modifier(kSignedScale)})
           .ins(op::kMov, {dst(kTemp, 0), src(kTexture, 2)});
     },
     {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}},
    // A 3x3 matrix of halves: the halved normal as a colour.
    {ps1(2),
     [](ShaderTokens& ps) {
       ps.ins(op::kTex, {dst(kTexture, 0)})
           .ins(pop::kTexm3x3pad, {dst(kTexture, 1), src(kTexture, 0).modifier(kSignedScale)})
           .ins(pop::kTexm3x3pad, {dst(kTexture, 2), src(kTexture, 0).modifier(kSignedScale)})
           .ins(pop::kTexm3x3, {dst(kTexture, 3), src(kTexture, 0).modifier(kSignedScale)})
           .ins(op::kMov, {dst(kTemp, 0), src(kTexture, 3)});
     },
     {{0.5f, 0, 0}, {0, 0.5f, 0}, {0, 0, 0.5f}}},
    // A dot product of set 1 and the normal, in every component.
    {ps1(3),
     [](ShaderTokens& ps) {
       ps.ins(op::kTex, {dst(kTexture, 0)})
           .ins(pop::kTexdp3, {dst(kTexture, 1), src(kTexture, 0).modifier(kSignedScale)})
           .ins(op::kMov, {dst(kTemp, 0), src(kTexture, 1)});
     },
     {{0.25f, 0.25f, 0.5f}, {0, 0, 0}, {0, 0, 0}}},
    // bem offsets stage 1's lookup by the texel of stage 0 through stage 1's
    // bump matrix (halves), from c0.
    {ps(1, 4),
     [](ShaderTokens& ps) {
       def(ps, 0, 0.125f, 0.125f, 0.0f, 0.0f);
       ps.ins(pop::kTexld, {dst(kTemp, 0), src(kTexture, 0)})
           .ins(op::kBem, {dst(kTemp, 1, kX | kY), src(kConst, 0), src(kTemp, 0)})
           .ins(op::kMov, {dst(kTemp, 1, kZ), src(kConst, 0)})
           .ins(op::kPhase, {})
           .ins(pop::kTexld, {dst(kTemp, 1), src(kTemp, 1)})
           .ins(op::kMov, {dst(kTemp, 0), src(kTemp, 1)});
     },
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
};

std::optional<std::string> fill_2x2(IDirect3DDevice8* device, const uint32_t (&texels)[4], Com<IDirect3DTexture8>& out) {
  IDirect3DTexture8* created = nullptr;
  if (FAILED(device->CreateTexture(2, 2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created))) return "CreateTexture failed";
  out.reset(created);
  D3DLOCKED_RECT locked{};
  if (FAILED(out->LockRect(0, &locked, nullptr, 0))) return "LockRect failed";
  for (int y = 0; y < 2; ++y) std::memcpy(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch, &texels[2 * y], 8);
  out->UnlockRect(0);
  return std::nullopt;
}

std::optional<std::string> issue_texture_matrix_rows(IDirect3DDevice8* device, Frame& out) {
  Com<IDirect3DTexture8> normals;
  Com<IDirect3DTexture8> colours;
  if (auto failure = fill_2x2(device, kNormalTexels, normals)) return failure;
  if (auto failure = fill_2x2(device, kColourTexels, colours)) return failure;
  std::vector<DWORD> shaders;
  std::optional<std::string> failure;
  for (size_t row = 0; row < std::size(kMatrixRows) && !failure; ++row) {
    ShaderTokens ps(kMatrixRows[row].version);
    kMatrixRows[row].body(ps);
    ps.end();
    DWORD handle = 0;
    if (FAILED(device->CreatePixelShader(reinterpret_cast<const DWORD*>(ps.data()), &handle)))
      failure = "CreatePixelShader refused row " + std::to_string(row);
    else
      shaders.push_back(handle);
  }
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF808080u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetTexture(0, normals.get());
  for (DWORD stage = 1; stage < 4; ++stage) device->SetTexture(stage, colours.get());
  const float half = 0.5f;
  const float none = 0.0f;
  device->SetTextureStageState(1, D3DTSS_BUMPENVMAT00, std::bit_cast<DWORD>(half));
  device->SetTextureStageState(1, D3DTSS_BUMPENVMAT01, std::bit_cast<DWORD>(none));
  device->SetTextureStageState(1, D3DTSS_BUMPENVMAT10, std::bit_cast<DWORD>(none));
  device->SetTextureStageState(1, D3DTSS_BUMPENVMAT11, std::bit_cast<DWORD>(half));
  device->SetVertexShader(kMatrixFvf);
  for (size_t row = 0; row < shaders.size() && !failure; ++row) {
    device->SetPixelShader(shaders[row]);
    const QuadRecord q = tile(static_cast<int>(row));
    const auto vertex = [&](float x, float y, float u, float v) {
      MatrixVertex m{x, y, 0.5f, 1, 0xFFFFFFFFu, u, v, {}};
      std::memcpy(m.rows, kMatrixRows[row].rows, sizeof m.rows);
      return m;
    };
    const MatrixVertex quad[] = {vertex(q.x0, q.y0, 0, 0), vertex(q.x1, q.y0, 1, 0), vertex(q.x0, q.y1, 0, 1),
                                 vertex(q.x1, q.y1, 1, 1)};
    if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(MatrixVertex))))
      failure = "draw failed on row " + std::to_string(row);
  }
  device->EndScene();
  device->SetPixelShader(0);
  for (DWORD stage = 0; stage < 4; ++stage) device->SetTexture(stage, nullptr);
  for (DWORD shader : shaders) device->DeletePixelShader(shader);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// texdepth replaces a quad's depth with r5.r / r5.g: two quads drawn at
// 0.9 behind a band at 0.5, one given 0.25 (in front of the band), one 0.75.
std::optional<std::string> issue_replaced_depth(IDirect3DDevice8* device, Frame& out) {
  std::vector<DWORD> shaders;
  for (const float depth : {0.25f, 0.75f}) {
    ShaderTokens tokens(ps(1, 4));
    def(tokens, 0, depth, 1.0f, 0.0f, 0.0f);
    tokens.ins(op::kMov, {dst(kTemp, 5, kX | kY), src(kConst, 0)})
        .ins(op::kPhase, {})
        .ins(op::kTexdepth, {dst(kTemp, 5)})
        .ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)})
        .end();
    DWORD handle = 0;
    if (FAILED(device->CreatePixelShader(reinterpret_cast<const DWORD*>(tokens.data()), &handle))) {
      for (DWORD shader : shaders) device->DeletePixelShader(shader);
      return "CreatePixelShader refused texdepth";
    }
    shaders.push_back(handle);
  }
  device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  const auto quad = [&](const QuadRecord& q, float z, uint32_t colour) {
    const ColouredVertex v[] = {{q.x0, q.y0, z, 1, colour}, {q.x1, q.y0, z, 1, colour},
                                {q.x0, q.y1, z, 1, colour}, {q.x1, q.y1, z, 1, colour}};
    return device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(ColouredVertex));
  };
  std::optional<std::string> failure;
  if (FAILED(quad({0, 10, 32, 22, 0, 0}, 0.5f, 0xFF0000C0u))) failure = "band draw failed";
  for (size_t i = 0; i < shaders.size() && !failure; ++i) {
    device->SetPixelShader(shaders[i]);
    const float left = 4.0f + 14.0f * static_cast<float>(i);
    if (FAILED(quad({left, 4, left + 10, 28, 0, 0}, 0.9f, 0xFFFFC000u))) failure = "texdepth draw failed";
  }
  device->EndScene();
  device->SetPixelShader(0);
  for (DWORD shader : shaders) device->DeletePixelShader(shader);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// States Direct3D 8 takes whose value the renderer draws one way only, set
// where that way is Direct3D 8's picture too: a w-buffer request (drawn with
// the depth buffer), a user clip plane enabled beside a bit above the sixth,
// edge antialiasing and coordinate wrapping on untextured quads.
struct PositionedVertex {
  float x, y, z;
  uint32_t diffuse;
};

std::optional<std::string> issue_undrawn_states(IDirect3DDevice8* device, Frame& out) {
  device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  std::optional<std::string> failure;
  const std::pair<D3DRENDERSTATETYPE, DWORD> states[] = {
      {D3DRS_ZENABLE, D3DZB_USEW}, {D3DRS_EDGEANTIALIAS, TRUE}, {D3DRS_WRAP0, D3DWRAP_U | D3DWRAP_V},
      {D3DRS_ZVISIBLE, FALSE},     {D3DRS_CLIPPLANEENABLE, D3DCLIPPLANE0 | 0x40u}};
  for (const auto& [state, value] : states) {
    if (FAILED(device->SetRenderState(state, value))) failure = "SetRenderState(" + std::to_string(state) + ") failed";
  }
  const float keep_right[4] = {1, 0, 0, 0};
  if (!failure && FAILED(device->SetClipPlane(0, keep_right))) failure = "SetClipPlane failed";
  // Red in front of green where they overlap, whatever order they come in.
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  const auto quad = [&](const QuadRecord& q, float z, uint32_t colour) {
    const ColouredVertex v[] = {{q.x0, q.y0, z, 1, colour}, {q.x1, q.y0, z, 1, colour},
                                {q.x0, q.y1, z, 1, colour}, {q.x1, q.y1, z, 1, colour}};
    return device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(ColouredVertex));
  };
  if (!failure && (FAILED(quad({12, 6, 30, 18, 0, 0}, 0.6f, 0xFF00FF00u)) ||
                   FAILED(quad({2, 2, 20, 16, 0, 0}, 0.3f, 0xFFFF0000u)) ||
                   FAILED(quad({4, 4, 10, 10, 0, 0}, 0.8f, 0xFFFFFFFFu))))
    failure = "pre-transformed draw failed";
  // Untransformed, identity transforms: the plane keeps x >= 0, the right half.
  device->SetVertexShader(D3DFVF_XYZ | D3DFVF_DIFFUSE);
  const PositionedVertex clipped[] = {{-0.9f, -0.25f, 0.5f, 0xFF4080FFu}, {0.9f, -0.25f, 0.5f, 0xFF4080FFu},
                                      {-0.9f, -0.9f, 0.5f, 0xFF4080FFu}, {0.9f, -0.9f, 0.5f, 0xFF4080FFu}};
  if (!failure && FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, clipped, sizeof(PositionedVertex))))
    failure = "clipped draw failed";
  device->EndScene();
  device->SetRenderState(D3DRS_CLIPPLANEENABLE, 0);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// Untransformed quads (identity transforms: clip space is the vertex
// position, a pixel x maps to x / 16 - 1) whose depth runs out of [0, 1]
// across them, each clipped where it leaves; pre-transformed quads with z
// outside [0, 1] beside them.
PositionedVertex at_pixel(float x, float y, float z, uint32_t colour) {
  return {x / 16.0f - 1.0f, 1.0f - y / 16.0f, z, colour};
}

std::optional<std::string> issue_depth_out_of_range(IDirect3DDevice8* device, Frame& out) {
  device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  device->SetVertexShader(D3DFVF_XYZ | D3DFVF_DIFFUSE);
  std::optional<std::string> failure;
  const auto ramp = [&](float top, float left_z, float right_z, uint32_t colour) {
    const PositionedVertex v[] = {at_pixel(2, top, left_z, colour), at_pixel(30, top, right_z, colour),
                                  at_pixel(2, top + 6, left_z, colour), at_pixel(30, top + 6, right_z, colour)};
    if (!failure && FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(PositionedVertex))))
      failure = "untransformed draw failed";
  };
  ramp(2, -0.5f, 0.5f, 0xFFFF4000u);  // in front of the near plane on the left
  ramp(10, 0.5f, 1.5f, 0xFF40FF00u);  // beyond the far plane on the right
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  const auto flat_quad = [&](float x0, float x1, float z, uint32_t colour) {
    const ColouredVertex v[] = {{x0, 18, z, 1, colour}, {x1, 18, z, 1, colour}, {x0, 30, z, 1, colour},
                                {x1, 30, z, 1, colour}};
    if (!failure && FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(ColouredVertex))))
      failure = "pre-transformed draw failed";
  };
  flat_quad(2, 14, -0.25f, 0xFF0080FFu);
  flat_quad(18, 30, 1.5f, 0xFFFFFF00u);
  device->EndScene();
  if (failure) return failure;
  return read_back_frame(device, out);
}

// Pre-transformed quads in front of, inside and behind [0, 1] with no depth
// test: whatever their z, they draw (with a depth buffer and ZENABLE off,
// and without a depth buffer).
std::optional<std::string> issue_untested_pretransformed_depth(IDirect3DDevice8* device, Frame& out) {
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  std::optional<std::string> failure;
  const float depths[] = {-0.5f, 0.25f, 1.5f, 1.0f};
  for (int i = 0; i < 4 && !failure; ++i) {
    const QuadRecord q = tile(i);
    const uint32_t colour = 0xFF000000u | (0x40u * static_cast<uint32_t>(i + 1) - 1) << 8 | 0xC02000u;
    const ColouredVertex v[] = {{q.x0, q.y0, depths[i], 1, colour}, {q.x1, q.y0, depths[i], 1, colour},
                                {q.x0, q.y1, depths[i], 1, colour}, {q.x1, q.y1, depths[i], 1, colour}};
    if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(ColouredVertex)))) failure = "draw failed";
  }
  device->EndScene();
  if (failure) return failure;
  return read_back_frame(device, out);
}

// Linear fog whose start and end are one depth: table fog over
// pre-transformed quads and vertex fog over untransformed ones, each in
// front of and behind that depth.
std::optional<std::string> issue_fog_of_no_extent(IDirect3DDevice8* device, Frame& out) {
  const float half = 0.5f;
  device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetRenderState(D3DRS_FOGENABLE, TRUE);
  device->SetRenderState(D3DRS_FOGCOLOR, 0xFF00FF00u);
  device->SetRenderState(D3DRS_FOGSTART, std::bit_cast<DWORD>(half));
  device->SetRenderState(D3DRS_FOGEND, std::bit_cast<DWORD>(half));
  std::optional<std::string> failure;
  const float depths[] = {0.25f, 0.75f};
  device->SetRenderState(D3DRS_FOGTABLEMODE, D3DFOG_LINEAR);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  for (int i = 0; i < 2 && !failure; ++i) {
    const QuadRecord q = tile(i);
    const ColouredVertex v[] = {{q.x0, q.y0, depths[i], 1, 0xFFC04080u}, {q.x1, q.y0, depths[i], 1, 0xFFC04080u},
                                {q.x0, q.y1, depths[i], 1, 0xFFC04080u}, {q.x1, q.y1, depths[i], 1, 0xFFC04080u}};
    if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(ColouredVertex)))) failure = "table fog draw failed";
  }
  device->SetRenderState(D3DRS_FOGTABLEMODE, D3DFOG_NONE);
  device->SetRenderState(D3DRS_FOGVERTEXMODE, D3DFOG_LINEAR);
  device->SetVertexShader(D3DFVF_XYZ | D3DFVF_DIFFUSE);
  for (int i = 0; i < 2 && !failure; ++i) {
    const QuadRecord q = tile(i + 4);
    const PositionedVertex v[] = {at_pixel(q.x0, q.y0, depths[i], 0xFFC04080u), at_pixel(q.x1, q.y0, depths[i], 0xFFC04080u),
                                  at_pixel(q.x0, q.y1, depths[i], 0xFFC04080u), at_pixel(q.x1, q.y1, depths[i], 0xFFC04080u)};
    if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(PositionedVertex)))) failure = "vertex fog draw failed";
  }
  device->EndScene();
  device->SetRenderState(D3DRS_FOGVERTEXMODE, D3DFOG_NONE);
  if (failure) return failure;
  return read_back_frame(device, out);
}

// Viewports whose depth range leaves [0, 1]: tiles at four depths through
// each, tested against a quad drawn before at a known depth.
std::optional<std::string> issue_viewport_depth_out_of_range(IDirect3DDevice8* device, Frame& out) {
  device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000u, 1.0f, 0);
  device->BeginScene();
  plain_states(device);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  std::optional<std::string> failure;
  const struct {
    float min_z, max_z, behind;
  } rows[] = {{0.5f, 1.5f, 0.9f}, {-1.0f, 1.0f, 0.3f}};
  const float depths[] = {0.1f, 0.3f, 0.6f, 0.8f};
  for (int row = 0; row < 2 && !failure; ++row) {
    D3DVIEWPORT8 whole{0, 0, kSize, kSize, 0.0f, 1.0f};
    device->SetViewport(&whole);
    device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
    const float top = 16.0f * static_cast<float>(row);
    const float z = rows[row].behind;
    const ColouredVertex behind[] = {{0, top, z, 1, 0xFF00C000u}, {32, top, z, 1, 0xFF00C000u},
                                     {0, top + 16, z, 1, 0xFF00C000u}, {32, top + 16, z, 1, 0xFF00C000u}};
    if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, behind, sizeof(ColouredVertex)))) {
      failure = "background draw failed";
      break;
    }
    D3DVIEWPORT8 viewport{0, 0, kSize, kSize, rows[row].min_z, rows[row].max_z};
    if (FAILED(device->SetViewport(&viewport))) {
      failure = "SetViewport refused row " + std::to_string(row);
      break;
    }
    device->SetVertexShader(D3DFVF_XYZ | D3DFVF_DIFFUSE);
    for (int i = 0; i < 4 && !failure; ++i) {
      const QuadRecord q = tile(i + 4 * row);
      const PositionedVertex v[] = {at_pixel(q.x0, q.y0, depths[i], 0xFFFF0000u), at_pixel(q.x1, q.y0, depths[i], 0xFFFF0000u),
                                    at_pixel(q.x0, q.y1, depths[i], 0xFFFF0000u), at_pixel(q.x1, q.y1, depths[i], 0xFFFF0000u)};
      if (FAILED(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(PositionedVertex)))) failure = "tile draw failed";
    }
  }
  device->EndScene();
  D3DVIEWPORT8 whole{0, 0, kSize, kSize, 0.0f, 1.0f};
  device->SetViewport(&whole);
  if (failure) return failure;
  return read_back_frame(device, out);
}

const ConformanceScene kConformanceScenes[] = {
    {{"vertex_scalar_instructions", 0xFF203040u, tiles(8), {}}, issue_scalar_instructions},
    {{"vertex_shader_1_0_fog", 0xFF101010u, tiles(4), {}}, issue_vs10_fog},
    {{"managed_texture_updates",
      0xFF000000u,
      {{1.5f, 5.5f, 9.5f, 25.5f, 0, 0}, {11.5f, 5.5f, 19.5f, 25.5f, 0, 0}, {21.5f, 5.5f, 29.5f, 25.5f, 0, 0}},
      {}},
     issue_managed_updates},
    {shading_layout(), issue_shading},
    {{"clears_without_rectangles_and_inverted", 0, {{4, 4, 12, 12, 0, 0}}, {}}, issue_clears},
    {{"coissued_cnd_in_both_orders", 0xFF808080u, tiles(4), {}}, issue_coissued_cnd},
    {{"pixel_shader_1x_table", 0xFF808080u, tiles(8), {}}, issue_pixel_shader_table},
    {{"pixel_shader_1x_texture_table", 0xFF808080u, tiles(6), {}}, issue_pixel_texture_table},
    {{"pixel_shader_1x_modified_constants", 0xFF808080u, tiles(3), {}}, issue_modified_constants},
    {{"pixel_shader_1x_texture_matrices_and_bem", 0xFF808080u, tiles(4), {}}, issue_texture_matrix_rows},
    {{"pixel_shader_1_4_replaced_depth",
      0xFF000000u,
      {{0, 10, 32, 22, 0, 0}, {4, 4, 14, 28, 0, 0}, {18, 4, 28, 28, 0, 0}},
      {}},
     issue_replaced_depth,
     true},
    {{"stream_stride_kept_across_unbinding", 0, {{6, 6, 26, 26, 0, 0}}, {}, false, false, 0, {{6, 26, 26, 6}}},
     issue_kept_stride},
    {{"undrawn_states_drawn_as_direct3d8",
      0xFF000000u,
      {{12, 6, 30, 18, 0, 0}, {2, 2, 20, 16, 0, 0}, {4, 4, 10, 10, 0, 0}, {16, 20, 30.4f, 30.4f, 0, 0}},
      {}},
     issue_undrawn_states,
     true},
    {{"depth_outside_the_unit_range",
      0xFF000000u,
      {{2, 2, 30, 8, 0, 0}, {2, 10, 30, 16, 0, 0}, {2, 18, 14, 30, 0, 0}, {18, 18, 30, 30, 0, 0}},
      {},
      false,
      false,
      0,
      {{8, 2, 8, 8}, {16, 2, 16, 8}, {16, 10, 16, 16}, {24, 10, 24, 16}}},
     issue_depth_out_of_range,
     true},
    {{"viewport_depth_outside_the_unit_range", 0xFF000000u, tiles(8), {}}, issue_viewport_depth_out_of_range, true},
    {{"pretransformed_depth_outside_the_unit_range_untested", 0xFF000000u, tiles(4), {}},
     issue_untested_pretransformed_depth,
     true},
    {{"pretransformed_depth_outside_the_unit_range_without_depth_buffer", 0xFF000000u, tiles(4), {}},
     issue_untested_pretransformed_depth},
    {{"update_texture_through_dirty_rectangles", 0xFF000000u, texel_quads(1), {}}, issue_dirty_rectangle_copies},
    {{"managed_and_dynamic_texture_updates", 0xFF000000u, texel_quads(2), {}}, issue_managed_and_dynamic_updates},
    {{"linear_fog_of_no_extent", 0xFF000000u, {tile(0), tile(1), tile(4), tile(5)}, {}}, issue_fog_of_no_extent},
};

class DeviceConformanceTest : public testing::PrimitiveDeviceTest {
 protected:
  void TearDown() override { device.reset(); }

  // Our device for `scene`, a kSize square with the scene's depth buffer.
  void create_for(const ConformanceScene& scene) {
    D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
    p.BackBufferWidth = kSize;
    p.BackBufferHeight = kSize;
    p.EnableAutoDepthStencil = scene.depth ? TRUE : FALSE;
    if (scene.depth) p.AutoDepthStencilFormat = D3DFMT_D24S8;
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(p, &created), D3D_OK) << log();
    device.reset(created);
  }

  testing::Com<IDirect3DDevice8> device;
};

std::optional<std::string> draw_on_system(const ConformanceScene& scene, Frame& out) {
  vorla::testing::SystemDirect3D system;
  vorla::testing::TestWindow window(L"VORLA reference", kSize, kSize);
  if (system.factory() == nullptr || window.get() == nullptr) return "system Direct3D 8 unavailable";
  vorla::testing::Com<IDirect3DDevice8> device;
  if (FAILED(system.create_device(window.get(), {kSize, kSize, scene.depth}, device))) return "CreateDevice failed";
  return scene.issue(device.get(), out);
}

// The states the renderer draws one way only start where the system's
// Direct3D 8 starts them; POINTSIZE_MAX starts at the adapter's largest
// point size on both (the catalog of the test reports none: 64).
TEST_F(DeviceConformanceTest, UndrawnRenderStatesStartAtTheSystemDefaults) {
  vorla::testing::SystemDirect3D system;
  vorla::testing::TestWindow reference_window(L"VORLA reference", kSize, kSize);
  ASSERT_NE(system.factory(), nullptr) << "system Direct3D 8 unavailable";
  ASSERT_NE(reference_window.get(), nullptr);
  vorla::testing::Com<IDirect3DDevice8> theirs;
  ASSERT_EQ(system.create_device(reference_window.get(), {kSize, kSize, false}, theirs), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(create_for(kConformanceScenes[0]));
  const auto largest_point = [](IDirect3DDevice8* of, float otherwise) {
    D3DCAPS8 caps{};
    of->GetDeviceCaps(&caps);
    return std::bit_cast<DWORD>(caps.MaxPointSize > 0.0f ? caps.MaxPointSize : otherwise);
  };
  for (const UndrawnRenderState& undrawn : kUndrawnRenderStates) {
    const auto state = static_cast<D3DRENDERSTATETYPE>(undrawn.state);
    DWORD reference = 0;
    DWORD ours = 0;
    ASSERT_EQ(theirs->GetRenderState(state, &reference), D3D_OK) << undrawn.state;
    ASSERT_EQ(device->GetRenderState(state, &ours), D3D_OK) << undrawn.state;
    if (state == D3DRS_POINTSIZE_MAX) {
      EXPECT_EQ(reference, largest_point(theirs.get(), 0.0f));
      EXPECT_EQ(ours, largest_point(device.get(), 64.0f));
    } else {
      EXPECT_EQ(ours, reference) << undrawn.state;
    }
  }
}

TEST_F(DeviceConformanceTest, ScenesMatchTheSystemDirect3D8) {
  for (const ConformanceScene& scene : kConformanceScenes) {
    SCOPED_TRACE(scene.layout.name);
    Frame theirs;
    if (const auto failure = draw_on_system(scene, theirs))
      FAIL() << "the system Direct3D 8 did not draw: " << *failure;
    ASSERT_NO_FATAL_FAILURE(create_for(scene));
    Frame ours;
    const auto failure = scene.issue(device.get(), ours);
    ASSERT_FALSE(failure) << *failure << "\n" << log();
    expect_frames_agree(scene.layout, ours, theirs);
    device.reset();
  }
}

}  // namespace
}  // namespace vorla::vk
