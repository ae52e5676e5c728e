// Texture binding, the sampler cache and textures made from Direct3D texel
// data, in a probe session on the machine's Vulkan driver.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/vk/renderer_draw_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;

class RendererTexturesTest : public testing::RendererDrawFixture {};

TEST_F(RendererTexturesTest, EightEmptyStagesBindTheWhiteFallbackWithAnEmptyMask) {
  ASSERT_TRUE(bind_stage0(nullptr)) << log();
  const PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  EXPECT_EQ(frame.texture_mask, 0u);
  EXPECT_NE(frame.current_set, VK_NULL_HANDLE);
  const std::shared_ptr<ImageResource> white = renderer_->fallback_image(false, false, false);
  ASSERT_TRUE(white);
  for (const auto& image : frame.bound_images) EXPECT_EQ(image, white);
  ImagePixels texel;
  ASSERT_TRUE(renderer_->download_image({white, 0, 0}, texel)) << log();
  EXPECT_EQ(texel.bytes, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(renderer_->begin_frame()) << "the download waited for the frame";

  const std::shared_ptr<ImageResource> clear_cube = renderer_->fallback_image(true, true, true);
  ASSERT_TRUE(clear_cube);
  EXPECT_EQ(clear_cube->layer_count(), 6u);
  ASSERT_TRUE(renderer_->download_image({clear_cube, 0, 5}, texel)) << log();
  EXPECT_EQ(texel.bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(RendererTexturesTest, RepeatedCombinationReusesItsDescriptorSetWithinTheFrame) {
  const auto image = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  ASSERT_TRUE(image);
  ASSERT_TRUE(bind_stage0(image));
  const VkDescriptorSet first = Access::active_frame(*renderer_).current_set;
  const uint64_t generation = Access::texture_binding_generation(*renderer_);
  ASSERT_TRUE(bind_stage0(image));
  EXPECT_EQ(Access::active_frame(*renderer_).current_set, first);
  EXPECT_EQ(Access::active_frame(*renderer_).texture_mask, 1u);
  EXPECT_EQ(Access::texture_binding_generation(*renderer_), generation) << "nothing changed";
  const auto counters = Access::texture_counters(*renderer_);
  EXPECT_EQ(counters.descriptor_creates, 1u);
  EXPECT_EQ(counters.descriptor_hits, 1u);
}

TEST_F(RendererTexturesTest, ForeignImageIsRefused) {
  const auto image = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  ASSERT_TRUE(image);
  image->session += 1;
  EXPECT_FALSE(bind_stage0(image));
  EXPECT_EQ(count_lines(log(), "texture binding failed: Foreign or incompatible sampled image"), 1u) << log();
}

TEST_F(RendererTexturesTest, MixedSignImageIsRefusedByTheFixedStages) {
  const auto image = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  ASSERT_TRUE(image);
  image->description.signed_as_unsigned = 1;
  EXPECT_FALSE(bind_stage0(image));
  EXPECT_EQ(count_lines(log(), "texture binding failed: Mixed-sign image requires a mixed programmable sampler"), 1u)
      << log();
}

TEST_F(RendererTexturesTest, BorderColourWithoutABorderAddressShareOneSampler) {
  SamplerKey wrap;
  wrap.border_color = 0xFF00FF00u;
  SamplerKey plain;
  const auto first = renderer_->get_sampler(wrap);
  EXPECT_EQ(renderer_->get_sampler(plain), first);
  SamplerKey border = wrap;
  border.address_u = 4;
  EXPECT_NE(renderer_->get_sampler(border), first);
  SamplerKey negative_zero;
  negative_zero.lod_bias = -0.0f;
  EXPECT_EQ(renderer_->get_sampler(negative_zero), first) << "-0 and 0 are one bias";
  const auto counters = Access::texture_counters(*renderer_);
  EXPECT_EQ(counters.sampler_creates, 2u);
  EXPECT_EQ(counters.sampler_hits, 2u);
}

TEST_F(RendererTexturesTest, TheTwoHundredFiftySeventhKeyEvictsTheLeastRecentlyUsed) {
  // Keys that differ in their most detailed mip level stay distinct after
  // normalisation.
  const auto key = [](uint32_t i) {
    SamplerKey k;
    k.mip_filter = 1;
    k.level_count = 300;
    k.max_mip_level = i;
    return k;
  };
  std::vector<std::shared_ptr<PrimitiveRenderer::Sampler>> made;
  for (uint32_t i = 0; i < 256; ++i) made.push_back(renderer_->get_sampler(key(i)));
  EXPECT_EQ(Access::texture_counters(*renderer_).cached_samplers, 256u);
  EXPECT_EQ(renderer_->get_sampler(key(0)), made[0]);  // now the most recent
  renderer_->get_sampler(key(256));
  auto counters = Access::texture_counters(*renderer_);
  EXPECT_EQ(counters.cached_samplers, 256u);
  EXPECT_EQ(counters.sampler_evictions, 1u);
  EXPECT_EQ(renderer_->get_sampler(key(0)), made[0]) << "used just before: still cached";
  const uint64_t creates = Access::texture_counters(*renderer_).sampler_creates;
  EXPECT_NE(renderer_->get_sampler(key(1)), made[1]) << "the least recently used was evicted";
  EXPECT_EQ(Access::texture_counters(*renderer_).sampler_creates, creates + 1);
}

TEST_F(RendererTexturesTest, SamplerRefusals) {
  SamplerKey cube;
  cube.cube = 1;
  cube.mag_filter = 2;
  Access::set_non_seamless_cube_map(*renderer_, false);
  try {
    renderer_->get_sampler(cube);
    ADD_FAILURE() << "linear cube accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Native cube filtering requires nonSeamlessCubeMap support");
  }
  cube.mag_filter = 1;
  EXPECT_TRUE(renderer_->get_sampler(cube)) << "point-sampled cubes need no support";

  SamplerKey bias;
  bias.lod_bias = std::nanf("");
  try {
    renderer_->get_sampler(bias);
    ADD_FAILURE() << "NaN bias accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Non-finite sampler LOD bias");
  }
}

TEST_F(RendererTexturesTest, AnisotropyOverrideRaisesTrilinearMipmappedKeysOnly) {
  Access::set_anisotropy_override(*renderer_, true);
  const unsigned device = static_cast<unsigned>(Access::device_anisotropy_limit(*renderer_));
  ASSERT_GT(device, 1u) << "the driver offers no anisotropy";
  SamplerKey trilinear;
  trilinear.mag_filter = trilinear.min_filter = trilinear.mip_filter = 2;
  trilinear.level_count = 4;
  renderer_->get_sampler(trilinear);
  SamplerKey bilinear;
  bilinear.mag_filter = bilinear.min_filter = 2;
  renderer_->get_sampler(bilinear);
  const std::string text = log();
  EXPECT_EQ(count_lines(text, "sampler create: address=1,1 min=2 mag=2 mip=2 minLOD=0 bias=0 anisotropy=" +
                                  std::to_string(device) + " "),
            1u)
      << text;
  EXPECT_EQ(count_lines(text, "sampler create: address=1,1 min=2 mag=2 mip=0 minLOD=0 bias=0 anisotropy=1 "), 1u)
      << text;
}

TEST_F(RendererTexturesTest, ResidencyRangeMustDescribeTheBoundImage) {
  SamplerKey key;
  key.mip_filter = 2;
  key.max_mip_level = 0;
  SamplingResidency record;
  const ImageResidency range{256, 256, 9, 2, 7};
  renderer_->compute_image_residency(record, range, 64, 64, 7, false, key, 4.0f, false);
  EXPECT_EQ(key.resident, 1u);
  EXPECT_EQ(key.level_count, 7u);
  EXPECT_EQ(key.resident_level, 0u) << "level 0 requested, clamped to the first resident level";
  EXPECT_FLOAT_EQ(record.geometry[0], 1.0f);
  EXPECT_FLOAT_EQ(record.geometry[2], 2.0f);
  EXPECT_FLOAT_EQ(record.control[1], 1.0f);

  for (const auto& [width, levels, anisotropic] : {std::tuple{128u, 7u, false}, {64u, 6u, false}, {64u, 7u, true}}) {
    SamplerKey copy;
    copy.mip_filter = 2;
    try {
      renderer_->compute_image_residency(record, range, width, width, levels, false, copy, 4.0f, anisotropic);
      ADD_FAILURE() << width << " " << levels << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), anisotropic ? "Resident mip sampling with anisotropy is not qualified"
                                             : "Invalid logical resident image range");
    }
  }
}

TEST_F(RendererTexturesTest, TextureLevelCountsAreChecked) {
  std::vector<ImagePixels> levels(193, ImagePixels{1, 1, 4, std::vector<uint8_t>(4)});
  EXPECT_FALSE(renderer_->create_texture(kD3dFormatA8R8G8B8, levels.data(), 193, false));
  EXPECT_FALSE(renderer_->create_texture(kD3dFormatA8R8G8B8, levels.data(), 7, true));
  EXPECT_TRUE(renderer_->create_texture(kD3dFormatA8R8G8B8, levels.data(), 6, true));

  std::vector<ImagePixels> chain;
  for (uint32_t size : {4u, 2u, 1u, 1u}) chain.push_back({size, size, size * 4, std::vector<uint8_t>(size * size * 4)});
  EXPECT_FALSE(renderer_->create_texture(kD3dFormatA8R8G8B8, chain.data(), 4, false));
  EXPECT_EQ(count_lines(log(), "texture upload failed: Texture mip count exceeds dimensions"), 1u) << log();
  const auto image = renderer_->create_texture(kD3dFormatA8R8G8B8, chain.data(), 3, false);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mip_levels, 3u);
  EXPECT_EQ(count_lines(log(), "texture upload: version=" + std::to_string(image->id) +
                                   " size=4x4 levels=3 format=21 bytes=84 name=ARGB8 compressed=0"),
            1u)
      << log();
}

}  // namespace
}  // namespace vorla::vk
