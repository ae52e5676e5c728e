// Role attachments of the lighting effects inside a probe session on the
// machine's Vulkan driver: normals only with ambient occlusion on, receiver
// geometry within its budget of live images, and the binding refusals that
// follow from an empty answer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using testing::count_lines;

// Helpers for asking for role attachments and bindings. Each test calls start itself instead of
// leaving it to SetUp, because the receiver option differs between tests and has to be chosen
// first. The calls are wrapped in ASSERT_NO_FATAL_FAILURE, since an ASSERT inside start returns
// from start alone.
class RendererRoleAttachmentsTest : public testing::RendererFixture {
 protected:
  void start(bool native_receiver) {
    log_at(3, "AllowCpuDevice=1\r\n");
    // The option counts only when set before the device exists.
    renderer_->set_native_receiver_enabled(native_receiver);
    ASSERT_TRUE(renderer_->initialize_session(64, 64, nullptr)) << log();
  }

  // A depth and stencil image that can also be sampled. The normals and receiver geometry are
  // requested for such an image.
  std::shared_ptr<ImageResource> depth(uint32_t width, uint32_t height) {
    ImageDescription d;
    d.width = width;
    d.height = height;
    d.format = VK_FORMAT_D24_UNORM_S8_UINT;
    d.aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    d.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    auto image = renderer_->create_image(d, false, nullptr);
    EXPECT_NE(image, nullptr);
    return image;
  }

  std::shared_ptr<ImageResource> color(uint32_t width, uint32_t height) {
    ImageDescription d;
    d.width = width;
    d.height = height;
    d.format = VK_FORMAT_B8G8R8A8_UNORM;
    d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    auto image = renderer_->create_image(d, false, nullptr);
    EXPECT_NE(image, nullptr);
    return image;
  }

  // Gives the message of the exception that attachment_binding throws. If it returns normally the
  // result is an empty string, which matches none of the expected messages, so a binding made by
  // mistake fails the comparison.
  std::string refusal(const ImageSlice& c, const ImageSlice& d, bool normals, bool native, bool authored,
                      bool winner) {
    try {
      EXPECT_NE(renderer_->attachment_binding(c, d, normals, native, authored, winner), nullptr);
      return "";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }
};

TEST_F(RendererRoleAttachmentsTest, AmbientOcclusionOffMakesNoNormalsImage) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const auto target = color(32, 32);
  const auto depth_target = depth(32, 32);
  EXPECT_EQ(renderer_->gtao_normal_attachment({depth_target, 0, 0}), nullptr);
  // Normals are requested here, yet the binding must still succeed and simply come without them.
  // Receiver geometry behaves otherwise: when it is missing the binding is refused.
  const auto binding = renderer_->attachment_binding({target, 0, 0}, {depth_target, 0, 0}, true, false, false, false);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->normals, nullptr);
  EXPECT_EQ(binding->key.pass.normal_format, 0);
  EXPECT_EQ(depth_target->normal_companion_tried, 0) << "nothing is attempted while ambient occlusion is off";
  EXPECT_EQ(count_lines(log(), "GTAO normal"), 0u) << log();
}

TEST_F(RendererRoleAttachmentsTest, ReceiverRolesNeedTheOptionAndPairedGeometry) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const auto target = color(32, 32);
  const auto depth_target = depth(32, 32);
  const ImageSlice c{target, 0, 0};
  const ImageSlice d{depth_target, 0, 0};
  EXPECT_EQ(renderer_->native_receiver_attachment(d, false), nullptr) << "option off";
  EXPECT_EQ(refusal(c, d, false, true, false, false), "Native receiver attachment unavailable");
  EXPECT_EQ(refusal(c, d, false, false, true, false), "Authored receiver requires paired geometry");
  // The option is off, so the native role alone would be reported as unavailable. This message and
  // the next therefore also fix the order: colliding roles and unequal extents are found before
  // the attachment is asked for.
  EXPECT_EQ(refusal(c, d, true, true, false, false), "Colliding normal/receiver attachment roles");
  EXPECT_EQ(refusal(c, {depth(64, 64), 0, 0}, false, true, false, false), "Native receiver extent mismatch");
  EXPECT_EQ(refusal(c, d, false, false, false, true), "Scalar depth winner extent/owner/role mismatch");
  // An empty colour slice stands for a depth-only binding, which may not ask for normals.
  EXPECT_EQ(refusal({}, d, true, false, false, false), "Missing color or invalid depth-only roles");
}

TEST_F(RendererRoleAttachmentsTest, GeometryReceiversStayWithinTheirBudgetOfLiveImages) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // Two 30 MiB geometry images (2560 x 1536 x 8 bytes) leave 4 MiB of 64.
  std::vector<std::shared_ptr<ImageResource>> depths = {depth(2560, 1536), depth(2560, 1536)};
  // Holds the geometry images so that they count against the budget. The depth images are kept
  // apart in depths and outlive the release below.
  std::vector<std::shared_ptr<ImageResource>> live;
  for (const auto& d : depths) {
    live.push_back(renderer_->native_receiver_attachment({d, 0, 0}, false));
    ASSERT_NE(live.back(), nullptr) << log();
    EXPECT_EQ(live.back()->description.format, VK_FORMAT_R16G16B16A16_SFLOAT);
  }
  // A repeated request gives the same image back. A third one of 30 MiB would not fit in the 4 MiB
  // left.
  EXPECT_EQ(renderer_->native_receiver_attachment({depths[0], 0, 0}, false), live[0]) << "cached while alive";

  const auto full_hd = depth(1920, 1080);
  const auto full_hd_color = color(1920, 1080);
  // 1920 x 1080 x 8 bytes is about 15.8 MiB, more than the 4 MiB left, so the answer is null and
  // the binding that needs it is refused.
  EXPECT_EQ(renderer_->native_receiver_attachment({full_hd, 0, 0}, false), nullptr);
  EXPECT_EQ(refusal({full_hd_color, 0, 0}, {full_hd, 0, 0}, false, true, false, false),
            "Native receiver attachment unavailable");

  // Dropping these references frees both geometry images and their 60 MiB, so the request that has
  // just failed now succeeds for the same depth image. A refusal must therefore not be remembered.
  live.clear();
  const auto geometry = renderer_->native_receiver_attachment({full_hd, 0, 0}, false);
  ASSERT_NE(geometry, nullptr) << log();
  // Exactly one line for this depth image: the refused attempts must not have logged a creation.
  EXPECT_EQ(count_lines(log(), "Native receiver geometry attachment created: depth=" + std::to_string(full_hd->id)),
            1u)
      << log();
  // Native and authored are requested together, as the authored role is refused without its
  // geometry. The binding must take up the geometry image already alive, not make another.
  const auto binding =
      renderer_->attachment_binding({full_hd_color, 0, 0}, {full_hd, 0, 0}, false, true, true, false);
  ASSERT_NE(binding, nullptr) << log();
  EXPECT_EQ(binding->geometry, geometry);
  ASSERT_NE(binding->authored, nullptr);
  EXPECT_EQ(binding->key.pass.geometry_format, VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(binding->key.pass.authored_format, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
}

}  // namespace
}  // namespace vorla::vk
