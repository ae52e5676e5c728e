/*
 * Works out how strongly the pixels under artwork text are darkened, and blends colours onto
 * straight-alpha pixels. The decoration and scale first become pixel sizes, then a coverage plane
 * is either dilated or blurred and shifted into a mask of the same dimensions. The shadow path
 * blurs its own copy of the plane, so the caller's coverage stays unchanged. No state is kept
 * between calls.
 */
#include "runtime/artwork/text/text_effects.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorla::artwork {
namespace {

constexpr uint64_t kMaxMaskPixels = 16777216;
constexpr int32_t kOutlineStrength = 160;
constexpr int32_t kShadowStrength = 96;
constexpr int kShadowBlurRounds = 3;

uint8_t weighted(uint32_t value, int32_t strength) {
  // Adding 127 before the division rounds to the nearest step: coverage 128 at strength 160 gives
  // (20480 + 127) / 255 = 80.
  return static_cast<uint8_t>((value * static_cast<uint32_t>(strength) + 127) / 255);
}

std::vector<uint8_t> outline_mask(const std::vector<uint8_t>& coverage, uint32_t width, uint32_t height,
                                  const TextEffectParameters& effect) {
  const int32_t r = effect.radius;
  std::vector<uint8_t> mask(coverage.size(), 0);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t largest = 0;
      for (int32_t dy = -r; dy <= r; ++dy) {
        const int64_t sy = y + dy;
        if (sy < 0 || sy >= height) continue;
        for (int32_t dx = -r; dx <= r; ++dx) {
          const int64_t sx = x + dx;
          // The squared distance cuts the square down to a disc. At radius 1 the diagonals drop
          // out, as 1 + 1 > 1, leaving the centre and its four direct neighbours.
          if (sx < 0 || sx >= width || dx * dx + dy * dy > r * r) continue;
          largest = std::max(largest, coverage[static_cast<size_t>(sy * width + sx)]);
        }
      }
      mask[static_cast<size_t>(y * width + x)] = weighted(largest, effect.strength);
    }
  }
  return mask;
}

std::vector<uint8_t> shadow_mask(std::vector<uint8_t> blurred, uint32_t width, uint32_t height,
                                 const TextEffectParameters& effect) {
  for (int round = 0; round < kShadowBlurRounds; ++round) {
    box_blur_pass(blurred, width, height, effect.radius, true);
    box_blur_pass(blurred, width, height, effect.radius, false);
  }
  std::vector<uint8_t> mask(blurred.size(), 0);
  const uint32_t offset = static_cast<uint32_t>(effect.offset);
  // Starting at the offset keeps the unsigned subtractions below from wrapping; the rows and
  // columns before it stay 0.
  for (uint32_t y = offset; y < height; ++y)
    for (uint32_t x = offset; x < width; ++x)
      mask[static_cast<size_t>(y) * width + x] =
          weighted(blurred[static_cast<size_t>(y - offset) * width + (x - offset)], effect.strength);
  return mask;
}

}  // namespace

CanvasMapping artwork_canvas_mapping(uint32_t output_width, uint32_t output_height) {
  // A 1920 x 1080 output gives scale 1.875 and offset (1920 - 3840) / 2 = -960, so on narrow
  // outputs the canvas sides fall outside the image.
  const float scale = static_cast<float>(output_height) / 576.0f;
  return CanvasMapping{scale, (static_cast<float>(output_width) - 2048.0f * scale) * 0.5f};
}

TextEffectParameters text_effect_parameters(int32_t decoration, float scale) {
  if (!std::isfinite(scale) || !(scale > 0)) throw std::invalid_argument("invalid artwork text effect scale");
  switch (decoration) {
    case kPlainText:
      return {};
    case kOutlinedText: {
      // The cap comes before the rounding so that a huge scale can't overflow the integer
      // conversion.
      const int32_t r = std::clamp(static_cast<int32_t>(std::lround(std::min(scale * 0.65f, 3.0f))), 1, 3);
      return {r, 0, kOutlineStrength, r};
    }
    case kShadowedText: {
      const int32_t r = std::clamp(static_cast<int32_t>(std::lround(std::min(scale * 2.0f, 8.0f))), 1, 8);
      // The margin covers the shadow's full reach: three blur rounds spread it by r each and the
      // shift adds another r. Scale 1.875 gives r = 4 and margin 16.
      return {r, r, kShadowStrength, 4 * r};
    }
    default:
      throw std::invalid_argument("unsupported artwork text decoration");
  }
}

std::vector<uint8_t> apply_text_effect_mask(const std::vector<uint8_t>& coverage, uint32_t width,
                                            uint32_t height, int32_t decoration, float scale) {
  const TextEffectParameters effect = text_effect_parameters(decoration, scale);
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (coverage.size() != pixels || pixels > kMaxMaskPixels)
    throw std::length_error("artwork text effect mask exceeds bounds");
  switch (decoration) {
    case kOutlinedText:
      return outline_mask(coverage, width, height, effect);
    case kShadowedText:
      return shadow_mask(coverage, width, height, effect);
    default:
      return std::vector<uint8_t>(coverage.size(), 0);
  }
}

void box_blur_pass(std::vector<uint8_t>& plane, uint32_t width, uint32_t height, int32_t radius,
                   bool horizontal) {
  const uint32_t lines = horizontal ? height : width;
  const uint32_t length = horizontal ? width : height;
  const size_t step = horizontal ? 1 : width;
  const size_t line_step = horizontal ? width : 1;
  const uint32_t window = 2 * static_cast<uint32_t>(radius) + 1;
  std::vector<uint8_t> line(length);
  for (uint32_t l = 0; l < lines; ++l) {
    uint8_t* first = plane.data() + l * line_step;
    // The line is copied first because results overwrite the plane while the window still needs
    // the original samples.
    for (uint32_t i = 0; i < length; ++i) line[i] = first[i * step];
    const auto sample = [&](int64_t i) -> uint32_t { return i < 0 || i >= length ? 0 : line[static_cast<size_t>(i)]; };
    // A running sum over the window centred on each sample.
    uint32_t sum = 0;
    for (int64_t i = -radius; i <= radius; ++i) sum += sample(i);
    for (uint32_t i = 0; i < length; ++i) {
      first[i * step] = static_cast<uint8_t>((sum + window / 2) / window);
      sum += sample(static_cast<int64_t>(i) + radius + 1);
      sum -= sample(static_cast<int64_t>(i) - radius);
    }
  }
}

uint32_t blend_over(uint32_t destination, uint32_t source, uint32_t coverage) {
  // Besides saving work, this keeps `e` at 255 or more, so the division below can't be by zero.
  if (coverage == 0) return destination;
  const uint32_t d = (255 - coverage) * (destination >> 24);
  const uint32_t e = d + 255 * coverage;
  uint32_t result = ((e + 127) / 255) << 24;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t s = (source >> shift) & 0xFF;
    const uint32_t p = (destination >> shift) & 0xFF;
    // Dividing by `e` undoes the alpha weighting. Black at coverage 128 over opaque white has d =
    // 32385 and e = 65025, giving 127 per channel; over a transparent pixel d is 0 and the source
    // colour comes through unchanged.
    result |= ((coverage * s * 255 + p * d + e / 2) / e) << shift;
  }
  return result;
}

}  // namespace vorla::artwork
