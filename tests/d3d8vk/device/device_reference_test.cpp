// The reference scenes as Direct3D 8 calls through the whole Vulkan device
// (state, draw preparation, the bridge and the executor), read back through
// a copy into an image surface, against the same calls on the system's own
// Direct3D 8. On failure both frames and their difference are written as PNG
// beside the test program.

#include <gtest/gtest.h>

#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using namespace testing::reference;

class DeviceReferenceTest : public testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    testing::PrimitiveDeviceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, kSize, kSize));
  }
  void TearDown() override { device.reset(); }

  testing::Com<IDirect3DDevice8> device;
};

// One device draws every scene in turn, so each scene also starts from the
// state the one before left.
TEST_F(DeviceReferenceTest, ScenesMatchTheSystemDirect3D8) {
  for (const Scene& scene : kScenes) {
    SCOPED_TRACE(scene.name);
    Frame theirs;
    if (const auto failure = draw_with_system_direct3d(scene, theirs))
      FAIL() << "the system Direct3D 8 did not draw: " << *failure;
    Frame ours;
    const auto failure = issue_scene(device.get(), scene, ours);
    ASSERT_FALSE(failure) << *failure << "\n" << log();
    expect_frames_agree(scene, ours, theirs);
  }
}

// A vertex shader 1.1 and a pixel shader 1.1 with their constants, once from
// user memory (converted vertices) and once from a vertex buffer.
TEST_F(DeviceReferenceTest, ShaderSceneMatchesTheSystemDirect3D8) {
  Frame theirs;
  if (const auto failure = draw_with_system_direct3d(kShaderScene, theirs, issue_shader_scene))
    FAIL() << "the system Direct3D 8 did not draw: " << *failure;
  Frame ours;
  const auto failure = issue_shader_scene(device.get(), kShaderScene, ours);
  ASSERT_FALSE(failure) << *failure << "\n" << log();
  expect_frames_agree(kShaderScene, ours, theirs);
}

}  // namespace
}  // namespace vorla::vk
