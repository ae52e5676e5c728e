/*
 * Matches a draw's projection and shader handles to a known artwork scene, and computes the shaded
 * mesh that surrounds the centred canvas. build_backdrop_geometry works out one BandContext for
 * the whole frame and passes it to append_backdrop_band for each band, which appends a grid to the
 * shared geometry. Nothing is remembered between calls. The canvas is fitted by the same formula
 * here and in backbuffer_has_aspect, so the two have to change together.
 */
#include "runtime/artwork/device/artwork_scene.h"

#include <algorithm>
#include <cmath>

namespace vorla::artwork {
namespace {

// Absolute, not relative. The table rows differ in _11 by far more than this (1.3032, 1.4281,
// 2.4142), so a matrix matches at most one and their order is free.
constexpr float kTolerance = 0.0001f;
constexpr uint32_t kPlainFvf = 0x142;   // position, diffuse, one texture
constexpr uint32_t kNormalFvf = 0x152;  // the same with a normal

// The game's 4:3 perspective projections: _11, _22, _33, _43.
struct SceneProjection {
  ArtworkProfile profile;
  float m11, m22, m33, m43;
};
constexpr SceneProjection kSceneProjections[] = {
    {kProfileMenu, 1.428148f, 1.9041975f, 1.25f, -1.25f},
    {kProfileComic, 2.4142134f, 3.2189512f, 1.0526316f, -0.10526316f},
    {kProfileLoading, 1.3032253f, 1.7376336f, 1.0001f, -1.0001f},
};
static_assert(std::size(kSceneProjections) == 3);

bool near(float value, float expected) { return std::isfinite(value) && std::fabs(value - expected) <= kTolerance; }

// Where the bands are and how they are shaded.
struct BandContext {
  BackdropGeometry* geometry;
  float width, height;
  float side_width, side_height;
  float outer_width, outer_left;
  float square, top;
  float margin_u, margin_v;
  float shadow, falloff;
  bool wide;
};

// Expects g within 0 to 1 and falls smoothly from 1 to 0; g = 0.5 gives 0.5.
float smoothstep_falloff(float g) { return 1.0f - g * g * (3.0f - 2.0f * g); }

void append_backdrop_band(const BandContext& band, float x0, float y0, float x1, float y1) {
  // An empty or inverted rectangle arises when the outer area ends inside the canvas: 1000 x 2000
  // with aspect 0.75 has its top at 500 but a side_height of about 333.
  if (x0 >= x1 || y0 >= y1) return;
  BackdropGeometry& geometry = *band.geometry;
  // Indices count from the start of the whole vertex array, so a second band begins at 825. Two
  // bands make 1650 vertices, which fits 16 bits.
  const auto base = static_cast<uint16_t>(geometry.vertices.size());
  const float w = band.width;
  const float h = band.height;
  for (uint32_t r = 0; r <= kBackdropRows; ++r) {
    const float y = y0 + static_cast<float>(r) * (y1 - y0) / static_cast<float>(kBackdropRows);
    for (uint32_t c = 0; c <= kBackdropColumns; ++c) {
      const float x = x0 + static_cast<float>(c) * (x1 - x0) / static_cast<float>(kBackdropColumns);
      const float nx = 2.0f * (x - band.outer_left) / band.outer_width - 1.0f;
      const float ny = 2.0f * (y - band.top) / band.square - 1.0f;
      // nx and ny run from -1 to 1 across the outer area, giving 1 at its centre and 0.38 in its
      // corners.
      const float vignette = 1.0f - 0.3f * nx * nx - 0.22f * ny * ny - 0.1f * nx * nx * ny * ny;
      // Distance outside the canvas, zero within it. The shadow is darkest at the canvas edge, 1 -
      // 0.58 = 0.42, and fades with distance.
      const float dx = std::max({band.side_width - x, 0.0f, x - (w - band.side_width)});
      const float dy = std::max({band.side_height - y, 0.0f, y - (h - band.side_height)});
      const float shadow =
          1.0f - 0.58f * std::exp(-(dx * dx + dy * dy) / (2.0f * band.shadow * band.shadow));
      float edge = 0.0f;
      if (band.wide) {
        // Full up to 1.1667 heights from the centre, zero from 1.6667 on: at 3840 x 1080 the fade
        // runs from 1260 to 1800 pixels out.
        if (h > 0.0f) edge = smoothstep_falloff(std::clamp(2.0f * (std::fabs(x - w / 2.0f) / h - 1.1666666f), 0.0f, 1.0f));
      } else {
        // Full up to 35% of the falloff distance, then down to zero. At 1920 x 1080 with a 4:3
        // canvas the side band and the falloff are both 240 pixels, so the fade starts 84 pixels
        // out and ends at the screen edge.
        const float d = band.side_width > 0.0f ? dx : dy;
        edge = smoothstep_falloff(std::clamp((d / band.falloff - 0.35f) / 0.65f, 0.0f, 1.0f));
      }
      // In that case the left band's inner edge at mid-height gets 112 * 0.831 * 0.42 = 39, grey
      // 0x272727. The clamp keeps the multiplication by 0x010101 from carrying between channels.
      const float brightness = std::clamp(std::round(112.0f * vignette * shadow * edge), 0.0f, 255.0f);
      const uint32_t b = static_cast<uint32_t>(brightness);
      BackdropVertex vertex{x - 0.5f, y - 0.5f, 0.0f, 1.0f, 0xFF000000u | b * 0x010101u, 0.0f, 0.0f};
      if (band.wide) {
        // The texture spans 32/9 heights by 2 heights around the screen centre, so the screen
        // shows v from 0.25 to 0.75.
        vertex.u = (x - w / 2.0f) / (32.0f * h / 9.0f) + 0.5f;
        vertex.v = (y - h / 2.0f) / (2.0f * h) + 0.5f;
      } else {
        vertex.u = (x - band.outer_left) / band.outer_width * (1.0f - 2.0f * band.margin_u) + band.margin_u;
        vertex.v = (y - band.top) / band.square * (1.0f - 2.0f * band.margin_v) + band.margin_v;
      }
      geometry.vertices.push_back(vertex);
    }
  }
  for (uint32_t r = 0; r < kBackdropRows; ++r) {
    for (uint32_t c = 0; c < kBackdropColumns; ++c) {
      const auto a = static_cast<uint16_t>(base + (kBackdropColumns + 1) * r + c);
      const uint16_t row = kBackdropColumns + 1;
      for (uint16_t index : {a, static_cast<uint16_t>(a + 1), static_cast<uint16_t>(a + row),
                             static_cast<uint16_t>(a + row), static_cast<uint16_t>(a + 1),
                             static_cast<uint16_t>(a + row + 1)})
        geometry.indices.push_back(index);
    }
  }
}

}  // namespace

const char* artwork_profile_name(int32_t profile) {
  switch (profile) {
    case kProfileMenu: return "menu";
    case kProfileComic: return "comic";
    case kProfileLoading: return "loading";
    default: return "unknown";
  }
}

bool is_backdrop_profile(int32_t profile) { return profile == kProfileMenu || profile == kProfileLoading; }

ArtworkProfile classify_artwork_scene(const float (&m)[4][4], uint32_t vertex_shader, uint32_t pixel_shader) {
  if (pixel_shader != 0 || (vertex_shader != kPlainFvf && vertex_shader != kNormalFvf)) return kProfileUnknown;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      // Only the four elements stored in the table may vary; the rest must be those of a plain
      // perspective matrix, where the 1 at m[2][3] copies z into w.
      const bool free = (row == 0 && column == 0) || (row == 1 && column == 1) || (row == 2 && column == 2) ||
                        (row == 3 && column == 2);
      if (free) continue;
      const float expected = row == 2 && column == 3 ? 1.0f : 0.0f;
      if (!near(m[row][column], expected)) return kProfileUnknown;
    }
  }
  for (const SceneProjection& scene : kSceneProjections) {
    if (near(m[0][0], scene.m11) && near(m[1][1], scene.m22) && near(m[2][2], scene.m33) &&
        near(m[3][2], scene.m43))
      return scene.profile;
  }
  return kProfileUnknown;
}

bool backbuffer_has_aspect(uint32_t width, uint32_t height, float aspect) {
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  // Negated comparisons, so that a NaN aspect is refused too.
  if (!(w > 0.0f) || !(h > 0.0f) || !(aspect > 0.0f)) return false;
  const float canvas_width = std::min(h * aspect, w);
  const float canvas_height = std::min(w / aspect, h);
  return std::fabs(canvas_width - w) < 0.001f && std::fabs(canvas_height - h) < 0.001f;
}

void build_backdrop_geometry(BackdropGeometry& geometry, float width, float height, float aspect,
                             bool force_wide) {
  geometry.vertices.clear();
  geometry.indices.clear();
  geometry.vertices.reserve(2 * kBackdropBandVertices);
  geometry.indices.reserve(2 * kBackdropBandIndices);
  if (!(width > 0.0f) || !(height > 0.0f)) return;
  BandContext band{};
  band.geometry = &geometry;
  band.width = width;
  band.height = height;
  band.wide = force_wide || aspect > 1.7f;
  const float canvas_width = std::min(height * aspect, width);
  const float canvas_height = std::min(width / aspect, height);
  band.side_width = (width - canvas_width) / 2.0f;
  band.side_height = (height - canvas_height) / 2.0f;
  const float k = band.wide ? 3.5555556f : 16.0f / 9.0f;
  band.outer_width = std::min(k * height, width);
  band.outer_left = (width - band.outer_width) / 2.0f;
  band.square = std::min(width, height);
  band.top = (height - band.square) / 2.0f;
  // The margins crop the texture so that it keeps the canvas's aspect over the outer area. 1920 x
  // 1080 with a 4:3 canvas gives margin_u 0 and margin_v (1 - 1440 / 1920) / 2 = 0.125, so v runs
  // from 0.125 to 0.875.
  band.margin_u = (1.0f - canvas_height / band.square) / 2.0f;
  band.margin_v = (1.0f - canvas_width / band.outer_width) / 2.0f;
  band.shadow = 0.018f * std::min(height, width);
  band.falloff = band.side_width > 0.0f ? 2.0f * height / 9.0f : width / 8.0f;
  const float ol = band.outer_left;
  const float t = band.top;
  if (band.side_width > 0.0f) {
    append_backdrop_band(band, ol, t, band.side_width, height - t);
    append_backdrop_band(band, width - band.side_width, t, width - ol, height - t);
  } else if (band.side_height > 0.0f) {
    append_backdrop_band(band, ol, t, width - ol, band.side_height);
    append_backdrop_band(band, ol, height - band.side_height, width - ol, height - t);
  }
}

}  // namespace vorla::artwork
