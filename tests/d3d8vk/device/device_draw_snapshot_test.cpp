// What the render profile reads of the stage textures through the device's
// draw snapshot: the game's own texture interfaces, in step with SetTexture,
// state blocks and Reset, from one array that adds no reference.

#include <gtest/gtest.h>

#include <array>

#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::vk {
namespace {

using testing::Com;
using Stages = std::array<IDirect3DBaseTexture8*, 8>;

// A depth-only clear serves as the probe: it makes the journal record the stage textures and the
// address of the array they came from, and the test compares that record with the bindings it has
// just made. SetUp creates two managed textures to bind. The address seen by the first probe is
// kept in the fixture, and later probes must report the same one, the probe after Reset included.
// The automatic depth buffer requested at creation has to be requested again at Reset, because the
// probe clears Z.
class DeviceDrawSnapshotTest : public testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    testing::PrimitiveDeviceTest::SetUp();
    D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
    p.BackBufferWidth = 16;
    p.BackBufferHeight = 16;
    p.EnableAutoDepthStencil = TRUE;
    p.AutoDepthStencilFormat = D3DFMT_D24S8;
    IDirect3DDevice8* created = nullptr;
    ASSERT_EQ(create(p, &created), D3D_OK) << log();
    device.reset(created);
    first = texture();
    second = texture();
  }
  // The textures are released before the device that created them.
  void TearDown() override {
    first.reset();
    second.reset();
    device.reset();
  }

  Com<IDirect3DTexture8> texture() {
    IDirect3DTexture8* created = nullptr;
    EXPECT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created), D3D_OK);
    return Com<IDirect3DTexture8>(created);
  }

  // The stage textures of the snapshot a depth clear shows the profile.
  Stages seen() {
    // The pointer value 1 is neither null nor a texture of this test, so a clear that left the
    // journal unfilled would show as a mismatch even where eight empty stages are expected.
    journal->stage_textures.fill(reinterpret_cast<IDirect3DBaseTexture8*>(1));
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3D_OK) << log();
    if (array == nullptr) array = journal->stage_texture_array;
    EXPECT_NE(array, nullptr);
    EXPECT_EQ(journal->stage_texture_array, array) << "one array for the device's life";
    return journal->stage_textures;
  }

  Com<IDirect3DDevice8> device;
  Com<IDirect3DTexture8> first;
  Com<IDirect3DTexture8> second;
  IDirect3DBaseTexture8* const* array = nullptr;
};

TEST_F(DeviceDrawSnapshotTest, StageTexturesFollowSetTextureStateBlocksAndReset) {
  IDirect3DBaseTexture8* const a = first.get();
  IDirect3DBaseTexture8* const b = second.get();
  EXPECT_EQ(seen(), Stages{});

  ASSERT_EQ(device->SetTexture(0, a), D3D_OK);
  ASSERT_EQ(device->SetTexture(3, b), D3D_OK);
  // Counted after both SetTexture calls, so a reference taken by the binding itself is already
  // included and only the probe can change the number.
  const ULONG references = testing::references(a);
  EXPECT_EQ(seen(), (Stages{a, nullptr, nullptr, b}));
  EXPECT_EQ(testing::references(a), references) << "the snapshot adds no reference";

  ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
  ASSERT_EQ(device->SetTexture(3, a), D3D_OK);
  // The stages run from 0 to 7. Stage 8 must be refused without disturbing the bindings made just
  // before.
  EXPECT_EQ(device->SetTexture(8, b), D3DERR_INVALIDCALL);
  EXPECT_EQ(seen(), (Stages{nullptr, nullptr, nullptr, a}));

  // Recording binds nothing; applying the block does.
  DWORD block = 0;
  ASSERT_EQ(device->BeginStateBlock(), D3D_OK);
  ASSERT_EQ(device->SetTexture(1, b), D3D_OK);
  ASSERT_EQ(device->EndStateBlock(&block), D3D_OK);
  EXPECT_EQ(seen(), (Stages{nullptr, nullptr, nullptr, a}));
  ASSERT_EQ(device->ApplyStateBlock(block), D3D_OK);
  EXPECT_EQ(seen(), (Stages{nullptr, b, nullptr, a}));

  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
  p.BackBufferWidth = 16;
  p.BackBufferHeight = 16;
  p.EnableAutoDepthStencil = TRUE;
  p.AutoDepthStencilFormat = D3DFMT_D24S8;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  EXPECT_EQ(seen(), Stages{}) << "Reset unbinds every stage";
}

}  // namespace
}  // namespace vorla::vk
