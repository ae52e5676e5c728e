// The Vulkan device's fixed-function state and state blocks through the
// game's interface, on the machine's Vulkan driver: validation and refusal
// lines, defaults, bindings with their references, recording, apply,
// capture and the end of every block.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::occurrences;
using testing::TestWindow;
using testing::translation;

// Float render states travel as the bits of the float inside a DWORD, so the tests pass this value
// through std::bit_cast there and directly in matrices, viewports and planes. It fails every
// ordered comparison, which is why a plain "below minimum or above maximum" check would let it
// through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a definition that SetLight accepts, so a test can spoil one field and know that this
// field caused the refusal. The fields not named here stay zero from the value initialisation,
// among them Direction, Theta and Phi; a spot light has to fill those in itself. The position
// 1,2,3 also appears in a log line that MaterialAndLights checks.
D3DLIGHT8 point_light(float range) {
  D3DLIGHT8 light{};
  light.Type = D3DLIGHT_POINT;
  light.Diffuse = {0.5f, 0.25f, 1.0f, 1.0f};
  light.Position = {1.0f, 2.0f, 3.0f};
  light.Range = range;
  light.Attenuation0 = 1.0f;
  return light;
}

// One 64×64 windowed device per test, created with software vertex
// processing; resources come from its own creation slots.
class DeviceStateTest : public testing::PrimitiveDeviceTest {
 protected:
  // The base fixture goes first, and the log level and settings text are in place before the
  // device is created. A fatal failure in here keeps googletest from running the test body, so the
  // tests use the device without checking it for null.
  void SetUp() override {
    testing::PrimitiveDeviceTest::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  }

  // Each answers null (and fails the test) when the device refuses.
  static IDirect3DVertexBuffer8* vertex_buffer(IDirect3DDevice8* of) {
    // The caller owns the one reference that creation hands out and must release it. The check is
    // an EXPECT because googletest's ASSERT macros return without a value and cannot stand in a
    // function that returns a pointer; callers test the result for null where they depend on it.
    IDirect3DVertexBuffer8* buffer = nullptr;
    EXPECT_EQ(of->CreateVertexBuffer(64, 0, D3DFVF_XYZ, D3DPOOL_MANAGED, &buffer), D3D_OK);
    return buffer;
  }
  static IDirect3DIndexBuffer8* index_buffer(IDirect3DDevice8* of) {
    IDirect3DIndexBuffer8* buffer = nullptr;
    EXPECT_EQ(of->CreateIndexBuffer(64, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &buffer), D3D_OK);
    return buffer;
  }
  // A single 4×4 level in the managed pool. Direct3D 8 wants default pool resources released
  // before a Reset but not managed ones, so the reset test can leave such a texture bound when it
  // calls Reset.
  static IDirect3DTexture8* texture(IDirect3DDevice8* of) {
    IDirect3DTexture8* created = nullptr;
    EXPECT_EQ(of->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created), D3D_OK);
    return created;
  }
  // Asks the renderer behind the device rather than its caps. Both answers are valid on a test
  // machine, so the clip plane checks choose their expected result by this one.
  bool user_clip_planes() const {
    return testing::primitive(device.get()).bridge_for_testing().supports_user_clip_planes();
  }
  // How many resources of a kind ("buffer", "texture") have been destroyed.
  std::size_t destroyed(const std::string& kind) const {
    // Counts lines in the log, so the number is a running total since the log began and includes
    // resources of a second device that writes to the same log. Tests therefore compare it before
    // and after the step that should destroy something.
    return occurrences(log(), "Vulkan " + kind + " destroy: id=");
  }

  // The odd starting value makes a getter that answers D3D_OK without writing show up as a
  // mismatch, since no test expects 0xCDCDCDCD. The state number is streamed so that a failure
  // inside a loop names its state.
  DWORD render_state(D3DRENDERSTATETYPE state) {
    DWORD value = 0xCDCDCDCD;
    EXPECT_EQ(device->GetRenderState(state, &value), D3D_OK) << state;
    return value;
  }

  // As a member of the derived class it is destroyed before the members of the base fixture, so
  // the device goes before whatever the base holds for it.
  Com<IDirect3DDevice8> device;
};

// Reads a fresh device before anything is set. Float defaults are compared by their bits: 1.0f is
// 0x3F800000, so an integer 1 stored by mistake would not match. Two entries follow from how the
// fixture creates the device rather than from a fixed default: depth testing and software vertex
// processing.
TEST_F(DeviceStateTest, RenderStatesStartAtDirect3DDefaults) {
  const struct {
    D3DRENDERSTATETYPE state;
    DWORD value;
  } defaults[] = {
      {D3DRS_ZENABLE, 0},  // no automatic depth surface
      {D3DRS_ZWRITEENABLE, 1},
      {D3DRS_CULLMODE, D3DCULL_CCW},
      {D3DRS_SRCBLEND, D3DBLEND_ONE},
      {D3DRS_DESTBLEND, D3DBLEND_ZERO},
      {D3DRS_ZFUNC, D3DCMP_LESSEQUAL},
      {D3DRS_ALPHAFUNC, D3DCMP_ALWAYS},
      {D3DRS_STENCILFUNC, D3DCMP_ALWAYS},
      {D3DRS_STENCILMASK, 0xFFFFFFFF},
      {D3DRS_TEXTUREFACTOR, 0xFFFFFFFF},
      {D3DRS_LIGHTING, 1},
      {D3DRS_COLORVERTEX, 1},
      {D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1},
      {D3DRS_SPECULARMATERIALSOURCE, D3DMCS_COLOR2},
      {D3DRS_FOGEND, std::bit_cast<DWORD>(1.0f)},
      {D3DRS_FOGDENSITY, std::bit_cast<DWORD>(1.0f)},
      {D3DRS_PATCHSEGMENTS, std::bit_cast<DWORD>(1.0f)},
      {D3DRS_CLIPPING, 1},
      {D3DRS_SOFTWAREVERTEXPROCESSING, 1},  // the creation flags
      {D3DRS_COLORWRITEENABLE, 0xF},
      {D3DRS_BLENDOP, D3DBLENDOP_ADD},
      {D3DRS_MULTISAMPLEANTIALIAS, 1},
      {D3DRS_FILLMODE, D3DFILL_SOLID},
      {D3DRS_SHADEMODE, D3DSHADE_GOURAUD},
      {D3DRS_LASTPIXEL, 1},
      {D3DRS_ZBIAS, 0},
  };
  for (const auto& d : defaults) EXPECT_EQ(render_state(d.state), d.value) << d.state;
  DWORD value = 0;
  // The tween factor is state number 170, which is how the log line below is tied to this call.
  // The null output is a different refusal: the state itself is readable, as the table above has
  // just shown.
  EXPECT_EQ(device->GetRenderState(D3DRS_TWEENFACTOR, &value), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->GetRenderState(D3DRS_LIGHTING, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(occurrences(log(), "Vulkan GetRenderState unsupported: state=170"), 1u) << log();
}

TEST_F(DeviceStateTest, RenderStatesRefuseValuesOutsideTheirRange) {
  // Fill modes run from 1 to 3, so 4 is the first value past the range. The accepted call after it
  // shows that a refusal does not block the state for later calls.
  EXPECT_EQ(device->SetRenderState(D3DRS_FILLMODE, 4), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetRenderState(D3DRS_FILLMODE, D3DFILL_SOLID), D3D_OK);
  EXPECT_EQ(render_state(D3DRS_FILLMODE), 3u);
  // Depth enable takes 0, 1 and 2 (off, on, w-buffer), so 3 is the first value refused.
  EXPECT_EQ(device->SetRenderState(D3DRS_ZENABLE, 3), D3DERR_INVALIDCALL);
  EXPECT_EQ(render_state(D3DRS_ZENABLE), 0u) << "a refusal leaves the state";
  EXPECT_EQ(device->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE), D3D_OK);
  EXPECT_EQ(render_state(D3DRS_ZENABLE), 1u);
  // A NaN is refused but a negative fog start is legal, so the check must not demand a positive
  // number. The accepted value comes back bit for bit.
  EXPECT_EQ(device->SetRenderState(D3DRS_FOGSTART, std::bit_cast<DWORD>(kNaN)), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetRenderState(D3DRS_FOGSTART, std::bit_cast<DWORD>(-3.5f)), D3D_OK);
  EXPECT_EQ(render_state(D3DRS_FOGSTART), std::bit_cast<DWORD>(-3.5f));
  EXPECT_EQ(device->SetRenderState(D3DRS_TWEENFACTOR, 0), D3DERR_INVALIDCALL) << "not supported at any value";
  EXPECT_EQ(device->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_PHONG), D3D_OK) << "drawn as Gouraud";
  EXPECT_EQ(render_state(D3DRS_SHADEMODE), 3u);
  EXPECT_EQ(device->SetRenderState(D3DRS_SHADEMODE, 4), D3DERR_INVALIDCALL);
  EXPECT_EQ(render_state(D3DRS_SHADEMODE), 3u);
  EXPECT_EQ(device->SetRenderState(D3DRS_CLIPPLANEENABLE, 0), D3D_OK);
  // Bit n of the mask enables plane n. 1 is the first plane and 64 is bit 6, one beyond the six
  // planes whose bits add up to 63. Clearing the mask works with or without renderer support; a
  // set bit needs the support.
  EXPECT_EQ(device->SetRenderState(D3DRS_CLIPPLANEENABLE, 1), user_clip_planes() ? D3D_OK : D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetRenderState(D3DRS_CLIPPLANEENABLE, 64), user_clip_planes() ? D3D_OK : D3DERR_INVALIDCALL)
      << "bits above the sixth plane are kept and not drawn";
  // The log is read once after all the calls, so a count of exactly one also proves that the
  // accepted calls in between wrote no rejection line. State 8 is the fill mode and 7 is depth
  // enable. The tween factor has a line of its own because the state is unsupported as a whole,
  // whatever the value.
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "Vulkan render state rejected: state=8 value=0x4"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan render state rejected: state=7 value=0x3"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan primitive experiment: unsupported render state 170=0"), 1u) << lines;
}

// States Direct3D 8 takes that the renderer draws one way only: each is
// stored, read back, recorded, captured by the typed blocks and applied; a
// value outside Direct3D 8's range is refused.
TEST_F(DeviceStateTest, UndrawnRenderStatesRoundTripThroughGetAndStateBlocks) {
  // Each value differs from the state's default, or the round trip would pass without storing
  // anything. The refused values sit just outside the legal set: 16 needs a fifth bit where the
  // wrap flags have four, 4 falls in the gap between cubic (3) and quintic (5), and cubic is an
  // order for positions but not for normals. For floats it is a NaN.
  const struct {
    D3DRENDERSTATETYPE state;
    DWORD value;
    DWORD refused;
    D3DSTATEBLOCKTYPE block;  // the typed block that holds it besides ALL
  } cases[] = {
      {D3DRS_FILLMODE, D3DFILL_WIREFRAME, 0, D3DSBT_PIXELSTATE},
      {D3DRS_ZENABLE, D3DZB_USEW, 3, D3DSBT_PIXELSTATE},
      {D3DRS_ZVISIBLE, TRUE, 2, D3DSBT_PIXELSTATE},
      {D3DRS_EDGEANTIALIAS, TRUE, 2, D3DSBT_PIXELSTATE},
      {D3DRS_WRAP0, D3DWRAP_U | D3DWRAP_V, 16, D3DSBT_PIXELSTATE},
      {D3DRS_WRAP7, D3DWRAPCOORD_3, 16, D3DSBT_PIXELSTATE},
      {D3DRS_POINTSIZE, std::bit_cast<DWORD>(4.0f), std::bit_cast<DWORD>(kNaN), D3DSBT_VERTEXSTATE},
      {D3DRS_POINTSIZE_MIN, std::bit_cast<DWORD>(2.0f), std::bit_cast<DWORD>(kNaN), D3DSBT_VERTEXSTATE},
      {D3DRS_POINTSIZE_MAX, std::bit_cast<DWORD>(8.0f), std::bit_cast<DWORD>(kNaN), D3DSBT_VERTEXSTATE},
      {D3DRS_POINTSPRITEENABLE, TRUE, 2, D3DSBT_VERTEXSTATE},
      {D3DRS_POINTSCALEENABLE, TRUE, 2, D3DSBT_VERTEXSTATE},
      {D3DRS_POINTSCALE_A, std::bit_cast<DWORD>(0.5f), std::bit_cast<DWORD>(kNaN), D3DSBT_VERTEXSTATE},
      {D3DRS_POINTSCALE_C, std::bit_cast<DWORD>(2.0f), std::bit_cast<DWORD>(kNaN), D3DSBT_VERTEXSTATE},
      {D3DRS_PATCHEDGESTYLE, D3DPATCHEDGE_CONTINUOUS, 2, D3DSBT_VERTEXSTATE},
      {D3DRS_POSITIONORDER, D3DORDER_QUINTIC, 4, D3DSBT_VERTEXSTATE},
      {D3DRS_NORMALORDER, D3DORDER_QUADRATIC, D3DORDER_CUBIC, D3DSBT_VERTEXSTATE},
  };
  // A case ends with the device still holding c.value and its three blocks deleted. The states in
  // the table are distinct, so one case does not disturb the next, and after the loop they are all
  // away from their defaults, which gives the Reset below something to restore.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const DWORD original = render_state(c.state);
    EXPECT_EQ(device->SetRenderState(c.state, c.refused), D3DERR_INVALIDCALL);
    EXPECT_EQ(render_state(c.state), original);

    // First way into a block: recording. The device must still show the original value after
    // EndStateBlock, so the value read after the apply can only have come from the block.
    DWORD recorded = 0;
    ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
    ASSERT_EQ(device->SetRenderState(c.state, c.value), D3D_OK);
    ASSERT_EQ(device->EndStateBlock(&recorded), D3D_OK);
    EXPECT_EQ(render_state(c.state), original) << "recording leaves the device";
    ASSERT_EQ(device->ApplyStateBlock(recorded), D3D_OK);
    EXPECT_EQ(render_state(c.state), c.value);

    // Second way into a block: capture. Both blocks are taken while the device holds c.value, and
    // the state is put back to the original before each apply. Without the second put-back the ALL
    // block would pass on the value that the typed block had just restored.
    DWORD typed = 0;
    DWORD all = 0;
    ASSERT_EQ(device->CreateStateBlock(c.block, &typed), D3D_OK);
    ASSERT_EQ(device->CreateStateBlock(D3DSBT_ALL, &all), D3D_OK);
    ASSERT_EQ(device->SetRenderState(c.state, original), D3D_OK);
    EXPECT_EQ(render_state(c.state), original);
    ASSERT_EQ(device->ApplyStateBlock(typed), D3D_OK);
    EXPECT_EQ(render_state(c.state), c.value) << "typed block " << c.block;
    ASSERT_EQ(device->SetRenderState(c.state, original), D3D_OK);
    ASSERT_EQ(device->ApplyStateBlock(all), D3D_OK);
    EXPECT_EQ(render_state(c.state), c.value);
    for (DWORD token : {recorded, typed, all}) EXPECT_EQ(device->DeleteStateBlock(token), D3D_OK);
  }
  // Reset restores every default.
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
  // Keeps the back buffer at the fixture's 64×64 size. The states read after the reset were left
  // changed by the loop: fill mode 2 returns to 3, point size 4.0 to 1.0, position order 5 to 3
  // and the wrap flags 3 to 0.
  p.BackBufferWidth = p.BackBufferHeight = 64;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  EXPECT_EQ(render_state(D3DRS_FILLMODE), static_cast<DWORD>(D3DFILL_SOLID));
  EXPECT_EQ(render_state(D3DRS_POINTSIZE), std::bit_cast<DWORD>(1.0f));
  EXPECT_EQ(render_state(D3DRS_POSITIONORDER), static_cast<DWORD>(D3DORDER_CUBIC));
  EXPECT_EQ(render_state(D3DRS_WRAP0), 0u);
}

// On a fresh device stage 0 modulates and the later stages are disabled, and a stage's coordinate
// index is its own number. Stages run from 0 to 7 and the last state type of Direct3D 8 is 28, so
// 8 and 29 are the first values refused.
TEST_F(DeviceStateTest, TextureStageStatesValidateAgainstTheAdapter) {
  DWORD value = 0;
  ASSERT_EQ(device->GetTextureStageState(0, D3DTSS_COLOROP, &value), D3D_OK);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_MODULATE));
  ASSERT_EQ(device->GetTextureStageState(7, D3DTSS_ALPHAOP, &value), D3D_OK);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_DISABLE));
  ASSERT_EQ(device->GetTextureStageState(5, D3DTSS_TEXCOORDINDEX, &value), D3D_OK);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(device->GetTextureStageState(8, D3DTSS_COLOROP, &value), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->GetTextureStageState(0, static_cast<D3DTEXTURESTAGESTATETYPE>(29), &value), D3DERR_INVALIDCALL);

  // The bump mapping operation is number 22, or 0x16, and the colour operation is state type 1;
  // these are the numbers in the rejection line checked at the end.
  EXPECT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_BUMPENVMAP), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetTextureStageState(8, D3DTSS_COLOROP, D3DTOP_MODULATE), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_ADD), D3D_OK);
  ASSERT_EQ(device->GetTextureStageState(1, D3DTSS_COLOROP, &value), D3D_OK);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_ADD));

  D3DCAPS8 caps{};
  ASSERT_EQ(device->GetDeviceCaps(&caps), D3D_OK);
  // Whether anisotropic filtering is accepted depends on the adapter, so the expected result is
  // worked out from the caps. The refused level is one above the cap, with the cap raised to at
  // least 1 first: a cap of 16 gives 17, and a cap of 0 gives 2 rather than 1, which is the
  // default level.
  const HRESULT anisotropic = device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_ANISOTROPIC);
  EXPECT_EQ(anisotropic, caps.MaxAnisotropy > 1 ? D3D_OK : D3DERR_INVALIDCALL) << caps.MaxAnisotropy;
  EXPECT_EQ(device->SetTextureStageState(0, D3DTSS_MAXANISOTROPY, std::max<DWORD>(caps.MaxAnisotropy, 1) + 1),
            D3DERR_INVALIDCALL);

  DWORD passes = 0;
  // Validation has to run after the stage states are set, because it writes the material stage
  // lines checked below. The result must be a single pass, whichever answer the anisotropic filter
  // got above.
  ASSERT_EQ(device->ValidateDevice(&passes), D3D_OK) << log();
  EXPECT_EQ(passes, 1u);
  EXPECT_EQ(device->ValidateDevice(nullptr), D3DERR_INVALIDCALL);
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "Vulkan texture state rejected: stage=0 state=1 value=0x16"), 1u) << lines;
  // Stage 1 as it stands after the calls above: colour operation 7 is the ADD just set, alpha
  // operation 1 is still DISABLE, and arguments 2,1 are the default texture and current. No
  // texture is bound, and the filters are the defaults point, point and none.
  EXPECT_EQ(occurrences(lines, "Vulkan material stage: stage=1 color=7 args=2,1 alpha=1 args=2,1 texture=0 "
                               "filters=1,1,0"),
            1u)
      << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan material validation rejected: null pass output"), 1u) << lines;
}

TEST_F(DeviceStateTest, TransformsTakeOnlyTheirGroupsAndFiniteMatrices) {
  const D3DMATRIX moved = translation(0.0f, 5.0f, 0.0f);
  // Covers the groups the device accepts, with both ends of the texture group. Element _42 carries
  // the y offset of a translation and is 0 in an identity matrix, so reading 5 there proves that
  // the matrix was stored.
  for (D3DTRANSFORMSTATETYPE state : {D3DTS_WORLD, D3DTS_VIEW, D3DTS_PROJECTION, D3DTS_TEXTURE0, D3DTS_TEXTURE7}) {
    D3DMATRIX read{};
    ASSERT_EQ(device->GetTransform(state, &read), D3D_OK) << state;
    EXPECT_EQ(read._11, 1.0f) << "identity at first: " << state;
    EXPECT_EQ(read._42, 0.0f) << state;
    ASSERT_EQ(device->SetTransform(state, &moved), D3D_OK) << state;
    ASSERT_EQ(device->GetTransform(state, &read), D3D_OK) << state;
    EXPECT_EQ(read._42, 5.0f) << state;
  }
  // World matrix 1 is transform state 257, one after D3DTS_WORLD at 256. Only the first world
  // matrix is taken. Set and get are both refused, yet the log line below is expected once, so
  // just one of the two calls writes it.
  EXPECT_EQ(device->SetTransform(D3DTS_WORLDMATRIX(1), &moved), D3DERR_INVALIDCALL);
  D3DMATRIX read{};
  EXPECT_EQ(device->GetTransform(D3DTS_WORLDMATRIX(1), &read), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetTransform(D3DTS_WORLD, nullptr), D3DERR_INVALIDCALL);
  // View already holds the matrix moved by 0,5,0 from the loop. The broken matrix is a translation
  // by 1,2,3 with a NaN in an element that a translation leaves at 0, so _41 tells them apart: 0
  // is the old matrix, 1 would be the refused one.
  D3DMATRIX broken = translation(1.0f, 2.0f, 3.0f);
  broken._23 = kNaN;
  EXPECT_EQ(device->SetTransform(D3DTS_VIEW, &broken), D3DERR_INVALIDCALL);
  ASSERT_EQ(device->GetTransform(D3DTS_VIEW, &read), D3D_OK);
  EXPECT_EQ(read._41, 0.0f) << "the refused matrix was not stored";
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "Vulkan transform rejected: state=257"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan transform rejected: state=256 matrix=0"), 1u) << lines;
  // The space after the 2 matters: without it the text would also match the lines for states 256
  // and 257, and the count would not be zero.
  EXPECT_EQ(occurrences(lines, "Vulkan transform rejected: state=2 "), 0u) << "a NaN is refused silently\n" << lines;
}

TEST_F(DeviceStateTest, ViewportMustFitTheTarget) {
  D3DVIEWPORT8 viewport{};
  ASSERT_EQ(device->GetViewport(&viewport), D3D_OK);
  EXPECT_EQ(viewport.Width, 64u);
  EXPECT_EQ(viewport.Height, 64u);
  EXPECT_EQ(viewport.MaxZ, 1.0f);
  // The fields are X, Y, Width, Height, MinZ and MaxZ, against a 64×64 target. 16+48 is 64 and
  // fits while 16+49 is 65 and does not; rows are tested likewise with 8+56 and 8+57. In the
  // wrapping case 0xFFFFFFF0+32 comes to 16 in 32 bits, which a check on the plain sum would
  // accept.
  const struct {
    D3DVIEWPORT8 viewport;
    HRESULT expected;
  } cases[] = {
      {{16, 0, 48, 64, 0.0f, 1.0f}, D3D_OK},  // X + Width is the width
      {{16, 0, 49, 64, 0.0f, 1.0f}, D3DERR_INVALIDCALL},
      {{0, 8, 64, 56, 0.25f, 0.5f}, D3D_OK},
      {{0, 8, 64, 57, 0.0f, 1.0f}, D3DERR_INVALIDCALL},
      {{65, 0, 1, 1, 0.0f, 1.0f}, D3DERR_INVALIDCALL},
      {{0, 0, 0, 64, 0.0f, 1.0f}, D3DERR_INVALIDCALL},
      {{0, 0, 64, 0, 0.0f, 1.0f}, D3DERR_INVALIDCALL},
      {{0, 0, 64, 64, 0.6f, 0.5f}, D3DERR_INVALIDCALL},
      {{0, 0, 64, 64, kNaN, 1.0f}, D3DERR_INVALIDCALL},
      {{0, 0, 64, 64, 0.0f, std::numeric_limits<float>::infinity()}, D3DERR_INVALIDCALL},
      {{0, 0, 64, 64, -0.1f, 0.5f}, D3D_OK},  // a depth range out of [0, 1] is drawn clamped
      {{0, 8, 64, 56, 0.25f, 1.5f}, D3D_OK},
      {{0xFFFFFFF0u, 0, 32, 64, 0.0f, 1.0f}, D3DERR_INVALIDCALL},  // X + Width wraps around
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device->SetViewport(&c.viewport), c.expected)
        << c.viewport.X << "," << c.viewport.Y << " " << c.viewport.Width << "x" << c.viewport.Height;
  }
  EXPECT_EQ(device->SetViewport(nullptr), D3DERR_INVALIDCALL);
  // Reads back the last row of the table that was accepted: Y 8 with depth 0.25 to 1.5. The
  // wrapping row and the null pointer came after it and were refused. A new accepted row placed
  // later in the table changes what is expected here.
  ASSERT_EQ(device->GetViewport(&viewport), D3D_OK);
  EXPECT_EQ(viewport.Y, 8u) << "the last accepted viewport stays";
  EXPECT_EQ(viewport.MinZ, 0.25f);
  EXPECT_EQ(viewport.MaxZ, 1.5f) << "answered as set";
}

TEST_F(DeviceStateTest, MaterialAndLights) {
  // A negative specular power is enough to refuse the material. Raising it to 8 makes the same
  // structure acceptable, which shows that the rest of it was in order.
  D3DMATERIAL8 material{};
  material.Diffuse = {0.5f, 0.5f, 0.5f, 1.0f};
  material.Power = -1.0f;
  EXPECT_EQ(device->SetMaterial(&material), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetMaterial(nullptr), D3DERR_INVALIDCALL);
  material.Power = 8.0f;
  ASSERT_EQ(device->SetMaterial(&material), D3D_OK);
  D3DMATERIAL8 read{};
  ASSERT_EQ(device->GetMaterial(&read), D3D_OK);
  EXPECT_EQ(read.Power, 8.0f);
  EXPECT_EQ(read.Diffuse.r, 0.5f);

  // A light index has no entry until SetLight or LightEnable makes one, and until then both
  // getters refuse it. Disabling does not remove the entry: GetLightEnable then succeeds and
  // answers 0, which is different from the refusal for an index never touched.
  WINBOOL enabled = 7;
  D3DLIGHT8 light{};
  EXPECT_EQ(device->GetLightEnable(3, &enabled), D3DERR_INVALIDCALL) << "never set";
  EXPECT_EQ(device->GetLight(3, &light), D3DERR_INVALIDCALL);
  ASSERT_EQ(device->LightEnable(3, TRUE), D3D_OK);
  ASSERT_EQ(device->GetLightEnable(3, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 128) << "Direct3D 8 answers 128 for an enabled light";
  ASSERT_EQ(device->GetLight(3, &light), D3D_OK) << "enabling makes the default light";
  EXPECT_EQ(light.Type, D3DLIGHT_DIRECTIONAL);
  EXPECT_EQ(light.Diffuse.r, 1.0f);
  EXPECT_EQ(light.Direction.z, 1.0f);
  ASSERT_EQ(device->LightEnable(3, FALSE), D3D_OK);
  ASSERT_EQ(device->GetLightEnable(3, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 0);

  ASSERT_EQ(device->SetLight(9, &(light = point_light(10.0f))), D3D_OK);
  ASSERT_EQ(device->GetLight(9, &light), D3D_OK);
  EXPECT_EQ(light.Type, D3DLIGHT_POINT);
  EXPECT_EQ(light.Position.y, 2.0f);
  ASSERT_EQ(device->GetLightEnable(9, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 0) << "a new light starts disabled";

  // Each light breaks one rule: a negative range, a type past the last one (3), a negative
  // attenuation factor, and a spot light whose inner cone angle of 1.0 is wider than its outer
  // angle of 0.5.
  D3DLIGHT8 refused[4] = {point_light(-1.0f), point_light(1.0f), point_light(1.0f), point_light(1.0f)};
  refused[1].Type = static_cast<D3DLIGHTTYPE>(4);
  refused[2].Attenuation2 = -0.5f;
  refused[3].Type = D3DLIGHT_SPOT;
  refused[3].Direction = {0.0f, 0.0f, 1.0f};
  refused[3].Theta = 1.0f;
  refused[3].Phi = 0.5f;  // below Theta
  for (const D3DLIGHT8& bad : refused) EXPECT_EQ(device->SetLight(12, &bad), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->GetLight(12, &light), D3DERR_INVALIDCALL) << "a refused light makes no entry";
  // Widening the outer cone to 2.0 makes the refused spot light valid, so the angles were its only
  // fault. This must come after the check that index 12 has no entry, because the call creates it.
  refused[3].Phi = 2.0f;
  EXPECT_EQ(device->SetLight(12, &refused[3]), D3D_OK);
  const std::string lines = log();
  // The first two counts are lower bounds since several calls were refused, two materials and four
  // lights, and how many of them write the line is left open. The line for light 9 is exact: type
  // 1 is a point light.
  EXPECT_GE(occurrences(lines, "Vulkan material rejected: null, nonfinite color or invalid power"), 1u) << lines;
  EXPECT_GE(occurrences(lines, "Vulkan light rejected: id=12 invalid definition"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan light set: id=9 type=1 range=10 position=1,2,3"), 1u) << lines;
}

TEST_F(DeviceStateTest, ClipPlanesFollowTheRenderersSupport) {
  const float plane[4] = {0.0f, 1.0f, 0.0f, 5.0f};
  float read[4] = {};
  // Without renderer support setting and reading are both refused even for index 0, and the
  // rejection line says supported=0. The rest of the test needs real planes, so it ends here.
  if (!user_clip_planes()) {
    EXPECT_EQ(device->SetClipPlane(0, plane), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->GetClipPlane(0, read), D3DERR_INVALIDCALL);
    EXPECT_EQ(occurrences(log(), "Vulkan SetClipPlane rejected: index=0 supported=0"), 1u) << log();
    return;
  }
  // Planes are numbered 0 to 5, so 5 is the last one and 6 the first refused. The NaN goes to
  // index 1, a legal index, so the refusal can only be about the coefficient, and it has its own
  // log line.
  ASSERT_EQ(device->SetClipPlane(5, plane), D3D_OK);
  ASSERT_EQ(device->GetClipPlane(5, read), D3D_OK);
  EXPECT_EQ(read[3], 5.0f);
  EXPECT_EQ(device->SetClipPlane(6, plane), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->GetClipPlane(6, read), D3DERR_INVALIDCALL);
  const float broken[4] = {0.0f, kNaN, 0.0f, 0.0f};
  EXPECT_EQ(device->SetClipPlane(1, broken), D3DERR_INVALIDCALL);
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "Vulkan SetClipPlane rejected: index=6 supported=1"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan SetClipPlane rejected: nonfinite coefficient index=1"), 1u) << lines;
}

TEST_F(DeviceStateTest, StreamAndIndexBindingsHoldTheirBuffers) {
  IDirect3DVertexBuffer8* vertices = vertex_buffer(device.get());
  IDirect3DIndexBuffer8* indices = index_buffer(device.get());
  ASSERT_NE(vertices, nullptr);
  ASSERT_NE(indices, nullptr);
  // The limits are tested from both sides: a stride of 2049 is refused here and 2048 is accepted
  // below, and streams run from 0 to 15.
  EXPECT_EQ(device->SetStreamSource(0, vertices, 2049), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetStreamSource(16, vertices, 12), D3DERR_INVALIDCALL);
  // The cast only satisfies the compiler; the object behind the pointer is still an index buffer.
  // The device has to establish what it was given and cannot rely on the parameter's type.
  EXPECT_EQ(device->SetStreamSource(0, reinterpret_cast<IDirect3DVertexBuffer8*>(indices), 12), D3DERR_INVALIDCALL)
      << "an index buffer is no vertex buffer";
  // 0x80000000 is the first base index that does not fit a signed 32-bit integer, the type Vulkan
  // takes for the vertex offset of an indexed draw.
  EXPECT_EQ(device->SetIndices(indices, 0x80000000u), D3DERR_INVALIDCALL);

  ASSERT_EQ(device->SetStreamSource(3, vertices, 2048), D3D_OK);
  ASSERT_EQ(device->SetIndices(indices, 7), D3D_OK);
  // The game lets go of both; the bindings keep them.
  vertices->Release();
  indices->Release();
  // The getter hands out a new reference, which the test must release. One left over would keep
  // the buffer alive and spoil the destruction count further down.
  IDirect3DVertexBuffer8* bound = nullptr;
  UINT stride = 0;
  ASSERT_EQ(device->GetStreamSource(3, &bound, &stride), D3D_OK);
  EXPECT_EQ(bound, vertices);
  EXPECT_EQ(stride, 2048u);
  bound->Release();
  IDirect3DIndexBuffer8* bound_indices = nullptr;
  UINT base = 0;
  ASSERT_EQ(device->GetIndices(&bound_indices, &base), D3D_OK);
  EXPECT_EQ(bound_indices, indices);
  EXPECT_EQ(base, 7u);
  bound_indices->Release();
  // A legal stream with nothing bound answers D3D_OK and a null buffer, so there is nothing to
  // release. Stream 16 is refused instead.
  ASSERT_EQ(device->GetStreamSource(4, &bound, &stride), D3D_OK);
  EXPECT_EQ(bound, nullptr);
  EXPECT_EQ(device->GetStreamSource(16, &bound, &stride), D3DERR_INVALIDCALL);

  EXPECT_EQ(destroyed("buffer"), 0u);
  // The binding held the last reference to the vertex buffer, so clearing it destroys the buffer
  // at once. The total must be exactly 1, because the index buffer is still bound.
  ASSERT_EQ(device->SetStreamSource(3, nullptr, 0), D3D_OK);
  EXPECT_EQ(destroyed("buffer"), 1u) << "unbinding destroyed the released vertex buffer, the indices stay";

  // A buffer of another device is refused.
  Com<IDirect3DDevice8> other;
  // The second device accepts the same buffer with the same arguments, so the first device's
  // refusal is about who created it. After the test's release the binding on the second device is
  // what keeps the buffer, until that device goes.
  ASSERT_NO_FATAL_FAILURE(create_windowed(other));
  IDirect3DVertexBuffer8* foreign = vertex_buffer(other.get());
  EXPECT_EQ(device->SetStreamSource(0, foreign, 12), D3DERR_INVALIDCALL);
  EXPECT_EQ(other->SetStreamSource(0, foreign, 12), D3D_OK);
  foreign->Release();
}

TEST_F(DeviceStateTest, TextureBindings) {
  // The test keeps its own reference until after the second device has refused the texture, and
  // clears the binding before releasing it. The pointer is therefore valid in every call that uses
  // it.
  IDirect3DTexture8* texture8 = texture(device.get());
  ASSERT_NE(texture8, nullptr);
  EXPECT_EQ(device->SetTexture(8, texture8), D3DERR_INVALIDCALL);
  ASSERT_EQ(device->SetTexture(2, texture8), D3D_OK);
  IDirect3DBaseTexture8* bound = nullptr;
  ASSERT_EQ(device->GetTexture(2, &bound), D3D_OK);
  EXPECT_EQ(bound, texture8);
  bound->Release();
  ASSERT_EQ(device->GetTexture(1, &bound), D3D_OK);
  EXPECT_EQ(bound, nullptr);
  EXPECT_EQ(device->GetTexture(8, &bound), D3DERR_INVALIDCALL);
  DWORD passes = 0;
  ASSERT_EQ(device->ValidateDevice(&passes), D3D_OK);

  Com<IDirect3DDevice8> other;
  ASSERT_NO_FATAL_FAILURE(create_windowed(other));
  EXPECT_EQ(other->SetTexture(0, texture8), D3DERR_INVALIDCALL);
  ASSERT_EQ(device->SetTexture(2, nullptr), D3D_OK);
  texture8->Release();
  // One message serves two causes: stage 8 is out of range and stage 0 names another device's
  // texture. In the last text 0x4 is the bit of stage 2, the one bound when ValidateDevice ran.
  // That line must be absent at the fixture's log level 3.
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "Vulkan texture binding rejected: stage=8 foreign_or_unsupported=1"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan texture binding rejected: stage=0 foreign_or_unsupported=1"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "enabled_stages=1 textures=0x4 pixel_shader=0x0"), 0u)
      << "the validated line is at TRACE only";
}

TEST_F(DeviceStateTest, ValidateDeviceAnswersDeviceLostWithoutItsWindow) {
  // The device gets a window of its own because the test destroys it, which must not happen to the
  // fixture's window. Validation is called once while the window exists, so the later failure can
  // only come from its loss.
  auto doomed = std::make_unique<TestWindow>(L"doomed", 32, 24);
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(doomed->get());
  IDirect3DDevice8* created = nullptr;
  ASSERT_EQ(factory->CreateDevice(testing::kVulkanAdapter, D3DDEVTYPE_HAL, doomed->get(),
                                  D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, &created),
            D3D_OK);
  Com<IDirect3DDevice8> lost(created);
  DWORD passes = 0;
  ASSERT_EQ(lost->ValidateDevice(&passes), D3D_OK);
  doomed.reset();
  // The first call left a pass count of 1. Clearing it lets the check below show that a lost
  // device reports no passes.
  passes = 0;
  EXPECT_EQ(lost->ValidateDevice(&passes), D3DERR_DEVICELOST);
  EXPECT_EQ(passes, 0u);
  EXPECT_EQ(occurrences(log(), "Vulkan material validation rejected: device lost"), 1u) << log();
}

// ---------------------------------------------------------------------------
// State blocks

TEST_F(DeviceStateTest, RecordingWritesTheBlockNotTheDevice) {
  // The second begin is refused without ending or restarting the first recording. The checks that
  // follow depend on this, since EndStateBlock must still return what was recorded after it.
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  EXPECT_EQ(device->BeginStateBlock(), D3DERR_INVALIDCALL);
  ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
  EXPECT_EQ(device->SetRenderState(D3DRS_ZENABLE, 3), D3DERR_INVALIDCALL) << "validated while recording";
  const D3DLIGHT8 light = point_light(4.0f);
  // The definition goes into the block while the device gets an entry for index 6 with the default
  // directional light, disabled. The point light reaches the device when the block is applied, so
  // the same GetLight gives two different answers in this test.
  ASSERT_EQ(device->SetLight(6, &light), D3D_OK);
  EXPECT_EQ(render_state(D3DRS_LIGHTING), 1u) << "the device keeps its state while recording";
  D3DLIGHT8 read{};
  ASSERT_EQ(device->GetLight(6, &read), D3D_OK) << "recording SetLight makes the device's entry";
  EXPECT_EQ(read.Type, D3DLIGHT_DIRECTIONAL) << "with the default definition";
  WINBOOL enabled = 1;
  ASSERT_EQ(device->GetLightEnable(6, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 0);
  DWORD token = 0;
  // While a recording is open, blocks can be neither created nor applied, and neither attempt ends
  // the recording.
  EXPECT_EQ(device->CreateStateBlock(D3DSBT_ALL, &token), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->ApplyStateBlock(1), D3DERR_INVALIDCALL);
  ASSERT_EQ(device->EndStateBlock(&token), D3D_OK) << "the first recording went on";
  EXPECT_NE(token, 0u);
  EXPECT_EQ(device->EndStateBlock(&token), D3DERR_INVALIDCALL);

  // Set after the recording ended, so it is not part of the block. The apply must change the
  // lighting and leave this alone.
  ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
  ASSERT_EQ(device->ApplyStateBlock(token), D3D_OK);
  EXPECT_EQ(render_state(D3DRS_LIGHTING), 0u);
  EXPECT_EQ(render_state(D3DRS_CULLMODE), static_cast<DWORD>(D3DCULL_NONE)) << "only what was recorded changes";
  ASSERT_EQ(device->GetLight(6, &read), D3D_OK);
  EXPECT_EQ(read.Type, D3DLIGHT_POINT);
  EXPECT_EQ(read.Range, 4.0f);

  const std::string lines = log();
  // In these lines cached counts the finished blocks, 0 at the second begin and 1 once the
  // recording has ended. For a create the id is the block type asked for, here 1 for ALL, not a
  // token.
  EXPECT_EQ(occurrences(lines, "Vulkan state block rejected: operation=begin id=0 reason=already recording "
                               "recording=1 cached=0"),
            1u)
      << lines;
  EXPECT_EQ(occurrences(lines, "operation=create id=1 reason=recording active"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "operation=apply id=1 reason=recording active"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "operation=end id=0 reason=no recording recording=0 cached=1"), 1u) << lines;
  // render=1 is the lighting state alone: the refused depth value did not enter the block, and the
  // cull mode was set outside the recording.
  EXPECT_EQ(occurrences(lines, "Vulkan state block create: id=" + std::to_string(token) +
                                   " render=1 stages=0 transforms=0 cached=1"),
            1u)
      << lines;
}

TEST_F(DeviceStateTest, WhatTheBlockSlotsDoWhileRecording) {
  // The block exists before the recording starts, so the refusals below have a real token to work
  // on. It is also the one block behind cached=1 in the log line for the null output.
  DWORD early = 0;
  ASSERT_EQ(device->CreateStateBlock(D3DSBT_PIXELSTATE, &early), D3D_OK);
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW), D3D_OK);
  EXPECT_EQ(device->EndStateBlock(nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->CaptureStateBlock(early), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->DeleteStateBlock(early), D3D_OK) << "deleting is allowed while recording";
  DWORD token = 0;
  ASSERT_EQ(device->EndStateBlock(&token), D3D_OK) << "the recording survived the refusals";
  // The recording is over by now, so this refusal is due to the block having been deleted and not
  // to an open recording.
  EXPECT_EQ(device->ApplyStateBlock(early), D3DERR_INVALIDCALL);
  ASSERT_EQ(device->ApplyStateBlock(token), D3D_OK);
  EXPECT_EQ(render_state(D3DRS_CULLMODE), static_cast<DWORD>(D3DCULL_CW));
  const std::string lines = log();
  const std::string id = std::to_string(early);
  EXPECT_EQ(occurrences(lines, "operation=end id=0 reason=null output recording=1 cached=1"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "operation=capture id=" + id + " reason=recording active recording=1"), 1u)
      << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan state block destroy: id=" + id + " reason=delete"), 1u) << lines;
}

// Each setter records under its own name and key; nothing reaches the device
// until the block is applied, and the recording holds the resources it names.
TEST_F(DeviceStateTest, EverySetterRecordsIntoTheBlock) {
  // Raises the log level from the fixture's 3 to 4, because the test ends by reading one record
  // line per setter.
  log_at(4, "AllowCpuDevice=1\r\n");
  IDirect3DTexture8* texture8 = texture(device.get());
  IDirect3DVertexBuffer8* vertices = vertex_buffer(device.get());
  IDirect3DIndexBuffer8* indices = index_buffer(device.get());
  ASSERT_TRUE(texture8 != nullptr && vertices != nullptr && indices != nullptr);
  const D3DVIEWPORT8 corner{8, 8, 16, 16, 0.25f, 0.75f};
  D3DMATERIAL8 material{};
  material.Power = 4.0f;
  const D3DMATRIX moved = translation(1.0f, 2.0f, 3.0f);
  const D3DLIGHT8 light = point_light(6.0f);
  const float plane[4] = {0.0f, 0.0f, 1.0f, 2.0f};
  const bool clip_planes = user_clip_planes();

  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_ADD), D3D_OK);
  ASSERT_EQ(device->SetTransform(D3DTS_TEXTURE1, &moved), D3D_OK);
  ASSERT_EQ(device->SetViewport(&corner), D3D_OK);
  ASSERT_EQ(device->SetMaterial(&material), D3D_OK);
  ASSERT_EQ(device->SetLight(5, &light), D3D_OK);
  ASSERT_EQ(device->LightEnable(5, TRUE), D3D_OK);
  // Recording validates as a direct call does, so a plane is recorded only where the renderer
  // supports planes. The read-back and the log check further down depend on the same flag.
  if (clip_planes) {
    ASSERT_EQ(device->SetClipPlane(4, plane), D3D_OK);
  }
  ASSERT_EQ(device->SetStreamSource(2, vertices, 12), D3D_OK);
  ASSERT_EQ(device->SetIndices(indices, 9), D3D_OK);
  ASSERT_EQ(device->SetTexture(6, texture8), D3D_OK);
  // Nothing is bound on the device yet, because the setters above went into the recording. Once
  // the test lets go, the open recording is the only holder of the three resources.
  texture8->Release();
  vertices->Release();
  indices->Release();
  EXPECT_EQ(destroyed("texture") + destroyed("buffer"), 0u) << "the recording holds what it names";

  // These reads happen before EndStateBlock and must find the defaults for everything recorded
  // above. The checks after the apply read the same items again and expect the recorded values.
  DWORD value = 0;
  ASSERT_EQ(device->GetTextureStageState(2, D3DTSS_COLOROP, &value), D3D_OK);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_DISABLE));
  D3DMATRIX matrix{};
  ASSERT_EQ(device->GetTransform(D3DTS_TEXTURE1, &matrix), D3D_OK);
  EXPECT_EQ(matrix._41, 0.0f);
  D3DVIEWPORT8 viewport{};
  ASSERT_EQ(device->GetViewport(&viewport), D3D_OK);
  EXPECT_EQ(viewport.Width, 64u);
  D3DMATERIAL8 read_material{};
  ASSERT_EQ(device->GetMaterial(&read_material), D3D_OK);
  EXPECT_EQ(read_material.Power, 0.0f);
  WINBOOL enabled = 1;
  ASSERT_EQ(device->GetLightEnable(5, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 0);
  IDirect3DVertexBuffer8* bound_vertices = nullptr;
  UINT stride = 0;
  ASSERT_EQ(device->GetStreamSource(2, &bound_vertices, &stride), D3D_OK);
  EXPECT_EQ(bound_vertices, nullptr);
  IDirect3DIndexBuffer8* bound_indices = nullptr;
  UINT base = 0;
  ASSERT_EQ(device->GetIndices(&bound_indices, &base), D3D_OK);
  EXPECT_EQ(bound_indices, nullptr);
  IDirect3DBaseTexture8* bound_texture = nullptr;
  ASSERT_EQ(device->GetTexture(6, &bound_texture), D3D_OK);
  EXPECT_EQ(bound_texture, nullptr);

  DWORD token = 0;
  ASSERT_EQ(device->EndStateBlock(&token), D3D_OK);
  ASSERT_EQ(device->ApplyStateBlock(token), D3D_OK);
  ASSERT_EQ(device->GetTextureStageState(2, D3DTSS_COLOROP, &value), D3D_OK);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_ADD));
  ASSERT_EQ(device->GetTransform(D3DTS_TEXTURE1, &matrix), D3D_OK);
  EXPECT_EQ(matrix._41, 1.0f);
  ASSERT_EQ(device->GetViewport(&viewport), D3D_OK);
  EXPECT_EQ(viewport.X, 8u);
  EXPECT_EQ(viewport.Width, 16u);
  EXPECT_EQ(viewport.MaxZ, 0.75f);
  ASSERT_EQ(device->GetMaterial(&read_material), D3D_OK);
  EXPECT_EQ(read_material.Power, 4.0f);
  D3DLIGHT8 read_light{};
  ASSERT_EQ(device->GetLight(5, &read_light), D3D_OK);
  EXPECT_EQ(read_light.Range, 6.0f);
  ASSERT_EQ(device->GetLightEnable(5, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 128);
  if (clip_planes) {
    float read_plane[4] = {};
    ASSERT_EQ(device->GetClipPlane(4, read_plane), D3D_OK);
    EXPECT_EQ(read_plane[3], 2.0f);
  }
  ASSERT_EQ(device->GetStreamSource(2, &bound_vertices, &stride), D3D_OK);
  EXPECT_EQ(bound_vertices, vertices);
  EXPECT_EQ(stride, 12u);
  ASSERT_EQ(device->GetIndices(&bound_indices, &base), D3D_OK);
  EXPECT_EQ(bound_indices, indices);
  EXPECT_EQ(base, 9u);
  ASSERT_EQ(device->GetTexture(6, &bound_texture), D3D_OK);
  EXPECT_EQ(bound_texture, texture8);
  // Each getter added a reference that has to be given back. The pointers are cast to their common
  // base so that one list can hold them, and null is skipped because the EXPECT checks above do
  // not stop the test.
  for (IUnknown* bound : {static_cast<IUnknown*>(bound_vertices), static_cast<IUnknown*>(bound_indices),
                          static_cast<IUnknown*>(bound_texture)}) {
    if (bound != nullptr) bound->Release();
  }

  const std::string lines = log();
  // The key says which slot was set. For a stage state it is the state type plus 32 times the
  // stage, so the colour operation (1) of stage 2 gives 65. Texture transform 1 is state 17.
  // Viewport and material exist once and use 0, and for the indices the key is the base index 9.
  const struct {
    const char* operation;
    unsigned key;
  } records[] = {{"texture-stage", 1 + 2 * 32}, {"transform", 17}, {"viewport", 0}, {"material", 0},
                 {"light", 5},          {"light-enable", 5},  {"stream", 2},   {"indices", 9},
                 {"texture", 6}};
  for (const auto& r : records) {
    EXPECT_EQ(occurrences(lines, std::string("Vulkan state block record: operation=") + r.operation +
                                     " key=" + std::to_string(r.key)),
              1u)
        << r.operation << "\n" << lines;
  }
  if (clip_planes) {
    EXPECT_EQ(occurrences(lines, "Vulkan state block record: operation=clip-plane key=4"), 1u) << lines;
  }
  // The counts match what was recorded: no render state, one stage state and one transform.
  EXPECT_EQ(occurrences(lines, "Vulkan state block apply: id=" + std::to_string(token) +
                                   " render=0 stages=1 transforms=1"),
            1u)
      << lines;
}

// vs.1.1: mov oPos, v0.
constexpr DWORD kPassThroughShader[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};

TEST_F(DeviceStateTest, ABlockNamingADeletedShaderAppliesNothing) {
  // Stream 0 feeds three floats into register 0, the v0 that the shader copies to its position
  // output.
  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_END()};
  DWORD shader = 0;
  ASSERT_EQ(device->CreateVertexShader(declaration, kPassThroughShader, &shader, 0), D3D_OK) << log();
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  // Recorded ahead of the shader so that a partial apply would be noticed: a device that worked
  // through the block until it met the missing shader could already have changed the cull mode
  // from its default.
  ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW), D3D_OK);
  ASSERT_EQ(device->SetVertexShader(shader), D3D_OK);
  DWORD token = 0;
  ASSERT_EQ(device->EndStateBlock(&token), D3D_OK);
  // The deletion succeeds although a block names the shader, so a block does not keep a shader
  // alive the way it keeps textures and buffers. The block itself stays, and the problem is found
  // when it is applied.
  ASSERT_EQ(device->DeleteVertexShader(shader), D3D_OK);
  EXPECT_EQ(device->ApplyStateBlock(token), D3DERR_INVALIDCALL);
  EXPECT_EQ(render_state(D3DRS_CULLMODE), static_cast<DWORD>(D3DCULL_CCW)) << "nothing of the block applied";
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "reason=state block references a deleted shader"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Vulkan state block rejected: operation=apply"), 0u)
      << "the shader API's line is the only one\n" << lines;
}

TEST_F(DeviceStateTest, VertexStateCaptureTakesCoordinatesButNoColourOperation) {
  // Everything is moved off its default before both blocks are captured, so that what a block
  // restores can be told from what a fresh device would hold.
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 3), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_ADD), D3D_OK);
  ASSERT_EQ(device->SetRenderState(D3DRS_FOGSTART, std::bit_cast<DWORD>(2.0f)), D3D_OK);
  ASSERT_EQ(device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA), D3D_OK);
  ASSERT_EQ(device->LightEnable(2, TRUE), D3D_OK);
  DWORD vertex = 0;
  ASSERT_EQ(device->CreateStateBlock(D3DSBT_VERTEXSTATE, &vertex), D3D_OK);
  DWORD pixel = 0;
  ASSERT_EQ(device->CreateStateBlock(D3DSBT_PIXELSTATE, &pixel), D3D_OK);

  // Moves each item to a value that was not captured. The colour operation gets SUBTRACT, neither
  // the captured ADD nor the default DISABLE, so reading it after the apply tells an untouched
  // value from a restored or a reset one.
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 0), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_SUBTRACT), D3D_OK);
  ASSERT_EQ(device->SetRenderState(D3DRS_FOGSTART, 0), D3D_OK);
  ASSERT_EQ(device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE), D3D_OK);
  ASSERT_EQ(device->LightEnable(2, FALSE), D3D_OK);
  ASSERT_EQ(device->ApplyStateBlock(vertex), D3D_OK);
  DWORD value = 0;
  ASSERT_EQ(device->GetTextureStageState(1, D3DTSS_TEXCOORDINDEX, &value), D3D_OK);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(device->GetTextureStageState(1, D3DTSS_COLOROP, &value), D3D_OK);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_SUBTRACT)) << "no colour operation in a vertex block";
  EXPECT_EQ(render_state(D3DRS_FOGSTART), std::bit_cast<DWORD>(2.0f));
  EXPECT_EQ(render_state(D3DRS_SRCBLEND), static_cast<DWORD>(D3DBLEND_ONE));
  WINBOOL enabled = 0;
  ASSERT_EQ(device->GetLightEnable(2, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 128) << "a vertex block holds the lights";

  // The vertex block has just restored the fog start and the light. Both must be cleared again, or
  // the pixel block would seem to restore the fog start by itself and to hold the light.
  ASSERT_EQ(device->SetRenderState(D3DRS_FOGSTART, 0), D3D_OK);
  ASSERT_EQ(device->LightEnable(2, FALSE), D3D_OK);
  ASSERT_EQ(device->ApplyStateBlock(pixel), D3D_OK);
  EXPECT_EQ(render_state(D3DRS_FOGSTART), std::bit_cast<DWORD>(2.0f)) << "a pixel block holds the fog range too";
  ASSERT_EQ(device->GetLightEnable(2, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 0) << "a pixel block holds no lights";
  ASSERT_EQ(device->GetTextureStageState(1, D3DTSS_COLOROP, &value), D3D_OK);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_ADD));
  EXPECT_EQ(render_state(D3DRS_SRCBLEND), static_cast<DWORD>(D3DBLEND_SRCALPHA));

  // A recapture takes the current values of the same entries.
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 6), D3D_OK);
  // The block first held index 3 and the recapture replaces that with 6. The device then moves to
  // 1, so reading 6 after the apply rules out both the old capture and a block that did nothing.
  ASSERT_EQ(device->CaptureStateBlock(vertex), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 1), D3D_OK);
  ASSERT_EQ(device->ApplyStateBlock(vertex), D3D_OK);
  ASSERT_EQ(device->GetTextureStageState(1, D3DTSS_TEXCOORDINDEX, &value), D3D_OK);
  EXPECT_EQ(value, 6u);

  // Block types run from 1 to 3. The variable passed here only provides an output address; the two
  // refused creates are told apart in the log by their reasons.
  EXPECT_EQ(device->CreateStateBlock(static_cast<D3DSTATEBLOCKTYPE>(4), &value), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->CreateStateBlock(D3DSBT_ALL, nullptr), D3DERR_INVALIDCALL);
  // Deleting ends the token for good: applying, deleting again and capturing are all refused
  // afterwards.
  ASSERT_EQ(device->DeleteStateBlock(vertex), D3D_OK);
  EXPECT_EQ(device->ApplyStateBlock(vertex), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->DeleteStateBlock(vertex), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->CaptureStateBlock(vertex), D3DERR_INVALIDCALL);
  const std::string lines = log();
  const std::string id = std::to_string(vertex);
  EXPECT_EQ(occurrences(lines, "Vulkan state block destroy: id=" + id + " reason=delete"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "operation=apply id=" + id + " reason=unknown token"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "operation=create id=4 reason=invalid type"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "operation=create id=1 reason=null output"), 1u) << lines;
}

TEST_F(DeviceStateTest, AnAllStateBlockRestoresBindingsAndKeepsThemAlive) {
  IDirect3DTexture8* texture8 = texture(device.get());
  IDirect3DVertexBuffer8* vertices = vertex_buffer(device.get());
  ASSERT_NE(texture8, nullptr);
  ASSERT_NE(vertices, nullptr);
  // Sets one item of each kind before the capture. The block is then the only place that remembers
  // them, because the device is moved back to plain values below.
  ASSERT_EQ(device->SetTexture(0, texture8), D3D_OK);
  ASSERT_EQ(device->SetStreamSource(1, vertices, 24), D3D_OK);
  const D3DMATRIX moved = translation(1.0f, 2.0f, 3.0f);
  ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &moved), D3D_OK);
  const D3DVIEWPORT8 corner{4, 4, 8, 8, 0.5f, 1.0f};
  ASSERT_EQ(device->SetViewport(&corner), D3D_OK);
  D3DMATERIAL8 material{};
  material.Power = 2.0f;
  ASSERT_EQ(device->SetMaterial(&material), D3D_OK);
  ASSERT_EQ(device->LightEnable(7, TRUE), D3D_OK);
  DWORD all = 0;
  ASSERT_EQ(device->CreateStateBlock(D3DSBT_ALL, &all), D3D_OK);

  // The bindings are cleared and the test's references released after the capture. From then on
  // the block alone keeps the texture and the vertex buffer alive, so the pointers can still be
  // compared after the apply.
  ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
  ASSERT_EQ(device->SetStreamSource(1, nullptr, 0), D3D_OK);
  const D3DMATRIX origin = translation(0.0f, 0.0f, 0.0f);
  ASSERT_EQ(device->SetTransform(D3DTS_WORLD, &origin), D3D_OK);
  const D3DVIEWPORT8 whole{0, 0, 64, 64, 0.0f, 1.0f};
  ASSERT_EQ(device->SetViewport(&whole), D3D_OK);
  ASSERT_EQ(device->SetMaterial(&(material = D3DMATERIAL8{})), D3D_OK);
  ASSERT_EQ(device->LightEnable(7, FALSE), D3D_OK);
  texture8->Release();
  vertices->Release();
  EXPECT_EQ(destroyed("texture"), 0u) << "the block holds the texture";

  ASSERT_EQ(device->ApplyStateBlock(all), D3D_OK);
  IDirect3DBaseTexture8* bound = nullptr;
  ASSERT_EQ(device->GetTexture(0, &bound), D3D_OK);
  EXPECT_EQ(bound, texture8);
  bound->Release();
  IDirect3DVertexBuffer8* bound_vertices = nullptr;
  UINT stride = 0;
  ASSERT_EQ(device->GetStreamSource(1, &bound_vertices, &stride), D3D_OK);
  EXPECT_EQ(bound_vertices, vertices);
  EXPECT_EQ(stride, 24u);
  bound_vertices->Release();
  D3DMATRIX read{};
  ASSERT_EQ(device->GetTransform(D3DTS_WORLD, &read), D3D_OK);
  EXPECT_EQ(read._43, 3.0f);
  D3DVIEWPORT8 viewport{};
  ASSERT_EQ(device->GetViewport(&viewport), D3D_OK);
  EXPECT_EQ(viewport.X, 4u);
  EXPECT_EQ(viewport.MinZ, 0.5f);
  ASSERT_EQ(device->GetMaterial(&material), D3D_OK);
  EXPECT_EQ(material.Power, 2.0f);
  WINBOOL enabled = 0;
  ASSERT_EQ(device->GetLightEnable(7, &enabled), D3D_OK);
  EXPECT_EQ(enabled, 128);

  // Unbound and its block deleted, the texture has no holder left.
  ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
  // Clearing the bindings first separates the two holders. The destroy count is still 0 because
  // the block has its own reference, and it rises to 1 when the block is deleted.
  ASSERT_EQ(device->SetStreamSource(1, nullptr, 0), D3D_OK);
  EXPECT_EQ(destroyed("texture"), 0u);
  ASSERT_EQ(device->DeleteStateBlock(all), D3D_OK);
  EXPECT_EQ(destroyed("texture"), 1u);
}

TEST_F(DeviceStateTest, ResetEndsEveryBlockAndTokensAreNeverReused) {
  Com<IDirect3DDevice8> other;
  ASSERT_NO_FATAL_FAILURE(create_windowed(other));
  std::set<DWORD> tokens;
  std::set<DWORD> own;
  std::set<DWORD> others;
  DWORD token = 0;
  // The two devices take turns, so a counter kept per device would hand out the same number twice
  // in a row. The shared set catches this, because insert reports false for a number it already
  // holds; the separate sets remember whose blocks to check later.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(device->CreateStateBlock(D3DSBT_PIXELSTATE, &token), D3D_OK);
    own.insert(token);
    EXPECT_TRUE(tokens.insert(token).second) << "token " << token << " reused";
    ASSERT_EQ(other->CreateStateBlock(D3DSBT_PIXELSTATE, &token), D3D_OK);
    others.insert(token);
    EXPECT_TRUE(tokens.insert(token).second) << "token " << token << " reused across devices";
  }
  // Device state that the reset returns to its defaults, and a binding that
  // holds the last reference on its texture.
  ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW), D3D_OK);
  ASSERT_EQ(device->LightEnable(4, TRUE), D3D_OK);
  const D3DVIEWPORT8 corner{0, 0, 8, 8, 0.0f, 1.0f};
  ASSERT_EQ(device->SetViewport(&corner), D3D_OK);
  IDirect3DTexture8* texture8 = texture(device.get());
  ASSERT_NE(texture8, nullptr);
  ASSERT_EQ(device->SetTexture(3, texture8), D3D_OK);
  texture8->Release();
  // Left open on purpose, so that the Reset meets an active recording and has to drop it.
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);

  // Asks for an automatic depth surface this time. That turns the depth test default from 0, which
  // the fixture's device has, to 1.
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
  p.EnableAutoDepthStencil = TRUE;
  p.AutoDepthStencilFormat = D3DFMT_D24S8;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();

  EXPECT_EQ(render_state(D3DRS_ZENABLE), 1u) << "depth on with an automatic depth surface";
  EXPECT_EQ(render_state(D3DRS_CULLMODE), static_cast<DWORD>(D3DCULL_CCW));
  EXPECT_EQ(render_state(D3DRS_LIGHTING), 1u);
  WINBOOL enabled = 0;
  EXPECT_EQ(device->GetLightEnable(4, &enabled), D3DERR_INVALIDCALL) << "the lights are gone";
  D3DVIEWPORT8 viewport{};
  ASSERT_EQ(device->GetViewport(&viewport), D3D_OK);
  EXPECT_EQ(viewport.Width, 64u);
  EXPECT_EQ(viewport.Height, 64u);
  IDirect3DBaseTexture8* bound = nullptr;
  ASSERT_EQ(device->GetTexture(3, &bound), D3D_OK);
  EXPECT_EQ(bound, nullptr);
  EXPECT_EQ(destroyed("texture"), 1u) << "the binding let go of the texture";
  // A begin is refused while a recording is open, so its success proves that the reset closed the
  // old one. The empty block that follows still gets a token, which must differ from the four
  // issued before the reset.
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK) << "the recording was abandoned";
  ASSERT_EQ(device->EndStateBlock(&token), D3D_OK);
  EXPECT_TRUE(tokens.insert(token).second) << "token " << token << " reused after a reset";
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "Vulkan state block recording abandoned: reason=reset"), 1u) << lines;
  // The copy of the log was taken before the applies in this loop, so the rejection line has to be
  // looked up in a fresh one. The text after the number keeps token 1 from matching a line for
  // token 12.
  for (DWORD t : own) {
    EXPECT_EQ(occurrences(lines, "Vulkan state block destroy: id=" + std::to_string(t) + " reason=reset"), 1u)
        << lines;
    EXPECT_EQ(device->ApplyStateBlock(t), D3DERR_INVALIDCALL) << t;
    EXPECT_EQ(occurrences(log(), "operation=apply id=" + std::to_string(t) + " reason=unknown token"), 1u);
  }
  for (DWORD t : others) EXPECT_EQ(other->ApplyStateBlock(t), D3D_OK) << "another device's block stays: " << t;
  // Opens a recording on the second device so that its destruction has one to abandon. The log
  // must give the reason as device here, where the Reset of the first device gave reset.
  ASSERT_EQ(other->BeginStateBlock(), D3D_OK);
  other.reset();
  EXPECT_EQ(occurrences(log(), "Vulkan state block recording abandoned: reason=device"), 1u) << log();
  // Applying these blocks a moment ago proved that they were alive until the device went. Each
  // must then be destroyed exactly once, with the device as the reason.
  for (DWORD t : others) {
    EXPECT_EQ(occurrences(log(), "Vulkan state block destroy: id=" + std::to_string(t) + " reason=device"), 1u)
        << "the other device's blocks go with it\n" << log();
  }
}

}  // namespace
}  // namespace vorla::vk
