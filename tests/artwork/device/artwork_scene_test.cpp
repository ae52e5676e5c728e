// The compositor's arithmetic: scene classification by projection, the
// aspect test of a back buffer and the blurred-sides geometry.

#include "runtime/artwork/device/artwork_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorla::artwork {
namespace {

using Matrix = float[4][4];

// A 4:3 perspective projection with the given diagonal terms.
void perspective(Matrix& m, float m11, float m22, float m33, float m43) {
  std::memset(m, 0, sizeof(Matrix));
  m[0][0] = m11;
  m[1][1] = m22;
  m[2][2] = m33;
  m[2][3] = 1.0f;
  m[3][2] = m43;
}

TEST(ArtworkScene, ProjectionsOfTheGamesThreeScenesAreRecognised) {
  struct Row {
    const char* what;
    float m11, m22, m33, m43;
    uint32_t vertex_shader;
    uint32_t pixel_shader;
    ArtworkProfile expected;
  };
  const Row table[] = {
      {"menu", 1.428148f, 1.9041975f, 1.25f, -1.25f, 0x142, 0, kProfileMenu},
      {"menu with normals", 1.428148f, 1.9041975f, 1.25f, -1.25f, 0x152, 0, kProfileMenu},
      {"comic", 2.4142134f, 3.2189512f, 1.0526316f, -0.10526316f, 0x142, 0, kProfileComic},
      {"loading", 1.3032253f, 1.7376336f, 1.0001f, -1.0001f, 0x142, 0, kProfileLoading},
      {"menu within tolerance", 1.428148f + 0.00009f, 1.9041975f, 1.25f, -1.25f, 0x142, 0, kProfileMenu},
      {"menu beyond tolerance", 1.428148f + 0.0002f, 1.9041975f, 1.25f, -1.25f, 0x142, 0, kProfileUnknown},
      {"pixel shader", 1.428148f, 1.9041975f, 1.25f, -1.25f, 0x142, 7, kProfileUnknown},
      {"other vertex format", 1.428148f, 1.9041975f, 1.25f, -1.25f, 0x144, 0, kProfileUnknown},
      {"a level camera", 1.0f, 1.3333334f, 1.0f, -1.0f, 0x142, 0, kProfileUnknown},
      {"not finite", NAN, 1.9041975f, 1.25f, -1.25f, 0x142, 0, kProfileUnknown},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    Matrix m;
    perspective(m, row.m11, row.m22, row.m33, row.m43);
    EXPECT_EQ(classify_artwork_scene(m, row.vertex_shader, row.pixel_shader), row.expected);
  }
  // An off-diagonal term (a moved or skewed camera) or a wrong w term.
  Matrix m;
  perspective(m, 1.428148f, 1.9041975f, 1.25f, -1.25f);
  m[2][0] = 0.01f;
  EXPECT_EQ(classify_artwork_scene(m, 0x142, 0), kProfileUnknown);
  perspective(m, 1.428148f, 1.9041975f, 1.25f, -1.25f);
  m[2][3] = 0.5f;
  EXPECT_EQ(classify_artwork_scene(m, 0x142, 0), kProfileUnknown);
  EXPECT_STREQ(artwork_profile_name(kProfileLoading), "loading");
  EXPECT_STREQ(artwork_profile_name(9), "unknown");
  EXPECT_TRUE(is_backdrop_profile(kProfileMenu));
  EXPECT_FALSE(is_backdrop_profile(kProfileComic));
}

TEST(ArtworkScene, BackbufferHasAspectOnlyWhenTheCanvasFillsIt) {
  EXPECT_TRUE(backbuffer_has_aspect(1920, 1080, 1.7777778f));
  EXPECT_TRUE(backbuffer_has_aspect(192, 108, 1.7777778f));
  EXPECT_TRUE(backbuffer_has_aspect(144, 108, 4.0f / 3.0f));
  EXPECT_FALSE(backbuffer_has_aspect(256, 108, 1.7777778f));
  EXPECT_FALSE(backbuffer_has_aspect(173, 108, 4.0f / 3.0f));
  EXPECT_FALSE(backbuffer_has_aspect(0, 108, 1.0f));
  EXPECT_FALSE(backbuffer_has_aspect(192, 108, 0.0f));
  EXPECT_FALSE(backbuffer_has_aspect(192, 108, -1.7777778f));
}

struct Span {
  float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
};
Span span_of(const BackdropGeometry& geometry, size_t first, size_t count) {
  Span span;
  for (size_t i = first; i < first + count; ++i) {
    const BackdropVertex& v = geometry.vertices[i];
    span.min_x = std::min(span.min_x, v.x + 0.5f);
    span.max_x = std::max(span.max_x, v.x + 0.5f);
    span.min_y = std::min(span.min_y, v.y + 0.5f);
    span.max_y = std::max(span.max_y, v.y + 0.5f);
  }
  return span;
}

TEST(ArtworkScene, BackdropBandsAreTwoGridsOf33By25) {
  BackdropGeometry geometry;
  // 21:9 at height 108 (252 wide) around a 16:9 canvas (192 wide).
  build_backdrop_geometry(geometry, 252.0f, 108.0f, 1.7777778f, false);
  ASSERT_EQ(geometry.vertices.size(), 2u * 33u * 25u);
  ASSERT_EQ(geometry.indices.size(), 2u * 4608u);
  const Span left = span_of(geometry, 0, 825);
  const Span right = span_of(geometry, 825, 825);
  // The outer width (32:9 x H = 384) exceeds the width: bands start at 0.
  EXPECT_FLOAT_EQ(left.min_x, 0.0f);
  EXPECT_NEAR(left.max_x, 30.0f, 0.01f);
  EXPECT_NEAR(right.min_x, 222.0f, 0.01f);
  EXPECT_FLOAT_EQ(right.max_x, 252.0f);
  EXPECT_FLOAT_EQ(left.min_y, 0.0f);
  EXPECT_FLOAT_EQ(left.max_y, 108.0f);
  // Every index stays inside its band, every triangle is made of one cell.
  for (size_t i = 0; i < geometry.indices.size(); ++i) {
    const uint16_t index = geometry.indices[i];
    EXPECT_LT(index, i < 4608 ? 825u : 1650u);
    EXPECT_GE(index, i < 4608 ? 0u : 825u);
  }
  EXPECT_EQ(geometry.indices[0], 0);
  EXPECT_EQ(geometry.indices[1], 1);
  EXPECT_EQ(geometry.indices[2], 33);
  EXPECT_EQ(geometry.indices[5], 34);
  // Rebuilding keeps the storage and gives the same geometry.
  const auto* storage = geometry.vertices.data();
  const BackdropVertex first = geometry.vertices[400];
  build_backdrop_geometry(geometry, 252.0f, 108.0f, 1.7777778f, false);
  EXPECT_EQ(geometry.vertices.data(), storage);
  EXPECT_EQ(std::memcmp(&geometry.vertices[400], &first, sizeof first), 0);
}

TEST(ArtworkScene, BackdropOutsideTheOuterWidthStaysUncovered) {
  BackdropGeometry geometry;
  // 40:9 at height 108 (480 wide): the outer width is 384, so 48 pixels on
  // each side are never drawn.
  build_backdrop_geometry(geometry, 480.0f, 108.0f, 1.7777778f, false);
  ASSERT_EQ(geometry.vertices.size(), 1650u);
  const Span left = span_of(geometry, 0, 825);
  const Span right = span_of(geometry, 825, 825);
  EXPECT_NEAR(left.min_x, 48.0f, 0.01f);
  EXPECT_NEAR(left.max_x, 144.0f, 0.01f);
  EXPECT_NEAR(right.min_x, 336.0f, 0.01f);
  EXPECT_NEAR(right.max_x, 432.0f, 0.01f);
}

TEST(ArtworkScene, NarrowBackbufferGetsTopAndBottomBands) {
  BackdropGeometry geometry;
  // 1:1 around a 4:3 canvas: 96 x 72 in 96 x 96, bands 12 high.
  build_backdrop_geometry(geometry, 96.0f, 96.0f, 4.0f / 3.0f, false);
  ASSERT_EQ(geometry.vertices.size(), 1650u);
  const Span top = span_of(geometry, 0, 825);
  const Span bottom = span_of(geometry, 825, 825);
  EXPECT_FLOAT_EQ(top.min_y, 0.0f);
  EXPECT_NEAR(top.max_y, 12.0f, 0.01f);
  EXPECT_NEAR(bottom.min_y, 84.0f, 0.01f);
  EXPECT_FLOAT_EQ(bottom.max_y, 96.0f);
  EXPECT_FLOAT_EQ(top.min_x, 0.0f);
  EXPECT_FLOAT_EQ(top.max_x, 96.0f);
}

TEST(ArtworkScene, BackdropShadingDarkensTowardsTheCanvasAndTheOuterEdge) {
  BackdropGeometry geometry;
  // 16:10 around a 4:3 canvas (not wide): 173 x 108, canvas 144 wide.
  build_backdrop_geometry(geometry, 172.8f, 108.0f, 4.0f / 3.0f, false);
  ASSERT_EQ(geometry.vertices.size(), 1650u);
  for (const BackdropVertex& v : geometry.vertices) {
    EXPECT_EQ(v.color >> 24, 0xFFu);
    EXPECT_EQ(v.color & 0xFF, (v.color >> 8) & 0xFF);
    EXPECT_LE(v.color & 0xFF, 112u);
    EXPECT_EQ(v.z, 0.0f);
    EXPECT_EQ(v.rhw, 1.0f);
  }
  // Left band: column 32 touches the canvas (frame shadow at its deepest),
  // column 0 is the outer edge.
  const auto brightness = [&](uint32_t row, uint32_t column) {
    return geometry.vertices[row * 33 + column].color & 0xFF;
  };
  EXPECT_LT(brightness(12, 32), brightness(12, 20));
  // The falloff is over the 2H/9 distance: at the outer edge, 14.4 px from
  // the canvas, the band is still lit (d/f = 0.6).
  EXPECT_GT(brightness(12, 0), 0u);
  // Nothing at all for an empty back buffer.
  build_backdrop_geometry(geometry, 0.0f, 108.0f, 4.0f / 3.0f, false);
  EXPECT_TRUE(geometry.vertices.empty());
  EXPECT_TRUE(geometry.indices.empty());
  // A back buffer at the canvas's aspect has no band.
  build_backdrop_geometry(geometry, 144.0f, 108.0f, 4.0f / 3.0f, false);
  EXPECT_TRUE(geometry.indices.empty());
}

}  // namespace
}  // namespace vorla::artwork
