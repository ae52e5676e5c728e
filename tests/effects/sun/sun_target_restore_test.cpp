// The renderer's targets after a sun pass, on a probe session on the
// machine's Vulkan driver.

#include "runtime/effects/sun/sun_target_restore.h"

#include <gtest/gtest.h>

#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;

// Checks that the guard for a sun pass puts the renderer's targets back, both when asked and when
// an exception unwinds its scope. SetUp opens a 64 x 64 frame and keeps its binding; each test
// then builds the guard, swaps in a 32 x 32 depth target through take_over_targets and ends its
// checks of the swap in expect_restored. The guard has to exist before the swap, since it can only
// save what is current when it is built. The cached draw state must come back empty, so that the
// next draw binds everything again.
class SunTargetRestoreTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    ASSERT_TRUE(renderer_->initialize_session(64, 64, nullptr)) << log();
    ASSERT_TRUE(renderer_->begin_frame()) << log();
    original_ = Access::current_binding(*renderer_);
    ASSERT_NE(original_, nullptr);
  }

  // Makes a 32 x 32 sun-like target current with an open render pass and
  // bound draw state, as a sun pass leaves them.
  void take_over_targets() {
    ImageDescription depth;
    depth.width = 32;
    depth.height = 32;
    depth.format = VK_FORMAT_D32_SFLOAT;
    depth.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    depth_ = renderer_->create_attachment_image(depth, nullptr);
    ASSERT_NE(depth_, nullptr) << log();
    // A depth-only binding, as the sun capture makes current.
    Access::set_current_binding(
        *renderer_, renderer_->attachment_binding(ImageSlice{}, ImageSlice{depth_, 0, 0}, false, false, false, false));
    Access::set_target(*renderer_, 32, 32);
    ASSERT_NE(Access::current_binding(*renderer_), original_);
    ASSERT_EQ(Access::target_width(*renderer_), 32u);
    renderer_->begin_render_pass();
    ASSERT_TRUE(Access::render_pass_open(*renderer_));
    PrimitiveRenderer::DynamicStateCache& state = Access::active_frame(*renderer_).dynamic_state;
    // Any non-null value will do: the tests draw nothing with it, and expect_restored just
    // compares the cached handle with VK_NULL_HANDLE.
    state.pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0x1234});
    state.viewport_valid = true;
    state.push_valid = true;
    state.set_valid = true;
  }

  void expect_restored() {
    EXPECT_EQ(Access::current_binding(*renderer_), original_);
    EXPECT_EQ(Access::target_width(*renderer_), 64u);
    EXPECT_EQ(Access::target_height(*renderer_), 64u);
    EXPECT_FALSE(Access::render_pass_open(*renderer_));
    const PrimitiveRenderer::DynamicStateCache& state = Access::active_frame(*renderer_).dynamic_state;
    EXPECT_EQ(state.pipeline, VK_NULL_HANDLE);
    EXPECT_FALSE(state.viewport_valid);
    EXPECT_FALSE(state.push_valid);
    EXPECT_FALSE(state.set_valid);
  }

  void TearDown() override {
    // The frame begun in SetUp may still be recording. Its commands can refer to the depth image,
    // so they finish before the references held here go.
    if (renderer_->recording()) renderer_->submit_and_wait();
    depth_.reset();
    original_.reset();
    RendererFixture::TearDown();
  }

  std::shared_ptr<AttachmentBinding> original_;
  std::shared_ptr<ImageResource> depth_;
};

TEST_F(SunTargetRestoreTest, RestoreBringsBackTheSavedTargetsAndForcesRebinding) {
  PrimitiveRenderer::SunTargetRestore restore(*renderer_);
  take_over_targets();
  restore.restore();
  expect_restored();
  // The ordinary targets draw again: their render pass opens.
  renderer_->begin_render_pass();
  EXPECT_TRUE(Access::render_pass_open(*renderer_));
  renderer_->end_render_pass();
}

TEST_F(SunTargetRestoreTest, LeavingTheScopeRestoresOnAFailurePath) {
  try {
    PrimitiveRenderer::SunTargetRestore restore(*renderer_);
    take_over_targets();
    throw std::runtime_error("Sun private clear");
  } catch (const std::runtime_error&) {
  }
  // Unwinding destroys the guard before the handler runs, so its destructor has done the restoring
  // by now.
  expect_restored();
}

}  // namespace
}  // namespace vorla::vk
