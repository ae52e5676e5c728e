#pragma once
// The arithmetic of baked artwork text: the nominal canvas mapped onto the
// output image, the outline and drop-shadow masks under the text, and the
// straight-alpha blend. Free of platform headers.

#include <cstdint>
#include <vector>

namespace vorla::artwork {

// The nominal 2048 x 576 canvas fitted to the output height and centred
// horizontally: a nominal point (x, y) lands on (scale * x + offset_x,
// scale * y).
struct CanvasMapping {
  float scale;
  float offset_x;
};

CanvasMapping artwork_canvas_mapping(uint32_t output_width, uint32_t output_height);

enum ArtworkTextDecoration : int32_t { kPlainText = 0, kOutlinedText = 1, kShadowedText = 2 };

struct TextEffectParameters {
  int32_t radius = 0;
  int32_t offset = 0;
  int32_t strength = 0;  // 0..255
  int32_t margin = 0;
};

// The effect of a decoration at `scale` output pixels per nominal unit;
// throws std::invalid_argument for a scale that is not finite and positive
// or an unknown decoration.
TextEffectParameters text_effect_parameters(int32_t decoration, float scale);

// The mask that darkens the layer under the text: the coverage dilated by
// a disc (outline) or blurred and shifted (drop shadow), weighted by the
// effect's strength. Throws std::length_error for a plane whose size is not
// width x height or above 16777216 pixels.
std::vector<uint8_t> apply_text_effect_mask(const std::vector<uint8_t>& coverage, uint32_t width,
                                            uint32_t height, int32_t decoration, float scale);

// One pass of a box filter of radius `radius` along rows (`horizontal`) or
// columns; samples outside the plane count as 0.
void box_blur_pass(std::vector<uint8_t>& plane, uint32_t width, uint32_t height, int32_t radius,
                   bool horizontal);

// `source` (its alpha ignored) over the straight-alpha `destination` with
// coverage 0..255.
uint32_t blend_over(uint32_t destination, uint32_t source, uint32_t coverage);

}  // namespace vorla::artwork
