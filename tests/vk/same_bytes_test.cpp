// Byte equality of plain records, the copies of blocks the draws make only
// when they need one, and the conversions kept while their inputs repeat.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "runtime/vk/block_copy.h"
#include "runtime/vk/conversion_memo.h"
#include "runtime/vk/draw_types.h"
#include "runtime/vk/same_bytes.h"

namespace vorla::vk {
namespace {

// Sizes on both sides of each step the comparison takes (64-byte vector
// rows, 32-byte rows, 8-byte words, single bytes) and the draw blocks.
constexpr size_t kSizes[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 129, 752, 1584, 2512, 2608};

TEST(SameBytesTest, EveryDifferingByteIsFoundAtEverySizeAndAlignment) {
  for (size_t size : kSizes) {
    for (size_t shift : {0u, 1u, 3u}) {
      // Each block ends at the end of its own allocation, so a read past it
      // is caught by the sanitisers of the host build.
      std::vector<unsigned char> left(size + shift);
      std::vector<unsigned char> right(size + 5);
      for (size_t i = 0; i < size; ++i) left[shift + i] = right[5 + i] = static_cast<unsigned char>(i * 7 + 1);
      const unsigned char* a = left.data() + shift;
      unsigned char* b = right.data() + 5;
      ASSERT_TRUE(same_bytes(a, b, size)) << "size " << size << " shift " << shift;
      // Every byte of the small blocks; of the draw blocks, enough to land in
      // every lane of every row, and the last one.
      const size_t step = size > 256 ? 13 : 1;
      std::vector<size_t> positions;
      for (size_t at = 0; at < size; at += step) positions.push_back(at);
      if (size != 0) positions.push_back(size - 1);
      for (size_t at : positions) {
        for (int flip : {0x01, 0x80}) {
          b[at] ^= static_cast<unsigned char>(flip);
          EXPECT_FALSE(same_bytes(a, b, size)) << "size " << size << " shift " << shift << " byte " << at;
          b[at] ^= static_cast<unsigned char>(flip);
        }
      }
    }
  }
}

TEST(SameBytesTest, RecordsCompareByTheirBytes) {
  FixedFunctionConstants a;
  init_fixed_function_constants(a);
  FixedFunctionConstants b = a;
  EXPECT_TRUE(same_bytes(a, b));
  b.residency[7].control[3] = 1.0f;  // the last word of the block
  EXPECT_FALSE(same_bytes(a, b));
  // A NaN equals itself byte for byte, so a NaN constant does not force an
  // upload on every draw.
  a.fog_parameters[0] = b.fog_parameters[0] = std::numeric_limits<float>::quiet_NaN();
  b.residency[7].control[3] = a.residency[7].control[3];
  EXPECT_TRUE(same_bytes(a, b));
}

TEST(BlockCopyTest, ACopyIsMadeFromUnalignedBytesOnlyWhenAsked) {
  Constants source;
  init_fixed_function_constants(source);
  source.state.transform[5] = 2.5f;
  source.fixed.stage_colors[1][3] = 0xABCDu;
  std::vector<unsigned char> packet(sizeof(Constants) + 1);
  std::memcpy(packet.data() + 1, &source, sizeof(Constants));

  BlockCopy<Constants> copy;
  EXPECT_FALSE(copy.made());
  Constants& made = copy.make(packet.data() + 1);
  EXPECT_TRUE(copy.made());
  EXPECT_EQ(&made, &copy.value());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&made) % alignof(Constants), 0u);
  EXPECT_TRUE(same_bytes(made, source));
  EXPECT_EQ(made.fixed.stage_colors[1][3], 0xABCDu);
}

// Records compared by their bytes must have none that is not a field: the
// padding is found between fields, after the last one and inside a member
// record, and a gap spelled out as a reserved field is no padding.
struct GapBetween {
  std::uint8_t flag = 0;
  std::uint32_t word = 0;
};
struct GapAfter {
  float value = 0.0f;
  std::uint8_t flag = 0;
};
struct GapInside {
  GapAfter inner;
  std::uint8_t more[4] = {};
};
struct GapSpelledOut {
  std::uint8_t flag = 0;
  std::uint8_t reserved[3] = {};
  std::uint32_t word = 0;
  float value = 0.0f;
};
static_assert(!kPaddingFree<GapBetween> && !kPaddingFree<GapAfter> && !kPaddingFree<GapInside>);
static_assert(kPaddingFree<GapSpelledOut> && kPaddingFree<float[3]> && kPaddingFree<DrawStateA> &&
              kPaddingFree<Constants>);

TEST(ConversionMemoTest, ConvertsAgainOnlyWhenAnInputsBytesChange) {
  struct Plain {
    std::uint32_t word;
    float value;
  };
  int conversions = 0;
  const auto convert = [&](const Plain& a, const Plain& b) {
    ++conversions;
    if (a.word == 0) throw std::invalid_argument("refused");
    return a.word * 10 + b.word;
  };
  ConversionMemo<std::uint32_t, Plain, Plain> memo;
  const Plain one{1, 0.0f};
  const Plain two{2, 0.0f};
  EXPECT_EQ(memo.get(convert, one, two), 12u);
  EXPECT_EQ(memo.get(convert, one, two), 12u);
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(memo.get(convert, one, one), 11u) << "the second input alone changed";
  EXPECT_EQ(memo.get(convert, two, one), 21u) << "the first input alone changed";
  EXPECT_EQ(conversions, 3);
  // A negative zero equals a zero as a float but is another input.
  EXPECT_EQ(memo.get(convert, two, Plain{1, -0.0f}), 21u);
  EXPECT_EQ(conversions, 4);

  // A refused input is refused each time it comes, and leaves nothing kept.
  const Plain refused{0, 0.0f};
  EXPECT_THROW(memo.get(convert, refused, one), std::invalid_argument);
  EXPECT_THROW(memo.get(convert, refused, one), std::invalid_argument);
  EXPECT_EQ(memo.get(convert, two, Plain{1, -0.0f}), 21u);
  EXPECT_EQ(conversions, 7);
}

}  // namespace
}  // namespace vorla::vk
