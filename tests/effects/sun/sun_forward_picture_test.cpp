// Forward sun as a picture: a grey ground plane drawn through a shader model
// 2/3 program into a 32 x 32 target, shaded by the published sun map of a
// box above it. The light looks straight down its z axis, so the box's
// shadow is a rectangle whose inside and outside the test knows exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "samples/common/image.h"
#include "tests/effects/stage_override_fixture.h"
#include "tests/effects/sun/sun_forward_fixture.h"
#include "tests/support/reference_pictures.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Forward = PrimitiveRenderer::SunForwardContext;

constexpr uint32_t kPicture = 32;
constexpr float kStrength = 0.75f;
// The plane's colour, 0.8 grey.
constexpr float kGrey[4] = {0.8f, 0.8f, 0.8f, 1.0f};
// The box's extent in light x and y, and its world corners: light space is
// (x - 1, y - 2, z / 2 - 1) of world space.
constexpr float kBoxLight[4] = {-0.5f, -0.5f, 0.25f, 0.5f};  // x0, y0, x1, y1

// The light of the picture (row vectors). The camera origin is (1, 2, 3)
// and the camera's inverse rows are the identity, so a pixel's light x and
// y are its clip x and y, and the plane (clip depth 0.5) lies at light
// depth 0.75, below the box (0.25 to 0.45).
SunMapCascade picture_cascade() {
  SunMapCascade c;
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, -1, -2, -1, 1};
  std::memcpy(c.light_matrix, m, sizeof(m));
  c.resolution = kPicture;
  c.near_depth = 0.1f;
  c.far_depth = 100.0f;
  return c;
}

class SunForwardPictureTest : public testing::StageOverrideFixture {
 protected:
  void SetUp() override {
    StageOverrideFixture::SetUp();
    if (HasFatalFailure()) return;
    Access::set_effect_option(*renderer_, 1);
    // The box: light z 0.25 (top) to 0.45, world z 2.5 to 2.9.
    std::vector<float> corners;
    for (int k = 0; k < 8; ++k) {
      corners.push_back((k & 1 ? kBoxLight[2] : kBoxLight[0]) + 1.0f);
      corners.push_back((k & 2 ? kBoxLight[3] : kBoxLight[1]) + 2.0f);
      corners.push_back(k & 4 ? 2.9f : 2.5f);
    }
    const uint16_t faces[36] = {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                                2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
    batches_ = testing::caster_batch(*renderer_, corners, faces);
    maps_ = testing::publish_cascades(*renderer_, {picture_cascade()}, batches_);
    ASSERT_NE(maps_, nullptr) << log();

    // The picture's own targets.
    ImageDescription colour;
    colour.width = colour.height = kPicture;
    colour.format = renderer_->backbuffer()->description.format;
    colour.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    colour.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    ImageDescription depth = renderer_->current_binding()->depth.image->description;
    depth.width = depth.height = kPicture;
    colour_ = renderer_->create_attachment_image(colour, nullptr);
    depth_ = renderer_->create_attachment_image(depth, nullptr);
    ASSERT_TRUE(colour_ && depth_) << log();
    Access::set_current_binding(*renderer_, renderer_->attachment_binding({colour_, 0, 0}, {depth_, 0, 0}, false,
                                                                          false, false, false));
    Access::set_target(*renderer_, kPicture, kPicture);
    plane_ = buffer_geometry(kGrey);
  }
  void TearDown() override {
    maps_.reset();
    batches_.clear();
    colour_.reset();
    depth_.reset();
    plane_ = {};
    StageOverrideFixture::TearDown();
  }

  std::shared_ptr<Forward> prepare(float strength) {
    PrimitiveRenderer::SunForwardRequest request = testing::forward_request(maps_, kPicture, kPicture);
    request.values[1] = strength;
    return renderer_->prepare_sun_forward(request);
  }

  Shader23DrawRequest plane(const testing::Program& program) {
    Shader23DrawRequest draw = Shader23DrawFixture::request(plane_);
    draw.program = program;
    draw.viewport = {0, 0, kPicture, kPicture};
    return draw;
  }

  bool clear_picture() {
    PrimitiveRenderer::ClearRequest clear;
    clear.flags = 3;
    clear.color = 0xFF000000u;
    clear.rectangles.push_back({0, 0, static_cast<int32_t>(kPicture), static_cast<int32_t>(kPicture)});
    return renderer_->clear(clear);
  }

  // The plane drawn plainly, or lit by a forward context of `strength`.
  demo::Image picture(const std::shared_ptr<Forward>& lit) {
    EXPECT_TRUE(clear_picture()) << log();
    if (lit) {
      const testing::Program variant = renderer_->draw_sun_forward_native(base_, *lit);
      EXPECT_NE(variant, nullptr) << log();
      PrimitiveRenderer::SunForwardDraw draw;
      const Shader23DrawRequest request = plane(variant);
      draw.context = lit;
      draw.cohort_frame = maps_->receiver_identity;
      draw.cohort_generation = maps_->generation;
      draw.draw = &request;
      EXPECT_EQ(renderer_->retain_sun_forward_context(draw), 0u) << log();
    } else {
      EXPECT_EQ(renderer_->attempt_shader23_geometry(plane(base_)), testing::Attempt::Drawn) << log();
    }
    ImagePixels pixels;
    EXPECT_TRUE(renderer_->download_image({colour_, 0, 0}, pixels)) << log();
    EXPECT_TRUE(renderer_->begin_frame()) << log();
    demo::Image image;
    image.width = image.height = kPicture;
    image.pixels.resize(size_t{kPicture} * kPicture);
    for (uint32_t y = 0; y < kPicture && !pixels.bytes.empty(); ++y) {
      std::memcpy(&image.pixels[y * kPicture], &pixels.bytes[y * pixels.row_pitch], kPicture * 4);
    }
    return image;
  }

  std::vector<PrimitiveRenderer::DepthDiagnosticBatch> batches_;
  std::shared_ptr<PrimitiveRenderer::SunMapContext> maps_;
  std::shared_ptr<ImageResource> colour_;
  std::shared_ptr<ImageResource> depth_;
  PrimitiveRenderer::ShaderGeometry23 plane_;
};

// How far, in map texels, a pixel's centre lies inside the box's shadow
// (negative outside).
double texels_inside(uint32_t px, uint32_t py) {
  const double x = (px + 0.5) / kPicture * 2.0 - 1.0;
  const double y = 1.0 - (py + 0.5) / kPicture * 2.0;
  const double inside = std::min({x - kBoxLight[0], kBoxLight[2] - x, y - kBoxLight[1], kBoxLight[3] - y});
  return inside * kPicture / 2.0;
}

uint32_t channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFFu; }

TEST_F(SunForwardPictureTest, TheBoxShadowsThePlaneByTheSunTerm) {
  const demo::Image plain = picture(nullptr);
  const std::shared_ptr<Forward> lit_context = prepare(kStrength);
  ASSERT_NE(lit_context, nullptr) << log();
  const demo::Image lit = picture(lit_context);
  EXPECT_TRUE(vorla::testing::matches_reference_picture(lit, "sun_references", "forward_sun_box", {2, 0.0}));

  // Away from the shadow's edge (its filter reaches at most 1.5 texels
  // there) lit pixels equal the plain draw and umbra pixels are darkened
  // by the whole strength.
  uint32_t umbra = 0;
  uint32_t open = 0;
  for (uint32_t y = 0; y < kPicture; ++y) {
    for (uint32_t x = 0; x < kPicture; ++x) {
      const size_t i = y * kPicture + x;
      const double inside = texels_inside(x, y);
      for (int shift : {0, 8, 16}) {
        const double expected = channel(plain.pixels[i], shift);
        if (inside < -2.5) {
          EXPECT_EQ(channel(lit.pixels[i], shift), expected) << x << "," << y;
        } else if (inside > 2.5) {
          EXPECT_NEAR(channel(lit.pixels[i], shift), expected * (1.0 - kStrength), 1.0) << x << "," << y;
        }
      }
      umbra += inside > 2.5 ? 1 : 0;
      open += inside < -2.5 ? 1 : 0;
    }
  }
  EXPECT_GT(umbra, 40u);
  EXPECT_GT(open, 400u);
  EXPECT_EQ(channel(plain.pixels[0], 16), 204u);  // the plane's 0.8 grey

  // With strength 0 the lit draw is the plain draw, pixel for pixel.
  const std::shared_ptr<Forward> unlit = prepare(0.0f);
  ASSERT_NE(unlit, nullptr) << log();
  const demo::Image same = picture(unlit);
  for (size_t i = 0; i < same.pixels.size(); ++i) {
    for (int shift : {0, 8, 16}) EXPECT_EQ(channel(same.pixels[i], shift), channel(plain.pixels[i], shift)) << i;
  }
  renderer_->submit_and_wait();
}

}  // namespace
}  // namespace vorla::vk
