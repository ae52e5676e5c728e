/*
 * Table-driven tests for the image rules: descriptions, encoded sizes, format blocks and transfer
 * regions. Each test walks a local table, passes each row to one function and compares the outcome
 * with the values stored in that row. Verdicts are compared by code, message text and index, so
 * rewording a refusal breaks these tests as surely as changing a limit. In these tables code 12
 * marks an overflow of bytes or coordinates, while 9 and 11 mark other refusals. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "runtime/ir/shared_checks.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir {
namespace {

using fixtures::image_description;

// One row of the description table: the name appears only in failure output, and a code of 0 means
// the description must be accepted.
struct DescriptionCase {
  const char* name;
  ImageDescription description;
  int code;
  const char* message;
};

// The longest mip chain has one level for each halving of the larger side down to 1. 1024 gives 11
// levels, and 1000 gives 10 (1000, 500, 250, 125, 62, 31, 15, 7, 3, 1) whatever the smaller side
// is.
TEST(ImageDescriptionCheck, ShapesFormatsAndUsages) {
  const char* const invalid = "Invalid semantic image description";
  const char* const mip_shape = "Image mip/sample shape is invalid";
  ImageDescription bad_format = image_description(4, 4);
  // Format codes 0 to 8 have a block layout and 9 is the first without one. The value must be set
  // before the table is built, because the table stores a copy of this description.
  bad_format.format = static_cast<ImageFormat>(9);
  // Byte extents are limited to 64 bits at three stages: one level, the sum of the levels, then
  // faces or samples. A 2^30 square at 4 bytes a pixel takes 2^62 bytes, which fits, but six cube
  // faces do not. Likewise 2^30 x 2^29 takes 2^61 bytes, and 16 samples raise that to 2^65.
  const DescriptionCase cases[] = {
      {"1024 square with the full chain", image_description(1024, 1024, 11), 0, ""},
      {"1024 square with one level too many", image_description(1024, 1024, 12), 11, mip_shape},
      {"1000 x 3 chain follows the larger side", image_description(1000, 3, 10), 0, ""},
      {"1000 x 3 with 11 levels", image_description(1000, 3, 11), 11, mip_shape},
      {"1 x 1 with two levels", image_description(1, 1, 2), 11, mip_shape},
      {"multisampled with two levels", image_description(64, 64, 2, ImageFormat::A8R8G8B8, 3, 4), 11, mip_shape},
      {"256 square cube", image_description(256, 256, 9, ImageFormat::Dxt5, 1, 1, kImageTypeCube), 0, ""},
      {"256 x 128 cube", image_description(256, 128, 1, ImageFormat::A8R8G8B8, 1, 1, kImageTypeCube), 9,
       "Cube images require square single-sample faces"},
      {"multisampled cube", image_description(64, 64, 1, ImageFormat::A8R8G8B8, 3, 2, kImageTypeCube), 9,
       "Cube images require square single-sample faces"},
      {"unknown format", bad_format, 9, invalid},
      {"zero width", image_description(0, 4), 9, invalid},
      {"zero height", image_description(4, 0), 9, invalid},
      {"zero levels", image_description(4, 4, 0), 9, invalid},
      {"image type 2", image_description(4, 4, 1, ImageFormat::A8R8G8B8, 1, 1, 2), 9, invalid},
      {"three samples", image_description(4, 4, 1, ImageFormat::A8R8G8B8, 1, 3), 9, invalid},
      {"128 samples", image_description(4, 4, 1, ImageFormat::A8R8G8B8, 1, 128), 9, invalid},
      {"64 samples", image_description(4, 4, 1, ImageFormat::A8R8G8B8, 3, 64), 0, ""},
      {"zero samples", image_description(4, 4, 1, ImageFormat::A8R8G8B8, 1, 0), 9, invalid},
      {"no usage", image_description(4, 4, 1, ImageFormat::A8R8G8B8, 0), 9, invalid},
      {"usage 32", image_description(4, 4, 1, ImageFormat::A8R8G8B8, 32), 9, invalid},
      {"colour format as depth attachment", image_description(4, 4, 1, ImageFormat::X8R8G8B8, 4), 9,
       "Color format cannot be a depth attachment"},
      {"depth format as colour attachment", image_description(4, 4, 1, ImageFormat::D24S8, 2), 9,
       "Depth format cannot be a color attachment"},
      {"depth attachment", image_description(640, 480, 1, ImageFormat::D32, 5, 4), 0, ""},
      {"DXT1 colour attachment", image_description(64, 64, 1, ImageFormat::Dxt1, 2), 9,
       "Block-compressed images cannot be multisampled/color attachments"},
      {"multisampled DXT3", image_description(64, 64, 1, ImageFormat::Dxt3, 1, 2), 9,
       "Block-compressed images cannot be multisampled/color attachments"},
      {"DXT1 not a multiple of four", image_description(5, 3, 3, ImageFormat::Dxt1), 0, ""},
      // Level 0 alone fits 64 bits (just under 2^64); level 1 pushes the sum over.
      {"mip chain sum overflows", image_description(2147483647, 2147483647, 2), 12,
       "Image mip chain byte extent overflows"},
      {"one level too large to encode", image_description(0xFFFFFFFF, 0xFFFFFFFF, 1), 12,
       "Encoded image byte extent overflows"},
      {"six cube faces overflow",
       image_description(1u << 30, 1u << 30, 1, ImageFormat::A8R8G8B8, 1, 1, kImageTypeCube), 12,
       "Image layer/sample byte extent overflows"},
      {"samples overflow", image_description(1u << 30, 1u << 29, 1, ImageFormat::A8R8G8B8, 3, 16), 12,
       "Image layer/sample byte extent overflows"},
  };
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is -1 because these verdicts concern the whole image and name no element.
    EXPECT_VERDICT(validate_image_description(c.description), c.code, c.message, -1);
  }
}

TEST(ImageLayoutCheck, EncodedSizesRoundUpToBlocks) {
  struct Case {
    ImageFormat format;
    std::uint32_t width, height;
    // Rows are counted in blocks, so for a block-compressed format block_rows is smaller than the
    // height in pixels.
    std::uint64_t row_bytes, block_rows, total;
  };
  // Partial blocks count as whole ones. Dxt5 at 8 x 9 is 2 blocks across at 16 bytes, so 32 bytes
  // a row, and 9 pixel rows need 3 block rows, 96 bytes in total. The last row proves that
  // row_bytes is wider than 32 bits: 0xFFFFFFFF pixels of 4 bytes would otherwise be cut to
  // 0xFFFFFFFC.
  const Case cases[] = {
      {ImageFormat::A8R8G8B8, 3, 5, 12, 5, 60},
      {ImageFormat::V8U8, 7, 1, 14, 1, 14},
      {ImageFormat::Dxt1, 5, 3, 16, 1, 16},
      {ImageFormat::Dxt5, 8, 9, 32, 3, 96},
      {ImageFormat::D16, 640, 480, 1280, 480, 614400},
      {ImageFormat::A8R8G8B8, 0xFFFFFFFF, 1, 0x3FFFFFFFCull, 1, 0x3FFFFFFFCull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.format) << " " << c.width << "x" << c.height);
    ImageLayout layout;
    EXPECT_VERDICT(validate_image_layout(c.format, c.width, c.height, layout), 0, "", -1);
    EXPECT_EQ(layout.row_bytes, c.row_bytes);
    EXPECT_EQ(layout.block_rows, c.block_rows);
    EXPECT_EQ(layout.total_bytes, c.total);
  }
}

// A caller may keep using its earlier layout after a refusal, so no field may be written before
// the whole check has passed. The overflow row matters most here: its row size and row count both
// fit in 64 bits, and only their product, close to 2^66, fails.
TEST(ImageLayoutCheck, RefusalsLeaveTheLayoutUntouched) {
  struct Case {
    ImageFormat format;
    std::uint32_t width, height;
    int code;
    const char* message;
  };
  // A zero extent is refused with 11 here, while validate_image_description refuses it with 9.
  const Case cases[] = {
      {static_cast<ImageFormat>(9), 4, 4, 11, "Invalid image format or extent"},
      {ImageFormat::A8R8G8B8, 0, 4, 11, "Invalid image format or extent"},
      {ImageFormat::A8R8G8B8, 4, 0, 11, "Invalid image format or extent"},
      {ImageFormat::A8R8G8B8, 0xFFFFFFFF, 0xFFFFFFFF, 12, "Encoded image byte extent overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Three different non-zero values, so a cleared, partly written or swapped field shows up.
    ImageLayout layout{1, 2, 3};
    EXPECT_VERDICT(validate_image_layout(c.format, c.width, c.height, layout), c.code, c.message, -1);
    EXPECT_EQ(layout.row_bytes, 1u);
    EXPECT_EQ(layout.block_rows, 2u);
    EXPECT_EQ(layout.total_bytes, 3u);
  }
}

TEST(FormatBlocks, TableOfTheNineFormats) {
  struct Case {
    // The code is a raw byte so that the table can hold values that name no format. One block
    // value serves for both width and height, as blocks are square.
    std::uint8_t code;
    std::uint32_t block, bytes;
    bool depth, stencil, alpha_ignored;
  };
  // Codes 9 and 255 must give a block of zero size with no flags set, which lets a caller
  // recognise an unknown format without a separate range check.
  const Case cases[] = {
      {0, 1, 4, false, false, false}, {1, 1, 4, false, false, true},
      {2, 1, 2, false, false, false}, {3, 4, 8, false, false, false},
      {4, 4, 16, false, false, false}, {5, 4, 16, false, false, false},
      {6, 1, 2, true, false, false},  {7, 1, 4, true, true, false},
      {8, 1, 4, true, false, false},  {9, 0, 0, false, false, false},
      {255, 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    // Without the cast the byte would be printed as a character instead of a number.
    SCOPED_TRACE(int(c.code));
    const FormatBlock block = describe_format_block(static_cast<ImageFormat>(c.code));
    EXPECT_EQ(block.block_width, c.block);
    EXPECT_EQ(block.block_height, c.block);
    EXPECT_EQ(block.bytes_per_block, c.bytes);
    EXPECT_EQ(block.depth, c.depth);
    EXPECT_EQ(block.stencil, c.stencil);
    EXPECT_EQ(block.alpha_ignored, c.alpha_ignored);
  }
}

// Emptiness and coordinate overflow are refused with or without the pitch check; the row fields
// count only when it is on.
TEST(ImageRegionCheck, ExtentCoordinatesAndPitch) {
  struct Case {
    const char* name;
    // After the first two values the initialisers run x, y, width, height, row_bytes, row_pitch,
    // row_count.
    ImageRegion region;
    bool pitch_checked;
    int code;
    const char* message;
  };
  const char* const pitch = "Invalid image row pitch";
  // The end of a region, offset plus size, must itself fit in 32 bits: 0xFFFFFFFE + 1 passes, but
  // 0xFFFFFFFF + 1 is refused although the last pixel it touches is still addressable. With the
  // pitch check on, row_bytes must not be zero, row_pitch must be at least row_bytes, and
  // row_count may not exceed the height, where 0 stands for the full height.
  const Case cases[] = {
      {"plain region", {0, 0, 4, 4, 8, 8, 0, 0, 0}, false, 0, ""},
      {"row fields ignored without pitch check", {0, 0, 0, 0, 8, 8, 0, 0, 99}, false, 0, ""},
      {"pitched upload", {0, 0, 0, 0, 8, 8, 32, 64, 8}, true, 0, ""},
      {"zero row count means height", {0, 0, 0, 0, 8, 8, 32, 32, 0}, true, 0, ""},
      {"zero width", {0, 0, 0, 0, 0, 8, 32, 32, 0}, true, 11, "Empty image transfer region"},
      {"zero height", {0, 0, 0, 0, 8, 0, 32, 32, 0}, false, 11, "Empty image transfer region"},
      {"ends on the last coordinate", {0, 0, 0xFFFFFFFE, 0, 1, 1, 0, 0, 0}, false, 0, ""},
      {"ends at 2^32", {0, 0, 0xFFFFFFFF, 0, 1, 1, 0, 0, 0}, false, 12,
       "Image transfer coordinates overflow"},
      {"x passes 2^32", {0, 0, 0xFFFFFFFF, 0, 2, 1, 0, 0, 0}, false, 12,
       "Image transfer coordinates overflow"},
      {"y passes 2^32", {0, 0, 0, 0x80000000, 1, 0x80000000, 0, 0, 0}, true, 12,
       "Image transfer coordinates overflow"},
      {"zero row bytes", {0, 0, 0, 0, 8, 8, 0, 32, 0}, true, 11, pitch},
      {"pitch below row bytes", {0, 0, 0, 0, 8, 8, 32, 31, 0}, true, 11, pitch},
      {"more rows than height", {0, 0, 0, 0, 8, 8, 32, 32, 9}, true, 11, pitch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_image_region(c.region, c.pitch_checked), c.code, c.message, -1);
  }
}

}  // namespace
}  // namespace vorla::ir
