/*
 * Composes an artwork's text runs into one pixel layer in two passes. The first unites the clipped
 * boxes of the runs with visible text, effect margins included, to size the layer. The second fits
 * each run with text to its rectangle, draws its effect and then its glyphs, so later runs cover
 * earlier ones. The glyph drawing is shared: for an effect it fills a temporary coverage plane,
 * for the text itself it blends into the layer. The caller's layer is filled only once all runs
 * have succeeded.
 */
#include "runtime/artwork/text/text_layer.h"

#include <algorithm>
#include <cmath>

#include "runtime/artwork/text/run_layout.h"
#include "runtime/artwork/text/text_effects.h"

namespace vorla::artwork {
namespace {

constexpr float kMinCapHeight = 1.0f;
constexpr float kMaxCapHeight = 512.0f;
// A smaller change of cap height, in output pixels, isn't worth a second rasterisation; the draw
// scale absorbs it.
constexpr float kRefitThreshold = 0.01f;

struct PixelRect {
  float left, top, right, bottom;
};

struct Box {
  int64_t left, top, right, bottom;  // right and bottom exclusive
  bool empty() const { return right <= left || bottom <= top; }
};

PixelRect pixel_rect(const ArtworkRect& rect, const CanvasMapping& mapping) {
  return {mapping.scale * rect.left + mapping.offset_x, mapping.scale * rect.top,
          mapping.scale * rect.right + mapping.offset_x, mapping.scale * rect.bottom};
}

Box clip(Box box, int64_t width, int64_t height) {
  return {std::max<int64_t>(box.left, 0), std::max<int64_t>(box.top, 0), std::min(box.right, width),
          std::min(box.bottom, height)};
}

Box grown(const PixelRect& rect, int64_t margin) {
  // Rounding outwards keeps partly covered edge pixels inside the box.
  return {static_cast<int64_t>(std::floor(rect.left)) - margin, static_cast<int64_t>(std::floor(rect.top)) - margin,
          static_cast<int64_t>(std::ceil(rect.right)) + margin, static_cast<int64_t>(std::ceil(rect.bottom)) + margin};
}

bool has_visible_text(const std::string& text) {
  return text.find_first_not_of(" \n") != std::string::npos;
}

std::string run_error(size_t index, const std::string& reason) {
  return "run " + std::to_string(index) + ": " + reason;
}

// A fitted run: its layout at the final cap height and the scale onto its
// rectangle.
struct FittedRun {
  GlyphSet glyphs;
  ArtworkRunLayout layout;
  float scale = 0.0f;
};

// Draws every glyph of the run, scaled and aligned, through `plot(x, y,
// alpha)` for each covered pixel of `box` (layer coordinates).
template <typename Plot>
void draw_glyphs(const FittedRun& fitted, const PixelRect& rect, int32_t alignment, const Box& box, Plot&& plot) {
  const float s = fitted.scale;
  for (const PositionedGlyph& placed : fitted.layout.glyphs) {
    const GlyphRaster& raster = fitted.glyphs[placed.code];
    const RunLine& line = fitted.layout.lines[placed.line];
    const float line_width = (line.max_x - line.min_x) * s;
    // Each line is aligned by its own ink width, and any alignment other than left or centre is
    // drawn to the right.
    const float start = alignment == kAlignLeft     ? rect.left
                        : alignment == kAlignCenter ? (rect.left + rect.right - line_width) * 0.5f
                                                    : rect.right - line_width;
    // Subtracting the line's `min_x` puts the ink, not the pen origin, on the aligned edge.
    const float gx = (static_cast<float>(raster.left) + placed.pen_x - line.min_x) * s + start;
    const float gy = (static_cast<float>(raster.top) + placed.line_y - fitted.layout.ink_top) * s + rect.top;
    // Clamping to the box here means `plot` can index its plane without a bounds check of its own.
    const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(std::floor(gx)), box.left);
    const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(std::floor(gy)), box.top);
    const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(std::ceil(gx + raster.width * s)), box.right);
    const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(std::ceil(gy + raster.height * s)), box.bottom);
    const auto alpha_at = [&](int64_t x, int64_t y) -> float {
      // Neighbours outside the raster count as transparent, so the interpolation fades out at the
      // glyph's edge instead of reading beyond the pixels.
      if (x < 0 || y < 0 || x >= raster.width || y >= raster.height) return 0.0f;
      return static_cast<float>(raster.pixels[static_cast<size_t>(y) * raster.width + static_cast<size_t>(x)] >> 24);
    };
    for (int64_t py = y0; py < y1; ++py) {
      // Pixel centres are mapped back to raster centres. With s = 2 and gy = 10, pixel row 10 maps
      // to -0.25, so a quarter of its weight falls on the empty row -1 and three quarters on row
      // 0.
      const float sy = (static_cast<float>(py) + 0.5f - gy) / s - 0.5f;
      const int64_t iy = static_cast<int64_t>(std::floor(sy));
      const float fy = sy - static_cast<float>(iy);
      for (int64_t px = x0; px < x1; ++px) {
        const float sx = (static_cast<float>(px) + 0.5f - gx) / s - 0.5f;
        const int64_t ix = static_cast<int64_t>(std::floor(sx));
        const float fx = sx - static_cast<float>(ix);
        const float top = alpha_at(ix, iy) * (1 - fx) + alpha_at(ix + 1, iy) * fx;
        const float bottom = alpha_at(ix, iy + 1) * (1 - fx) + alpha_at(ix + 1, iy + 1) * fx;
        const long sample = std::lround(top * (1 - fy) + bottom * fy);
        plot(px, py, static_cast<uint32_t>(std::clamp<long>(sample, 0, 255)));
      }
    }
  }
}

// Fits in up to two layouts: one at a cap height guessed from the rectangle's height, then one at
// the height the measured ink calls for. The remaining difference is left to the draw scale.
bool fit_run(size_t index, const PreparedArtworkRun& prepared, const PixelRect& rect,
             const GlyphSetSource& glyph_sets, FittedRun& fitted, std::string& error) {
  const auto line_feeds = static_cast<float>(std::count(prepared.text.begin(), prepared.text.end(), '\n'));
  // The guess allows one cap height plus 1.2 for each line feed: a rectangle 110 pixels high with
  // one line feed gives 110 / 2.2 = 50.
  float cap_height = std::clamp((rect.bottom - rect.top) / (1.2f * line_feeds + 1.0f), kMinCapHeight, kMaxCapHeight);
  const auto lay_out = [&](float cap) {
    std::string reason;
    if (!glyph_sets(index, cap, fitted.glyphs, reason) ||
        !layout_artwork_run_lines(prepared.text, fitted.glyphs, cap, fitted.layout, reason)) {
      error = run_error(index, reason);
      return false;
    }
    return true;
  };
  const auto scale = [&] {
    // The smaller ratio wins, so the ink fits both the height and the width.
    return std::min((rect.bottom - rect.top) / (fitted.layout.ink_bottom - fitted.layout.ink_top),
                    (rect.right - rect.left) / fitted.layout.widest_line);
  };
  if (!lay_out(cap_height)) return false;
  // Without ink there is nothing to measure, so this must come before the ratios are taken. The
  // scale stays 0 and the caller skips the run.
  if (!fitted.layout.has_ink) return true;
  float s = scale();
  // A guess of 40 that measures at scale 0.5 is laid out again at 20, which brings the scale close
  // to 1 and the glyphs close to their drawn size. At the clamp limits the scale carries the rest.
  const float fitting = std::clamp(cap_height * s, kMinCapHeight, kMaxCapHeight);
  if (std::fabs(fitting - cap_height) > kRefitThreshold) {
    cap_height = fitting;
    if (!lay_out(cap_height)) return false;
    if (fitted.layout.has_ink) s = scale();
  }
  // A rectangle of zero or negative size ends up here, as does an ink extent that yields an
  // infinity or NaN.
  if (!std::isfinite(s) || !(s > 0)) {
    error = "run " + std::to_string(index) + ": invalid text fit";
    return false;
  }
  fitted.scale = s;
  return true;
}

// Darkens the layer under the run by its outline or drop shadow.
void draw_effect(const FittedRun& fitted, const PixelRect& rect, const ArtworkTextRun& run, float scale,
                 const Box& layer_box, ArtworkTextLayer& layer) {
  const TextEffectParameters effect = text_effect_parameters(run.decoration, scale);
  // The margin matches the one used to size the layer. `clip` bounds the box on the left and top
  // only by 0, so the layer's own left and top edges are applied next.
  const Box box = clip(grown(rect, effect.margin + 1), layer_box.right, layer_box.bottom);
  const Box inside{std::max(box.left, layer_box.left), std::max(box.top, layer_box.top), box.right, box.bottom};
  if (inside.empty()) return;
  const uint32_t width = static_cast<uint32_t>(inside.right - inside.left);
  const uint32_t height = static_cast<uint32_t>(inside.bottom - inside.top);
  std::vector<uint8_t> coverage(static_cast<size_t>(width) * height, 0);
  draw_glyphs(fitted, rect, run.alignment, inside, [&](int64_t x, int64_t y, uint32_t c) {
    uint8_t& pixel = coverage[static_cast<size_t>(y - inside.top) * width + static_cast<size_t>(x - inside.left)];
    // Overlapping glyphs combine without exceeding 255: 128 over 128 gives (127 * 128 + 127) / 255
    // + 128 = 192.
    pixel = static_cast<uint8_t>(((255 - c) * pixel + 127) / 255 + c);
  });
  const std::vector<uint8_t> mask = apply_text_effect_mask(coverage, width, height, run.decoration, scale);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t value = mask[static_cast<size_t>(y) * width + x];
      if (value == 0) continue;
      uint32_t& pixel = layer.pixels[static_cast<size_t>(inside.top + y - layer_box.top) * layer.width +
                                     static_cast<size_t>(inside.left + x - layer_box.left)];
      // The source colour 0 is black, and the mask value alone decides how much of it lands on the
      // pixel.
      pixel = blend_over(pixel, 0, value);
    }
  }
}

}  // namespace

bool compose_artwork_text(const std::vector<PreparedArtworkRun>& runs, uint32_t output_width,
                          uint32_t output_height, const GlyphSetSource& glyph_sets, ArtworkTextLayer& layer,
                          std::string& error) {
  // Emptied up front, so a failing run leaves the caller with an empty layer and not an old one.
  layer = ArtworkTextLayer{};
  const CanvasMapping mapping = artwork_canvas_mapping(output_width, output_height);
  Box bounds{0, 0, 0, 0};
  for (const PreparedArtworkRun& prepared : runs) {
    if (!has_visible_text(prepared.text)) continue;
    // An unknown decoration on a visible run throws from here, before the layer is allocated.
    const int64_t margin = 1 + text_effect_parameters(prepared.run->decoration, mapping.scale).margin;
    const Box box = clip(grown(pixel_rect(prepared.run->rect, mapping), margin), output_width, output_height);
    if (box.empty()) continue;
    // The first box replaces the empty bounds; a union with them would stretch the layer to the
    // image's top left corner.
    bounds = bounds.empty() ? box
                            : Box{std::min(bounds.left, box.left), std::min(bounds.top, box.top),
                                  std::max(bounds.right, box.right), std::max(bounds.bottom, box.bottom)};
  }
  // With no visible text inside the output this succeeds without asking for a single glyph set.
  if (bounds.empty()) return true;

  ArtworkTextLayer built;
  built.origin_x = static_cast<uint32_t>(bounds.left);
  built.origin_y = static_cast<uint32_t>(bounds.top);
  built.width = static_cast<uint32_t>(bounds.right - bounds.left);
  built.height = static_cast<uint32_t>(bounds.bottom - bounds.top);
  built.pixels.assign(static_cast<size_t>(built.width) * built.height, 0);
  for (size_t index = 0; index < runs.size(); ++index) {
    const PreparedArtworkRun& prepared = runs[index];
    // Only empty text is skipped here. A run of spaces, or one outside the image, is still laid
    // out once a layer exists, so its failure still fails the call. `index` counts skipped runs
    // too, which keeps error messages in step with `runs`.
    if (prepared.text.empty()) continue;
    const ArtworkTextRun& run = *prepared.run;
    const PixelRect rect = pixel_rect(run.rect, mapping);
    FittedRun fitted;
    if (!fit_run(index, prepared, rect, glyph_sets, fitted, error)) return false;
    if (!fitted.layout.has_ink) continue;
    // The effect goes down before the run's own glyphs, which then cover it.
    if (run.decoration != kPlainText) draw_effect(fitted, rect, run, mapping.scale, bounds, built);
    const uint32_t colour_alpha = run.color >> 24;
    draw_glyphs(fitted, rect, run.alignment, bounds, [&](int64_t x, int64_t y, uint32_t sample) {
      uint32_t& pixel = built.pixels[static_cast<size_t>(y - bounds.top) * built.width +
                                     static_cast<size_t>(x - bounds.left)];
      // The run's alpha scales the glyph coverage: a sample of 128 at colour alpha 128 blends with
      // (16384 + 127) / 255 = 64.
      pixel = blend_over(pixel, run.color, (sample * colour_alpha + 127) / 255);
    });
  }
  layer = std::move(built);
  return true;
}

}  // namespace vorla::artwork
