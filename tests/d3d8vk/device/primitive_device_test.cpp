// The Vulkan device created through the startup factory over a catalog
// built here, on the machine's Vulkan driver with a small real window: its
// back buffers, the answer of the slots it does not support, and a release
// that leaves nothing behind.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/factory/vulkan_factory.h"
#include "runtime/interfaces/interface_ids.h"
#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::vk {
namespace {

using testing::PrimitiveDeviceTest;
using testing::occurrences;
using testing::references;
using vorla::testing::Com;
using testing::kVulkanAdapter;

// Drives devices made by the factory's CreateDevice and checks what a game would see through the
// Direct3D 8 interfaces: sizes, reference counts and error codes, and in several tests the exact
// log lines, so rewording one of those fails here. Most of the tests start from create_windowed
// and its 64 by 64 device; this one and the settings test call create themselves, to inspect the
// parameters handed back. The last two go behind the interface to the PrimitiveDevice, first to
// read prepared constants, then to draw and read back pixels.
TEST_F(PrimitiveDeviceTest, CreatesWithOneBackBufferAndReleasesEverything) {
  // Reference counts are judged against this starting figure, so the test does not depend on how
  // many references the factory already has.
  const ULONG factory_refs = references(factory.get());
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
  p.BackBufferWidth = 16;
  p.BackBufferHeight = 8;
  p.BackBufferCount = 0;
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(create(p, &device), D3D_OK) << log();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(p.BackBufferCount, 1u) << "the count in effect is reported back";
  EXPECT_EQ(references(factory.get()), factory_refs + 1) << "the device holds its factory";

  IDirect3DSurface8* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
  ASSERT_NE(back, nullptr);
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(back->GetDesc(&desc), D3D_OK);
  EXPECT_EQ(desc.Width, 16u);
  EXPECT_EQ(desc.Height, 8u);
  EXPECT_EQ(desc.Format, D3DFMT_X8R8G8B8);
  EXPECT_EQ(desc.Usage, static_cast<DWORD>(D3DUSAGE_RENDERTARGET));
  IDirect3DSurface8* target = nullptr;
  ASSERT_EQ(device->GetRenderTarget(&target), D3D_OK);
  EXPECT_EQ(target, back) << "the first back buffer is the render target";
  // GetRenderTarget added a reference to the same surface. If it were kept, back->Release()
  // further down would not be the last one and the device would stay alive.
  target->Release();
  IDirect3DSurface8* depth = reinterpret_cast<IDirect3DSurface8*>(1);
  EXPECT_EQ(device->GetDepthStencilSurface(&depth), D3DERR_NOTFOUND) << "no automatic depth surface";

  // With a single back buffer only index 0 exists: 1 is the first index past the end and 3 lies
  // further out. The last row has a good index but a type other than MONO.
  const struct {
    UINT index;
    D3DBACKBUFFER_TYPE type;
  } refused[] = {{1, D3DBACKBUFFER_TYPE_MONO}, {3, D3DBACKBUFFER_TYPE_MONO}, {0, D3DBACKBUFFER_TYPE_LEFT}};
  for (const auto& c : refused) {
    // Starts as a non-null marker, so the null check below proves that a refused call clears the
    // pointer.
    IDirect3DSurface8* none = reinterpret_cast<IDirect3DSurface8*>(1);
    EXPECT_EQ(device->GetBackBuffer(c.index, c.type, &none), D3DERR_INVALIDCALL) << c.index << " " << c.type;
    EXPECT_EQ(none, nullptr) << c.index << " " << c.type;
  }
  EXPECT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, nullptr), D3DERR_INVALIDCALL);

  // The game's surface reference keeps the device alive, not the reverse.
  EXPECT_EQ(device->Release(), 1u) << "the back buffer holds its device";
  // The game's own device reference is gone, yet the device lives on through its back buffer and
  // so still holds the factory.
  EXPECT_EQ(references(factory.get()), factory_refs + 1);
  back->Release();
  EXPECT_EQ(references(factory.get()), factory_refs) << "the back buffer's release destroys the device";
  const std::string lines = log();
  EXPECT_EQ(occurrences(lines, "Vulkan presentation policy: fullscreen=Borderless vsync=Game fps_limit=0 "
                               "requested_interval=00000000"),
            1u)
      << lines;
  // The number 22 is D3DFMT_X8R8G8B8, and the count of 1 is the corrected value, not the 0 that
  // was asked for.
  EXPECT_EQ(occurrences(lines, "Vulkan backbuffer surfaces ready: count=1 size=16x8 format=22"), 1u) << lines;
}

// The presentation settings become the device's present mode, frame limit
// and window policy; none of them rewrites the game's swap effect, so every
// setting leaves the game the device its own parameters ask for.
TEST_F(PrimitiveDeviceTest, NoPresentationSettingChangesTheGamesSwapEffect) {
  struct Row {
    const char* settings;  // keys of [Vulkan]
    D3DSWAPEFFECT effect;
    const char* policy;  // the factory's line
  };
  // Keys a row leaves out are expected at their defaults, such as fps_limit=0 and Borderless. The
  // last row expects 0 straight after a row that set 144, so settings must not carry over from one
  // row to the next.
  const Row rows[] = {
      {"VSync=On\r\nFPSLimit=60\r\n", D3DSWAPEFFECT_DISCARD, "fullscreen=Borderless vsync=On fps_limit=60"},
      {"VSync=Off\r\nFullscreenMode=Exclusive\r\n", D3DSWAPEFFECT_COPY, "fullscreen=Exclusive vsync=Off fps_limit=0"},
      {"VSync=Fast\r\nFPSLimit=144\r\n", D3DSWAPEFFECT_COPY, "fullscreen=Borderless vsync=Fast fps_limit=144"},
      {"VSync=Game\r\n", D3DSWAPEFFECT_DISCARD, "fullscreen=Borderless vsync=Game fps_limit=0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    // The settings are written after SetUp built the factory but before create, so they have to
    // take effect when the device is created. The macro is needed because a fatal failure inside a
    // helper ends only the helper.
    ASSERT_NO_FATAL_FAILURE(write_settings(row.settings));
    D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
    p.SwapEffect = row.effect;
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(p, &created), D3D_OK) << log();
    // Takes over the reference from create, so each row's device is released before the next one
    // is made on the same window.
    const Com<IDirect3DDevice8> device(created);
    EXPECT_EQ(p.SwapEffect, row.effect);
    // Each row's policy text is different, so a count of one holds even if earlier rows' lines are
    // still in the log.
    EXPECT_EQ(occurrences(log(), std::string("Vulkan presentation policy: ") + row.policy), 1u) << log();
  }
}

TEST_F(PrimitiveDeviceTest, CreationParametersCapsAndFactoryAreTheCreators) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  D3DDEVICE_CREATION_PARAMETERS creation{};
  ASSERT_EQ(device->GetCreationParameters(&creation), D3D_OK);
  EXPECT_EQ(creation.AdapterOrdinal, kVulkanAdapter);
  EXPECT_EQ(creation.hFocusWindow, window.get());
  EXPECT_EQ(creation.BehaviorFlags, static_cast<DWORD>(D3DCREATE_SOFTWARE_VERTEXPROCESSING));
  D3DCAPS8 caps{};
  D3DCAPS8 adapter_caps{};
  ASSERT_EQ(device->GetDeviceCaps(&caps), D3D_OK);
  // Compared with the factory's answer for the same adapter rather than with fixed numbers, so the
  // test holds on whatever driver the machine has.
  ASSERT_EQ(factory->GetDeviceCaps(kVulkanAdapter, D3DDEVTYPE_HAL, &adapter_caps), D3D_OK);
  EXPECT_EQ(caps.MaxTextureWidth, adapter_caps.MaxTextureWidth);
  EXPECT_EQ(caps.MaxStreamStride, adapter_caps.MaxStreamStride);
  IDirect3D8* creator = nullptr;
  ASSERT_EQ(device->GetDirect3D(&creator), D3D_OK);
  // Identity is checked on the public interface pointer, which platform_interface obtains from the
  // factory object.
  EXPECT_EQ(creator, platform_interface(factory.get()));
  creator->Release();
  void* unknown = nullptr;
  EXPECT_EQ(device->QueryInterface(native::kIidUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, device.get());
  // Gives back the reference QueryInterface added. It can go through device because unknown is the
  // same pointer, as just checked; the Com still holds its own.
  device->Release();
  // This is the factory's interface id, which the device must not answer to.
  EXPECT_EQ(device->QueryInterface(native::kIidDirect3D8, &unknown), E_NOINTERFACE);
  EXPECT_EQ(device->QueryInterface(native::kIidUnknown, nullptr), E_POINTER);
}

// Calls interleaved so that the log's folding of a line repeated at once
// cannot hide a second report.
TEST_F(PrimitiveDeviceTest, AnUnsupportedSlotAnswersAndReportsOnlyOnce) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  D3DMATRIX matrix{};
  // Three rounds against an expected single report each. ShowCursor returns a BOOL, not an error
  // code, so its answer is FALSE, and SetCursorPosition returns nothing, which leaves the log as
  // its only trace.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(device->ShowCursor(TRUE), FALSE);
    EXPECT_EQ(device->MultiplyTransform(D3DTS_WORLD, &matrix), D3DERR_INVALIDCALL);
    device->SetCursorPosition(1, 2, 0);
  }
  for (const char* method : {"ShowCursor", "MultiplyTransform", "SetCursorPosition"}) {
    EXPECT_EQ(occurrences(log(), std::string("Vulkan primitive experiment: unsupported Device8::") + method), 1u)
        << method << "\n"
        << log();
  }
}

// The shader slots answer through the shader API, not as unsupported slots.
TEST_F(PrimitiveDeviceTest, ShaderSlotsAnswerThroughTheShaderApi) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  constexpr DWORD kFvf = D3DFVF_XYZ | D3DFVF_DIFFUSE;
  EXPECT_EQ(device->SetVertexShader(kFvf), D3D_OK);
  DWORD current = 0;
  ASSERT_EQ(device->GetVertexShader(&current), D3D_OK);
  EXPECT_EQ(current, kFvf);
  EXPECT_EQ(device->GetVertexShader(nullptr), D3DERR_INVALIDCALL);
  // The slot takes either a vertex format code or a shader handle. No shader has been created
  // here, so this handle names nothing; the later calls use it for the same reason.
  EXPECT_EQ(device->SetVertexShader(0x80000001), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->SetPixelShader(0), D3D_OK);
  ASSERT_EQ(device->GetPixelShader(&current), D3D_OK);
  EXPECT_EQ(current, 0u);

  const float constants[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Register 95 is the last vertex constant: one vector fits, while two would reach register 96
  // and are refused.
  EXPECT_EQ(device->SetVertexShaderConstant(95, constants, 1), D3D_OK);
  EXPECT_EQ(device->SetVertexShaderConstant(95, constants, 2), D3DERR_INVALIDCALL);
  float read[4] = {};
  ASSERT_EQ(device->GetVertexShaderConstant(95, read, 1), D3D_OK);
  EXPECT_EQ(read[3], 4.0f);
  // An empty range is accepted even at the end, with no data pointer. There are eight pixel
  // constants, 0 to 7, so reading two from 7 goes one too far.
  EXPECT_EQ(device->SetPixelShaderConstant(8, nullptr, 0), D3D_OK);
  EXPECT_EQ(device->GetPixelShaderConstant(7, read, 2), D3DERR_INVALIDCALL);

  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_END()};
  const DWORD function[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};
  // Starts non-zero so that the check for 0 shows a refused creation clearing the handle.
  DWORD handle = 5;
  EXPECT_EQ(device->CreateVertexShader(declaration, function, &handle, 0x20), D3DERR_INVALIDCALL);
  EXPECT_EQ(handle, 0u);
  // Also the source of the one rejection line counted at the end of the test; its handle=0x0 fits
  // a shader that was never made.
  EXPECT_EQ(device->CreatePixelShader(function, &handle), D3DERR_INVALIDCALL) << "a vertex function";
  DWORD size = 0;
  EXPECT_EQ(device->GetVertexShaderFunction(0x80000001, nullptr, &size), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->GetVertexShaderDeclaration(0x80000001, nullptr, &size), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->GetPixelShaderFunction(0x80000001, nullptr, &size), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->DeleteVertexShader(0x80000001), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->DeletePixelShader(0x80000001), D3DERR_INVALIDCALL);

  // State blocks carry the shader part: a vertex-state block restores its
  // FVF code and constants; a recorded constant reaches only the block.
  ASSERT_EQ(device->SetVertexShader(kFvf), D3D_OK);
  DWORD vertex_block = 0;
  // The block captures the vertex state at this moment, so kFvf must be set before it. The switch
  // to XYZRHW afterwards gives the later apply something to undo.
  ASSERT_EQ(device->CreateStateBlock(D3DSBT_VERTEXSTATE, &vertex_block), D3D_OK);
  ASSERT_EQ(device->SetVertexShader(D3DFVF_XYZRHW), D3D_OK);
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  // Between begin and end the call goes into the block. constants + 4 points at the second vector,
  // {5, 6, 7, 8}, so register 3 should read 5 once the block is applied; until then it is still 0,
  // as nothing has written it.
  ASSERT_EQ(device->SetVertexShaderConstant(3, constants + 4, 1), D3D_OK);
  DWORD recorded = 0;
  ASSERT_EQ(device->EndStateBlock(&recorded), D3D_OK);
  ASSERT_EQ(device->GetVertexShaderConstant(3, read, 1), D3D_OK);
  EXPECT_EQ(read[0], 0.0f) << "recording leaves the current constants";
  ASSERT_EQ(device->ApplyStateBlock(recorded), D3D_OK);
  ASSERT_EQ(device->GetVertexShaderConstant(3, read, 1), D3D_OK);
  EXPECT_EQ(read[0], 5.0f);
  ASSERT_EQ(device->ApplyStateBlock(vertex_block), D3D_OK);
  ASSERT_EQ(device->GetVertexShader(&current), D3D_OK);
  EXPECT_EQ(current, kFvf);

  // Guards the whole sequence: a slot that fell back to the unsupported answer could return the
  // same INVALIDCALL and pass the checks above.
  EXPECT_EQ(occurrences(log(), "unsupported Device8::"), 0u) << log();
  EXPECT_EQ(occurrences(log(), "Vulkan shader API rejected: operation=create-pixel handle=0x0 "
                               "reason=requires pixel shader model 1.x"),
            1u);
}

// The device's default state, prepared for a draw on the real renderer:
// every stored state lands in its place in the constants.
TEST_F(PrimitiveDeviceTest, DefaultStatePreparesAFixedFunctionDraw) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  // The testing entry points belong to the implementation class, not to IDirect3DDevice8, so the
  // interface pointer is first turned back into the object behind it.
  auto& primitive = *dynamic_cast<PrimitiveDevice*>(opaque_view<Device8>(device.get()));
  // 0x112 is XYZ (0x002), NORMAL (0x010) and one texture coordinate set (0x100).
  constexpr uint32_t kXyzNormalTex1 = 0x112;
  Constants c;
  DrawStateA state;
  ASSERT_TRUE(primitive.prepare_fixed_draw_for_testing(kXyzNormalTex1, c, state)) << log();

  EXPECT_EQ(c.state.viewport[2], 64.0f);
  EXPECT_EQ(c.state.viewport[3], 64.0f);
  // The shift binds tighter than the bitwise or, so this is the normal bit plus a coordinate count
  // of 1 in its own field. The equality also proves that no other bit is set.
  EXPECT_EQ(c.state.flags[0], kDrawUsesNormal | 1u << kDrawTexcoordCountShift);
  EXPECT_EQ(c.state.flags[1], 0u) << "no texture bound";
  EXPECT_EQ(c.state.flags[2], 0xFFFFFFFFu);
  EXPECT_EQ(c.state.flags[3], 8u << kAlphaTestComparisonShift) << "ALWAYS, reference 0, test off";
  // Stage 0 MODULATE(TEXTURE, CURRENT), SELECTARG1(TEXTURE); stage 1 off.
  const TextureStageWords& stage0 = c.fixed.stages[0];
  EXPECT_EQ((std::array<uint32_t, 3>{stage0.color[0], stage0.color[1], stage0.color[2]}),
            (std::array<uint32_t, 3>{D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_CURRENT}));
  EXPECT_EQ(stage0.alpha[0], static_cast<uint32_t>(D3DTOP_SELECTARG1));
  EXPECT_EQ(c.fixed.stages[1].color[0], static_cast<uint32_t>(D3DTOP_DISABLE));
  EXPECT_EQ(c.fixed.stages[3].parameters[0], 3u) << "each stage reads its own coordinate set";
  EXPECT_EQ(c.fixed.stages[0].parameters[1], static_cast<uint32_t>(D3DTA_CURRENT));
  // LIGHTING, COLORVERTEX and LOCALVIEWER on by default, no lights.
  EXPECT_EQ((std::array<uint32_t, 4>{c.fixed.lighting_flags[0], c.fixed.lighting_flags[1], c.fixed.lighting_flags[2],
                                     c.fixed.lighting_flags[3]}),
            (std::array<uint32_t, 4>{1, 1, 1, 0}));
  EXPECT_EQ((std::array<uint32_t, 4>{c.fixed.material_sources[0], c.fixed.material_sources[1],
                                     c.fixed.material_sources[2], c.fixed.material_sources[3]}),
            (std::array<uint32_t, 4>{D3DMCS_COLOR1, D3DMCS_MATERIAL, D3DMCS_COLOR2, D3DMCS_MATERIAL}));
  EXPECT_EQ(c.fixed.normal_transform[0], 1.0f) << "identity world and view";
  EXPECT_EQ(c.fixed.fog_depth[1], 1.0f);
  // The last diagonal element of the last matrix: texture transforms start as identity up to stage
  // 7, not just for the stages in use.
  EXPECT_EQ(c.fixed.texture_matrices[7][15], 1.0f);
  EXPECT_EQ(state.pretransformed_depth_clamp, 0u);

  // 0x044 is XYZRHW (0x004) with DIFFUSE (0x040). The same c and state are filled again, so values
  // left from the first draw would show up: lighting_flags[0] was 1 and must now be 0.
  constexpr uint32_t kXyzRhwDiffuse = 0x044;
  ASSERT_TRUE(primitive.prepare_fixed_draw_for_testing(kXyzRhwDiffuse, c, state)) << log();
  EXPECT_EQ(state.pretransformed_depth_clamp, 1u) << "no depth buffer tests it: clamped, not clipped";
  EXPECT_EQ(c.state.flags[0], kDrawPreTransformed | kDrawHasDiffuse);
  EXPECT_EQ(c.fixed.lighting_flags[0], 0u) << "pre-transformed vertices are never lit";
}

// A pre-transformed triangle over the whole target, prepared from the
// default state and drawn by the renderer: stage 0 modulates a texture that
// is not bound, so the stages end before it and the vertex colour remains.
TEST_F(PrimitiveDeviceTest, APreparedFixedFunctionTriangleReachesTheTarget) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  auto& primitive = *dynamic_cast<PrimitiveDevice*>(opaque_view<Device8>(device.get()));
  constexpr uint32_t kXyzRhwDiffuse = 0x044;
  std::array<Vertex, 3> triangle{};
  // The long side runs along x + y = 128 and so just touches (64, 64), the far corner of the
  // target. Legs of 64 would leave half the pixels undrawn.
  const float corners[3][2] = {{0, 0}, {128, 0}, {0, 128}};  // clockwise: kept by the default culling
  for (int i = 0; i < 3; ++i) {
    triangle[i].position[0] = corners[i][0];
    triangle[i].position[1] = corners[i][1];
    triangle[i].position[2] = 0.0f;  // passes whatever the depth buffer holds
    triangle[i].position[3] = 1.0f;
    // Packed as alpha, red, green, blue: red 0x20, green 0xC0, blue 0x40. Three different values
    // make a swapped channel visible.
    triangle[i].diffuse = 0xFF20C040u;
  }
  ASSERT_TRUE(primitive.draw_triangles_for_testing(kXyzRhwDiffuse, triangle)) << log();
  irbridge::TextureLevel pixels;
  ASSERT_TRUE(primitive.read_color_target_for_testing(pixels)) << log();
  ASSERT_EQ(pixels.width, 64u);
  // X8R8G8B8 in memory: blue, green, red. The rasteriser may round one
  // step either way.
  for (const auto& [x, y] : {std::pair{5u, 5u}, std::pair{40u, 10u}, std::pair{10u, 50u}}) {
    // Rows are stepped by row_pitch, which may be larger than 64 × 4 = 256 bytes; x is scaled by
    // the four bytes of a pixel. The fourth byte is not checked, since X8 carries no meaning.
    const uint8_t* texel = pixels.bytes.data() + y * pixels.row_pitch + x * 4;
    EXPECT_NEAR(texel[0], 0x40, 1) << x << "," << y;
    EXPECT_NEAR(texel[1], 0xC0, 1) << x << "," << y;
    EXPECT_NEAR(texel[2], 0x20, 1) << x << "," << y;
  }
}

}  // namespace
}  // namespace vorla::vk
