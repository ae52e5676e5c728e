// The Sun live pass on the scene's own depth for the viewmodel: a plate
// with a wall standing on it, close to a narrow viewmodel camera and drawn
// in the viewmodel's depth domain, darkened by the screen-space contact
// shadow of the wall or by the shadow map recorded for the viewmodel's
// model.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/effects/sun/native_model_shadow.h"
#include "runtime/effects/sun/sun_live_pass.h"
#include "tests/effects/sun/model_shadow_draws.h"
#include "tests/effects/sun/sun_live_fixture.h"
#include "tests/vk/shader23_draw_fixture.h"

namespace vorla::vk {
namespace {

using Context = PrimitiveRenderer::NativeModelShadowContext;
using testing::channel;
using testing::kLiveReceiverIdentity;
using testing::Triangle;

// The plate lies at this height; the wall stands on it at kWallY, facing
// the eye, where the viewmodel camera's centre ray meets the plate.
constexpr float kPlateZ = 4.5f;
constexpr float kWallY = -5.7273f;
// The Sun shines from behind the wall at 45 degrees: its shadow falls
// towards the eye.
constexpr double kRoot = 0.70710678118654752;
constexpr sun::Double3 kBehindWallTravel = {0.0, -kRoot, -kRoot};
constexpr float kTowardsSun[3] = {0.0f, static_cast<float>(kRoot), static_cast<float>(kRoot)};
// The contact shadow's reach along the ray, its full strength and the
// distance at which it starts to fade.
constexpr double kContactRange = 0.12;
constexpr double kContactFade = 0.7 * kContactRange;
constexpr float kContactFloor = 0.25f;
// The model's square hovers kModelHeight above the plate, its shadow
// kModelHeight nearer the eye.
constexpr float kModelHeight = 0.03f;
constexpr float kModelHalf = 0.05f;
constexpr float kModelNear = kWallY - 0.13f;
constexpr float kModelFar = kWallY - 0.06f;

std::vector<Triangle> quad(const sun::Float3& a, const sun::Float3& b, const sun::Float3& c, const sun::Float3& d) {
  return {Triangle{a, b, c}, Triangle{a, c, d}};
}

std::vector<Triangle> plate() {
  return quad({-0.5f, -6.3f, kPlateZ}, {0.5f, -6.3f, kPlateZ}, {0.5f, kWallY, kPlateZ}, {-0.5f, kWallY, kPlateZ});
}

std::vector<Triangle> wall() {
  return quad({-0.5f, kWallY, kPlateZ}, {0.5f, kWallY, kPlateZ}, {0.5f, kWallY, kPlateZ + 0.4f},
              {-0.5f, kWallY, kPlateZ + 0.4f});
}

std::vector<Triangle> model_square() {
  const float z = kPlateZ + kModelHeight;
  return quad({-kModelHalf, kModelNear, z}, {kModelHalf, kModelNear, z}, {kModelHalf, kModelFar, z},
              {-kModelHalf, kModelFar, z});
}

class SunViewmodelTest : public testing::SunPassLocalFixture, protected testing::Shader23DrawKit {
 protected:
  void SetUp() override {
    SunPassLocalFixture::SetUp();
    if (HasFatalFailure()) return;
    set_up_shader23(*renderer_, kSize);
    ASSERT_TRUE(program_) << log();
    // The model's draws carry the camera's half-pixel offset, as the
    // scene's draws do.
    vertex_uniforms_->clip_scale_bias[2] = vertex_uniforms_->clip_scale_bias[3] = 1.0f / kSize;
    // The box's shadow stays on the ground, far below the viewmodel.
    publish_cascades(fitted_cascades(1.0f, kBehindWallTravel));
  }
  void TearDown() override {
    model_draws_.clear();
    tear_down_shader23();
    SunPassLocalFixture::TearDown();
  }

  // The scene with the viewmodel's plate and wall in front of all of it;
  // the depth winner stays open.
  void draw_viewmodel() {
    draw_scene();
    ASSERT_TRUE(renderer_->begin_scene_depth_winner(kLiveReceiverIdentity)) << log();
    renderer_->set_scene_depth_mode(3);
    draw_triangles(plate(), testing::kPlaneColour, nullptr, &viewmodel_);
    draw_triangles(wall(), testing::kBoxColour, nullptr, &viewmodel_);
  }

  demo::Image plain() {
    draw_viewmodel();
    renderer_->end_scene_depth_winner();
    return picture();
  }

  // The pass with the viewmodel's camera over the drawn viewmodel.
  PrimitiveRenderer::SunLiveRequest viewmodel_pass(uint8_t contact) {
    PrimitiveRenderer::SunLiveRequest request = pass_local();
    request.second_camera = &viewmodel_record_;
    request.options[0] = contact;
    return request;
  }
  demo::Image shade(PrimitiveRenderer::SunLiveRequest request, SunLiveReadback& record) {
    request.readback = &record;
    EXPECT_TRUE(renderer_->run_sun_live_pass_local(request)) << log();
    renderer_->end_scene_depth_winner();
    return picture();
  }

  // The model's square recorded into its own map, as the executor records
  // it for the viewmodel over this frame's depth winner.
  std::shared_ptr<Context> record_model() {
    std::vector<std::array<float, 4>> corners;
    for (const Triangle& t : model_square()) {
      for (const sun::Float3& p : t) {
        const std::array<double, 4> clip = testing::transform(viewmodel_.view_projection, p);
        corners.push_back({static_cast<float>(clip[0]), static_cast<float>(clip[1]), static_cast<float>(clip[2]),
                           static_cast<float>(clip[3])});
      }
    }
    const float white[4] = {1, 1, 1, 1};
    model_geometry_ = buffer_geometry(register_vertices(corners, white));
    model_draws_ = {testing::model_shadow_draw(request(model_geometry_), model_geometry_, 77)};
    testing::ModelShadowCameraRecord camera;
    camera.camera = viewmodel_record_;
    camera.view = viewmodel_.view;
    camera.projection = viewmodel_.projection;
    camera.identities = {kLiveReceiverIdentity, maps_->receiver_request_id, 6};
    std::shared_ptr<Context> context = renderer_->record_native_model_shadow(
        testing::model_shadow_request(model_draws_, camera, kTowardsSun, 256, 2.0f, 0.01f, false));
    EXPECT_NE(context, nullptr) << log();
    return context;
  }

  // The target row and column of a world point under the viewmodel camera.
  std::array<double, 2> pixel_of(const sun::Float3& p) const {
    const std::array<double, 4> clip = testing::transform(viewmodel_.view_projection, p);
    return {(clip[0] / clip[3] + 1.0) * 0.5 * kSize, (1.0 - clip[1] / clip[3]) * 0.5 * kSize};
  }

  // Every pixel is the viewmodel's; a look at each one's visibility.
  template <typename Check>
  void for_each_viewmodel_pixel(const SunLiveReadback& record, Check check) const {
    ASSERT_EQ(record.bytes.size(), size_t{kSize} * kSize * 16);
    for (uint32_t y = 0; y < kSize; ++y) {
      for (uint32_t x = 0; x < kSize; ++x) {
        const auto t = texel(record, x, y);
        ASSERT_NEAR(t[1], 0.5f, 0.01f) << "the viewmodel's domain at " << x << "," << y;
        ASSERT_EQ(t[3], 1.0f) << "eligible at " << x << "," << y;
        check(x, y, t[2]);
      }
    }
  }

  testing::SceneCamera viewmodel_{{kEye[0], kEye[1], kEye[2]}, 12.0};
  ir::ValidatedCamera viewmodel_record_ = effect_camera(&viewmodel_);
  PrimitiveRenderer::ShaderGeometry23 model_geometry_;
  std::vector<ModelShadowDraw> model_draws_;
};

// The wall shades the plate where the ray towards the Sun meets it within
// the contact range: at full contact strength up to the fade, then less.
TEST_F(SunViewmodelTest, TheContactShadowDarkensThePlateBesideTheWall) {
  const demo::Image before = plain();

  draw_viewmodel();
  SunLiveReadback without;
  EXPECT_EQ(shade(viewmodel_pass(0), without).pixels, before.pixels) << "nothing casts onto the viewmodel";
  for_each_viewmodel_pixel(without, [](uint32_t x, uint32_t y, float v) { EXPECT_EQ(v, 1.0f) << x << "," << y; });

  draw_viewmodel();
  SunLiveReadback record;
  const demo::Image shaded = shade(viewmodel_pass(1), record);
  // The plate's rows the contact reaches: from the wall's foot to where
  // the ray towards the Sun meets the wall at the range's end.
  const double foot = pixel_of({0.0f, kWallY, kPlateZ})[1];
  const double faded = pixel_of({0.0f, static_cast<float>(kWallY - kContactFade * kRoot), kPlateZ})[1];
  const double reach = pixel_of({0.0f, static_cast<float>(kWallY - kContactRange * kRoot), kPlateZ})[1];
  ASSERT_LT(foot + 4.0, faded) << "the umbra spans a few rows";
  uint32_t umbra = 0, fading = 0, lit = 0;
  for_each_viewmodel_pixel(record, [&](uint32_t x, uint32_t y, float v) {
    const double row = y + 0.5;
    EXPECT_GE(v, kContactFloor - 1e-3f) << x << "," << y;
    if (row < foot - 1.0 || row > reach + 1.0) {
      EXPECT_EQ(v, 1.0f) << "out of the contact's reach at " << x << "," << y;
      ++lit;
    } else if (row > foot + 1.0 && row < faded - 1.0) {
      EXPECT_NEAR(v, kContactFloor, 0.01f) << "in the contact's umbra at " << x << "," << y;
      ++umbra;
    } else if (v > kContactFloor + 0.01f && v < 0.99f) {
      ++fading;
    }
  });
  EXPECT_GT(umbra, kSize);
  EXPECT_GT(lit, kSize);
  EXPECT_GT(fading, 0u) << "the contact fades towards its range";

  // Where the filter keeps it, the colour is the scene's times
  // 1 - strength x (1 - visibility).
  uint32_t settled = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const uint32_t b = before.pixels[y * kSize + x], a = shaded.pixels[y * kSize + x];
      if (testing::settled(record, x, y, kContactFloor - 0.01f, kContactFloor + 0.01f)) {
        ++settled;
        for (int shift : {0, 8, 16})
          EXPECT_NEAR(channel(a, shift), channel(b, shift) * (1.0 - 0.75 * (1.0 - kContactFloor)), 2.0);
      } else if (testing::settled(record, x, y, 1.0f, 1.0f)) {
        EXPECT_EQ(a, b) << x << "," << y;
      }
    }
  }
  EXPECT_GT(settled, 0u);
}

// The model's map shades the plate under the square; with it the contact
// march is off.
TEST_F(SunViewmodelTest, TheModelShadowContextShadesTheViewmodel) {
  const demo::Image before = plain();
  draw_viewmodel();
  const std::shared_ptr<Context> context = record_model();
  ASSERT_NE(context, nullptr);
  PrimitiveRenderer::SunLiveRequest request = viewmodel_pass(1);
  request.model_shadow = context;
  SunLiveReadback record;
  const demo::Image shaded = shade(request, record);

  // The square's shadow on the plate, kModelHeight nearer the eye, and a
  // margin of a pixel and a half about it.
  const auto near_corner = pixel_of({-kModelHalf, kModelNear - kModelHeight, kPlateZ});
  const auto far_corner = pixel_of({kModelHalf, kModelFar - kModelHeight, kPlateZ});
  const auto inside = [&](uint32_t x, uint32_t y, double margin) {
    return x + 0.5 > near_corner[0] + margin && x + 0.5 < far_corner[0] - margin &&
           y + 0.5 < near_corner[1] - margin && y + 0.5 > far_corner[1] + margin;
  };
  uint32_t shadow = 0;
  for_each_viewmodel_pixel(record, [&](uint32_t x, uint32_t y, float v) {
    if (inside(x, y, 1.5)) {
      EXPECT_LT(v, 0.05f) << "under the square at " << x << "," << y;
      ++shadow;
    } else if (!inside(x, y, -1.5)) {
      EXPECT_EQ(v, 1.0f) << "beside the square, and no contact shadow at the wall, at " << x << "," << y;
    }
  });
  EXPECT_GT(shadow, 9u);
  uint32_t darkened = 0;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      if (!inside(x, y, 2.5)) continue;  // the filter's reach past the margin
      ++darkened;
      const uint32_t b = before.pixels[y * kSize + x], a = shaded.pixels[y * kSize + x];
      for (int shift : {0, 8, 16}) EXPECT_NEAR(channel(a, shift), channel(b, shift) * 0.25, 3.0) << x << "," << y;
    }
  }
  EXPECT_GT(darkened, 0u);
}

// A context recorded for another receiver, another request or another
// viewmodel camera is left out: the pass still runs, without its shadow.
TEST_F(SunViewmodelTest, AModelShadowContextOfAnotherReceiverOrCameraIsNotUsed) {
  struct Case {
    const char* what;
    void (*change)(Context&, ir::ValidatedCamera&);
  };
  const Case cases[] = {
      {"another receiver identity", [](Context& c, ir::ValidatedCamera&) { c.request.identities[0] += 1; }},
      {"another receiver request", [](Context& c, ir::ValidatedCamera&) { c.request.identities[1] += 1; }},
      {"another viewmodel camera", [](Context&, ir::ValidatedCamera& camera) { camera.camera.epsilons[0] *= 2.0f; }},
      {"the matching context", [](Context&, ir::ValidatedCamera&) {}},
  };
  for (const Case& c : cases) {
    draw_viewmodel();
    const std::shared_ptr<Context> recorded = record_model();
    ASSERT_NE(recorded, nullptr);
    auto context = std::make_shared<Context>(*recorded);
    ir::ValidatedCamera camera = viewmodel_record_;
    c.change(*context, camera);
    PrimitiveRenderer::SunLiveRequest request = viewmodel_pass(0);
    request.second_camera = &camera;
    request.model_shadow = context;
    SunLiveReadback record;
    shade(request, record);
    float lowest = 1.0f;
    for_each_viewmodel_pixel(record, [&](uint32_t, uint32_t, float v) { lowest = std::min(lowest, v); });
    if (c.change == cases[3].change) {
      EXPECT_LT(lowest, 0.05f) << c.what;
    } else {
      EXPECT_EQ(lowest, 1.0f) << c.what;
    }
  }
}

}  // namespace
}  // namespace vorla::vk
