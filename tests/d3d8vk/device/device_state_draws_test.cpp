// The Vulkan device's fixed-function state as its draws see it, set through
// the game's interface on the machine's Vulkan driver: lighting that refuses
// lit draws only, clip planes carried through the world matrix into the
// draw's constants, and draws made while a state block is being recorded.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/d3d8vk/device/primitive_device.h"
#include "runtime/ir/draw.h"
#include "runtime/vk/draw_types.h"
#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/d3d8vk/device/draw_observer.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::occurrences;
using testing::translation;
using Calls = std::vector<std::string>;

// The journal strings expected further down spell this size out as 16x16, and kRhwTriangle's pixel
// coordinates, 2 to 14, are chosen to fit inside it, so a new size means changing those too.
constexpr uint32_t kSize = 16;

// The members follow the order a vertex format fixes, position, normal, then diffuse colour, and
// take 28 bytes without padding. The size is also the stride of the draws, so the struct and
// kLitFvf have to change together.
struct LitVertex {
  float x, y, z;
  float nx, ny, nz;
  uint32_t diffuse;
};
constexpr DWORD kLitFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE;
// The normals point to -z, against the +z direction of directional_light, and the positions lie
// within the clip volume when the transforms are identity.
constexpr LitVertex kLitTriangle[] = {{-0.5f, -0.5f, 0.5f, 0, 0, -1, 0xFFFF0000u},
                                      {0.0f, 0.5f, 0.5f, 0, 0, -1, 0xFF00FF00u},
                                      {0.5f, -0.5f, 0.5f, 0, 0, -1, 0xFF0000FFu}};

// Here x and y are pixels already, and there is no normal: such vertices skip the world, view and
// projection matrices and the lighting, which is why a refusal of lit draws must not touch them.
struct RhwVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
};
constexpr DWORD kRhwFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;
constexpr RhwVertex kRhwTriangle[] = {
    {2, 2, 0.5f, 1, 0xFFFF0000u}, {14, 2, 0.5f, 1, 0xFF00FF00u}, {8, 14, 0.5f, 1, 0xFF0000FFu}};

// Vectors are rows here, so the move sits in the fourth row and comes after the scale: with
// scale_and_move(2, 1, 1, -0.5f, 0, 0) an x of 0.5 becomes 0.5 * 2 - 0.5 = 0.5. A scale of 0 gives
// a matrix without an inverse, which the lighting cases use on purpose.
D3DMATRIX scale_and_move(float sx, float sy, float sz, float x, float y, float z) {
  D3DMATRIX m{};
  m._11 = sx;
  m._22 = sy;
  m._33 = sz;
  m._44 = 1.0f;
  m._41 = x;
  m._42 = y;
  m._43 = z;
  return m;
}

// The attenuation factors stay 0 from the initialiser. That is harmless for a directional light,
// which has no distance to fade over, but unattenuated relies on it for the other types.
D3DLIGHT8 directional_light() {
  D3DLIGHT8 light{};
  light.Type = D3DLIGHT_DIRECTIONAL;
  light.Diffuse = {1.0f, 1.0f, 1.0f, 1.0f};
  light.Direction = {0.0f, 0.0f, 1.0f};
  return light;
}

// Attenuation divides by a0 + a1 * d + a2 * d * d, which is 0 at every distance d when all three
// factors are 0. Position, range and cone angles get usable values, so the missing attenuation is
// what sets a point or spot light made here apart.
D3DLIGHT8 unattenuated(D3DLIGHTTYPE type) {
  D3DLIGHT8 light = directional_light();
  light.Type = type;
  light.Position = {0.0f, 0.0f, -1.0f};
  light.Range = 10.0f;
  light.Theta = 0.5f;
  light.Phi = 1.0f;
  return light;  // all three attenuation factors 0
}

// A 16×16 device whose back end shows the test the fixed-function constants
// of every draw it executes.
class DeviceStateDrawTest : public testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    testing::PrimitiveDeviceTest::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, kSize, kSize));
    IDirect3DVertexBuffer8* created = nullptr;
    // A managed buffer keeps its contents through Reset, so this one filling serves every case
    // that calls reset_device.
    ASSERT_EQ(device->CreateVertexBuffer(sizeof kLitTriangle, D3DUSAGE_WRITEONLY, kLitFvf, D3DPOOL_MANAGED, &created),
              D3D_OK);
    lit_buffer.reset(created);
    BYTE* bytes = nullptr;
    ASSERT_EQ(lit_buffer->Lock(0, sizeof kLitTriangle, &bytes, 0), D3D_OK);
    std::memcpy(bytes, kLitTriangle, sizeof kLitTriangle);
    ASSERT_EQ(lit_buffer->Unlock(), D3D_OK);
  }
  void TearDown() override {
    lit_buffer.reset();
    device.reset();
  }

  // The constants of each draw the back end has executed since the last look.
  std::vector<Constants> take_draws() { return draws_.take(device.get()); }

  // The untransformed triangle with normals from user memory, and from the
  // vertex buffer.
  HRESULT draw_lit_user() {
    // The draw helpers check with EXPECT because they return the draw's HRESULT, and the ASSERT
    // macros can only be used in functions returning void. The caller judges the result, since
    // some draws are meant to be refused.
    EXPECT_EQ(device->SetVertexShader(kLitFvf), D3D_OK);
    return device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kLitTriangle, sizeof(LitVertex));
  }
  HRESULT draw_lit_resident() {
    EXPECT_EQ(device->SetVertexShader(kLitFvf), D3D_OK);
    // The stream is bound anew for each draw because DrawPrimitiveUP leaves stream 0 unbound, and
    // the tests call draw_lit_user just before this.
    EXPECT_EQ(device->SetStreamSource(0, lit_buffer.get(), sizeof(LitVertex)), D3D_OK);
    return device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 1);
  }
  HRESULT draw_pretransformed() {
    EXPECT_EQ(device->SetVertexShader(kRhwFvf), D3D_OK);
    return device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kRhwTriangle, sizeof(RhwVertex));
  }

  // Every piece of state back to its default, through the game's Reset.
  void reset_device() {
    // The size is given again so that the back buffer stays 16x16 after the Reset. A failed Reset
    // ends only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
    p.BackBufferWidth = kSize;
    p.BackBufferHeight = kSize;
    ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  }

  // Declared before the device, so it is destroyed after it and outlives whatever the device still
  // runs while closing.
  testing::DrawObserver<Constants> draws_{&read};  // set before the device is created
  Com<IDirect3DDevice8> device;
  Com<IDirect3DVertexBuffer8> lit_buffer;

 private:
  // Copies the constants out of the draw's first parameter block, so the tests hold their own
  // values after the draw is gone. It is static because the observer is given its address as a
  // plain function.
  static Constants read(const ir::Draw& draw) {
    const ir::ParameterBlock& block = draw.parameters[0];
    Constants constants{};
    // A block of another size fails the comparison with the expected values.
    if (block.payload != nullptr && block.payload_bytes == sizeof constants) {
      std::memcpy(&constants, block.payload, sizeof constants);
    }
    return constants;
  }
};

// Each case starts from a reset device, sets up its lights or world matrix, and draws the same
// triangle from user memory and from the vertex buffer. Both paths must agree: refused with the
// case's log line and nothing executed, or drawn with the same number of lights. Then the draws
// that lighting does not concern must succeed in the very same state.
TEST_F(DeviceStateDrawTest, LightingRefusesLitDrawsOnly) {
  struct Case {
    const char* name;
    std::function<void(IDirect3DDevice8*)> set_up;
    const char* refusal;  // null: lit draws are drawn
  };
  const Case cases[] = {
      {"eight enabled lights",
       [](IDirect3DDevice8* d) {
         const D3DLIGHT8 light = directional_light();
         // Eight is the most a draw may have. The indices run from 1 to 8, so a light's index is
         // not taken for its place among the enabled ones.
         for (DWORD index = 1; index <= 8; ++index) {
           ASSERT_EQ(d->SetLight(index, &light), D3D_OK);
           ASSERT_EQ(d->LightEnable(index, TRUE), D3D_OK);
         }
       },
       nullptr},
      {"nine enabled lights",
       [](IDirect3DDevice8* d) {
         const D3DLIGHT8 light = directional_light();
         // A disabled light between them does not count.
         ASSERT_EQ(d->SetLight(3, &light), D3D_OK);
         // The even indices 2 to 18 are nine lights, and the ninth in ascending order is 18, the
         // index the refusal names. Were the disabled light 3 counted, the ninth would be 16 and
         // the expected line would not appear.
         for (DWORD index = 2; index <= 18; index += 2) {
           ASSERT_EQ(d->SetLight(index, &light), D3D_OK);
           ASSERT_EQ(d->LightEnable(index, TRUE), D3D_OK);
         }
       },
       "Vulkan lighting rejected: more than eight enabled lights at draw (index=18)"},
      {"point light without attenuation",
       [](IDirect3DDevice8* d) {
         const D3DLIGHT8 light = unattenuated(D3DLIGHT_POINT);
         ASSERT_EQ(d->SetLight(5, &light), D3D_OK);
         ASSERT_EQ(d->LightEnable(5, TRUE), D3D_OK);
       },
       "Vulkan lighting unsupported: zero attenuation denominator (index=5)"},
      {"spot light without attenuation",
       [](IDirect3DDevice8* d) {
         // The index differs from the point light's 5 because the log keeps the lines of earlier
         // cases: with the same index, the point light's line would satisfy this case as well.
         const D3DLIGHT8 light = unattenuated(D3DLIGHT_SPOT);
         ASSERT_EQ(d->SetLight(6, &light), D3D_OK);
         ASSERT_EQ(d->LightEnable(6, TRUE), D3D_OK);
       },
       "Vulkan lighting unsupported: zero attenuation denominator (index=6)"},
      {"directional light without attenuation",
       [](IDirect3DDevice8* d) {
         // The same zero factors as the two cases before, but no distance enters a directional
         // light, so this one must draw.
         const D3DLIGHT8 light = unattenuated(D3DLIGHT_DIRECTIONAL);
         ASSERT_EQ(d->SetLight(7, &light), D3D_OK);
         ASSERT_EQ(d->LightEnable(7, TRUE), D3D_OK);
       },
       nullptr},
      {"world of zero scale",
       [](IDirect3DDevice8* d) {
         // A y scale of 0 flattens the world, so the matrix has no inverse from which normals
         // could be transformed.
         const D3DMATRIX flat = scale_and_move(1, 0, 1, 0, 0, 0);
         ASSERT_EQ(d->SetTransform(D3DTS_WORLD, &flat), D3D_OK);
       },
       "Vulkan lighting rejected: invalid normal transform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the Reset, the lights enabled by one case would still count in the next: after the
    // nine lights, each later lit draw would be refused for the wrong reason.
    ASSERT_NO_FATAL_FAILURE(reset_device());
    // An ASSERT that fails inside the set_up function leaves only that function, so the wrapper is
    // what stops the test here.
    ASSERT_NO_FATAL_FAILURE(c.set_up(device.get()));
    ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
    take_draws();
    // Lighting is on without being set, as that is its default after a Reset.
    const HRESULT lit = c.refusal != nullptr ? D3DERR_INVALIDCALL : D3D_OK;
    EXPECT_EQ(draw_lit_user(), lit);
    EXPECT_EQ(draw_lit_resident(), lit);
    if (c.refusal != nullptr) {
      // At least one, not exactly one: two draws were refused, and the case does not fix whether
      // each of them logs.
      EXPECT_GE(occurrences(log(), c.refusal), 1u) << log();
      EXPECT_TRUE(take_draws().empty()) << "a refused draw records nothing";
    } else {
      const std::vector<Constants> drawn = take_draws();
      ASSERT_EQ(drawn.size(), 2u);
      EXPECT_EQ(drawn[0].fixed.lighting_flags[0], 1u) << "lit";
      // Element 3 is the number of lights, as the next test shows with 8, so both vertex sources
      // must carry the same count.
      EXPECT_EQ(drawn[1].fixed.lighting_flags[3], drawn[0].fixed.lighting_flags[3]);
    }
    // The same geometry unlit, and pre-transformed geometry, always draw.
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    EXPECT_EQ(draw_lit_user(), D3D_OK) << log();
    EXPECT_EQ(draw_lit_resident(), D3D_OK) << log();
    // Lighting goes back on before the pre-transformed draw; with it off, the draw would not show
    // that such vertices escape the refusal.
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, TRUE), D3D_OK);
    EXPECT_EQ(draw_pretransformed(), D3D_OK) << log();
    const std::vector<Constants> drawn = take_draws();
    // Two unlit draws and one pre-transformed. The lit draws were taken out above, so they do not
    // count here.
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[0].fixed.lighting_flags[0], 0u) << "unlit";
    EXPECT_EQ(drawn[0].fixed.lighting_flags[3], 0u) << "no light reaches an unlit draw";
    ASSERT_EQ(device->EndScene(), D3D_OK);
  }
}

// Eight lights are enabled, one of them is replaced by a point light, and the draw's constants are
// read back to check the count, the order of the lights and the move of a position into view
// space.
TEST_F(DeviceStateDrawTest, EightLightsReachTheDrawInViewSpace) {
  const D3DLIGHT8 light = directional_light();
  for (DWORD index = 1; index <= 8; ++index) {
    ASSERT_EQ(device->SetLight(index, &light), D3D_OK);
    ASSERT_EQ(device->LightEnable(index, TRUE), D3D_OK);
  }
  D3DLIGHT8 point = unattenuated(D3DLIGHT_POINT);
  // One factor above 0 is enough to make the denominator non-zero, so the draw is not refused.
  point.Attenuation1 = 0.5f;
  point.Position = {1.0f, 2.0f, 3.0f};
  // Light 4 is already enabled, and setting it again changes its values but not whether it is on,
  // so the count stays at 8.
  ASSERT_EQ(device->SetLight(4, &point), D3D_OK);
  const D3DMATRIX view = translation(10.0f, 0.0f, 0.0f);
  ASSERT_EQ(device->SetTransform(D3DTS_VIEW, &view), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  take_draws();
  ASSERT_EQ(draw_lit_user(), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK);
  const std::vector<Constants> drawn = take_draws();
  ASSERT_EQ(drawn.size(), 1u);
  const FixedFunctionConstants& fixed = drawn[0].fixed;
  EXPECT_EQ(fixed.lighting_flags[3], 8u);
  // Lights in ascending index: the point light (index 4) is the fourth.
  const LightConstants& fourth = fixed.lights[3];
  // The view adds 10 to x, so 1 becomes 11, while y and z keep 2 and 3. These values are exact in
  // a float, so plain equality will do.
  EXPECT_EQ(fourth.position_type[0], 11.0f) << "moved by the view";
  EXPECT_EQ(fourth.position_type[1], 2.0f);
  EXPECT_EQ(fourth.position_type[2], 3.0f);
  EXPECT_EQ(fourth.attenuation_falloff[1], 0.5f);
}

// A plane is given in world space but reaches the draw in the space of the untransformed vertices.
// The test draws from both vertex sources under a moved world and compares the planes, the mask
// and the log line about the bits that are not drawn.
TEST_F(DeviceStateDrawTest, ClipPlanesReachTheDrawThroughTheWorld) {
  if (!testing::primitive(device.get()).bridge_for_testing().supports_user_clip_planes()) {
    GTEST_SKIP() << "the renderer has no user clip planes";
  }
  const float plane[4] = {0.0f, 1.0f, 0.0f, 0.0f};
  const float disabled[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  ASSERT_EQ(device->SetClipPlane(0, plane), D3D_OK);
  ASSERT_EQ(device->SetClipPlane(1, disabled), D3D_OK);
  // Planes above the sixth are kept but not drawn.
  ASSERT_EQ(device->SetRenderState(D3DRS_CLIPPLANEENABLE, D3DCLIPPLANE0 | 0x80000040u), D3D_OK);
  const D3DMATRIX moved = translation(0.0f, 5.0f, 0.0f);
  ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &moved), D3D_OK);
  ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  take_draws();
  ASSERT_EQ(draw_lit_user(), D3D_OK) << log();
  ASSERT_EQ(draw_lit_resident(), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK);

  const std::vector<Constants> drawn = take_draws();
  ASSERT_EQ(drawn.size(), 2u);
  for (const Constants& constants : drawn) {
    const auto& planes = constants.fixed.user_clip_planes;
    // A vertex at y lies at y + 5 in the world, so the world plane y >= 0 becomes y + 5 >= 0 for
    // the vertex, which is {0, 1, 0, 5}.
    EXPECT_EQ(std::vector<float>(planes[0], planes[0] + 4), (std::vector<float>{0.0f, 1.0f, 0.0f, 5.0f}));
    EXPECT_EQ(std::vector<float>(planes[1], planes[1] + 4), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}))
        << "a plane not enabled stays zero";
    EXPECT_EQ(constants.fixed.user_clip_mask[0], 1u);
  }
  // State 152 is D3DRS_CLIPPLANEENABLE, and 0x80000041 is plane 0's bit together with 0x80000040.
  // The line shows the whole value as set, although the mask above keeps only bit 0, and two draws
  // log it once.
  EXPECT_EQ(occurrences(log(), "Vulkan render state not drawn: state=152 value=0x80000041"), 1u) << log();
}

// A draw's constants are the last draw's, completed for its world matrix,
// while nothing else they are built from has changed. Each kind of change
// must reach the next draw as a fresh build from the device's state would
// carry it, and so must the world-only draws before and after it.
TEST_F(DeviceStateDrawTest, EachChangeOfWhatTheConstantsReadReachesTheNextDraw) {
  // The device's own class is needed for fresh_fixed_constants_for_testing, which gives the
  // constants that each executed draw is compared with.
  PrimitiveDevice& primitive = *dynamic_cast<PrimitiveDevice*>(opaque_view<Device8>(device.get()));
  const bool clip_planes = primitive.bridge_for_testing().supports_user_clip_planes();
  Com<IDirect3DTexture8> texture;
  const auto made = testing::reference::make_texture(device.get(), {0xFF102030u}, texture);
  ASSERT_FALSE(made) << *made;
  const D3DLIGHT8 light = directional_light();
  const float plane[4] = {0.0f, 1.0f, 0.0f, 0.5f};

  // Lit, with one light enabled and one not, a texture on stage 1 and a
  // clip plane where the renderer draws them: every part of the constants
  // is in use.
  const auto set_base = [&] {
    // Stage 1 has a texture so that the unbinding case has something to take away.
    ASSERT_EQ(device->SetTexture(1, texture.get()), D3D_OK);
    ASSERT_EQ(device->SetLight(1, &light), D3D_OK);
    ASSERT_EQ(device->LightEnable(1, TRUE), D3D_OK);
    // Light 2 is set but left off; the "light enable" case turns it on.
    ASSERT_EQ(device->SetLight(2, &light), D3D_OK);
    if (clip_planes) {
      ASSERT_EQ(device->SetClipPlane(0, plane), D3D_OK);
      ASSERT_EQ(device->SetRenderState(D3DRS_CLIPPLANEENABLE, D3DCLIPPLANE0), D3D_OK);
    }
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    DWORD fvf = kLitFvf;  // of the draws after the change
  };
  std::vector<Case> cases = {
      {"render state", [&] { ASSERT_EQ(device->SetRenderState(D3DRS_TEXTUREFACTOR, 0x80402010u), D3D_OK); }},
      {"fog", [&] { ASSERT_EQ(device->SetRenderState(D3DRS_FOGENABLE, TRUE), D3D_OK); }},
      {"texture stage state",
       [&] { ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2), D3D_OK); }},
      {"view",
       [&] {
         const D3DMATRIX view = translation(0.0f, 0.0f, 2.0f);
         ASSERT_EQ(device->SetTransform(D3DTS_VIEW, &view), D3D_OK);
       }},
      {"projection",
       [&] {
         D3DMATRIX projection = scale_and_move(1, 1, 1, 0, 0, 0);
         // With _34 and _44 both 1, w becomes z + 1 instead of 1, so the projection now has
         // perspective.
         projection._34 = 1.0f;
         ASSERT_EQ(device->SetTransform(D3DTS_PROJECTION, &projection), D3D_OK);
       }},
      {"texture transform",
       [&] {
         const D3DMATRIX moved = translation(0.5f, 0.0f, 0.0f);
         ASSERT_EQ(device->SetTransform(D3DTS_TEXTURE0, &moved), D3D_OK);
       }},
      {"light",
       [&] {
         D3DLIGHT8 turned = light;
         // Only the direction differs from the base light, so the change is in a light's values
         // and not in the number of lights.
         turned.Direction = {1.0f, 0.0f, 0.0f};
         ASSERT_EQ(device->SetLight(1, &turned), D3D_OK);
       }},
      {"light enable", [&] { ASSERT_EQ(device->LightEnable(2, TRUE), D3D_OK); }},
      {"material",
       [&] {
         D3DMATERIAL8 material{};
         material.Diffuse = {0.5f, 0.25f, 1.0f, 1.0f};
         ASSERT_EQ(device->SetMaterial(&material), D3D_OK);
       }},
      {"viewport",
       [&] {
         // Both the area, 8x8 instead of 16x16, and the depth range differ from what a Reset
         // leaves.
         const D3DVIEWPORT8 viewport{0, 0, kSize / 2, kSize / 2, 0.25f, 0.75f};
         ASSERT_EQ(device->SetViewport(&viewport), D3D_OK);
       }},
      {"texture binding", [&] { ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK); }},
      {"texture unbinding", [&] { ASSERT_EQ(device->SetTexture(1, nullptr), D3D_OK); }},
      {"state block apply",
       [&] {
         // Between begin and end the render state goes into the block only, so the device's
         // ambient colour first changes at ApplyStateBlock. This checks that an applied block, and
         // not just a direct setter, reaches the next draw.
         ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
         ASSERT_EQ(device->SetRenderState(D3DRS_AMBIENT, 0x00404040u), D3D_OK);
         DWORD token = 0;
         ASSERT_EQ(device->EndStateBlock(&token), D3D_OK);
         ASSERT_EQ(device->ApplyStateBlock(token), D3D_OK);
       }},
      {"reset", [&] { ASSERT_NO_FATAL_FAILURE(reset_device()); }},
      {"vertex format", [] {}, kRhwFvf},
  };
  // Added only where the renderer has clip planes; elsewhere the plane would not show in the
  // constants, and the check that the change is in them would fail.
  if (clip_planes) {
    cases.push_back({"clip plane", [&] {
                       const float moved[4] = {1.0f, 0.0f, 0.0f, 0.25f};
                       ASSERT_EQ(device->SetClipPlane(0, moved), D3D_OK);
                     }});
  }
  // Draws 0 and 2 use the first matrix, draws 1 and 3 the second. So draws 1 and 3 differ from the
  // draw before them in the world alone, while draw 2 follows the case's change as well.
  const D3DMATRIX worlds[] = {translation(0.25f, 0.5f, 0.0f), scale_and_move(2, 1, 1, -0.5f, 0, 0)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(reset_device());
    ASSERT_NO_FATAL_FAILURE(set_base());
    take_draws();
    std::vector<Constants> expected;
    // Two draws, then the change, then two more; each pair differs in its
    // world matrix alone.
    const auto draw_pair = [&](DWORD fvf) {
      ASSERT_EQ(device->BeginScene(), D3D_OK);
      for (const D3DMATRIX& world : worlds) {
        ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &world), D3D_OK);
        ASSERT_EQ(fvf == kLitFvf ? draw_lit_user() : draw_pretransformed(), D3D_OK) << log();
        // The expected constants are built right after the draw, while the device still has the
        // state the draw used; the next turn of the loop replaces the world matrix.
        ASSERT_TRUE(primitive.fresh_fixed_constants_for_testing(fvf, expected.emplace_back())) << log();
      }
      ASSERT_EQ(device->EndScene(), D3D_OK);
    };
    ASSERT_NO_FATAL_FAILURE(draw_pair(kLitFvf));
    ASSERT_NO_FATAL_FAILURE(c.change());
    ASSERT_NO_FATAL_FAILURE(draw_pair(c.fvf));
    const std::vector<Constants> drawn = take_draws();
    ASSERT_EQ(drawn.size(), 4u);
    for (size_t i = 0; i < drawn.size(); ++i) {
      // Comparing all the bytes also catches an old value left in a field that no case names.
      EXPECT_EQ(std::memcmp(&drawn[i], &expected[i], sizeof(Constants)), 0) << "draw " << i;
    }
    // Draws 1 and 3 share a world matrix, so a difference between them comes from the case's
    // change. Without this check, a change with no effect would pass the comparison above and
    // prove nothing.
    EXPECT_NE(std::memcmp(&expected[1], &expected[3], sizeof(Constants)), 0) << "the change is in the constants";
    EXPECT_NE(std::memcmp(&expected[0], &expected[1], sizeof(Constants)), 0) << "the world is in the constants";
  }
}

// A stored state a draw follows only in part is logged once, at the first
// draw that follows it so; draws with every such state at its default log
// nothing.
TEST_F(DeviceStateDrawTest, EachStateADrawFollowsInPartIsLoggedOnceAtItsFirstDraw) {
  const char* const kFill = "Vulkan render state not drawn: state=8 value=0x2 drawn=solid";
  // State 154 is D3DRS_POINTSIZE, and 0x40800000 is the bit pattern of 4.0f, the size set below.
  const char* const kPointSize = "Vulkan render state not drawn: state=154 value=0x40800000 drawn=one-pixel points";
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  ASSERT_EQ(draw_lit_user(), D3D_OK) << log();
  EXPECT_EQ(occurrences(log(), "Vulkan render state not drawn"), 0u) << log();
  ASSERT_EQ(device->SetRenderState(D3DRS_FILLMODE, D3DFILL_WIREFRAME), D3D_OK);
  EXPECT_EQ(occurrences(log(), kFill), 0u) << "logged at the draw, not when set";
  for (int draw = 0; draw < 2; ++draw) ASSERT_EQ(draw_lit_user(), D3D_OK) << log();
  EXPECT_EQ(occurrences(log(), kFill), 1u) << log();
  // Going back to solid and later to wireframe again shows that a return to the default does not
  // make the same state log a second time.
  ASSERT_EQ(device->SetRenderState(D3DRS_FILLMODE, D3DFILL_SOLID), D3D_OK);
  ASSERT_EQ(draw_lit_user(), D3D_OK) << log();
  // Render states are DWORDs, so a float state is passed as its bits; a conversion would store the
  // integer 4 instead.
  ASSERT_EQ(device->SetRenderState(D3DRS_POINTSIZE, std::bit_cast<DWORD>(4.0f)), D3D_OK);
  ASSERT_EQ(draw_lit_user(), D3D_OK) << log();
  ASSERT_EQ(device->SetRenderState(D3DRS_FILLMODE, D3DFILL_WIREFRAME), D3D_OK);
  ASSERT_EQ(draw_lit_user(), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK);
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, kFill), 1u) << lines;
  EXPECT_EQ(occurrences(lines, kPointSize), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan render state not drawn"), 2u) << lines;
}

// While a block is recorded the setters write the block, the draws draw
// with the device's own state, and the profile is not told where a draw
// begins or ends; what happens inside a draw it still sees.
TEST_F(DeviceStateDrawTest, DrawsWhileRecordingUseTheDeviceStateWithoutTheDrawPair) {
  const D3DMATRIX moved = translation(0.0f, 5.0f, 0.0f);
  ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &moved), D3D_OK);
  ASSERT_EQ(device->SetVertexShader(kLitFvf), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  const D3DMATRIX recorded = translation(0.0f, -2.0f, 0.0f);
  ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &recorded), D3D_OK);
  const D3DMATRIX flat = scale_and_move(0, 0, 0, 0, 0, 0);
  ASSERT_EQ(device->SetTransform(D3DTS_VIEW, &flat), D3D_OK) << "would refuse lit draws if it were applied";
  ASSERT_EQ(device->SetVertexShader(kRhwFvf), D3D_OK) << "recorded too: the draw keeps the lit format";
  take_draws();
  journal->calls.clear();
  // Drawn directly and not through draw_lit_user, whose SetVertexShader would go into the block
  // and replace the format just recorded there.
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kLitTriangle, sizeof(LitVertex)), D3D_OK) << log();
  EXPECT_EQ(journal->calls, (Calls{"before_draw(16x16)", "draw_completed(16x16)", "after_draw(16x16)"}))
      << journal->joined();
  journal->calls.clear();
  // A draw refused while recording tells the profile nothing: neither the outer pair nor a call
  // from inside the draw.
  EXPECT_EQ(device->DrawPrimitive(D3DPT_POINTLIST, 0, 1), D3DERR_INVALIDCALL);
  EXPECT_EQ(journal->calls, Calls{}) << journal->joined();

  // The render target still changes while recording.
  IDirect3DSurface8* created = nullptr;
  ASSERT_EQ(device->CreateRenderTarget(kSize, kSize, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, FALSE, &created), D3D_OK)
      << log();
  const Com<IDirect3DSurface8> target(created);
  IDirect3DSurface8* original = nullptr;
  ASSERT_EQ(device->GetRenderTarget(&original), D3D_OK);
  const Com<IDirect3DSurface8> backbuffer(original);
  ASSERT_EQ(device->SetRenderTarget(target.get(), nullptr), D3D_OK) << log();
  IDirect3DSurface8* current = nullptr;
  ASSERT_EQ(device->GetRenderTarget(&current), D3D_OK);
  EXPECT_EQ(current, target.get());
  // GetRenderTarget adds a reference for its caller. It is given back by hand here, while target
  // keeps its own.
  current->Release();
  ASSERT_EQ(device->SetRenderTarget(backbuffer.get(), nullptr), D3D_OK) << log();

  DWORD token = 0;
  ASSERT_EQ(device->EndStateBlock(&token), D3D_OK);
  journal->calls.clear();
  EXPECT_EQ(draw_lit_user(), D3D_OK) << log();
  // With the recording over, the pair is back: begin_draw comes first and draw_result, with the
  // code of success, comes last.
  EXPECT_EQ(journal->calls.front(), "begin_draw(16x16)") << journal->joined();
  EXPECT_EQ(journal->calls.back(), "draw_result(00000000)") << journal->joined();
  ASSERT_EQ(device->ApplyStateBlock(token), D3D_OK);
  // Applying the block set the recorded world, the flat view and the pre-transformed format. The
  // view is replaced here, because lit draws would be refused under it, and draw_lit_user sets the
  // lit format again itself.
  const D3DMATRIX identity = translation(0.0f, 0.0f, 0.0f);
  ASSERT_EQ(device->SetTransform(D3DTS_VIEW, &identity), D3D_OK) << "the block's flat view undone";
  EXPECT_EQ(draw_lit_user(), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK);

  // World × view, row 3: the translation each draw was made with.
  const std::vector<Constants> drawn = take_draws();
  // The refused point draw adds nothing, so three remain.
  ASSERT_EQ(drawn.size(), 3u);
  // Element 13 is row 3, column 1 (3 * 4 + 1), the move along y: 5 from the device's own world
  // matrix and, once the block is applied, -2 from the recorded one.
  EXPECT_EQ(drawn[0].fixed.world_view[13], 5.0f) << "drawn while recording";
  EXPECT_EQ(drawn[1].fixed.world_view[13], 5.0f) << "drawn after the recording";
  EXPECT_EQ(drawn[2].fixed.world_view[13], -2.0f) << "drawn after the block was applied";
}

}  // namespace
}  // namespace vorla::vk
