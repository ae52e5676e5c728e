// The game's render profile through the real Vulkan device: which scenes
// get ambient occlusion and with what camera, why a scene is refused, the
// effect camera phase and crosshair of each draw, the world vertex shaders,
// the world-target test and the diagnostic settings.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "runtime/effects/gtao/gtao_context.h"
#include "runtime/effects/mp2_profile.h"
#include "runtime/interfaces/resource8.h"
#include "runtime/effects/mp2_profile_testing.h"
#include "tests/effects/mp2_profile_fixture.h"

namespace vorla::games::mp2::testing {
namespace {

using vk::testing::occurrences;

// 64-bit FNV-1a written out here, apart from the runtime's.
uint64_t independent_fnv(const uint8_t* bytes, size_t count, uint64_t digest = 0xCBF29CE484222325ull) {
  for (size_t i = 0; i < count; ++i) digest = (digest ^ bytes[i]) * 0x100000001B3ull;
  return digest;
}

// The line of frame 0's first skipped scene, cleared and without reasons,
// ending in `rest`.
std::string first_skipped_scene(const std::string& rest) {
  return "MP2 GTAO scene skipped: frame=0 skipped=1 reasons=0 projection=1 programmable=2 colored_fog=4 cleared=1 "
         "attempted=1 " +
         rest;
}

// The scene's skipped line up to its reasons.
std::string skipped_with(uint32_t reasons) {
  return "skipped=1 reasons=" + std::to_string(reasons) + " ";
}

TEST_F(RenderProfileTest, AWorldSceneOfFourDrawsGetsAmbientOcclusionOnceWithItsCamera) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(begin_world_scene(0.875f));
  ASSERT_NO_FATAL_FAILURE(draw(4));
  ASSERT_NO_FATAL_FAILURE(end_scene());
  std::vector<SeenScope> applied = ambient_occlusion();
  ASSERT_EQ(applied.size(), 1u) << log();
  const SeenScope& ao = applied[0];
  EXPECT_EQ(ao.frame.width, 64u);
  EXPECT_EQ(ao.frame.height, 64u);
  EXPECT_EQ(projection_of(ao), perspective());
  EXPECT_EQ(ao.frame.depth_near, 0.0f);
  EXPECT_EQ(ao.frame.depth_far, 1.0f);
  EXPECT_EQ(ao.frame.frame_flags[0], 0) << "no capture";
  EXPECT_EQ(ao.clear_depth, 0.875f);
  EXPECT_EQ(ao.has_camera, 1);
  EXPECT_EQ(ao.camera, world_view());
  EXPECT_EQ(ao.frame_number, 0u);
  // The renderer composes the scene, and the line says so.
  EXPECT_EQ(occurrences(log(), "MP2 GTAO EndScene: frame=0 opaque=4 interleaved=0 nonopaque=0 color="), 1u) << log();
  EXPECT_NE(log().find("applied=1 target=64x64 output=64x64"), std::string::npos) << log();
  EXPECT_EQ(occurrences(log(), "GTAO applied: frames=1 size=64x64 "), 1u);

  // A second EndScene of the same scene never applies again.
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(end_scene());
  EXPECT_TRUE(ambient_occlusion().empty());
  EXPECT_EQ(occurrences(log(), first_skipped_scene("opaque=4 camera_draws=4 camera_valid=1")), 1u) << log();
  ASSERT_NO_FATAL_FAILURE(present());

  // The next frame counts again from its own clear.
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(draw(5));
  ASSERT_NO_FATAL_FAILURE(end_scene());
  applied = ambient_occlusion();
  ASSERT_EQ(applied.size(), 1u) << log();
  EXPECT_EQ(applied[0].frame_number, 1u);
  EXPECT_EQ(occurrences(log(), "MP2 GTAO EndScene: frame=1 opaque=5 "), 1u) << log();
}

TEST_F(RenderProfileTest, ScenesWithTooFewOrUncountedDrawsAreNotApplied) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Three accepted draws are skipped, with a line.
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(draw(3));
  ASSERT_NO_FATAL_FAILURE(end_scene());
  EXPECT_TRUE(ambient_occlusion().empty());
  EXPECT_EQ(occurrences(log(), first_skipped_scene("opaque=3 ")), 1u) << log();
  ASSERT_NO_FATAL_FAILURE(present());

  // None: neither applied nor logged.
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(end_scene());
  ASSERT_NO_FATAL_FAILURE(present());

  // Draws before a whole-target depth clear are not counted: here a clear
  // of a part of the target.
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  const D3DRECT part{0, 0, 32, 64};
  ASSERT_EQ(device->Clear(1, &part, D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(draw(4));
  ASSERT_NO_FATAL_FAILURE(end_scene());
  ASSERT_NO_FATAL_FAILURE(present());

  // Nor draws after the scene's target changed.
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  IDirect3DSurface8* out = nullptr;
  ASSERT_EQ(device->GetRenderTarget(&out), D3D_OK);
  const Com<IDirect3DSurface8> color(out);
  ASSERT_EQ(device->GetDepthStencilSurface(&out), D3D_OK);
  const Com<IDirect3DSurface8> depth(out);
  ASSERT_EQ(device->SetRenderTarget(color.get(), nullptr), D3D_OK);
  ASSERT_EQ(device->SetRenderTarget(color.get(), depth.get()), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(draw(4));
  ASSERT_NO_FATAL_FAILURE(end_scene());

  EXPECT_TRUE(ambient_occlusion().empty()) << log();
  EXPECT_EQ(occurrences(log(), "MP2 GTAO scene skipped"), 1u) << log();
}

// Each case draws one world draw, changes one thing, and draws three more.
TEST_F(RenderProfileTest, DrawsThatLeaveTheWorldCameraRejectTheSceneWithTheirReason) {
  const auto fog = [this](D3DCOLOR colour) -> std::function<void()> {
    return [this, colour] {
      ASSERT_EQ(device->SetRenderState(D3DRS_FOGENABLE, TRUE), D3D_OK);
      ASSERT_EQ(device->SetRenderState(D3DRS_FOGCOLOR, colour), D3D_OK);
    };
  };
  const struct {
    const char* name;
    const char* settings;
    std::function<void()> change;
    uint32_t reasons;
    std::vector<std::string> lines;
  } cases[] = {
      {"another projection", "", [this] { set_projection(perspective(1.5f)); }, 1,
       {"MP2 GTAO rejected draw: reasons=1 projection=1 programmable=2 colored_fog=4 opaque=2 fog=0 color=00000000",
        "MP2 GTAO projection mismatch: component=0 reference=1 draw=1.5 viewport=0,0 64x64",
        "MP2 GTAO projection mismatch: component=5 reference=1 draw=1.5 viewport=0,0 64x64"}},
      {"a depth range of -0.0", "", [this] { set_viewport(0, 0, 64, 64, -0.0f, 1.0f); }, 1,
       {"MP2 GTAO rejected draw: reasons=1 "}},
      {"coloured fog", "", fog(0x00808080), 4,
       {"MP2 GTAO rejected draw: reasons=4 projection=1 programmable=2 colored_fog=4 opaque=2 fog=1 "
        "color=00808080"}},
      {"coloured fog in view 0", "[GTAO]\r\nView=0\r\n", fog(0x00808080), 4, {}},
      {"coloured fog in view 3", "[GTAO]\r\nView=3\r\n", fog(0x00808080), 0, {}},
      {"coloured fog allowed", "[GTAO]\r\nAllowFoggedComposition=1\r\n", fog(0x00808080), 0, {}},
      {"black fog", "", fog(0xFF000000), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.settings));
    const size_t earlier = log().size();
    ASSERT_NO_FATAL_FAILURE(begin_world_scene());
    ASSERT_NO_FATAL_FAILURE(draw());
    ASSERT_NO_FATAL_FAILURE(c.change());
    ASSERT_NO_FATAL_FAILURE(draw(3));
    ASSERT_NO_FATAL_FAILURE(end_scene());
    const std::string text = log().substr(earlier);
    EXPECT_EQ(ambient_occlusion().size(), c.reasons == 0 ? 1u : 0u) << text;
    EXPECT_EQ(occurrences(text, skipped_with(c.reasons)), c.reasons == 0 ? 0u : 1u) << text;
    for (const std::string& line : c.lines) EXPECT_EQ(occurrences(text, line), 1u) << line << "\n" << text;
    // Only the components that differ are listed.
    EXPECT_EQ(occurrences(text, "MP2 GTAO projection mismatch"), c.reasons == 1 ? c.lines.size() - 1 : 0u) << text;
    device.reset();
  }
}

TEST_F(RenderProfileTest, TheFirstWholeViewportDrawStatesTheCameraOfAScene) {
  // Through the left upper quarter this projection is the world camera with
  // its centre a fortieth of a pixel off.
  const Matrix16 quarter = {2, 0, 0, 0, 0, 2, 0, 0, 1.0015f, -1, perspective()[10], 1, 0, 0, perspective()[14], 0};
  ASSERT_NO_FATAL_FAILURE(start());
  for (const bool whole_viewport_later : {false, true}) {
    SCOPED_TRACE(whole_viewport_later ? "then the whole viewport" : "only the quarter");
    // The clear covers the viewport: the whole target here.
    ASSERT_NO_FATAL_FAILURE(set_viewport(0, 0, 64, 64));
    ASSERT_NO_FATAL_FAILURE(begin_world_scene());
    ASSERT_NO_FATAL_FAILURE(set_viewport(0, 0, 32, 32));
    ASSERT_NO_FATAL_FAILURE(set_projection(quarter));
    ASSERT_NO_FATAL_FAILURE(draw());
    ASSERT_NO_FATAL_FAILURE(set_viewport(0, 0, 64, 64));
    ASSERT_NO_FATAL_FAILURE(set_projection(perspective()));
    if (!whole_viewport_later) {
      ASSERT_NO_FATAL_FAILURE(set_viewport(0, 0, 32, 32));
    }
    if (!whole_viewport_later) {
      ASSERT_NO_FATAL_FAILURE(set_projection(quarter));
    }
    ASSERT_NO_FATAL_FAILURE(draw(3));
    ASSERT_NO_FATAL_FAILURE(end_scene());
    const std::vector<SeenScope> applied = ambient_occlusion();
    ASSERT_EQ(applied.size(), 1u) << log();
    EXPECT_EQ(applied[0].frame.width, 64u) << "over the whole target";
    EXPECT_EQ(applied[0].frame.height, 64u);
    const Matrix16 projection = projection_of(applied[0]);
    EXPECT_EQ(projection[0], 1.0f);
    EXPECT_EQ(projection[5], 1.0f);
    EXPECT_NEAR(projection[9], 0.0f, 1e-6f);
    if (whole_viewport_later) {
      EXPECT_EQ(projection, perspective()) << "replaced by the whole-viewport draw";
    } else {
      EXPECT_NEAR(projection[8], 0.00075f, 1e-6f) << "the quarter's own centre, widened";
    }
    ASSERT_NO_FATAL_FAILURE(present());
  }
}

TEST_F(RenderProfileTest, DrawsInTheWorldCameraOpenTheEffectPhase) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(draw());
  std::vector<SeenScope> seen = boundaries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].phase, 0) << "no world camera before the first accepted draw";
  ASSERT_NO_FATAL_FAILURE(draw(4));
  seen = boundaries();
  ASSERT_EQ(seen.size(), 4u);
  for (const SeenScope& scope : seen) {
    EXPECT_EQ(scope.phase, 1);
    EXPECT_EQ(scope.crosshair, 0);
    ASSERT_EQ(scope.has_frame, 1);
    EXPECT_EQ(scope.frame.width, 64u);
    EXPECT_EQ(scope.frame.height, 64u);
    EXPECT_EQ(projection_of(scope), perspective());
    EXPECT_EQ(scope.frame.depth_near, 0.0f);
    EXPECT_EQ(scope.frame.depth_far, 1.0f);
  }

  // A draw that writes no depth lies in the camera while its depth term
  // stays within 5% of the world's.
  ASSERT_EQ(device->SetRenderState(D3DRS_ZWRITEENABLE, FALSE), D3D_OK);
  for (const auto& [scale, phase] : {std::pair{1.04f, 1}, std::pair{0.96f, 1}, std::pair{1.06f, 0}}) {
    Matrix16 biased = perspective();
    biased[14] *= scale;
    ASSERT_NO_FATAL_FAILURE(set_projection(biased));
    const size_t earlier = log().size();
    ASSERT_NO_FATAL_FAILURE(draw());
    seen = boundaries();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].phase, phase) << scale;
    const std::string text = log().substr(earlier);
    if (phase == 1) {
      EXPECT_EQ(projection_of(seen[0])[14], biased[14]) << "the draw's own projection";
      EXPECT_EQ(occurrences(text, "MP2 effect camera"), 0u) << text;
    } else {
      // Frame 0 is logged: the draw's camera and where it leaves the world's.
      EXPECT_EQ(occurrences(text, "MP2 effect camera boundary: frame=0 reason=2 gate=1 camera=2 "
                                  "observed_source_draws=7 vs=0x2 ps=0x0 known=1 transformed=0 "
                                  "viewport=0,0,64,64 depth=0,1 write=0 profile=1,5,0,0"),
                1u)
          << text;
      EXPECT_EQ(occurrences(text, "MP2 effect camera component: "), 1u) << text;
      EXPECT_EQ(occurrences(text, "MP2 effect camera component: component=14 "), 1u) << text;
    }
  }
  // With depth writes the depth term must agree.
  ASSERT_EQ(device->SetRenderState(D3DRS_ZWRITEENABLE, TRUE), D3D_OK);
  Matrix16 biased = perspective();
  biased[14] *= 1.04f;
  ASSERT_NO_FATAL_FAILURE(set_projection(biased));
  ASSERT_NO_FATAL_FAILURE(draw());
  seen = boundaries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].phase, 0);
  ASSERT_NO_FATAL_FAILURE(end_scene());
  ASSERT_NO_FATAL_FAILURE(present());
  boundaries();

  // Without the scene's depth clear every draw stays outside.
  ASSERT_NO_FATAL_FAILURE(set_projection(perspective()));
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(draw(5));
  seen = boundaries();
  ASSERT_EQ(seen.size(), 5u);
  for (const SeenScope& scope : seen) EXPECT_EQ(scope.phase, 0);
  ASSERT_NO_FATAL_FAILURE(end_scene());
}

// A blended draw between world draws does not refuse the scene; the world
// draws after it are counted as interleaved.
TEST_F(RenderProfileTest, AnotherViewKeepsThePhaseClosedButStillAppliesTheScene) {
  ASSERT_NO_FATAL_FAILURE(start("[GTAO]\r\nView=3\r\n"));
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(draw(2));
  ASSERT_EQ(device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(draw());
  ASSERT_EQ(device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(draw(3));
  const std::vector<SeenScope> seen = boundaries();
  ASSERT_EQ(seen.size(), 6u);
  for (const SeenScope& scope : seen) EXPECT_EQ(scope.phase, 0);
  ASSERT_NO_FATAL_FAILURE(end_scene());
  EXPECT_EQ(ambient_occlusion().size(), 1u) << log();
  EXPECT_EQ(occurrences(log(), "MP2 GTAO EndScene: frame=0 opaque=5 interleaved=3 nonopaque=1 "), 1u) << log();
}

// Skipped scenes are logged for the first eight, then on every 120th frame;
// applied scenes on the first three frames, then on every 120th.
TEST_F(RenderProfileTest, SceneLinesAreLoggedAtTheirCadence) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int frame = 0; frame <= 120; ++frame) {
    if (frame <= 10 || frame == 120) {
      ASSERT_NO_FATAL_FAILURE(begin_world_scene());
      ASSERT_NO_FATAL_FAILURE(draw(frame < 10 ? 3 : 4));
      ASSERT_NO_FATAL_FAILURE(end_scene());
    }
    if (frame == 120) {
      // Again, in the same scene: skipped.
      ASSERT_EQ(device->BeginScene(), D3D_OK);
      ASSERT_NO_FATAL_FAILURE(end_scene());
    }
    ASSERT_NO_FATAL_FAILURE(present());
  }
  EXPECT_EQ(ambient_occlusion().size(), 2u);
  const std::string text = log();
  EXPECT_EQ(occurrences(text, "MP2 GTAO scene skipped: "), 9u) << text;
  EXPECT_EQ(occurrences(text, "MP2 GTAO scene skipped: frame=7 skipped=8 "), 1u) << text;
  EXPECT_EQ(occurrences(text, "skipped=9 "), 0u) << text;
  EXPECT_EQ(occurrences(text, "MP2 GTAO scene skipped: frame=120 skipped=11 "), 1u) << text;
  EXPECT_EQ(occurrences(text, "MP2 GTAO EndScene: "), 1u) << text;
  EXPECT_EQ(occurrences(text, "MP2 GTAO EndScene: frame=120 opaque=4 "), 1u) << text;
}

// A composition that cannot run leaves the frame alone: what the game sees
// of it must be what it sees without a profile, draws held back in the
// world camera included. Both devices run the same rasteriser, so the
// pixels must agree exactly.
TEST_F(RenderProfileTest, ARefusedCompositionLeavesTheGamesFrameAsItWas) {
  // The composition fails as its context cannot be made.
  struct RefuseContexts {
    RefuseContexts() { effects::GtaoContext::fail_creation_for_testing(true); }
    ~RefuseContexts() { effects::GtaoContext::fail_creation_for_testing(false); }
  } refuse;
  std::vector<uint8_t> frames[2];
  for (const bool profile : {true, false}) {
    SCOPED_TRACE(profile ? "with the profile" : "without a profile");
    ASSERT_NO_FATAL_FAILURE(start("", "", 64, 64, profile));
    const size_t earlier = log().size();
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TFACTOR), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR), D3D_OK);
    ASSERT_NO_FATAL_FAILURE(begin_world_scene());
    for (const DWORD colour : {0xFF3060C0u, 0xFF60C030u, 0xFFC03060u, 0xFF808080u}) {
      ASSERT_EQ(device->SetRenderState(D3DRS_TEXTUREFACTOR, colour), D3D_OK);
      ASSERT_NO_FATAL_FAILURE(draw());
    }
    // A blended draw without depth writes in the world camera.
    ASSERT_EQ(device->SetRenderState(D3DRS_ZWRITEENABLE, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_TEXTUREFACTOR, 0x80FF0000u), D3D_OK);
    static constexpr XyzVertex kWide[] = {{-3, -3, 4}, {3, -3, 4}, {0, 3, 4}};
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kWide, sizeof(XyzVertex)), D3D_OK) << log();
    ASSERT_NO_FATAL_FAILURE(end_scene());
    EXPECT_EQ(occurrences(log().substr(earlier), "applied=0"), profile ? 1u : 0u) << log();
    EXPECT_EQ(occurrences(log().substr(earlier), "GTAO disabled after effect failure: "), profile ? 1u : 0u);
    vk::irbridge::TextureLevel pixels;
    auto& inner = const_cast<vk::PrimitiveDevice&>(vk::testing::primitive(device.get()));
    ASSERT_TRUE(inner.read_color_target_for_testing(pixels)) << log();
    frames[profile ? 0 : 1].assign(pixels.bytes.begin(), pixels.bytes.end());
    device.reset();
  }
  ASSERT_GE(frames[0].size(), 64u * 64u * 4u);
  // The triangles cover part of the target: the clear colour and theirs.
  std::set<uint32_t> colours;
  for (size_t at = 0; at + 4 <= frames[0].size(); at += 4) {
    colours.insert(uint32_t{frames[0][at]} | uint32_t{frames[0][at + 1]} << 8 | uint32_t{frames[0][at + 2]} << 16);
  }
  EXPECT_GE(colours.size(), 3u);
  EXPECT_TRUE(frames[0] == frames[1]) << "the frames differ";
}

// A 16x16 DXT5 level: 4 block rows of 64 bytes.
std::array<uint8_t, 256> crosshair_blocks() {
  std::array<uint8_t, 256> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

struct CrosshairVertex {
  float x, y, z;
  float nx, ny, nz;
  float u, v;
};

struct TexturedVertex {
  float x, y, z;
  float u, v;
};

TEST_F(RenderProfileTest, TheCrosshairSpriteIsRecognisedByItsTexture) {
  const std::array<uint8_t, 256> blocks = crosshair_blocks();
  const CrosshairDigest rows[] = {{"Test_Cross", 0x1234}, {"Test_Dot", independent_fnv(blocks.data(), blocks.size())}};
  set_crosshair_digests_for_testing(rows, 2);
  ASSERT_NO_FATAL_FAILURE(start());
  IDirect3DTexture8* created = nullptr;
  ASSERT_EQ(device->CreateTexture(16, 16, 1, 0, D3DFMT_DXT5, D3DPOOL_MANAGED, &created), D3D_OK) << log();
  const Com<IDirect3DTexture8> texture(created);
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(texture->LockRect(0, &locked, nullptr, 0), D3D_OK);
  ASSERT_EQ(locked.Pitch, 64);
  std::memcpy(locked.pBits, blocks.data(), blocks.size());
  ASSERT_EQ(texture->UnlockRect(0), D3D_OK);

  static constexpr CrosshairVertex kSprite[] = {
      {-1, -1, 5, 0, 0, -1, 0, 1}, {1, -1, 5, 0, 0, -1, 1, 1}, {0, 1, 5, 0, 0, -1, 0.5f, 0}};
  static constexpr TexturedVertex kFlat[] = {{-1, -1, 5, 0, 1}, {1, -1, 5, 1, 1}, {0, 1, 5, 0.5f, 0}};
  const struct {
    const char* name;
    DWORD fvf;
    BOOL alpha_test;
    bool read_lock;
    uint8_t crosshair;
  } cases[] = {
      {"the sprite", 0x112, TRUE, false, 1},
      {"again", 0x112, TRUE, false, 1},
      {"no normal", 0x102, TRUE, false, 0},
      {"no alpha test", 0x112, FALSE, false, 0},
      // The device refuses to draw from a locked level: no scope at all.
      {"level locked", 0x112, TRUE, true, 0},
  };
  ASSERT_NO_FATAL_FAILURE(begin_world_scene());
  ASSERT_NO_FATAL_FAILURE(draw());
  boundaries();
  ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(device->SetVertexShader(c.fvf), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_ALPHATESTENABLE, c.alpha_test), D3D_OK);
    if (c.read_lock) {
      ASSERT_EQ(texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY), D3D_OK);
    }
    const HRESULT drawn = c.fvf == 0x112
                              ? device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kSprite, sizeof(CrosshairVertex))
                              : device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kFlat, sizeof(TexturedVertex));
    if (c.read_lock) {
      ASSERT_EQ(texture->UnlockRect(0), D3D_OK);
    }
    const std::vector<SeenScope> seen = boundaries();
    if (c.read_lock) {
      EXPECT_EQ(drawn, D3DERR_INVALIDCALL);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(drawn, D3D_OK) << log();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].phase, 1);
    EXPECT_EQ(seen[0].crosshair, c.crosshair);
  }
  ASSERT_NO_FATAL_FAILURE(end_scene());
  set_crosshair_digests_for_testing(nullptr, 0);
  void* identity_interface = nullptr;
  ASSERT_EQ(texture->QueryInterface(kIidResourceIdentity8, &identity_interface), S_OK);
  auto* identity = static_cast<ResourceIdentity8*>(identity_interface);
  ResourceIdentityRecord record{};
  ASSERT_EQ(identity->get_identity(&record), S_OK);
  identity->Release();
  const std::string line = "MP2 crosshair composition: asset=Test_Dot texture=" + std::to_string(record.identity) +
                           " replay=after_effects depth_test=preserved";
  EXPECT_EQ(occurrences(log(), line), 1u) << "logged once\n" << log();
  EXPECT_EQ(occurrences(log(), "replay=after_effects depth_test=preserved"), 1u) << log();
}

// vs.1.1: dp4 oPos.x-w, v0, c0-c3 (the transposed clip transform); mov oD0,
// c4; mov oT0, v1 (the normal).
constexpr DWORD kWorldShader[] = {
    0xFFFE0101,                                          //
    0x00000009, 0xC0010000, 0x90E40000, 0xA0E40000,      //
    0x00000009, 0xC0020000, 0x90E40000, 0xA0E40001,      //
    0x00000009, 0xC0040000, 0x90E40000, 0xA0E40002,      //
    0x00000009, 0xC0080000, 0x90E40000, 0xA0E40003,      //
    0x00000001, 0xD00F0000, 0xA0E40004,                  //
    0x00000001, 0xE00F0000, 0x90E40001, 0x0000FFFF};

// The same with a comment of two words after the version token.
std::vector<DWORD> commented_world_shader() {
  std::vector<DWORD> tokens(std::begin(kWorldShader), std::end(kWorldShader));
  tokens.insert(tokens.begin() + 1, {0x0002FFFE, 0x6E6F6F4D, 0x00000000});
  return tokens;
}

// The constants of a world shader drawing through `projection` with an
// identity world-view (`singular` leaves that matrix zero).
std::array<float, 44> world_shader_constants(const Matrix16& projection, bool singular = false) {
  std::array<float, 44> c{};
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) c[r * 4 + k] = projection[k * 4 + r];
  }
  c[16] = c[17] = c[18] = c[19] = 1.0f;  // c4, the colour
  if (!singular) c[32] = c[37] = c[42] = 1.0f;  // c8-c10
  return c;
}

TEST_F(RenderProfileTest, TheWorldVertexShadersCarryTheirCameraInTheirConstants) {
  // The table of recognised shaders holds the plain stream's digest, hashed
  // here over its tokens as little-endian bytes.
  const VertexShaderDigest table[] = {
      {static_cast<uint32_t>(std::size(kWorldShader)),
       independent_fnv(reinterpret_cast<const uint8_t*>(kWorldShader), sizeof kWorldShader)}};
  const Matrix16 other = perspective(1.25f);
  const std::vector<DWORD> commented = commented_world_shader();
  const struct {
    const char* name;
    const DWORD* function;
    bool recognised;
    std::array<float, 44> constants;
    uint32_t reasons;
    Matrix16 projection;  // of the scene, when applied
  } cases[] = {
      {"constants agree with the projection", kWorldShader, true, world_shader_constants(perspective()), 0,
       perspective()},
      {"constants carry another projection", kWorldShader, true, world_shader_constants(other), 0, other},
      {"a comment changes nothing", commented.data(), true, world_shader_constants(perspective()), 0,
       perspective()},
      {"a singular world-view", kWorldShader, true, world_shader_constants(perspective(), true), 2, {}},
      {"not a world shader", kWorldShader, false, world_shader_constants(perspective()), 2, {}},
  };
  // The world shaders read their normal from v1.
  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_REG(1, D3DVSDT_FLOAT3),
                               D3DVSD_END()};
  static constexpr float kTriangle[] = {-1, -1, 5, 0, 0, -1, 1, -1, 5, 0, 0, -1, 0, 1, 5, 0, 0, -1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_vertex_shader_digests_for_testing(c.recognised ? table : nullptr, c.recognised ? 1 : 0);
    ASSERT_NO_FATAL_FAILURE(start());
    const size_t earlier = log().size();
    DWORD shader = 0;
    ASSERT_EQ(device->CreateVertexShader(declaration, c.function, &shader, 0), D3D_OK) << log();
    set_vertex_shader_digests_for_testing(nullptr, 0);
    ASSERT_EQ(device->SetVertexShader(shader), D3D_OK);
    ASSERT_EQ(device->SetVertexShaderConstant(0, c.constants.data(), 11), D3D_OK);
    ASSERT_NO_FATAL_FAILURE(begin_world_scene());
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kTriangle, 6 * sizeof(float)), D3D_OK) << log();
    }
    ASSERT_NO_FATAL_FAILURE(end_scene());
    const std::string text = log().substr(earlier);
    const std::vector<SeenScope> applied = ambient_occlusion();
    if (c.reasons != 0) {
      EXPECT_TRUE(applied.empty());
      EXPECT_EQ(occurrences(text, skipped_with(c.reasons)), 1u) << text;
    } else {
      ASSERT_EQ(applied.size(), 1u) << text;
      const Matrix16 projection = projection_of(applied[0]);
      for (size_t i = 0; i < projection.size(); ++i) {
        EXPECT_NEAR(projection[i], c.projection[i], 1e-5f) << "component " << i;
      }
      EXPECT_EQ(applied[0].has_camera, 0) << "only fixed-function draws show the view";
    }
    ASSERT_EQ(device->SetVertexShader(D3DFVF_XYZ), D3D_OK);
    ASSERT_EQ(device->DeleteVertexShader(shader), D3D_OK);
    device.reset();
  }
}

// The world class names v1 as the normal for the vertex program: a shader
// recognised as a world shader cannot be made without one, the same shader
// in the default class can.
TEST_F(RenderProfileTest, TheWorldClassReachesTheVertexProgram) {
  constexpr DWORD kNoNormal[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};  // mov oPos, v0
  const VertexShaderDigest table[] = {
      {static_cast<uint32_t>(std::size(kNoNormal)),
       independent_fnv(reinterpret_cast<const uint8_t*>(kNoNormal), sizeof kNoNormal)}};
  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_END()};
  ASSERT_NO_FATAL_FAILURE(start());
  DWORD shader = 0;
  ASSERT_EQ(device->CreateVertexShader(declaration, kNoNormal, &shader, 0), D3D_OK) << log();
  EXPECT_EQ(device->DeleteVertexShader(shader), D3D_OK);
  set_vertex_shader_digests_for_testing(table, 1);
  EXPECT_EQ(device->CreateVertexShader(declaration, kNoNormal, &shader, 0), D3DERR_INVALIDCALL);
  set_vertex_shader_digests_for_testing(nullptr, 0);
  EXPECT_EQ(occurrences(log(), "Authored-normal input is unavailable"), 1u) << log();
}

// A render target of its own size over a back buffer of another.
TEST_F(RenderProfileTest, WorldTargetsAreTheBackBufferOrAPowerOfTwoNearIt) {
  const struct {
    UINT back_buffer;
    UINT color;
    UINT depth;
    bool world;
  } cases[] = {
      {64, 64, 64, true},
      {48, 64, 64, true},    // 64 stands for 48
      {43, 64, 64, false},   // too far below
      {64, 48, 48, false},   // not a power of two
      {64, 64, 128, false},  // depth of another extent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.color) + " on " + std::to_string(c.back_buffer) + " depth " +
                 std::to_string(c.depth));
    ASSERT_NO_FATAL_FAILURE(start("", "", c.back_buffer, c.back_buffer));
    IDirect3DTexture8* texture = nullptr;
    ASSERT_EQ(device->CreateTexture(c.color, c.color, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                    &texture),
              D3D_OK)
        << log();
    const Com<IDirect3DTexture8> color_texture(texture);
    IDirect3DSurface8* surface = nullptr;
    ASSERT_EQ(color_texture->GetSurfaceLevel(0, &surface), D3D_OK);
    const Com<IDirect3DSurface8> color(surface);
    ASSERT_EQ(device->CreateDepthStencilSurface(c.depth, c.depth, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, &surface),
              D3D_OK);
    const Com<IDirect3DSurface8> depth(surface);
    ASSERT_EQ(device->SetRenderTarget(color.get(), depth.get()), D3D_OK) << log();
    ASSERT_NO_FATAL_FAILURE(set_viewport(0, 0, c.color, c.color));
    ASSERT_NO_FATAL_FAILURE(begin_world_scene());
    ASSERT_NO_FATAL_FAILURE(draw(4));
    ASSERT_NO_FATAL_FAILURE(end_scene());
    const std::vector<SeenScope> applied = ambient_occlusion();
    ASSERT_EQ(applied.size(), c.world ? 1u : 0u) << log();
    if (c.world) {
      EXPECT_EQ(applied[0].frame.width, c.color);
    }
    device.reset();
  }
}

// The diagnostic hotkeys follow the [Diagnostics] Mode and the trace keys.
TEST_F(RenderProfileTest, DiagnosticModeDecidesTheHotkeys) {
  const struct {
    const char* diagnostics;
    const char* more;
    bool hotkeys;
  } cases[] = {
      {"Mode=Overlay\r\nRenderTrace=1\r\n", "", true},
      {"Mode=diagnostics\r\nRenderTrace=1\r\n", "", true},
      {"Mode=OVERLAY\r\n", "", false},
      {"Mode=None\r\nRenderTrace=1\r\n", "", false},
      {"Mode=Fancy\r\nRenderTrace=1\r\n", "", false},
      {"RenderTrace=1\r\n", "", true},
      {"Overlay=1\r\n", "", false},
      {"ScriptTrace=1\r\n", "", false},
      {"", "[Audio]\r\nDiagnosticCapture=1\r\n", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.diagnostics) + c.more);
    ASSERT_NO_FATAL_FAILURE(write_settings(c.more, c.diagnostics));
    const size_t earlier = log().size();
    Profile profile;
    launcher::GtaoSettings settings{};
    settings.enabled = 1;
    settings.view = 3;
    profile.configure(settings);
    EXPECT_EQ(profile.hotkeys_enabled(), c.hotkeys);
    EXPECT_EQ(settings.enabled, 1) << "the settings stay as read";
    EXPECT_EQ(settings.view, 3u);
    const bool unknown = std::string(c.diagnostics).find("Fancy") != std::string::npos;
    EXPECT_EQ(occurrences(log().substr(earlier), "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys"),
              unknown ? 1u : 0u)
        << log();
  }
}

}  // namespace
}  // namespace vorla::games::mp2::testing
