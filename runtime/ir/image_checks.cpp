// Image shapes: format blocks, encoded level sizes, descriptions and regions.

#include <array>
#include <bit>

#include "runtime/ir/checked_math.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;

// Looked up by the numeric value of ImageFormat, so the rows must keep that order. Compressed rows
// describe 4x4 blocks: a DXT1 block is 8 bytes for 16 texels.
constexpr std::array<FormatBlock, kImageFormatCount> kFormatBlocks = {{
    {1, 1, 4, false, false, false},  // A8R8G8B8
    {1, 1, 4, false, false, true},   // X8R8G8B8
    {1, 1, 2, false, false, false},  // V8U8
    {4, 4, 8, false, false, false},  // DXT1
    {4, 4, 16, false, false, false}, // DXT3
    {4, 4, 16, false, false, false}, // DXT5
    {1, 1, 2, true, false, false},   // depth 16
    {1, 1, 4, true, true, false},    // depth 24, stencil 8
    {1, 1, 4, true, false, false},   // depth 32
}};
static_assert(kFormatBlocks.size() == 9);

constexpr std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  // value + divisor - 1 could wrap; this form cannot.
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// The longer side decides: 256x64 has bit_width 9, for the levels 256, 128 and so on down to 1.
constexpr std::uint32_t full_mip_chain(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t larger = width > height ? width : height;
  return static_cast<std::uint32_t>(std::bit_width(larger));  // 1 + floor(log2)
}

// Summed in 64 bits because in 32 bits an origin of 4294967295 plus 1 would wrap to 0 and pass.
constexpr bool fits_32(std::uint32_t origin, std::uint32_t extent) {
  return static_cast<std::uint64_t>(origin) + extent <= kU32Max;
}

}  // namespace

FormatBlock describe_format_block(ImageFormat format) {
  const auto code = static_cast<std::uint8_t>(format);
  return code < kFormatBlocks.size() ? kFormatBlocks[code] : FormatBlock{};
}

// Works in whole blocks, rounding partial ones up: a 10x6 DXT1 image has 3 blocks a row, so 24 row
// bytes, 2 block rows and 48 bytes in total. layout is written only on acceptance and keeps its
// old value otherwise.
CommandVerdict validate_image_layout(ImageFormat format, std::uint32_t width, std::uint32_t height,
                                     ImageLayout& layout) {
  const FormatBlock block = describe_format_block(format);
  if (block.bytes_per_block == 0 || width == 0 || height == 0)
    return refuse(kEmptyOrUnfit, "Invalid image format or extent");
  ImageLayout result;
  result.block_rows = ceil_div(height, block.block_height);
  if (!checked_mul(ceil_div(width, block.block_width), block.bytes_per_block, result.row_bytes) ||
      !checked_mul(result.row_bytes, result.block_rows, result.total_bytes))
    return refuse(kOverflow, "Encoded image byte extent overflows");
  layout = result;
  return accept();
}

CommandVerdict validate_image_description(const ImageDescription& description) {
  const FormatBlock block = describe_format_block(description.format);
  const std::uint32_t samples = description.sample_count;
  if (block.bytes_per_block == 0 || description.width == 0 || description.height == 0 ||
      description.mip_levels == 0 || description.image_type > kImageTypeCube ||
      samples == 0 || samples > 64 || !std::has_single_bit(samples) || description.usage == 0 ||
      description.usage > kImageUsageAll)
    return refuse(kOutOfRange, "Invalid semantic image description");
  const bool cube = description.image_type == kImageTypeCube;
  if (cube && (description.width != description.height || samples != 1))
    return refuse(kOutOfRange, "Cube images require square single-sample faces");
  // Besides refusing surplus levels, this bounds the loop below: a 32-bit side allows at most 32
  // levels, so the shifts there never reach 32, which would be undefined.
  if (description.mip_levels > full_mip_chain(description.width, description.height) ||
      (samples > 1 && description.mip_levels != 1))
    return refuse(kEmptyOrUnfit, "Image mip/sample shape is invalid");
  if (!block.depth && (description.usage & kImageUsageDepthAttachment) != 0)
    return refuse(kOutOfRange, "Color format cannot be a depth attachment");
  if (block.depth && (description.usage & kImageUsageColorAttachment) != 0)
    return refuse(kOutOfRange, "Depth format cannot be a color attachment");
  // Read from the block width, so it covers the DXT formats without naming them.
  const bool compressed = block.block_width > 1;
  if (compressed && (samples != 1 || (description.usage & kImageUsageColorAttachment) != 0))
    return refuse(kOutOfRange, "Block-compressed images cannot be multisampled/color attachments");

  std::uint64_t chain_bytes = 0;
  // Each side halves on its own and is held at 1. An A8R8G8B8 image of 8x2 with four levels has
  // sizes 8x2, 4x1, 2x1 and 1x1, for 64 + 16 + 8 + 4 = 92 bytes.
  for (std::uint32_t level = 0; level < description.mip_levels; ++level) {
    const std::uint32_t width = description.width >> level;
    const std::uint32_t height = description.height >> level;
    ImageLayout layout;
    const CommandVerdict verdict =
        validate_image_layout(description.format, width > 0 ? width : 1, height > 0 ? height : 1,
                              layout);
    if (!verdict.accepted()) return verdict;
    if (!checked_add(chain_bytes, layout.total_bytes, chain_bytes))
      return refuse(kOverflow, "Image mip chain byte extent overflows");
  }
  std::uint64_t layer_bytes = 0;
  std::uint64_t total_bytes = 0;
  // Six faces for a cube and one layer otherwise, then one copy per sample. The total is not
  // returned; it is computed to refuse sizes that do not fit in 64 bits.
  if (!checked_mul(chain_bytes, cube ? 6 : 1, layer_bytes) ||
      !checked_mul(layer_bytes, samples, total_bytes))
    return refuse(kOverflow, "Image layer/sample byte extent overflows");
  return accept();
}

CommandVerdict validate_image_region(const ImageRegion& region, bool pitch_checked) {
  if (region.width == 0 || region.height == 0)
    return refuse(kEmptyOrUnfit, "Empty image transfer region");
  if (!fits_32(region.x, region.width) || !fits_32(region.y, region.height))
    return refuse(kOverflow, "Image transfer coordinates overflow");
  // The pitch fields are read only when pitch_checked is set. row_count may be below height, as
  // block-compressed data needs: 8 texel rows of DXT1 are 2 block rows.
  if (pitch_checked && (region.row_bytes == 0 || region.row_pitch < region.row_bytes ||
                        region.row_count > region.height))
    return refuse(kEmptyOrUnfit, "Invalid image row pitch");
  return accept();
}

}  // namespace vorla::ir
