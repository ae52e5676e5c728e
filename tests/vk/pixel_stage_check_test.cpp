// Validation of a draw's pixel stage against the textures of the active slot.

#include "runtime/vk/pixel_stage_check.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/vk/program_records.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Images = std::array<std::shared_ptr<ImageResource>, PrimitiveRenderer::kTextureStages>;
// The session the bindings are built with. The "other session" row gives its program 8 instead and
// is refused for it.
constexpr uint64_t kSession = 7;

// A non-null handle built from a plain integer, so a program can have a module without a device to
// create one.
VkShaderModule fake_module() { return reinterpret_cast<VkShaderModule>(uintptr_t{0x1234}); }

std::shared_ptr<ImageResource> image_of(VkFormat format) {
  auto image = std::make_shared<ImageResource>();
  image->description.format = format;
  return image;
}

// One row of the refusal table. When has_program is false the loop skips the module, session and
// sampler fields, so their values in that row have no effect.
struct StageCase {
  const char* name;
  bool has_program;
  bool has_module;
  uint64_t program_session;
  bool has_set;
  // Bit n stands for stage n, as in bump and texture_mask: 0x06 means the program samples stages 1
  // and 2.
  uint8_t sampled;
  uint8_t bump;
  bool signed_bump;
  uint8_t allow_unbound;
  uint32_t texture_mask;
  // VK_FORMAT_UNDEFINED leaves stage 1 without an image; stage 0 gets an RGBA8 image in every row.
  VkFormat stage1_format;
  const char* reason;  // null: accepted
};

// In "unbound stage" the program samples 0x06 and 0x02 is bound, which leaves 0x04, stage 2,
// without a texture. "signed bump without image" sets allow_unbound because its stage 1 is sampled
// but unbound (0x03 against 0x01); the row then reaches the signed format rule, which the
// exemption does not lift.
constexpr StageCase kStageCases[] = {
    {"plain", true, true, kSession, true, 0x03, 0, false, 0, 0x03, VK_FORMAT_R8G8B8A8_UNORM, nullptr},
    {"no program", false, false, kSession, true, 0, 0, false, 0, 0, VK_FORMAT_UNDEFINED,
     "missing or foreign pixel program"},
    {"no module", true, false, kSession, true, 0, 0, false, 0, 0, VK_FORMAT_UNDEFINED,
     "missing or foreign pixel program"},
    {"other session", true, true, kSession + 1, true, 0, 0, false, 0, 0, VK_FORMAT_UNDEFINED,
     "missing or foreign pixel program"},
    {"no descriptor set", true, true, kSession, false, 0, 0, false, 0, 0, VK_FORMAT_UNDEFINED,
     "no active texture descriptors"},
    {"unbound stage", true, true, kSession, true, 0x06, 0, false, 0, 0x02, VK_FORMAT_R8G8B8A8_UNORM,
     "pixel program samples an unbound texture"},
    {"unbound stage exempt", true, true, kSession, true, 0x06, 0, false, 1, 0x02, VK_FORMAT_R8G8B8A8_UNORM, nullptr},
    {"bound stages beyond sampled", true, true, kSession, true, 0x02, 0, false, 0, 0xFF, VK_FORMAT_R8G8B8A8_UNORM,
     nullptr},
    {"signed bump on snorm", true, true, kSession, true, 0x03, 0x02, true, 0, 0x03, VK_FORMAT_R8G8_SNORM, nullptr},
    {"signed bump on unorm", true, true, kSession, true, 0x03, 0x02, true, 0, 0x03, VK_FORMAT_R8G8_UNORM,
     "pixel program requires signed bump texture data"},
    {"signed bump without image", true, true, kSession, true, 0x03, 0x02, true, 1, 0x01, VK_FORMAT_UNDEFINED,
     "pixel program requires signed bump texture data"},
    {"bump without signed need", true, true, kSession, true, 0x03, 0x02, false, 0, 0x03, VK_FORMAT_R8G8_UNORM,
     nullptr},
};

TEST(PixelStageCheck, NoPixelStageIsAccepted) {
  EXPECT_EQ(pixel_stage_refusal(std::nullopt, PixelStageBindings{}), nullptr);
}

TEST(PixelStageCheck, RefusalTable) {
  for (const StageCase& c : kStageCases) {
    SCOPED_TRACE(c.name);
    PrimitiveRenderer::PixelStage stage;
    if (c.has_program) {
      stage.program = std::make_shared<PrimitiveRenderer::PixelProgram>();
      stage.program->module = c.has_module ? fake_module() : VK_NULL_HANDLE;
      stage.program->session = c.program_session;
      stage.program->fragment.samplers_used = c.sampled;
      stage.program->fragment.signed_samplers = c.bump;
      stage.program->signed_bump = c.signed_bump;
    }
    stage.allow_unbound_stages = c.allow_unbound;
    Images images{};
    images[0] = image_of(VK_FORMAT_R8G8B8A8_UNORM);
    if (c.stage1_format != VK_FORMAT_UNDEFINED) images[1] = image_of(c.stage1_format);
    // The bindings hold the address of the local array, so images has to outlive the call below.
    const PixelStageBindings bindings{kSession, c.has_set, c.texture_mask, &images};
    const char* reason = pixel_stage_refusal(stage, bindings);
    if (c.reason == nullptr)
      EXPECT_EQ(reason, nullptr) << reason;
    else
      EXPECT_STREQ(reason, c.reason);
  }
}

using PixelStageCheckRenderer = testing::RendererFixture;

// The first stage has a program whose module and session keep their defaults, and is refused with
// its id in the line. A stage without a program is refused for the same reason as program 0, while
// an absent stage is accepted.
TEST_F(PixelStageCheckRenderer, RefusalIsLoggedOnceWithTheProgramId) {
  PrimitiveRenderer::PixelStage stage;
  stage.program = std::make_shared<PrimitiveRenderer::PixelProgram>();
  stage.program->id = 41;
  EXPECT_TRUE(renderer_->validate_pixel_stage(std::nullopt));
  EXPECT_FALSE(renderer_->validate_pixel_stage(stage));
  EXPECT_FALSE(renderer_->validate_pixel_stage(PrimitiveRenderer::PixelStage{}));
  const std::string text = log();
  EXPECT_EQ(testing::count_lines(text, "Vulkan pixel draw rejected: program=41 reason=missing or foreign pixel program"),
            1u);
  EXPECT_EQ(testing::count_lines(text, "Vulkan pixel draw rejected: program=0 reason=missing or foreign pixel program"),
            1u);
}

}  // namespace
}  // namespace vorla::vk
