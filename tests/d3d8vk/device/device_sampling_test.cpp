// What a draw samples when the draws before it sampled the same thing: the
// device hands the bridge its textures again only when something they came
// from changed, so each way of changing a stage's texture, its contents or
// its sampler must still reach the next draw's pixels.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::reference::D3dVertex;
using testing::reference::kSceneFvf;

constexpr uint32_t kFrameSize = 16;
constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFF0000FFu;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// The whole target, white, with the coordinates running 0..2 across so that
// the address mode decides the right half: wrap repeats the texture, clamp
// stretches its last column.
std::array<D3dVertex, 6> whole_target() {
  const float s = static_cast<float>(kFrameSize);
  const auto at = [](float x, float y, float u, float v) {
    return D3dVertex{x, y, 0.5f, 1.0f, kWhite, 0xFF000000u, u, v};
  };
  return {at(0, 0, 0, 0), at(s, 0, 2, 0), at(0, s, 0, 1), at(s, 0, 2, 0), at(s, s, 2, 1), at(0, s, 0, 1)};
}

class DeviceDrawsSamplingTest : public testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    testing::PrimitiveDeviceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, kFrameSize, kFrameSize));
    set_stage_zero();
  }
  void TearDown() override { device.reset(); }

  // Stage 0 shows its texture unmodulated, point-sampled; stage 1 ends the
  // cascade.
  void set_stage_zero() {
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_POINT), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE), D3D_OK);
  }

  // A 2x2 texture: `left` in its left column, `right` in its right one.
  Com<IDirect3DTexture8> texture(uint32_t left, uint32_t right) {
    Com<IDirect3DTexture8> made;
    const auto failure = testing::reference::make_texture(device.get(), {left, right, left, right}, made);
    EXPECT_FALSE(failure) << *failure;
    return made;
  }

  // Writes `left` and `right` into the texture's columns through a lock.
  void rewrite(IDirect3DTexture8* texture, uint32_t left, uint32_t right) {
    D3DLOCKED_RECT locked{};
    ASSERT_EQ(texture->LockRect(0, &locked, nullptr, 0), D3D_OK);
    for (int y = 0; y < 2; ++y) {
      const uint32_t row[2] = {left, right};
      std::memcpy(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch, row, sizeof row);
    }
    ASSERT_EQ(texture->UnlockRect(0), D3D_OK);
  }

  HRESULT draw() {
    const auto vertices = whole_target();
    EXPECT_EQ(device->SetVertexShader(kSceneFvf), D3D_OK);
    return device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices.data(), sizeof(D3dVertex));
  }

  // The draw's colours on a black target at two pixels of the middle row:
  // one in the texture's left column, one past its right edge (u = 1.3),
  // where wrap shows the left column again and clamp the right one.
  std::array<uint32_t, 2> drawn() {
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK);
    EXPECT_EQ(device->BeginScene(), D3D_OK);
    EXPECT_EQ(draw(), D3D_OK) << log();
    EXPECT_EQ(device->EndScene(), D3D_OK);
    testing::reference::Frame frame;
    const auto failure = testing::reference::read_back_frame(device.get(), frame, kFrameSize);
    EXPECT_FALSE(failure) << *failure;
    if (failure) return {};
    const uint32_t row = kFrameSize / 2 * kFrameSize;
    // The target has no alpha to read back.
    return {frame[row + 2] | 0xFF000000u, frame[row + 10] | 0xFF000000u};
  }

  Com<IDirect3DDevice8> device;
};

using Drawn = std::array<uint32_t, 2>;

TEST_F(DeviceDrawsSamplingTest, EachChangeOfWhatAStageSamplesReachesTheNextDraw) {
  const Com<IDirect3DTexture8> first = texture(kRed, kGreen);
  const Com<IDirect3DTexture8> second = texture(kBlue, kWhite);
  ASSERT_EQ(device->SetTexture(0, first.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed}));
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed})) << "an unchanged draw";

  ASSERT_EQ(device->SetTexture(0, second.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kBlue, kBlue})) << "texture replaced";
  ASSERT_EQ(device->SetTexture(0, first.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed})) << "the first texture again";

  ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ADDRESSU, D3DTADDRESS_CLAMP), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kGreen})) << "sampler state changed";
  ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kWhite, kWhite})) << "stage no longer reads its texture";
  ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kGreen}));

  ASSERT_NO_FATAL_FAILURE(rewrite(first.get(), kGreen, kBlue));
  EXPECT_EQ(drawn(), (Drawn{kGreen, kBlue})) << "contents rewritten, nothing else changed";
}

// With two stages sampled, replacing one stage's texture hands the bridge
// that stage alone: the other must keep drawing with its own.
TEST_F(DeviceDrawsSamplingTest, ReplacingOneOfTwoSampledTexturesKeepsTheOther) {
  constexpr uint32_t kYellow = 0xFFFFFF00u;
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_MODULATE), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_TEXTURE), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_CURRENT), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_ALPHAARG1, D3DTA_CURRENT), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 0), D3D_OK);
  const Com<IDirect3DTexture8> white = texture(kWhite, kWhite);
  const Com<IDirect3DTexture8> red = texture(kRed, kRed);
  const Com<IDirect3DTexture8> yellow = texture(kYellow, kYellow);
  ASSERT_EQ(device->SetTexture(0, white.get()), D3D_OK);
  ASSERT_EQ(device->SetTexture(1, red.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed})) << "white x red";
  ASSERT_EQ(device->SetTexture(1, yellow.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kYellow, kYellow})) << "stage 1 replaced: white x yellow";
  ASSERT_EQ(device->SetTexture(0, red.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed})) << "stage 0 replaced: red x yellow";
  ASSERT_EQ(device->SetTexture(1, white.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed})) << "stage 1 replaced again: red x white";
  ASSERT_EQ(device->SetTexture(0, yellow.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kYellow, kYellow})) << "yellow x white";
}

TEST_F(DeviceDrawsSamplingTest, ALockedTextureRefusesEveryDrawUntilUnlocked) {
  const Com<IDirect3DTexture8> bound = texture(kRed, kGreen);
  ASSERT_EQ(device->SetTexture(0, bound.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed}));
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(bound->LockRect(0, &locked, nullptr, 0), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  EXPECT_EQ(draw(), D3DERR_INVALIDCALL);
  EXPECT_EQ(draw(), D3DERR_INVALIDCALL) << "the second draw after the lock";
  ASSERT_EQ(device->EndScene(), D3D_OK);
  ASSERT_EQ(bound->UnlockRect(0), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed}));
}

TEST_F(DeviceDrawsSamplingTest, AppliedStateBlocksAndResetReachTheNextDraw) {
  const Com<IDirect3DTexture8> first = texture(kRed, kGreen);
  const Com<IDirect3DTexture8> second = texture(kBlue, kWhite);
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  ASSERT_EQ(device->SetTexture(0, second.get()), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_ADDRESSU, D3DTADDRESS_CLAMP), D3D_OK);
  DWORD block = 0;
  ASSERT_EQ(device->EndStateBlock(&block), D3D_OK);

  ASSERT_EQ(device->SetTexture(0, first.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kRed, kRed}));
  ASSERT_EQ(device->ApplyStateBlock(block), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kBlue, kWhite})) << "texture and sampler from the block";
  ASSERT_EQ(device->DeleteStateBlock(block), D3D_OK);

  // Reset unbinds every texture and brings back the default stage states;
  // the same texture and states bound again draw as they did before.
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
  p.BackBufferWidth = kFrameSize;
  p.BackBufferHeight = kFrameSize;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(set_stage_zero());
  ASSERT_EQ(device->SetTexture(0, second.get()), D3D_OK);
  EXPECT_EQ(drawn(), (Drawn{kBlue, kBlue}));
}

}  // namespace
}  // namespace vorla::vk
