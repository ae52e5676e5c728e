// The deferred queue of the world camera's effect scope on the renderer:
// which draws wait, which run ahead, what flushes the queue, and that a
// replayed draw gives the picture it would have given at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/effects/gtao/gtao_scene_fixture.h"

namespace vorla::vk::testing {
namespace {

// Each test starts from the same state: the effect on with view 5, no texture at stage 0 and a
// cleared scene. The checks then read the queue from outside, through the log text, the draw count
// of the active frame and the centre pixel.
class GtaoSceneQueueTest : public RendererDrawFixture {
 protected:
  void SetUp() override {
    RendererDrawFixture::SetUp();
    GtaoSettings settings;
    settings.enabled = 1;
    settings.view = 5;
    renderer_->set_gtao_settings(settings);
    ASSERT_TRUE(bind_stage0(nullptr));
    ASSERT_TRUE(clear_scene());
  }

  // The namespace is spelled out because this member hides the free function of the same name; an
  // unqualified call would find only the member and not compile.
  bool clear_scene() { return testing::clear_scene(*renderer_, kSize); }

  bool draw_world(uint32_t diffuse, const DrawStateA& state) {
    return renderer_->draw(quad(-1, -1, 1, 1, vertex(0, 0, diffuse)), transformed(), state, std::nullopt, nullptr);
  }
  bool draw_screen(uint32_t diffuse, const DrawStateA& state) {
    return renderer_->draw(quad(0, 0, kSize, kSize, vertex(0, 0, diffuse)), pre_transformed(), state, std::nullopt,
                           nullptr);
  }

  bool enter_world(uint8_t crosshair = 0) { return renderer_->enter_effect_scope(1, nullptr, crosshair); }
  size_t replays(const std::string& boundary) { return occurrences(log(), "boundary=" + boundary); }
  // The centre pixel; the read-back begins a new frame, whose draws need
  // their stages bound again.
  Bgra centre() {
    const Bgra pixel = read_back()[4 * kSize + 4];
    EXPECT_TRUE(bind_stage0(nullptr));
    return pixel;
  }
};

TEST_F(GtaoSceneQueueTest, AWorldDecalWaitsForTheBoundaryAndGivesThePictureOfADirectDraw) {
  ASSERT_TRUE(draw_world(0x80FF0000u, decal_state()));
  const Bgra direct = centre();
  EXPECT_EQ(replays("IR effect boundary"), 0u);

  // Without this clear the queued decals would blend over the red the direct draw left, and the
  // two pictures could not be compared.
  ASSERT_TRUE(clear_scene());
  ASSERT_TRUE(enter_world());
  ASSERT_TRUE(draw_world(0x80FF0000u, decal_state())) << log();
  ASSERT_TRUE(draw_world(0x80FF0000u, decal_state(kCompareAlways))) << "ALWAYS waits too";
  EXPECT_EQ(occurrences(log(), "GTAO deferred effects:"), 0u) << "nothing replayed yet";
  ASSERT_TRUE(renderer_->replay_deferred_effects(0, "IR effect boundary"));
  EXPECT_EQ(occurrences(log(), "draws=2 owned_bytes="), 1u) << log();
  EXPECT_EQ(replays("IR effect boundary"), 1u);
  const Bgra twice = centre();
  // Alpha 0x80 is 128/255, so red over black gives 255 * 128/255 = 128. The second decal adds 128
  // again and keeps 127/255 of the first: 128 + 63.7 is about 191. A lost decal would leave 128, a
  // repeated one about 223.
  EXPECT_TRUE(close_to(direct.r, 128)) << int{direct.r};
  EXPECT_TRUE(close_to(twice.r, 191)) << int{twice.r} << ": both queued decals were drawn once";
  // Nothing is left to replay.
  EXPECT_TRUE(renderer_->replay_deferred_effects(0, "IR effect boundary"));
  // An empty queue replays successfully but logs no boundary, so the count stays at one.
  EXPECT_EQ(replays("IR effect boundary"), 1u);
}

TEST_F(GtaoSceneQueueTest, DepthWritersAndMultiplicativeDrawsRunAheadOfTheQueue) {
  ASSERT_TRUE(enter_world());
  ASSERT_TRUE(draw_world(0x80FF0000u, decal_state()));
  // Submitted after the decal but recorded first. The decal is replayed at the same depth and
  // still passes, because its comparison accepts equal depth.
  ASSERT_TRUE(draw_world(0xFF0000FFu, opaque_state()));  // opaque blue, writes depth 0.5
  DrawStateA multiply = decal_state();
  multiply.source_blend = kBlendDestinationColor;
  multiply.destination_blend = kBlendZero;
  ASSERT_TRUE(draw_world(0xFFFFFFFFu, multiply));  // times white: no change
  EXPECT_EQ(occurrences(log(), "GTAO deferred effects:"), 0u) << "neither flushed the queue";
  ASSERT_TRUE(renderer_->replay_deferred_effects(0, "IR effect boundary"));
  // The decal lands on the blue surface it was meant to cover.
  const Bgra p = centre();
  // Red is 128 from the decal and blue 255 * 127/255 = 127 from the surface below. In submission
  // order the opaque quad would have covered the decal and left red at 0.
  EXPECT_TRUE(close_to(p.r, 128)) << int{p.r};
  EXPECT_TRUE(close_to(p.b, 127)) << int{p.b};
}

TEST_F(GtaoSceneQueueTest, APreTransformedBlendFlushesTheQueueFirstAndEndsDeferral) {
  ASSERT_TRUE(enter_world());
  ASSERT_TRUE(draw_world(0x80FF0000u, decal_state()));
  ASSERT_TRUE(draw_screen(0x8000FF00u, decal_state()));
  EXPECT_EQ(occurrences(log(), "GTAO unsupported ordering: epoch="), 1u) << log();
  EXPECT_EQ(replays("unsupported draw ordering"), 1u);
  // Red first, green over it: the order of submission.
  const Bgra p = centre();
  // Green at 128/255 keeps 127/255 of the red already there: 128 * 127/255 is about 64. Replaying
  // red after green would swap the two values.
  EXPECT_TRUE(close_to(p.r, 64)) << int{p.r};
  EXPECT_TRUE(close_to(p.g, 128)) << int{p.g};
  // The scene was replayed without AO: later decals of the scope draw at once.
  ASSERT_TRUE(draw_world(0x80FF0000u, decal_state()));
  EXPECT_EQ(occurrences(log(), "GTAO deferred effects:"), 1u);
}

TEST_F(GtaoSceneQueueTest, TheDrawPastTheEntryBudgetReplaysTheQueueAndIsRecordedAtOnce) {
  ASSERT_TRUE(enter_world());
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(draw_world(0x02FF0000u, decal_state())) << i;
  EXPECT_EQ(replays("queue budget"), 0u);
  ASSERT_TRUE(draw_world(0x02FF0000u, decal_state()));
  EXPECT_EQ(replays("queue budget"), 1u);
  // The space after the number keeps a longer count such as 10240 from matching.
  EXPECT_EQ(occurrences(log(), "draws=1024 "), 1u);
  // 1024 replayed draws and the one that did not fit, which was recorded directly after them.
  EXPECT_EQ(Access::active_frame(*renderer_).draws, 1025u);
}

TEST_F(GtaoSceneQueueTest, TheCrosshairScopeQueuesEveryDrawInOrder) {
  ASSERT_TRUE(enter_world(1));
  ASSERT_TRUE(draw_world(0x80FF0000u, decal_state()));
  // A pre-transformed sprite waits too instead of flushing.
  ASSERT_TRUE(draw_screen(0x8000FF00u, decal_state()));
  EXPECT_EQ(occurrences(log(), "GTAO unsupported ordering"), 0u);
  EXPECT_EQ(Access::active_frame(*renderer_).draws, 0u);
  ASSERT_TRUE(renderer_->enter_effect_scope(0, nullptr, 0));
  EXPECT_EQ(replays("leaving world camera"), 1u);
  EXPECT_EQ(occurrences(log(), "overlays=2 "), 1u) << log();
  const Bgra p = centre();
  EXPECT_TRUE(close_to(p.r, 64)) << int{p.r};
  EXPECT_TRUE(close_to(p.g, 128)) << int{p.g};
}

TEST_F(GtaoSceneQueueTest, AnUploadIntoASampledTextureReplaysTheQueueBeforeIt) {
  // Texel bytes are in B, G, R, A order, so this one is opaque red and the upload below opaque
  // blue.
  const auto sampled = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {0x00, 0x00, 0xFF, 0xFF});  // red
  const auto other = texture(kD3dFormatA8R8G8B8, 1, 1, 4, {0x00, 0x00, 0xFF, 0xFF});
  ASSERT_TRUE(sampled && other);
  Constants constants = transformed();
  // Colour and alpha both come from the texture. Its alpha is 255, so the blend replaces the
  // target and red is read back as exactly 255.
  set_stage(constants, 0, kOpSelectArg1, kArgTexture, kArgDiffuse, kOpSelectArg1, kArgTexture, kArgDiffuse);
  ASSERT_TRUE(bind_stage0(sampled, &constants));
  ASSERT_TRUE(enter_world());
  ASSERT_TRUE(renderer_->draw(quad(-1, -1, 1, 1, vertex(0, 0)), constants, decal_state(kCompareAlways),
                              std::nullopt, nullptr));
  // The texture is no longer bound, only held by the queued draw, so the replay below depends on
  // what the queue samples and not on the current binding.
  ASSERT_TRUE(bind_stage0(nullptr));
  const ImagePixels blue{1, 1, 4, {0xFF, 0x00, 0x00, 0xFF}};
  const UploadRegion region{0, &blue, 0, 0, 0, 0, 1, 1, 0};
  ASSERT_TRUE(renderer_->upload_image(other, &region, 1));
  EXPECT_EQ(replays("sampled texture upload"), 0u) << "the queue does not sample it";
  // The replay has to be recorded before the new texels land; otherwise the waiting draw would
  // sample blue.
  ASSERT_TRUE(renderer_->upload_image(sampled, &region, 1));
  EXPECT_EQ(replays("sampled texture upload"), 1u);
  const Bgra p = centre();
  EXPECT_EQ(p.r, 255) << "drawn with the texture as it was";
  EXPECT_EQ(p.b, 0);
}

TEST_F(GtaoSceneQueueTest, OutsideTheSurfaceViewOrWithTheEffectOffNothingWaits) {
  for (const auto& [enabled, view] : {std::pair{1u, 0u}, std::pair{0u, 5u}}) {
    GtaoSettings settings;
    settings.enabled = static_cast<uint8_t>(enabled);
    settings.view = view;
    renderer_->set_gtao_settings(settings);
    const uint32_t before = Access::active_frame(*renderer_).draws;
    ASSERT_TRUE(enter_world());
    ASSERT_TRUE(draw_world(0x80FF0000u, decal_state()));
    EXPECT_EQ(Access::active_frame(*renderer_).draws, before + 1) << enabled << "," << view;
  }
  EXPECT_EQ(occurrences(log(), "GTAO deferred effects:"), 0u);
}

// The session's depth attachment is made sampled for the composition only
// while the effect is on.
class GtaoSampledDepthTest : public RendererFixture {};

TEST_F(GtaoSampledDepthTest, TheSessionDepthIsSampledWithTheEffectOn) {
  for (const uint8_t enabled : {uint8_t{0}, uint8_t{1}}) {
    log_at(3, "AllowCpuDevice=1\r\n");
    auto made = std::make_unique<PrimitiveRenderer>();
    PrimitiveRenderer& renderer = *made;
    GtaoSettings settings;
    settings.enabled = enabled;
    // The settings go in before the session starts, because the depth attachment and its usage are
    // settled while it is initialized.
    renderer.set_gtao_settings(settings);
    ASSERT_TRUE(renderer.initialize_session(8, 8, nullptr)) << log();
    // Expects the line once with the effect on and not at all with it off: enabled serves as the
    // count, 0 or 1.
    EXPECT_EQ(occurrences(log(), "GTAO sampled depth enabled: format=129 samples=1"), enabled) << log();
    if (enabled != 0) {
      ASSERT_TRUE(renderer.backbuffer_depth());
      EXPECT_NE(renderer.backbuffer_depth()->description.usage & VK_IMAGE_USAGE_SAMPLED_BIT, 0u);
    }
    EXPECT_EQ(occurrences(log(), "GTAO attachment unavailable"), 0u);
  }
}

}  // namespace
}  // namespace vorla::vk::testing
