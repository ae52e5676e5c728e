// Render passes and colour-and-depth framebuffers on the machine's Vulkan
// driver.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;

// These tests ask for bindings and render passes directly and begin no frame, so they see the
// caches and the role checks without any selection or recording.
class RendererAttachmentsTest : public testing::RendererFixture {
 protected:
  // The base set-up runs first because the renderer has to exist before the device is lent to it.
  // A fatal failure in either step makes the framework skip the test body.
  void SetUp() override {
    testing::RendererFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(lend_device());
  }

  // The role follows from the format alone: D24S8 becomes a depth-stencil attachment and any other
  // format a colour target. A test that needs another depth format has to extend the comparison
  // below, or the image would get colour usage and aspect.
  std::shared_ptr<ImageResource> target(VkFormat format, uint32_t width, uint32_t height, uint32_t mips = 1,
                                        uint32_t samples = 1) {
    ImageDescription d;
    d.width = width;
    d.height = height;
    d.mip_levels = mips;
    d.samples = samples;
    d.format = format;
    const bool depth = format == VK_FORMAT_D24_UNORM_S8_UINT;
    d.aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    d.usage = depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                    : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    std::shared_ptr<ImageResource> image = renderer_->create_image(d, false, nullptr);
    EXPECT_NE(image, nullptr);
    return image;
  }

  // Returns the text of the exception, or an empty string when the pair is accepted, so a test can
  // compare the reason directly. Only std::runtime_error counts as a refusal; any other exception
  // fails the test.
  std::string refusal(const ImageSlice& color, const ImageSlice& depth) {
    try {
      EXPECT_NE(renderer_->attachment_binding(color, depth, false, false, false, false), nullptr);
      return "";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }
};

// The cache finds a binding again only while somebody holds it, whereas the render pass is shared
// by all bindings with the same formats and sample count. Ids show which calls made a new binding.
TEST_F(RendererAttachmentsTest, ColorAndDepthPairIsCachedWhileHeldAndSharesItsRenderPass) {
  auto color = target(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, 2);
  auto depth = target(VK_FORMAT_D24_UNORM_S8_UINT, 64, 32);
  std::shared_ptr<AttachmentBinding> binding = renderer_->attachment_binding({color, 0, 0}, {depth, 0, 0}, false,
                                                                            false, false, false);
  ASSERT_NE(binding, nullptr);
  EXPECT_NE(binding->framebuffer, VK_NULL_HANDLE);
  EXPECT_EQ(binding->key.width, 64u);
  EXPECT_EQ(binding->key.height, 32u);
  EXPECT_EQ(binding->key.pass.color_format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(binding->key.pass.depth_format, VK_FORMAT_D24_UNORM_S8_UINT);
  EXPECT_EQ(binding->id, 1u);
  // A cache hit uses up no id: this call returns number 1 again, the mip 1 binding below becomes
  // number 2, and the remade one number 3.
  EXPECT_EQ(renderer_->attachment_binding({color, 0, 0}, {depth, 0, 0}, false, false, false, false), binding);

  // Mip 1 of the colour target is a smaller framebuffer on the same pass.
  std::shared_ptr<AttachmentBinding> smaller =
      renderer_->attachment_binding({color, 1, 0}, {depth, 0, 0}, false, false, false, false);
  EXPECT_NE(smaller, binding);
  // Mip 1 of the 64x32 colour image is 32x16, and the framebuffer takes that size although the
  // depth image is still 64x32. Depth may therefore be larger than colour, but not smaller, as the
  // refused pairs show.
  EXPECT_EQ(smaller->key.width, 32u);
  EXPECT_EQ(smaller->render_pass, binding->render_pass);
  EXPECT_EQ(Access::render_pass_count(*renderer_), 1u);
  EXPECT_EQ(renderer_->get_render_pass(binding->key.pass), binding->render_pass);

  // The id has to be read before the reset, because this test holds the last reference and the
  // binding is destroyed with it.
  const uint64_t first_id = binding->id;
  binding.reset();
  EXPECT_EQ(count_lines(log(), "framebuffer destroy: id=" + std::to_string(first_id)), 1u) << log();
  std::shared_ptr<AttachmentBinding> again =
      renderer_->attachment_binding({color, 0, 0}, {depth, 0, 0}, false, false, false, false);
  EXPECT_EQ(again->id, 3u) << "an expired binding is made anew";
}

// A missing side is recorded as format 0, which is VK_FORMAT_UNDEFINED. The two keys differ, so
// each binding gets a render pass of its own.
TEST_F(RendererAttachmentsTest, DepthOnlyAndColorOnlyBindings) {
  auto color = target(VK_FORMAT_B8G8R8A8_UNORM, 16, 16);
  auto depth = target(VK_FORMAT_D24_UNORM_S8_UINT, 16, 16);
  std::shared_ptr<AttachmentBinding> depth_only =
      renderer_->attachment_binding({}, {depth, 0, 0}, false, false, false, false);
  EXPECT_EQ(depth_only->key.pass.color_format, 0);
  std::shared_ptr<AttachmentBinding> color_only =
      renderer_->attachment_binding({color, 0, 0}, {}, false, false, false, false);
  EXPECT_EQ(color_only->key.pass.depth_format, 0);
  EXPECT_EQ(Access::render_pass_count(*renderer_), 2u);
}

TEST_F(RendererAttachmentsTest, RefusedPairs) {
  auto color = target(VK_FORMAT_B8G8R8A8_UNORM, 64, 64);
  auto small_depth = target(VK_FORMAT_D24_UNORM_S8_UINT, 32, 64);
  auto depth = target(VK_FORMAT_D24_UNORM_S8_UINT, 64, 64);
  auto foreign = target(VK_FORMAT_B8G8R8A8_UNORM, 64, 64);
  foreign->session = 99;
  // A depth-only binding needs a colour slice that is empty throughout. This one has no image but
  // names mip 1, so it is refused, while a default slice with the same depth image is accepted in
  // the test above.
  const ImageSlice no_color_at_mip_1{nullptr, 1, 0};
  EXPECT_EQ(refusal(no_color_at_mip_1, {depth, 0, 0}), "Missing color or invalid depth-only roles");
  EXPECT_EQ(refusal({}, {}), "Missing color or invalid depth-only roles");
  EXPECT_EQ(refusal({foreign, 0, 0}, {depth, 0, 0}), "Foreign or invalid color subresource");
  // The colour image was created with a single level, so mip 1 lies outside it. The next line
  // fails the same check because a depth image is given in the colour role.
  EXPECT_EQ(refusal({color, 1, 0}, {depth, 0, 0}), "Foreign or invalid color subresource");
  EXPECT_EQ(refusal({depth, 0, 0}, {}), "Foreign or invalid color subresource");
  // The depth image matches in height but is 32 wide against 64, so one short side is enough for a
  // refusal.
  EXPECT_EQ(refusal({color, 0, 0}, {small_depth, 0, 0}), "Incompatible depth subresource");
  EXPECT_EQ(refusal({color, 0, 0}, {color, 0, 0}), "Incompatible depth subresource");
  // Without the native receiver option no receiver image exists to attach.
  try {
    // The second of the four flags asks for a receiver role. The colour and depth images are valid
    // together, so the exception comes from that role alone.
    renderer_->attachment_binding({color, 0, 0}, {depth, 0, 0}, false, true, false, false);
    ADD_FAILURE() << "a receiver role was accepted without its image";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Native receiver attachment unavailable");
  }
}

// Makes 9 x 15 = 135 bindings and drops each at once. Without removal of expired entries the cache
// would end at 135, above the limit of 128.
TEST_F(RendererAttachmentsTest, ExpiredBindingsLeaveTheCacheOnceItHolds128) {
  // Nine levels are the full chain of a 256x256 image, from 256 down to 1, so every mip used in
  // the loop exists and the 256x256 depth image is large enough for each.
  auto color = target(VK_FORMAT_B8G8R8A8_UNORM, 256, 256, 9);
  for (uint32_t layer_mip = 0; layer_mip < 9; ++layer_mip) {
    for (int repeat = 0; repeat < 15; ++repeat) {
      // A fresh depth image each time gives a new key.
      auto depth = target(VK_FORMAT_D24_UNORM_S8_UINT, 256, 256);
      renderer_->attachment_binding({color, layer_mip, 0}, {depth, 0, 0}, false, false, false, false).reset();
    }
  }
  EXPECT_LT(Access::binding_cache_size(*renderer_), 128u);
}

// allow_sampled_depth edits the description in place, so each check works on its own copy and
// compares the usage with the untouched original.
TEST_F(RendererAttachmentsTest, SampledDepthOnlyWhenAnOptionNeedsItAndOneSample) {
  ImageDescription d;
  d.width = d.height = 64;
  d.format = VK_FORMAT_D24_UNORM_S8_UINT;
  d.aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  d.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  ImageDescription plain = d;
  renderer_->allow_sampled_depth(plain);
  EXPECT_EQ(plain.usage, d.usage) << "no option asks for it";

  // This must come after the first check, which relies on no option being set. From here on, only
  // the sample count decides whether the sampled bit is added.
  Access::request_depth_winner(*renderer_);
  ImageDescription multisampled = d;
  multisampled.samples = 4;
  renderer_->allow_sampled_depth(multisampled);
  EXPECT_EQ(multisampled.usage, d.usage);
  ImageDescription sampled = d;
  renderer_->allow_sampled_depth(sampled);
  EXPECT_EQ(sampled.usage, d.usage | VK_IMAGE_USAGE_SAMPLED_BIT);
  // 129 is the numeric value of VK_FORMAT_D24_UNORM_S8_UINT.
  EXPECT_EQ(count_lines(log(), "Native receiver sampled depth enabled: format=129 samples=1"), 1u) << log();
}

// Tries combinations of optional attachments against the rules of get_render_pass, which throws
// when the roles don't fit together.
TEST_F(RendererAttachmentsTest, RenderPassRoleRules) {
  constexpr int32_t kBgra = VK_FORMAT_B8G8R8A8_UNORM;
  constexpr int32_t kDepth = VK_FORMAT_D24_UNORM_S8_UINT;
  constexpr int32_t kPacked10 = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
  constexpr int32_t kHalf4 = VK_FORMAT_R16G16B16A16_SFLOAT;
  constexpr int32_t kR8 = VK_FORMAT_R8_UNORM;
  const char* kRoles = "Invalid attachment render pass roles";
  const char* kWinner = "Invalid scalar depth-winner attachment roles";
  struct Case {
    RenderPassKey key;  // colour, depth, samples, normal, geometry, authored, winner
    const char* error;  // null: accepted
  };
  // The rows show these rules. A normal attachment needs colour and depth and may be multisampled.
  // Geometry needs depth, one sample, the half-float format and no normal attachment. Authored
  // needs geometry beside it and the packed 10-bit format. A winner needs depth, one sample, R8
  // and neither normal nor geometry, and its violations carry their own message.
  const Case cases[] = {
      {{kBgra, kDepth, 1, 0, 0, 0, 0}, nullptr},
      {{kBgra, kDepth, 4, kPacked10, 0, 0, 0}, nullptr},
      {{kBgra, 0, 1, kPacked10, 0, 0, 0}, kRoles},
      {{0, kDepth, 1, kPacked10, 0, 0, 0}, kRoles},
      {{kBgra, kDepth, 1, 0, kHalf4, 0, 0}, nullptr},
      {{kBgra, kDepth, 1, 0, kHalf4, kPacked10, 0}, nullptr},
      {{kBgra, kDepth, 4, 0, kHalf4, 0, 0}, kRoles},
      {{kBgra, kDepth, 1, 0, kPacked10, 0, 0}, kRoles},
      {{kBgra, kDepth, 1, kPacked10, kHalf4, 0, 0}, kRoles},
      {{kBgra, 0, 1, 0, kHalf4, 0, 0}, kRoles},
      {{kBgra, kDepth, 1, 0, 0, kPacked10, 0}, kRoles},
      {{kBgra, kDepth, 1, 0, kHalf4, kHalf4, 0}, kRoles},
      {{kBgra, kDepth, 1, 0, 0, 0, kR8}, nullptr},
      {{kBgra, 0, 1, 0, 0, 0, kR8}, kWinner},
      {{kBgra, kDepth, 4, 0, 0, 0, kR8}, kWinner},
      {{kBgra, kDepth, 1, 0, 0, 0, kBgra}, kWinner},
      {{kBgra, kDepth, 1, kPacked10, 0, 0, kR8}, kWinner},
      {{kBgra, kDepth, 1, 0, kHalf4, 0, kR8}, kWinner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "normal=" << c.key.normal_format << " geometry=" << c.key.geometry_format
                                      << " authored=" << c.key.authored_format << " winner=" << c.key.winner_format
                                      << " samples=" << c.key.samples << " depth=" << c.key.depth_format);
    // Stays empty when the key is accepted, which matches the null error of an accepted row in the
    // comparison below.
    std::string error;
    try {
      EXPECT_NE(renderer_->get_render_pass(c.key), VK_NULL_HANDLE);
    } catch (const std::runtime_error& refused) {
      error = refused.what();
    }
    EXPECT_EQ(error, c.error ? c.error : "");
  }
}

}  // namespace
}  // namespace vorla::vk
