// The composition of ambient occlusion into the renderer's scene: a floor
// meeting a wall under one perspective camera, the queued decals replayed
// over the AO, the refusals, the pass budget, the temporal histories per
// target and the failures that turn the effect off.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "runtime/effects/gtao/gtao_context.h"
#include "runtime/effects/gtao/gtao_temporal.h"
#include "runtime/ir/effect_scope.h"
#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/vk/program_records.h"
#include "tests/shader/pixel/pixel_test_shaders.h"
#include "tests/effects/gtao/gtao_scene_fixture.h"

namespace vorla::vk::testing {
namespace {

constexpr uint32_t kTarget = 32;
constexpr float kNear = 0.5f;
constexpr float kFar = 20.0f;

// Rows of the picture: the wall fills the upper part, the floor the lower;
// they meet at row 20 (view y = -1 at z = 4 under a 90 degree view).
constexpr uint32_t kCreaseWallRow = 19;
constexpr uint32_t kOpenWallRow = 6;

// A view-space point projected to the clip coordinates the renderer takes
// through an identity transform.
Vertex project(float x, float y, float z, uint32_t diffuse) {
  constexpr float q = kFar / (kFar - kNear);
  Vertex v{};
  v.position[0] = x;
  v.position[1] = y;
  v.position[2] = z * q - kNear * q;
  v.position[3] = z;
  v.diffuse = diffuse;
  return v;
}

std::vector<Vertex> view_quad(const std::array<std::array<float, 3>, 4>& corners, uint32_t diffuse) {
  std::vector<Vertex> vertices;
  for (int index : {0, 1, 2, 0, 2, 3}) {
    const auto& c = corners[index];
    vertices.push_back(project(c[0], c[1], c[2], diffuse));
  }
  return vertices;
}

class GtaoSceneComposeTest : public RendererDrawFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    settings_.enabled = 1;
    settings_.view = 5;
    settings_.radius = 1.0f;
    settings_.strength = 1.0f;
    settings_.denoise_passes = 1;
    renderer_->set_gtao_settings(settings_);
    ASSERT_TRUE(renderer_->initialize_session(kTarget, kTarget, nullptr)) << log();
    ASSERT_TRUE(renderer_->begin_frame()) << log();
    ASSERT_TRUE(bind_stage0(nullptr));
  }
  void TearDown() override {
    effects::GtaoContext::fail_creation_for_testing(false);
    effects::GtaoTemporalResolver::fail_creation_for_testing(false);
    RendererDrawFixture::TearDown();
  }

  void apply(const GtaoSettings& settings) {
    settings_ = settings;
    renderer_->set_gtao_settings(settings);
  }

  static Constants world() {
    Constants constants = transformed();
    constants.state.viewport[2] = kTarget;
    constants.state.viewport[3] = kTarget;
    return constants;
  }
  static std::vector<Vertex> wall(uint32_t diffuse) {
    return view_quad({{{-4, -1, 4}, {4, -1, 4}, {4, 5, 4}, {-4, 5, 4}}}, diffuse);
  }
  static std::vector<Vertex> floor(uint32_t diffuse) {
    return view_quad({{{-4, -1, 1}, {4, -1, 1}, {4, -1, 4}, {-4, -1, 4}}}, diffuse);
  }

  // The camera's AO frame: the perspective the vertices were projected with.
  static ir::AmbientOcclusionFrame camera_frame(uint32_t width = kTarget, uint8_t capture = 0) {
    ir::AmbientOcclusionFrame frame{};
    frame.width = width;
    frame.height = kTarget;
    constexpr float q = kFar / (kFar - kNear);
    const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, q, 1, 0, 0, -kNear * q, 0};
    std::memcpy(frame.projection, projection, sizeof(projection));
    frame.depth_near = 0.0f;
    frame.depth_far = 1.0f;
    frame.radius = 1.0f;
    frame.denoise_passes = 1;
    frame.quality = 2;
    frame.resolution_divisor = 1;
    frame.frame_flags[0] = capture;
    return frame;
  }
  static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  bool clear_scene() { return testing::clear_scene(*renderer_, kTarget); }

  // Clears, enters the world scope and draws the white floor and wall.
  bool draw_room() {
    const ir::AmbientOcclusionFrame frame = camera_frame();
    return clear_scene() && renderer_->enter_effect_scope(1, &frame, 0) &&
           renderer_->draw(wall(0xFFFFFFFFu), world(), opaque_state(), std::nullopt, nullptr) &&
           renderer_->draw(floor(0xFFFFFFFFu), world(), opaque_state(), std::nullopt, nullptr);
  }
  bool draw_decal(uint32_t comparison) {
    return renderer_->draw(wall(0x80FF0000u), world(), decal_state(comparison), std::nullopt, nullptr);
  }
  bool compose(uint64_t number = 1, const ir::AmbientOcclusionFrame& frame = camera_frame(),
               const float* camera = kIdentity) {
    return renderer_->compose_gtao(frame, 1.0f, camera, static_cast<uint32_t>(number),
                                   static_cast<uint32_t>(number >> 32));
  }

  // The backbuffer after the recorded work ran; a new frame is begun.
  std::vector<Bgra> picture() {
    ImagePixels pixels;
    EXPECT_TRUE(renderer_->download_image({renderer_->backbuffer(), 0, 0}, pixels)) << log();
    EXPECT_TRUE(renderer_->begin_frame()) << log();
    EXPECT_TRUE(bind_stage0(nullptr));
    std::vector<Bgra> out(size_t{kTarget} * kTarget);
    for (uint32_t y = 0; y < kTarget && !pixels.bytes.empty(); ++y)
      std::memcpy(&out[y * kTarget], &pixels.bytes[y * pixels.row_pitch], kTarget * 4);
    return out;
  }
  static Bgra at(const std::vector<Bgra>& picture, uint32_t row, uint32_t column = kTarget / 2) {
    return picture[row * kTarget + column];
  }

  GtaoSettings settings_;
};

TEST_F(GtaoSceneComposeTest, AQueuedDecalIsDarkenedAtTheCreaseOnlyWhenItTestsDepth) {
  struct Case {
    uint32_t comparison;
    bool surface_ao;
  };
  for (const Case c : {Case{kCompareLessEqual, true}, Case{kCompareAlways, false}}) {
    SCOPED_TRACE(c.comparison);
    ASSERT_TRUE(draw_room()) << log();
    ASSERT_TRUE(draw_decal(c.comparison));
    ASSERT_TRUE(compose()) << log();
    const std::vector<Bgra> p = picture();
    // The white wall under half red: green and blue carry the AO of the
    // wall alone, red the decal's own colour.
    const Bgra open = at(p, kOpenWallRow);
    const Bgra crease = at(p, kCreaseWallRow);
    EXPECT_TRUE(close_to(open.g, 127, 3) && close_to(open.r, 255, 2)) << int{open.r} << "," << int{open.g};
    EXPECT_LT(crease.g, 110) << "the crease is occluded";
    const double ao = crease.g / 127.5;
    const double red = c.surface_ao ? 255.0 * ao : 127.5 + 127.5 * ao;
    EXPECT_NEAR(crease.r, red, 4.0) << int{crease.r} << "," << int{crease.g};
  }
  EXPECT_EQ(occurrences(log(), "GTAO applied: frames=1 size=32x32 samples=1"), 1u) << log();
  EXPECT_EQ(occurrences(log(), "surface_AO=1 success=1"), 2u);
  EXPECT_EQ(occurrences(log(), "GTAO GPU: applied_frames=1 pass=0 "), 1u) << "reported when its slot retired";
  // Every timed group in the order the passes run, the denoiser apart from the smoothing.
  const std::regex groups(
      "GTAO GPU: applied_frames=1 pass=0 prepare_ms=\\d+\\.\\d{3} depth_ms=\\d+\\.\\d{3} "
      "normals_ms=\\d+\\.\\d{3} ao_ms=\\d+\\.\\d{3} denoise_ms=\\d+\\.\\d{3} "
      "smooth_ms=\\d+\\.\\d{3} upscale_ms=\\d+\\.\\d{3}\\r?\\n");
  EXPECT_TRUE(std::regex_search(log(), groups)) << log();
  EXPECT_EQ(occurrences(log(), "GTAO scene resources allocated: frame_slot=0 pass=0 fence_retained=1"), 1u);
}

// ps.1.1: mov r0, v0, with the options the native executor hands over.
std::shared_ptr<PrimitiveRenderer::PixelProgram> diffuse_program(PrimitiveRenderer& renderer) {
  using namespace vorla::shader::testing;
  ShaderTokens tokens(ps1(1));
  tokens.ins(op::kMov, {r(0), vs_(0)}).end();
  const vorla::shader::PixelSealResult sealed = seal_ps(tokens);
  EXPECT_TRUE(sealed.status.ok) << sealed.status.reason;
  vorla::shader::PixelGlslOptions options;
  options.sampler_binding = 0;
  options.constant_binding = 3;
  options.constant_abi = vorla::shader::kConstantAbiPixel24;
  return sealed.module ? renderer.create_pixel_program(sealed.module, {}, options, 0) : nullptr;
}

TEST_F(GtaoSceneComposeTest, APixelShaderDecalTakesTheAoInItsReplayVariant) {
  const auto program = diffuse_program(*renderer_);
  ASSERT_TRUE(program) << log();
  const PrimitiveRenderer::PixelStage stage{program, {}, 0};
  ASSERT_TRUE(draw_room());
  ASSERT_TRUE(renderer_->draw(wall(0x80FF0000u), world(), decal_state(kCompareLessEqual), stage, nullptr));
  ASSERT_TRUE(compose()) << log();
  const Bgra crease = at(picture(), kCreaseWallRow);
  EXPECT_LT(crease.g, 110);
  EXPECT_NEAR(crease.r, 255.0 * crease.g / 127.5, 4.0) << int{crease.r} << "," << int{crease.g};
  EXPECT_EQ(occurrences(log(), "GTAO deferred pixel variant: program=" + std::to_string(program->id) + " words="),
            1u);
  // The variant is made once and kept with the program.
  const VkShaderModule variant = program->effect_replay_module;
  ASSERT_NE(variant, VK_NULL_HANDLE);
  EXPECT_EQ(renderer_->compile_deferred_pixel_variant(stage), variant);
  EXPECT_NE(variant, program->module);

  // A text without a version line cannot take the switch.
  for (const char* text : {"void main() {}", "\nvoid main() {}"}) {
    const auto broken = diffuse_program(*renderer_);
    ASSERT_TRUE(broken);
    broken->fragment.source = text;
    try {
      renderer_->compile_deferred_pixel_variant(PrimitiveRenderer::PixelStage{broken, {}, 0});
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Deferred pixel source missing version line");
    }
  }
  const auto invalid = diffuse_program(*renderer_);
  ASSERT_TRUE(invalid);
  invalid->fragment.source = "#version 450\nnot glsl\n";
  EXPECT_THROW(renderer_->compile_deferred_pixel_variant(PrimitiveRenderer::PixelStage{invalid, {}, 0}),
               std::runtime_error);
}

TEST_F(GtaoSceneComposeTest, RefusedScenesKeepNativeShading) {
  ASSERT_TRUE(draw_room());
  EXPECT_FALSE(compose(1, camera_frame(kTarget / 2))) << "parameters of another size";
  // An unsupported draw replays the queue without AO first.
  ASSERT_TRUE(draw_decal(kCompareLessEqual));
  Constants pre = pre_transformed();
  pre.state.viewport[2] = pre.state.viewport[3] = kTarget;
  ASSERT_TRUE(renderer_->draw(quad(0, 0, kTarget, kTarget, vertex(0, 0, 0x8000FF00u)), pre,
                              decal_state(kCompareLessEqual), std::nullopt, nullptr));
  EXPECT_EQ(occurrences(log(), "GTAO unsupported ordering: "), 1u);
  EXPECT_FALSE(compose());
  EXPECT_EQ(occurrences(log(), "GTAO composition skipped: epoch="), 1u) << log();
  EXPECT_EQ(occurrences(log(), "GTAO applied"), 0u);
  EXPECT_EQ(occurrences(log(), "GTAO scene resources allocated"), 0u) << "refused before any work";
}

// A colour clear of the whole target, or other targets selected, start a
// new scene: it composes again, and the world camera's scope is over until
// the profile opens it again.
TEST_F(GtaoSceneComposeTest, AColourClearOrAnAttachmentChangeStartsASceneThatComposesAgain) {
  ASSERT_TRUE(draw_room()) << log();
  ASSERT_TRUE(compose(1)) << log();
  EXPECT_FALSE(compose(2)) << "once per scene";
  PrimitiveRenderer::ClearRequest colour;
  colour.flags = 1;
  colour.color = 0xFF000000u;
  colour.rectangles.push_back({0, 0, static_cast<int32_t>(kTarget), static_cast<int32_t>(kTarget)});
  ASSERT_TRUE(renderer_->clear(colour));
  EXPECT_TRUE(compose(3)) << log();

  const std::shared_ptr<AttachmentBinding> game = PrimitiveRendererTestAccess::current_binding(*renderer_);
  ImageDescription other;
  other.width = other.height = kTarget;
  other.format = VK_FORMAT_B8G8R8A8_UNORM;
  other.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const std::shared_ptr<ImageResource> texture = renderer_->create_image(other, false, nullptr);
  ASSERT_TRUE(texture) << log();
  const ir::AmbientOcclusionFrame frame = camera_frame();
  ASSERT_TRUE(renderer_->enter_effect_scope(1, &frame, 1));
  ASSERT_TRUE(renderer_->select_attachments({texture, 0, 0}, game->depth)) << log();
  ASSERT_TRUE(renderer_->select_attachments(game->color, game->depth)) << log();
  const uint32_t drawn = PrimitiveRendererTestAccess::active_frame(*renderer_).draws;
  ASSERT_TRUE(draw_decal(kCompareLessEqual));
  EXPECT_EQ(PrimitiveRendererTestAccess::active_frame(*renderer_).draws, drawn + 1) << "drawn at once, not held";
  EXPECT_TRUE(compose(4)) << log();
  EXPECT_EQ(occurrences(log(), "GTAO composition skipped"), 0u) << log();
}

TEST_F(GtaoSceneComposeTest, ADepthAttachmentMadeWhileTheEffectWasOffIsNotComposed) {
  const GtaoSettings on = settings_;
  GtaoSettings off = on;
  off.enabled = 0;
  apply(off);
  ImageDescription description = renderer_->backbuffer_depth()->description;
  description.usage &= ~uint32_t{VK_IMAGE_USAGE_SAMPLED_BIT};
  const std::shared_ptr<ImageResource> depth = renderer_->create_attachment_image(description, nullptr);
  ASSERT_TRUE(depth) << log();
  ASSERT_EQ(depth->description.usage & VK_IMAGE_USAGE_SAMPLED_BIT, 0u);
  apply(on);
  const ImageSlice color{renderer_->backbuffer(), 0, 0};
  ASSERT_TRUE(renderer_->select_attachments(color, ImageSlice{depth, 0, 0})) << log();
  ASSERT_TRUE(draw_room());
  EXPECT_FALSE(compose());
  EXPECT_EQ(occurrences(log(), "GTAO scene resources allocated"), 0u);
  // The session's own depth, sampled, is composed.
  ASSERT_TRUE(renderer_->select_attachments(color, ImageSlice{renderer_->backbuffer_depth(), 0, 0}));
  ASSERT_TRUE(draw_room());
  EXPECT_TRUE(compose()) << log();
}

TEST_F(GtaoSceneComposeTest, ANinthPassInOneFrameSlotIsRefused) {
  for (int pass = 0; pass < 9; ++pass) {
    ASSERT_TRUE(draw_room());
    EXPECT_EQ(compose(), pass < 8) << pass << log();
  }
  EXPECT_EQ(occurrences(log(), "GTAO scene resources allocated: frame_slot="), 8u);
  EXPECT_EQ(occurrences(log(), "GTAO scene budget exhausted: epoch="), 1u) << log();
  EXPECT_EQ(occurrences(log(), "passes=8; scene retains native shading"), 1u);
  // A new frame has its passes again, on the resources it already has.
  picture();
  ASSERT_TRUE(draw_room());
  EXPECT_TRUE(compose());
  EXPECT_EQ(occurrences(log(), "GTAO scene resources allocated: frame_slot="), 8u);
}

TEST_F(GtaoSceneComposeTest, AContextThatCannotBeMadeTurnsTheEffectOffForTheSession) {
  effects::GtaoContext::fail_creation_for_testing(true);
  ASSERT_TRUE(draw_room());
  ASSERT_TRUE(draw_decal(kCompareLessEqual));
  EXPECT_FALSE(compose());
  EXPECT_EQ(occurrences(log(), "GTAO disabled after effect failure: "), 1u) << log();
  EXPECT_EQ(occurrences(log(), "; renderer continues"), 1u);
  effects::GtaoContext::fail_creation_for_testing(false);
  // The finish replays the decal natively; later scenes are not composed.
  ASSERT_TRUE(renderer_->replay_deferred_effects(0, "IR effect boundary"));
  const Bgra crease = at(picture(), kCreaseWallRow);
  EXPECT_TRUE(close_to(crease.g, 127, 2)) << int{crease.g};
  ASSERT_TRUE(draw_room());
  EXPECT_FALSE(compose());
  EXPECT_EQ(occurrences(log(), "GTAO applied"), 0u);
}

TEST_F(GtaoSceneComposeTest, AResolverThatCannotBeMadeKeepsSpatialAo) {
  GtaoSettings settings = settings_;
  settings.temporal = 1;
  apply(settings);
  effects::GtaoTemporalResolver::fail_creation_for_testing(true);
  ASSERT_TRUE(draw_room());
  EXPECT_TRUE(compose()) << log();
  EXPECT_EQ(occurrences(log(), "GTAO temporal disabled: "), 1u) << log();
  EXPECT_EQ(occurrences(log(), "; spatial AO retained"), 1u);
  EXPECT_EQ(occurrences(log(), "GTAO temporal skipped"), 0u) << "not a camera refusal";
  EXPECT_EQ(occurrences(log(), "GTAO applied: frames=1 "), 1u);
  EXPECT_LT(at(picture(), kCreaseWallRow).g, 220);
}

TEST_F(GtaoSceneComposeTest, TemporalFramesKeepTheirHistoryAndReportTheCapture) {
  GtaoSettings settings = settings_;
  settings.temporal = 1;
  apply(settings);
  std::vector<Bgra> last;
  for (uint64_t number = 10; number < 13; ++number) {
    ASSERT_TRUE(draw_room());
    ASSERT_TRUE(compose(number, camera_frame(kTarget, 1))) << log();
    last = picture();
  }
  EXPECT_EQ(occurrences(log(), "GTAO target history created: "), 1u) << log();
  EXPECT_EQ(occurrences(log(), "GTAO temporal history reset: reason=depth_precision"), 1u);
  EXPECT_EQ(occurrences(log(), "GTAO temporal GPU: applied_frames=1 pass=0 resolve_ms="), 1u) << log();
  EXPECT_EQ(occurrences(log(), "GTAO temporal capture: applied_frames="), 3u);
  EXPECT_EQ(occurrences(log(), "GTAO temporal capture: applied_frames=1 pass=0 clear=0 no_history=1024"), 1u);
  EXPECT_EQ(occurrences(log(), "GTAO temporal capture: applied_frames=3 pass=0 clear=0 no_history=0"), 1u);
  EXPECT_LT(at(last, kCreaseWallRow).g, 220) << "the resolved AO is composed";
  EXPECT_GT(at(last, kOpenWallRow).g, 240);

}

TEST_F(GtaoSceneComposeTest, WithoutARigidCameraTemporalFramesKeepSpatialAo) {
  GtaoSettings settings = settings_;
  settings.temporal = 1;
  apply(settings);
  float skewed[16] = {1, 0, 0, 0, 0, 1, 0.003f, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (const float* camera : {static_cast<const float*>(nullptr), static_cast<const float*>(skewed)}) {
    ASSERT_TRUE(draw_room());
    EXPECT_TRUE(compose(1, camera_frame(), camera)) << log();
    EXPECT_LT(at(picture(), kCreaseWallRow).g, 220);
  }
  // Logged for the first applied frame only.
  EXPECT_EQ(occurrences(log(), "GTAO temporal skipped: no consistent rigid world camera; spatial AO retained"), 1u)
      << log();
  EXPECT_EQ(occurrences(log(), "GTAO target history created"), 0u);
  EXPECT_EQ(occurrences(log(), "GTAO temporal: frames="), 0u) << "no resolve ran";
}

TEST_F(GtaoSceneComposeTest, ANinthTargetEvictsTheLeastRecentlyUsedHistory) {
  GtaoSettings settings = settings_;
  settings.temporal = 1;
  apply(settings);
  std::vector<ImageSlice> colors;
  const std::shared_ptr<ImageResource> depth = renderer_->backbuffer_depth();
  for (int target = 0; target < 9; ++target) {
    ImageDescription description = renderer_->backbuffer()->description;
    const std::shared_ptr<ImageResource> color = renderer_->create_attachment_image(description, nullptr);
    ASSERT_TRUE(color) << log();
    colors.push_back(ImageSlice{color, 0, 0});
  }
  uint64_t number = 1;
  auto compose_into = [&](const ImageSlice& color) {
    ASSERT_TRUE(renderer_->select_attachments(color, ImageSlice{depth, 0, 0})) << log();
    ASSERT_TRUE(draw_room());
    ASSERT_TRUE(compose(number++)) << log();
    if (number % 4 == 0) picture();  // keeps each frame slot within its pass budget
  };
  for (const ImageSlice& color : colors) compose_into(color);
  EXPECT_EQ(occurrences(log(), "GTAO target history created: "), 9u);
  EXPECT_EQ(occurrences(log(), " cached=8 flight_slots="), 2u) << log();
  // The second target is now the oldest; the first was evicted.
  compose_into(colors[1]);
  EXPECT_EQ(occurrences(log(), "GTAO target history created: "), 9u) << "the second target kept its history";
  compose_into(colors[0]);
  EXPECT_EQ(occurrences(log(), "GTAO target history created: color=" + std::to_string(colors[0].image->id)), 2u);
}

}  // namespace
}  // namespace vorla::vk::testing
