// Model shadow recordings on the machine's driver: a shader model 2/3 model
// (one large triangle two units in front of the camera) drawn into its
// model map with the host fit and with the focus compute, the position
// variant cache, the draw refusals and the use of a recorded context.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/effects/sun/model_focus_recorder.h"
#include "runtime/effects/sun/native_model_shadow.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "tests/effects/stage_override_fixture.h"
#include "tests/effects/sun/model_shadow_draws.h"
#include "tests/effects/sun/sun_test_matrices.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Context = PrimitiveRenderer::NativeModelShadowContext;
using Request = PrimitiveRenderer::ModelShadowRequest;

constexpr uint64_t kWinner = 41;
constexpr uint32_t kMap = 64;
constexpr sun::Double3 kOrigin = {100.0, 0.0, -50.0};
constexpr float kEye[3] = {1.0f, 1.5f, 2.0f};
constexpr double kNear = 0.1;
constexpr double kFar = 100.0;
constexpr double kModelDepth = 2.0;  // view depth of the model's triangle

// The normalised depth of view depth `d` under the test perspective.
float clip_depth(double d) { return static_cast<float>(kFar / (kFar - kNear) * (1.0 - kNear / d)); }

class ModelShadowRecordingTest : public testing::StageOverrideFixture {
 protected:
  void SetUp() override {
    StageOverrideFixture::SetUp();
    if (HasFatalFailure()) return;
    // The model in clip space: z and w of a plane kModelDepth in front.
    const float z = clip_depth(kModelDepth);
    const float white[4] = {1, 1, 1, 1};
    model_ = buffer_geometry(register_vertices({{-1, -1, z, 1}, {3, -1, z, 1}, {-1, 3, z, 1}}, white));
    winners_ = winner_image();
    ASSERT_NE(winners_, nullptr) << log();
    Access::pair_depth_winner(*renderer_, kWinner, renderer_->current_binding()->depth, winners_);
    draws_.push_back(model_draw(base_, 77));
  }
  void TearDown() override {
    draws_.clear();
    winners_.reset();
    StageOverrideFixture::TearDown();
  }

  ModelShadowDraw model_draw(const testing::Program& program, uint32_t source) {
    return testing::model_shadow_draw(request(program), model_, source);
  }

  // Every pixel of the target won the depth test for the model.
  std::shared_ptr<ImageResource> winner_image() {
    ImageDescription d;
    d.width = d.height = kSize;
    d.format = VK_FORMAT_R8_UNORM;
    d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    d.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    std::shared_ptr<ImageResource> image = renderer_->create_attachment_image(d, nullptr);
    if (!image) return image;
    renderer_->transition_image(image, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_ACCESS_TRANSFER_WRITE_BIT);
    const VkClearColorValue one{{1.0f, 1.0f, 1.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Access::api(*renderer_).vkCmdClearColorImage(renderer_->active_command_buffer(), image->image,
                                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &one, 1, &range);
    return image;
  }

  static sun::ModelShadowCamera camera() {
    sun::ModelShadowCamera c;
    c.origin = kOrigin;
    c.view = sun::view_at(static_cast<float>(kOrigin[0] + kEye[0]), static_cast<float>(kOrigin[1] + kEye[1]),
                          static_cast<float>(kOrigin[2] + kEye[2]), 0.3);
    c.projection = sun::perspective(kNear, kFar);
    EXPECT_TRUE(sun::inverse_rows_of(sun::view_at(kEye[0], kEye[1], kEye[2], 0.3), c.projection, c.inverse_rows));
    return c;
  }

  Request model_request(bool focus_gpu) {
    const sun::ModelShadowCamera c = camera();
    testing::ModelShadowCameraRecord record;
    ir::EffectCamera& effect = record.camera.camera;
    std::copy(c.inverse_rows.begin(), c.inverse_rows.end(), effect.matrix.begin());
    effect.viewport[2] = effect.viewport[3] = static_cast<float>(kSize);
    effect.kind = 2;
    std::copy(std::begin(kOrigin), std::end(kOrigin), record.camera.origin);
    record.view = c.view;
    record.projection = c.projection;
    record.identities = {kWinner, 5, 6};
    return testing::model_shadow_request(draws_, record, kSun, kMap, 6.0f, 0.01f, focus_gpu);
  }

  // The model uniforms the map was drawn with (buffer A), after the frame.
  static ModelUniforms uniforms_of(const Context& context) {
    ModelUniforms u;
    std::memcpy(&u, context.storage->uniforms->mapped, sizeof(u));
    return u;
  }

  static constexpr float kSun[3] = {0.3f, 0.8f, 0.2f};
  PrimitiveRenderer::ShaderGeometry23 model_;
  std::shared_ptr<ImageResource> winners_;
  std::vector<ModelShadowDraw> draws_;
};

// Dot product of a vec4 row with (x, y, z, 1).
double row_dot(const float* row, double x, double y, double z) { return row[0] * x + row[1] * y + row[2] * z + row[3]; }

TEST_F(ModelShadowRecordingTest, WithoutTheFocusTheMapHoldsTheModelsDepthUnderTheHostFit) {
  const Request request = model_request(false);
  const std::shared_ptr<Context> context = renderer_->record_native_model_shadow(request);
  ASSERT_NE(context, nullptr) << log();
  EXPECT_EQ(context->generation, 1u);
  EXPECT_EQ(context->sources, std::vector<uint32_t>{77});
  EXPECT_EQ(context->depth_bias, 0.01f);
  EXPECT_EQ(testing::count_lines(log(), "Native model Sun map recorded: size=64 focus_gpu=0 draws=1 generation=1 "
                                        "frame=41"),
            1u);
  // The renderer's own targets are current again.
  EXPECT_EQ(renderer_->current_binding()->color.image, context->colour.image);
  EXPECT_EQ(Access::target_width(*renderer_), kSize);
  renderer_->submit_and_wait();

  // Buffer A is the host fit: no compute ran over it.
  float light[16];
  float warp[sun::kModelWarpValues];
  ASSERT_TRUE(sun::build_model_shadow_matrix(camera(), {kSun[0], kSun[1], kSun[2]},
                                             sun::model_focus_settings(request), light, warp));
  const ModelUniforms u = uniforms_of(*context);
  EXPECT_EQ(std::memcmp(u.warp_rows, warp, sizeof(u.warp_rows)), 0);
  EXPECT_EQ(std::memcmp(u.raster, warp + 16, sizeof(u.raster)), 0);
  EXPECT_EQ(std::memcmp(context->light_matrix, light, sizeof(light)), 0);
  EXPECT_EQ(u.focus[0], static_cast<float>(kMap));

  // Each map texel inside the model's image holds the model's light depth:
  // the texel's light position taken back to the model's clip plane.
  const std::vector<float> map = PrimitiveRenderer::SunMapContext::read_depth_for_testing(*renderer_,
                                                                                          context->storage->map);
  ASSERT_EQ(map.size(), kMap * kMap);
  const double z = clip_depth(kModelDepth);
  const float* w = u.warp_rows;
  const double lw = row_dot(w + 12, 0, 0, z);  // the light is orthographic: w is the same everywhere
  ASSERT_NEAR(row_dot(w + 12, 1, 1, z), lw, 1e-5);
  const double a = w[0], b = w[1], c = w[4], d = w[5];
  const double det = a * d - b * c;
  ASSERT_GT(std::fabs(det), 1e-9);
  uint32_t inside = 0;
  for (uint32_t ty = 0; ty < kMap; ++ty) {
    for (uint32_t tx = 0; tx < kMap; ++tx) {
      const double nx = (tx + 0.5) / kMap * 2.0 - 1.0;
      const double ny = (ty + 0.5) / kMap * 2.0 - 1.0;
      // Light x and y before the raster row's flip of y.
      const double lx = nx * lw - row_dot(w, 0, 0, z);
      const double ly = -ny * lw - row_dot(w + 4, 0, 0, z);
      const double x = (d * lx - b * ly) / det;
      const double y = (a * ly - c * lx) / det;
      const float texel = map[ty * kMap + tx];
      const double margin = 0.05;
      if (x > -1 + margin && y > -1 + margin && x + y < 2 - margin) {
        EXPECT_NEAR(texel, row_dot(w + 8, x, y, z) / lw, 1e-4) << tx << "," << ty;
        ++inside;
      } else if (x < -1 - margin || y < -1 - margin || x + y > 2 + margin) {
        EXPECT_EQ(texel, 1.0f) << tx << "," << ty;
      }
    }
  }
  // The view's near slice is wider than the model: the model covers a few
  // dozen texels of the map.
  EXPECT_GT(inside, 24u);
}

TEST_F(ModelShadowRecordingTest, TheFocusFitsTheWinningPixelsOnTheGpu) {
  PrimitiveRenderer::ClearRequest clear;
  clear.flags = 2;
  clear.depth = clip_depth(kModelDepth);
  clear.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
  ASSERT_TRUE(renderer_->clear(clear)) << log();
  const std::shared_ptr<Context> context = renderer_->record_native_model_shadow(model_request(true));
  ASSERT_NE(context, nullptr) << log();
  EXPECT_EQ(testing::count_lines(log(), "focus_gpu=1 draws=1 generation=1 frame=41"), 1u);
  renderer_->submit_and_wait();

  const ModelUniforms u = uniforms_of(*context);
  const float* all = reinterpret_cast<const float*>(&u);
  for (size_t i = 0; i < sizeof(u) / sizeof(float); ++i) EXPECT_TRUE(std::isfinite(all[i])) << i;
  EXPECT_EQ(u.focus[0], static_cast<float>(kMap));

  // Every pixel won: the bounds are the light-space extent of the whole
  // view at the cleared depth, under the host fit's light rows.
  const sun::ModelShadowCamera c = camera();
  float host[16];
  float warp[sun::kModelWarpValues];
  ASSERT_TRUE(sun::build_model_shadow_matrix(c, {kSun[0], kSun[1], kSun[2]}, sun::model_focus_settings(model_request(true)),
                                             host, warp));
  double low[2] = {INFINITY, INFINITY}, high[2] = {-INFINITY, -INFINITY};
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const double clip[4] = {(x + 0.5) / kSize * 2.0 - 1.0, -((y + 0.5) / kSize * 2.0 - 1.0), clip_depth(kModelDepth),
                              1.0};
      double p[4] = {};
      for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 4; ++j) p[k] += c.inverse_rows[static_cast<size_t>(4 * k + j)] * clip[j];
      }
      for (int k = 0; k < 2; ++k) {
        double l = host[12 + k];
        for (int j = 0; j < 3; ++j) l += p[j] / p[3] * host[4 * j + k];
        low[k] = std::min(low[k], l);
        high[k] = std::max(high[k], l);
      }
    }
  }
  uint32_t bounds[8];
  std::memcpy(bounds, context->storage->bounds->mapped, sizeof(bounds));
  EXPECT_EQ(bounds[4], kSize * kSize);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(sun::unordered(bounds[k]), low[k], 1e-4) << k;
    EXPECT_NEAR(sun::unordered(bounds[2 + k]), high[k], 1e-4) << k;
  }
  // The refined fit still draws the model into the map.
  const std::vector<float> map = PrimitiveRenderer::SunMapContext::read_depth_for_testing(*renderer_,
                                                                                          context->storage->map);
  EXPECT_TRUE(std::any_of(map.begin(), map.end(), [](float v) { return v < 1.0f; }));
}

TEST_F(ModelShadowRecordingTest, DrawsTheMapCannotTakeAreRefusedWithTheirReason) {
  struct Case {
    const char* reason;
    void (*change)(ModelShadowDraw&, shader::ShaderUniforms23&, DrawStateA&);
  };
  const Case cases[] = {
      {"native draw profile", [](ModelShadowDraw& d, auto&, auto&) { d.source = 0; }},
      {"native draw profile", [](ModelShadowDraw& d, auto&, auto&) { d.draw.pixel_version = 0; }},
      {"native draw profile", [](ModelShadowDraw& d, auto&, auto&) { d.draw.extra_set = 1; }},
      {"native draw raster", [](auto&, shader::ShaderUniforms23& u, auto&) { u.clip_scale_bias[1] = 1.0f; }},
      {"native draw raster", [](auto&, auto&, DrawStateA& s) { s.max_depth = 0.5f; }},
  };
  uint64_t count = 0;
  for (const Case& c : cases) {
    shader::ShaderUniforms23 uniforms = *vertex_uniforms_;
    DrawStateA state = state_;
    draws_[0].draw.vertex_uniforms = &uniforms;
    draws_[0].draw.state = &state;
    c.change(draws_[0], uniforms, state);
    EXPECT_EQ(renderer_->record_native_model_shadow(model_request(false)), nullptr) << c.reason;
    ++count;
    const std::string line = std::string("reason=") + c.reason + " count=" + std::to_string(count) + " ";
    EXPECT_EQ(testing::count_lines(log(), line), std::has_single_bit(count) ? 1u : 0u) << line;
    draws_[0] = model_draw(base_, 77);
  }
  // A variant of a variant is never made: the position variant is derived.
  const std::shared_ptr<Context> context = renderer_->record_native_model_shadow(model_request(false));
  ASSERT_NE(context, nullptr) << log();
  const testing::Program variant = Access::model_shadow(*renderer_)->variants.at(base_->id);
  draws_[0] = model_draw(variant, 77);
  EXPECT_EQ(renderer_->record_native_model_shadow(model_request(false)), nullptr);
  EXPECT_EQ(Access::model_shadow(*renderer_)->refusals, count + 1);

  // A draw the renderer cannot draw into the map (its stream is not in the
  // register form its program reads) fails after the map became the
  // target: the scene's binding and target size are current again.
  draws_[0] = model_draw(base_, 77);
  const std::shared_ptr<AttachmentBinding> scene = renderer_->current_binding();
  model_.streams[0].stride = 16;
  EXPECT_EQ(renderer_->record_native_model_shadow(model_request(false)), nullptr);
  EXPECT_EQ(Access::model_shadow(*renderer_)->refusals, count + 2);
  EXPECT_EQ(renderer_->current_binding(), scene);
  EXPECT_EQ(Access::target_width(*renderer_), kSize);
  EXPECT_EQ(Access::target_height(*renderer_), kSize);
  renderer_->submit_and_wait();
}

// The cache holds 128 variants; a new one past that evicts the smallest
// program identity. Placeholders with identities above every real
// program's stand in for earlier programs.
TEST_F(ModelShadowRecordingTest, TheVariantCacheKeepsOneHundredTwentyEightAndEvictsTheSmallestIdentity) {
  ASSERT_NE(renderer_->record_native_model_shadow(model_request(false)), nullptr) << log();
  auto& variants = Access::model_shadow(*renderer_)->variants;
  ASSERT_EQ(variants.size(), 1u);
  const testing::Program made = variants.at(base_->id);
  EXPECT_NE(made, base_);
  EXPECT_TRUE(made->needs_extra_set());
  EXPECT_EQ(made->extra_set_layout, Access::model_shadow(*renderer_)->layout->set_layout);
  ASSERT_NE(renderer_->record_native_model_shadow(model_request(false)), nullptr) << log();
  EXPECT_EQ(variants.at(base_->id), made);  // reused

  constexpr uint64_t kFirst = 1u << 20;
  ASSERT_LT(base_->id, kFirst);
  variants.clear();
  for (uint64_t i = 0; i < 127; ++i) variants[kFirst + i] = nullptr;
  ASSERT_NE(renderer_->record_native_model_shadow(model_request(false)), nullptr) << log();
  EXPECT_EQ(variants.size(), 128u);  // the 128th stays beside the others
  EXPECT_TRUE(variants.count(kFirst));

  variants.erase(base_->id);
  variants[kFirst + 127] = nullptr;
  ASSERT_NE(renderer_->record_native_model_shadow(model_request(false)), nullptr) << log();
  EXPECT_EQ(variants.size(), 128u);
  EXPECT_FALSE(variants.count(kFirst));  // the smallest went first
  EXPECT_TRUE(variants.count(kFirst + 1));
  EXPECT_TRUE(variants.count(base_->id));
  renderer_->submit_and_wait();

  renderer_->release_model_shadow_pool();
  EXPECT_TRUE(variants.empty());
  EXPECT_TRUE(Access::model_shadow(*renderer_)->storages.empty());
}

TEST_F(ModelShadowRecordingTest, AContextIsUsableOverTheTargetsAndWinnerItWasRecordedFor) {
  const std::shared_ptr<Context> context = renderer_->record_native_model_shadow(model_request(false));
  ASSERT_NE(context, nullptr) << log();
  const std::array<uint64_t, 3> identities = {kWinner, 5, 6};
  EXPECT_TRUE(renderer_->use_model_shadow_context(context, identities));
  const auto& kept = Access::active_frame(*renderer_).model_shadows;
  EXPECT_EQ(std::count(kept.begin(), kept.end(), context), 1);
  EXPECT_EQ(context->storage->map->subresource_states[0].layout,
            static_cast<uint32_t>(VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL));

  for (size_t i = 0; i < 3; ++i) {
    std::array<uint64_t, 3> changed = identities;
    changed[i] += 1;
    EXPECT_FALSE(renderer_->use_model_shadow_context(context, changed)) << i;
  }
  auto later = std::make_shared<Context>(*context);
  later->session += 1;
  EXPECT_FALSE(renderer_->use_model_shadow_context(later, identities));

  // Recorded over another colour or depth subresource than the current.
  auto other_colour = std::make_shared<Context>(*context);
  other_colour->colour.layer = 1;
  EXPECT_FALSE(renderer_->use_model_shadow_context(other_colour, identities));
  auto other_depth = std::make_shared<Context>(*context);
  other_depth->depth.level = 1;
  EXPECT_FALSE(renderer_->use_model_shadow_context(other_depth, identities));
  auto unrecorded = std::make_shared<Context>(*context);
  unrecorded->generation = 0;
  EXPECT_FALSE(renderer_->use_model_shadow_context(unrecorded, identities));
  EXPECT_TRUE(renderer_->use_model_shadow_context(context, identities));
  renderer_->submit_and_wait();
}

}  // namespace
}  // namespace vorla::vk
