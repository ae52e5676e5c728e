/*
 * Runs decode_fvf_layout over one table of codes it must accept and one it must refuse. Accepted
 * codes are compared field by field with a layout worked out by hand, and refused ones must come
 * back with no trace of a partial decode. Both loops also check the texture entries beyond the
 * sets in use.
 */
#include "runtime/core/fvf_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorla {
namespace {

// Offsets and stride are in bytes, texture sizes in floats, and -1 marks an absent element. Both
// vectors need the same length, because the checks index them by the length of texture_offsets.
struct AcceptedCase {
  uint32_t fvf;
  uint32_t stride;
  bool pre_transformed;
  int32_t normal, diffuse, specular;
  std::vector<uint32_t> texture_offsets;
  std::vector<uint32_t> texture_sizes;
};

TEST(FvfLayout, AcceptedCodesGiveTheirLayout) {
  // For 0x142 the position takes bytes 0 to 11, diffuse 4 bytes at 12, and one set of 2 floats
  // starts at 16, so the stride is 16 + 8 = 24. In 0xE40402 the high word holds two format bits
  // per set, lowest set first: 0, 1, 2, 3. The sets take 8, 12, 16 and 4 bytes from offset 12,
  // which ends at 52.
  const AcceptedCase cases[] = {
      {0x142, 24, false, -1, 12, -1, {16}, {2}},
      {0x152, 36, false, 12, 24, -1, {28}, {2}},
      {0x144, 28, true, -1, 16, -1, {20}, {2}},
      {0x10102, 24, false, -1, -1, -1, {12}, {3}},
      {0x002, 12, false, -1, -1, -1, {}, {}},
      {0x004, 16, true, -1, -1, -1, {}, {}},
      {0x1D2, 40, false, 12, 24, 28, {32}, {2}},
      {0x2C4, 40, true, -1, 16, 20, {24, 32}, {2, 2}},
      // Format codes 0..3 give 2, 3, 4 and 1 floats.
      {0xE40402, 52, false, -1, -1, -1, {12, 20, 32, 48}, {2, 3, 4, 1}},
      {0xFFFF0802, 44, false, -1, -1, -1, {12, 16, 20, 24, 28, 32, 36, 40},
       {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "fvf=0x" << std::hex << c.fvf);
    const FvfLayout layout = decode_fvf_layout(c.fvf);
    ASSERT_EQ(layout.valid, 1);
    EXPECT_EQ(layout.stride, c.stride);
    EXPECT_EQ(layout.pre_transformed, c.pre_transformed ? 1 : 0);
    EXPECT_EQ(layout.normal_offset, c.normal);
    EXPECT_EQ(layout.diffuse_offset, c.diffuse);
    EXPECT_EQ(layout.specular_offset, c.specular);
    ASSERT_EQ(layout.texture_set_count, c.texture_offsets.size());
    for (uint32_t i = 0; i < 8; ++i) {
      const bool used = i < c.texture_offsets.size();
      EXPECT_EQ(layout.texture_offsets[i], used ? c.texture_offsets[i] : 0u) << "set " << i;
      EXPECT_EQ(layout.texture_sizes[i], used ? c.texture_sizes[i] : 0u) << "set " << i;
    }
  }
}

TEST(FvfLayout, UnsupportedCodesAreRefusedWithAnEmptyLayout) {
  // Format bits must belong to a declared set: 0x40102 declares one set but fills the bits of the
  // second, while 0x10102 above uses the first set's bits and is accepted.
  const uint32_t refused[] = {
      0x154,      // pre-transformed with a normal
      0x22,       // point size
      0x6,        // blended position
      0x0,        // no position
      0x40102,    // format bits for a set the code does not have
      0x103,      // bit 0x1
      0x1142,     // top bits of the low word
      0x8142,     // top bits of the low word
      0x902,      // nine texture sets
      0x00010002, // format bits with no texture set
  };
  for (const uint32_t fvf : refused) {
    SCOPED_TRACE(testing::Message() << "fvf=0x" << std::hex << fvf);
    const FvfLayout layout = decode_fvf_layout(fvf);
    EXPECT_EQ(layout.valid, 0);
    EXPECT_EQ(layout.stride, 0u);
    // Absence is -1 and not 0, since 0 is itself a possible byte offset.
    EXPECT_EQ(layout.normal_offset, -1);
    EXPECT_EQ(layout.diffuse_offset, -1);
    EXPECT_EQ(layout.specular_offset, -1);
    EXPECT_EQ(layout.texture_set_count, 0u);
    for (uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(layout.texture_offsets[i], 0u);
      EXPECT_EQ(layout.texture_sizes[i], 0u);
    }
  }
}

}  // namespace
}  // namespace vorla
