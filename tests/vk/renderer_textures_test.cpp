// Texture binding, the sampler cache and textures made from Direct3D texel
// data, in a probe session on the machine's Vulkan driver.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/vk/counted_call.h"
#include "tests/vk/renderer_draw_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;
using testing::Counted;

class RendererTexturesTest : public testing::RendererDrawFixture {};

// A mask of 0 does not mean that nothing is bound. Each stage gets the white image, so the
// descriptor set is complete and real, while the mask says that no stage has a texture of its own.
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
  // Reading an image back ends the running frame, so a new one must begin before the next use of
  // it.
  ASSERT_TRUE(renderer_->begin_frame()) << "the download waited for the frame";

  const std::shared_ptr<ImageResource> clear_cube = renderer_->fallback_image(true, true, true);
  ASSERT_TRUE(clear_cube);
  EXPECT_EQ(clear_cube->layer_count(), 6u);
  // Layer 5 is the last of the six faces, so this also shows that the fill reached beyond the
  // first.
  ASSERT_TRUE(renderer_->download_image({clear_cube, 0, 5}, texel)) << log();
  EXPECT_EQ(texel.bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(RendererTexturesTest, RepeatedCombinationReusesItsDescriptorSetWithinTheFrame) {
  const auto image = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  ASSERT_TRUE(image);
  ASSERT_TRUE(bind_stage0(image));
  const VkDescriptorSet first = Access::active_frame(*renderer_).current_set;
  // Read after the first binding, so the comparison shows that binding the same combination again
  // does not count as a change.
  const uint64_t generation = Access::texture_binding_generation(*renderer_);
  ASSERT_TRUE(bind_stage0(image));
  EXPECT_EQ(Access::active_frame(*renderer_).current_set, first);
  EXPECT_EQ(Access::active_frame(*renderer_).texture_mask, 1u);
  EXPECT_EQ(Access::texture_binding_generation(*renderer_), generation) << "nothing changed";
  const auto counters = Access::texture_counters(*renderer_);
  // The first binding made the set and the second found it. The totals can be compared directly
  // because this test has bound nothing before.
  EXPECT_EQ(counters.descriptor_creates, 1u);
  EXPECT_EQ(counters.descriptor_hits, 1u);
}

// A stage keeps what it derived while its image, key and residency stay;
// each of the three changing alone must reach the binding, and a refused
// binding must not leave a stage that a later binding would trust.
TEST_F(RendererTexturesTest, AStageTakesEachChangeOfItsImageKeyOrResidency) {
  const auto first = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  const auto second = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {5, 6, 7, 8});
  std::vector<ImagePixels> chain;
  // A full chain of 4x4, 2x2 and 1x1, each row four bytes a texel. The ranges below need an image
  // with exactly these three levels.
  for (uint32_t size : {4u, 2u, 1u}) chain.push_back({size, size, size * 4, std::vector<uint8_t>(size * size * 4)});
  const auto mipped = renderer_->create_texture(kD3dFormatA8R8G8B8, chain.data(), chain.size(), false);
  ASSERT_TRUE(first && second && mipped) << log();
  const PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);

  ASSERT_TRUE(bind_stage0(first)) << log();
  const VkDescriptorSet wrapped = frame.current_set;
  SamplerKey clamp;
  clamp.address_u = 3;
  ASSERT_TRUE(bind_stage0(first, nullptr, clamp)) << log();
  EXPECT_NE(frame.current_set, wrapped) << "the key alone changed";
  // The log shows both axes: 3 is the clamp just set, and 1 is the default left on the other axis.
  EXPECT_EQ(count_lines(log(), "sampler create: address=3,1 "), 1u) << log();
  ASSERT_TRUE(bind_stage0(second, nullptr, clamp)) << log();
  EXPECT_EQ(frame.bound_images[0], second) << "the image alone changed";
  // One set for each combination so far: the first image wrapped, the first image clamped and the
  // second image clamped.
  EXPECT_EQ(Access::texture_counters(*renderer_).descriptor_creates, 3u);

  std::array<std::shared_ptr<ImageResource>, PrimitiveRenderer::kTextureStages> images{};
  std::array<SamplerKey, PrimitiveRenderer::kTextureStages> keys{};
  images[0] = mipped;
  // A 16x16 image of five levels of which the three from level 2 are here.
  std::array<ImageResidency, PrimitiveRenderer::kTextureStages> ranges{};
  // Unbound stages sample the 1x1 fallback image, so their records must describe that: one level,
  // starting at 0 and present.
  for (ImageResidency& range : ranges) range = {1, 1, 1, 0, 1};
  // Level 2 of 16 is 16 >> 2 = 4 wide, the size of the bound image, and levels 2, 3 and 4 are its
  // three. The range is valid only because both agree.
  ranges[0] = {16, 16, 5, 2, 3};
  ASSERT_TRUE(renderer_->bind_textures(images, keys, ranges.data(), ranges.size())) << log();
  EXPECT_FLOAT_EQ(frame.residency[0].control[1], 1.0f);
  EXPECT_FLOAT_EQ(frame.residency[0].geometry[2], 2.0f);
  // Without records the stage is treated as fully present, so the mark in the control value goes
  // back to 0.
  ASSERT_TRUE(renderer_->bind_textures(images, keys, nullptr, 0)) << log();
  EXPECT_FLOAT_EQ(frame.residency[0].control[1], 0.0f) << "the residency alone changed";
  // The same image again under another description: 8 >> 1 = 4 and 1 + 3 = 4 levels. Neither image
  // nor key differs, so a stage that compared just those would keep the old first level 2.
  ranges[0] = {8, 8, 4, 1, 3};
  ASSERT_TRUE(renderer_->bind_textures(images, keys, ranges.data(), ranges.size())) << log();
  EXPECT_FLOAT_EQ(frame.residency[0].geometry[2], 1.0f);

  // The refused stage is checked afresh, not taken from the refusal.
  ranges[0] = {16, 16, 5, 1, 3};  // level 1 of 16 is 8 wide, the image 4
  EXPECT_FALSE(renderer_->bind_textures(images, keys, ranges.data(), ranges.size()));
  // The same refused range a second time. Had the first attempt stored it as the stage's state,
  // this one would look unchanged and be accepted.
  EXPECT_FALSE(renderer_->bind_textures(images, keys, ranges.data(), ranges.size()));
  // The log folds the repeated refusal into its first line.
  EXPECT_EQ(count_lines(log(), "texture binding failed: Invalid logical resident image range"), 1u) << log();
  EXPECT_FLOAT_EQ(frame.residency[0].geometry[2], 1.0f) << "a refusal keeps the frame's binding";
  ASSERT_TRUE(bind_stage0(first)) << log();
  // The set from the start of the test is found again in the same frame, although other bindings
  // and two refusals came between.
  EXPECT_EQ(frame.current_set, wrapped);
  EXPECT_EQ(frame.bound_images[0], first);
}

// Stages that sample one image make it readable once; every other image of
// the binding is still checked, wherever it stands.
TEST_F(RendererTexturesTest, EachImageOfABindingIsMadeReadable) {
  using BarrierCalls = Counted<PFN_vkCmdPipelineBarrier, 0>;
  const auto first = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  const auto second = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {5, 6, 7, 8});
  ASSERT_TRUE(first && second) << log();
  // Puts the image into a layout that shaders cannot read, as an upload would, so that the next
  // binding has to move it back with a barrier.
  const auto written = [&](const std::shared_ptr<ImageResource>& image) {
    renderer_->transition_image(image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_ACCESS_TRANSFER_WRITE_BIT);
  };
  std::array<std::shared_ptr<ImageResource>, PrimitiveRenderer::kTextureStages> images{};
  std::array<SamplerKey, PrimitiveRenderer::kTextureStages> keys{};
  // Binds the fallbacks once before counting starts, so that a barrier their first use may need is
  // not counted against the textures.
  ASSERT_TRUE(renderer_->bind_textures(images, keys, nullptr, 0)) << log();

  // Swaps the entry in the renderer's own function table, which `api()` returns by reference, so
  // the renderer's calls are counted as well.
  BarrierCalls::install(api().vkCmdPipelineBarrier);
  // The barriers a binding records after `image` was written to.
  const auto barriers_after_writing = [&](const std::shared_ptr<ImageResource>& image) {
    if (image) written(image);
    // Read after the write, because the transition in `written` records a barrier of its own.
    const size_t before = BarrierCalls::calls;
    EXPECT_TRUE(renderer_->bind_textures(images, keys, nullptr, 0)) << log();
    return BarrierCalls::calls - before;
  };
  images[0] = first;
  // The second image sits in two stages but has a single state, so the barrier for stage 1 serves
  // stage 2 too.
  images[1] = images[2] = second;
  EXPECT_EQ(barriers_after_writing(second), 1u) << "the second texture, once for both of its stages";
  EXPECT_EQ(barriers_after_writing(nullptr), 0u) << "nothing moved";
  // The last stage alone, and the fallback of the unbound stages after it.
  images[7] = first;
  EXPECT_EQ(barriers_after_writing(first), 1u);
  images[7] = nullptr;
  EXPECT_EQ(barriers_after_writing(renderer_->fallback_image(false, false, false)), 1u);
  for (const auto& image : {first, second, renderer_->fallback_image(false, false, false)}) {
    EXPECT_EQ(image->subresource_states[0].layout, uint32_t{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
  }
}

// A stage cycling over a few textures takes what it derived for each of
// them before, and counts each sampler lookup as deriving again would.
TEST_F(RendererTexturesTest, AStageCyclingOverTexturesCountsEverySamplerLookup) {
  std::vector<std::shared_ptr<ImageResource>> cycle;
  for (uint8_t i = 0; i < 3; ++i) cycle.push_back(texture(kD3dFormatA8R8G8B8, 1, 1, 4, {i, i, i, 0xFF}));
  ASSERT_TRUE(bind_stage0(nullptr)) << log();
  // Taken after the empty binding, which has already made the sampler of the default key and the
  // set of the eight fallbacks.
  const auto before = Access::texture_counters(*renderer_);
  for (int round = 0; round < 3; ++round) {
    for (const auto& image : cycle) ASSERT_TRUE(bind_stage0(image)) << log();
  }
  ASSERT_TRUE(bind_stage0(nullptr)) << log();
  const auto after = Access::texture_counters(*renderer_);
  EXPECT_EQ(after.sampler_creates, before.sampler_creates) << "the stage's key is the fallback's";
  // Three rounds of three textures make nine changes, and the return to the empty stage is the
  // tenth. Only three sets are new, one for each texture in the first round; the later rounds and
  // the empty binding find theirs.
  EXPECT_EQ(after.sampler_hits, before.sampler_hits + 10) << "one lookup for each change of the stage";
  EXPECT_EQ(after.descriptor_creates, before.descriptor_creates + 3);
  EXPECT_EQ(Access::active_frame(*renderer_).bound_images[0], renderer_->fallback_image(false, false, false));
}

// What a stage derived before is not taken where deriving again would give
// another sampler: after its sampler left the cache, or under another
// anisotropy override or soft-shadow mode, or for another key.
TEST_F(RendererTexturesTest, AStageDerivesAgainWhereItsSamplerWouldDiffer) {
  std::vector<ImagePixels> chain;
  for (uint32_t size : {4u, 2u, 1u}) chain.push_back({size, size, size * 4, std::vector<uint8_t>(size * size * 4)});
  const auto mipped = renderer_->create_texture(kD3dFormatA8R8G8B8, chain.data(), chain.size(), false);
  const auto other = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  ASSERT_TRUE(mipped && other) << log();
  SamplerKey trilinear;
  trilinear.mag_filter = trilinear.min_filter = trilinear.mip_filter = 2;
  const PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  // Binds `mipped` after another image, so that the stage derives or reuses
  // instead of keeping its binding, and gives the set it bound.
  const auto bind_after_other = [&](const SamplerKey& key) {
    EXPECT_TRUE(bind_stage0(other, nullptr, key)) << log();
    EXPECT_TRUE(bind_stage0(mipped, nullptr, key)) << log();
    return frame.current_set;
  };
  const auto creates = [&] { return Access::texture_counters(*renderer_).sampler_creates; };

  const VkDescriptorSet plain = bind_after_other(trilinear);
  // Both samplers exist by now, so any increase from here on comes from a changed setting or an
  // emptied cache.
  const uint64_t made = creates();
  EXPECT_EQ(bind_after_other(trilinear), plain);
  EXPECT_EQ(creates(), made) << "nothing changed";

  Access::set_anisotropy_override(*renderer_, true);
  ASSERT_GT(Access::max_anisotropy(*renderer_), 1.0f) << "the driver offers no anisotropy";
  EXPECT_NE(bind_after_other(trilinear), plain);
  // One sampler and not two: `other` has a single level, so the override leaves its sampler as it
  // was. The changed set above shows that it was `mipped` that got the new one.
  EXPECT_EQ(creates(), made + 1) << "the override raises the trilinear sampler's anisotropy";
  Access::set_anisotropy_override(*renderer_, false);
  // With the override off, the earlier sampler and set must come back. A stage that remembered its
  // result without the setting would still give the anisotropic one.
  EXPECT_EQ(bind_after_other(trilinear), plain);

  SamplerKey shadow = trilinear;
  shadow.depth_compare = 1;
  const VkDescriptorSet compared = bind_after_other(shadow);
  // Neither image nor key changes here, only the mode, so the stage has to take the mode into
  // account when it reuses a result.
  Access::set_soft_shadow_sampling(*renderer_, true);
  EXPECT_NE(bind_after_other(shadow), compared) << "soft shadows sample without the comparison";
  Access::set_soft_shadow_sampling(*renderer_, false);
  EXPECT_EQ(bind_after_other(shadow), compared);

  // Every sampler the stage used leaves the cache.
  EXPECT_EQ(bind_after_other(trilinear), plain);
  // As many keys as the cache holds, 256, so each sampler used before is pushed out. The level
  // count of 300 lies above the highest level used, 255, which keeps the keys apart.
  for (uint32_t i = 0; i < 256; ++i) {
    SamplerKey filler;
    filler.mip_filter = 1;
    filler.level_count = 300;
    filler.max_mip_level = i;
    renderer_->get_sampler(filler);
  }
  const uint64_t refilled = creates();
  bind_after_other(trilinear);
  // The stage may still remember what it derived for `other` and `mipped`, but both samplers have
  // left the cache. One is made for each image, so two in all.
  EXPECT_EQ(creates(), refilled + 2) << "the samplers of both images are made again";
}

// A frame finds the set of a combination it made again, however many it
// holds and wherever they differ; a later frame on the slot makes its own.
TEST_F(RendererTexturesTest, ACombinationFindsItsSetAgainOnlyInTheFrameThatMadeIt) {
  std::vector<std::shared_ptr<ImageResource>> images;
  for (uint8_t i = 0; i < 40; ++i) images.push_back(texture(kD3dFormatA8R8G8B8, 1, 1, 4, {i, 0, 0, 0xFF}));
  const PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  std::array<SamplerKey, PrimitiveRenderer::kTextureStages> keys{};
  // Combination i: the first image in stage 0 and image i in stage 7, or
  // image i in stage 0 alone.
  const auto bind = [&](size_t combination) {
    // With 40 images, combination 5 is image 0 in stage 0 and image 5 in stage 7, while
    // combination 45 is image 5 in stage 0 alone. Half of the sets therefore differ in the last
    // stage only, which a search that stopped at the first stages would confuse.
    std::array<std::shared_ptr<ImageResource>, PrimitiveRenderer::kTextureStages> stages{};
    const size_t image = combination % images.size();
    if (combination < images.size()) {
      stages[0] = images[0];
      stages[7] = images[image];
    } else {
      stages[0] = images[image];
    }
    EXPECT_TRUE(renderer_->bind_textures(stages, keys, nullptr, 0)) << log();
    return frame.current_set;
  };
  const size_t combinations = 2 * images.size();
  std::vector<VkDescriptorSet> sets;
  for (size_t c = 0; c < combinations; ++c) sets.push_back(bind(c));
  const auto made = Access::texture_counters(*renderer_);
  for (size_t round = 0; round < 3; ++round) {
    for (size_t i = 0; i < combinations; ++i) {
      // 17 and 80 share no factor, so each round visits each of the 80 combinations once, in
      // jumps: 0, 17, 34, 51, 68, 5 and so on. No pick equals the one before it, so each binding
      // has to search for its set.
      const size_t pick = (i * 17 + round) % combinations;
      ASSERT_EQ(bind(pick), sets[pick]) << pick;
    }
  }
  const auto found = Access::texture_counters(*renderer_);
  EXPECT_EQ(found.descriptor_creates, made.descriptor_creates);
  // Three rounds of 80 are 240 lookups, and each must be a hit.
  EXPECT_EQ(found.descriptor_hits, made.descriptor_hits + 3 * combinations);

  ASSERT_EQ(bind(5), sets[5]);
  renderer_->submit_frame(false);
  ASSERT_TRUE(renderer_->begin_frame()) << log();
  // The result is not compared, since `frame` was taken before the submission and need not be the
  // active slot any more. The counters tell instead: one new set here, and the single extra hit is
  // from the binding just before the submission.
  bind(5);
  EXPECT_EQ(Access::texture_counters(*renderer_).descriptor_creates, found.descriptor_creates + 1);
  EXPECT_EQ(Access::texture_counters(*renderer_).descriptor_hits, found.descriptor_hits + 1);
}

// A stage bound to one image and key again after the anisotropy settings
// changed takes the sampler the new settings give.
TEST_F(RendererTexturesTest, AStageBoundAgainAfterTheAnisotropySettingsChangedTakesTheirSampler) {
  std::vector<ImagePixels> chain;
  for (uint32_t size : {4u, 2u, 1u}) chain.push_back({size, size, size * 4, std::vector<uint8_t>(size * size * 4)});
  const auto mipped = renderer_->create_texture(kD3dFormatA8R8G8B8, chain.data(), chain.size(), false);
  ASSERT_TRUE(mipped) << log();
  ASSERT_GT(Access::max_anisotropy(*renderer_), 1.0f) << "the driver offers no anisotropy";
  SamplerKey trilinear;
  trilinear.mag_filter = trilinear.min_filter = trilinear.mip_filter = 2;
  const PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  ASSERT_TRUE(bind_stage0(mipped, nullptr, trilinear)) << log();
  const VkDescriptorSet plain = frame.current_set;
  Access::set_anisotropy_override(*renderer_, true);
  // Nothing else is bound in between, unlike in the test that alternates with another image. The
  // stage sees the same image and key, and the setting alone must keep it from holding on to its
  // binding.
  ASSERT_TRUE(bind_stage0(mipped, nullptr, trilinear)) << log();
  EXPECT_NE(frame.current_set, plain) << "the override raises the trilinear sampler's anisotropy";
  Access::set_anisotropy_override(*renderer_, false);
  ASSERT_TRUE(bind_stage0(mipped, nullptr, trilinear)) << log();
  EXPECT_EQ(frame.current_set, plain);
}

TEST_F(RendererTexturesTest, ForeignImageIsRefused) {
  const auto image = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  ASSERT_TRUE(image);
  // Changes only the session of an otherwise usable image, so the refusal rests on that
  // comparison.
  image->session += 1;
  EXPECT_FALSE(bind_stage0(image));
  EXPECT_EQ(count_lines(log(), "texture binding failed: Foreign or incompatible sampled image"), 1u) << log();
}

TEST_F(RendererTexturesTest, MixedSignImageIsRefusedByTheFixedStages) {
  const auto image = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {1, 2, 3, 4});
  ASSERT_TRUE(image);
  // Sets the flag on an ordinary image, so nothing but the flag can cause the refusal.
  image->description.signed_as_unsigned = 1;
  EXPECT_FALSE(bind_stage0(image));
  EXPECT_EQ(count_lines(log(), "texture binding failed: Mixed-sign image requires a mixed programmable sampler"), 1u)
      << log();
}

TEST_F(RendererTexturesTest, BorderColourWithoutABorderAddressShareOneSampler) {
  SamplerKey wrap;
  // The colour has no effect while no axis uses border addressing, so it must not split the cache
  // into two entries for the same behaviour.
  wrap.border_color = 0xFF00FF00u;
  SamplerKey plain;
  const auto first = renderer_->get_sampler(wrap);
  EXPECT_EQ(renderer_->get_sampler(plain), first);
  SamplerKey border = wrap;
  border.address_u = 4;
  EXPECT_NE(renderer_->get_sampler(border), first);
  SamplerKey negative_zero;
  // Negative zero compares equal to zero but has another sign bit, so a key compared or hashed by
  // its bytes would get a second sampler.
  negative_zero.lod_bias = -0.0f;
  EXPECT_EQ(renderer_->get_sampler(negative_zero), first) << "-0 and 0 are one bias";
  const auto counters = Access::texture_counters(*renderer_);
  // Made for the wrapping key and the border key; found for the plain key and the one with
  // negative zero.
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
  // Holding the samplers here matters for the comparison at the end: an evicted one stays alive,
  // so a new sampler cannot get its address and pass for the old one.
  std::vector<std::shared_ptr<PrimitiveRenderer::Sampler>> made;
  for (uint32_t i = 0; i < 256; ++i) made.push_back(renderer_->get_sampler(key(i)));
  EXPECT_EQ(Access::texture_counters(*renderer_).cached_samplers, 256u);
  EXPECT_EQ(renderer_->get_sampler(key(0)), made[0]);  // now the most recent
  // The 257th key. Key 0 was just used again, which leaves key 1 as the oldest and the one to go.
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
  // Set by hand, so that the refusal does not depend on what the driver of the machine supports.
  Access::set_non_seamless_cube_map(*renderer_, false);
  try {
    // Refusals come out of `get_sampler` as exceptions, while `bind_textures` returns false and
    // writes a line to the log. The failure after the call catches the case that nothing was
    // thrown.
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
  // Cut to a whole number to match the log text, so a limit of 16.0 is looked for as 16.
  const unsigned device = static_cast<unsigned>(Access::max_anisotropy(*renderer_));
  ASSERT_GT(device, 1u) << "the driver offers no anisotropy";
  SamplerKey trilinear;
  trilinear.mag_filter = trilinear.min_filter = trilinear.mip_filter = 2;
  trilinear.level_count = 4;
  renderer_->get_sampler(trilinear);
  SamplerKey bilinear;
  bilinear.mag_filter = bilinear.min_filter = 2;
  renderer_->get_sampler(bilinear);
  const std::string text = log();
  // The closing space in the pattern matters: without it, the search for an anisotropy of 1 would
  // also match 16.
  EXPECT_EQ(count_lines(text, "sampler create: address=1,1 min=2 mag=2 mip=2 minLOD=0 bias=0 anisotropy=" +
                                  std::to_string(device) + " "),
            1u)
      << text;
  EXPECT_EQ(count_lines(text, "sampler create: address=1,1 min=2 mag=2 mip=0 minLOD=0 bias=0 anisotropy=1 "), 1u)
      << text;
}

// A session whose device leaves anisotropic filtering off samples with 1
// under the override and refuses a game's anisotropic filter, although the
// driver's limit alone would allow more.
TEST_F(RendererTexturesTest, WithoutTheAnisotropyFeatureNoSamplerIsAnisotropic) {
  // Lowers the recorded limit to 1, which is how the renderer knows a device without the feature,
  // whatever the driver would allow.
  Access::set_max_anisotropy(*renderer_, 1.0f);
  renderer_->set_anisotropy_settings(true, true);
  SamplerKey trilinear;
  trilinear.mag_filter = trilinear.min_filter = trilinear.mip_filter = 2;
  trilinear.level_count = 4;
  renderer_->get_sampler(trilinear);
  EXPECT_EQ(count_lines(log(), "sampler create: address=1,1 min=2 mag=2 mip=2 minLOD=0 bias=0 anisotropy=1 "), 1u)
      << log();
  SamplerKey anisotropic = trilinear;
  // A filter asked for by the key itself is refused, whereas the override above quietly falls back
  // to 1.
  anisotropic.min_filter = 3;
  anisotropic.max_anisotropy = 4;
  try {
    renderer_->get_sampler(anisotropic);
    ADD_FAILURE() << "an anisotropic sampler on a device without the feature";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Anisotropic sampler unsupported by selected device");
  }
}

TEST_F(RendererTexturesTest, ResidencyRangeMustDescribeTheBoundImage) {
  SamplerKey key;
  key.mip_filter = 2;
  key.max_mip_level = 0;
  SamplingResidency record;
  // Level 2 of 256 is 64 wide, and the seven levels from 2 to 8 complete the nine. The call below
  // passes exactly that image, 64 by 64 with seven levels.
  const ImageResidency range{256, 256, 9, 2, 7};
  renderer_->compute_image_residency(record, range, 64, 64, 7, false, key, 4.0f, false);
  EXPECT_EQ(key.resident, 1u);
  EXPECT_EQ(key.level_count, 7u);
  EXPECT_EQ(key.resident_level, 0u) << "level 0 requested, clamped to the first resident level";
  EXPECT_FLOAT_EQ(record.geometry[0], 1.0f);
  EXPECT_FLOAT_EQ(record.geometry[2], 2.0f);
  EXPECT_FLOAT_EQ(record.control[1], 1.0f);

  // Each case breaks one thing: the image is 128 wide instead of 64, it has six levels instead of
  // seven, or it matches the range but the sampler is anisotropic.
  for (const auto& [width, levels, anisotropic] : {std::tuple{128u, 7u, false}, {64u, 6u, false}, {64u, 7u, true}}) {
    // A fresh key for each case, because the call writes the resident levels into the key it is
    // given.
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
  // For a cube the images are faces, so the count must be a multiple of six. Seven 1x1 images
  // leave one over, while six make a cube of one level.
  EXPECT_FALSE(renderer_->create_texture(kD3dFormatA8R8G8B8, levels.data(), 7, true));
  EXPECT_TRUE(renderer_->create_texture(kD3dFormatA8R8G8B8, levels.data(), 6, true));

  std::vector<ImagePixels> chain;
  // Halving 4x4 ends at 1x1 after three levels, so the second 1x1 image is one too many. The first
  // three alone form a valid chain.
  for (uint32_t size : {4u, 2u, 1u, 1u}) chain.push_back({size, size, size * 4, std::vector<uint8_t>(size * size * 4)});
  EXPECT_FALSE(renderer_->create_texture(kD3dFormatA8R8G8B8, chain.data(), 4, false));
  EXPECT_EQ(count_lines(log(), "texture upload failed: Texture mip count exceeds dimensions"), 1u) << log();
  const auto image = renderer_->create_texture(kD3dFormatA8R8G8B8, chain.data(), 3, false);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mip_levels, 3u);
  // The 84 bytes are 64 for 4x4, 16 for 2x2 and 4 for 1x1, at four bytes a texel.
  EXPECT_EQ(count_lines(log(), "texture upload: version=" + std::to_string(image->id) +
                                   " size=4x4 levels=3 format=21 bytes=84 name=ARGB8 compressed=0"),
            1u)
      << log();
}

}  // namespace
}  // namespace vorla::vk
