// The one PE header reader: what it takes from valid PE32 and PE32+ headers,
// and the limits at which it refuses them.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/hooks/pe_headers.h"

namespace vorla {
namespace {

template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Headers at `nt` with `directories` data directories, the export directory
// at 0x1000 of 0x28 bytes and the import directory at 0x2000 of 0x40 bytes.
std::vector<uint8_t> image(bool plus, uint32_t nt = 0x80, uint32_t directories = 16) {
  const uint32_t fixed = plus ? 112 : 96;
  std::vector<uint8_t> bytes(kPeHeaderPage + 64, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put<uint32_t>(bytes, 0x3C, nt);
  std::memcpy(bytes.data() + nt, "PE\0\0", 4);
  put<uint16_t>(bytes, nt + 20, static_cast<uint16_t>(fixed + directories * 8));
  put<uint16_t>(bytes, nt + 22, 0x0122);
  put<uint16_t>(bytes, nt + 24, plus ? kPe32PlusMagic : kPe32Magic);
  put<uint32_t>(bytes, nt + 24 + 56, 0x50000);
  put<uint32_t>(bytes, nt + 24 + fixed - 4, directories);
  if (directories > 0) {
    put<uint32_t>(bytes, nt + 24 + fixed, 0x1000);
    put<uint32_t>(bytes, nt + 24 + fixed + 4, 0x28);
  }
  if (directories > 1) {
    put<uint32_t>(bytes, nt + 24 + fixed + 8, 0x2000);
    put<uint32_t>(bytes, nt + 24 + fixed + 12, 0x40);
  }
  return bytes;
}

TEST(PeHeaders, ValidHeadersOfBothFormats) {
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const std::vector<uint8_t> bytes = image(plus);
    const auto headers = read_pe_headers(bytes.data(), bytes.size());
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->nt_offset, 0x80u);
    EXPECT_EQ(headers->magic, plus ? kPe32PlusMagic : kPe32Magic);
    EXPECT_EQ(headers->slot_width(), plus ? 8u : 4u);
    EXPECT_EQ(headers->characteristics, 0x0122);
    EXPECT_EQ(headers->characteristics_offset, 0x80u + 22);
    EXPECT_EQ(headers->checksum_offset, 0x80u + 24 + 64);
    EXPECT_EQ(headers->size_of_image, 0x50000u);
    EXPECT_EQ(headers->imports.rva, 0x2000u);
    EXPECT_EQ(headers->imports.size, 0x40u);
    EXPECT_EQ(headers->exports.rva, 0x1000u);
    EXPECT_EQ(headers->exports.size, 0x28u);
  }
  // Without an import directory entry the imports are empty, and without
  // any entry the exports too.
  const std::vector<uint8_t> one = image(false, 0x80, 1);
  const auto headers = read_pe_headers(one.data(), one.size());
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->imports.rva, 0u);
  EXPECT_EQ(headers->exports.rva, 0x1000u);
  const std::vector<uint8_t> none = image(false, 0x80, 0);
  const auto bare = read_pe_headers(none.data(), none.size());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->exports.rva, 0u);
  EXPECT_EQ(bare->imports.rva, 0u);
}

TEST(PeHeaders, DamagedHeadersAndTheLimitsAreRefused) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"no MZ", [](std::vector<uint8_t>& b) { b[1] = 'X'; }},
      {"no PE signature", [](std::vector<uint8_t>& b) { b[0x81] = 'X'; }},
      {"another magic", [](std::vector<uint8_t>& b) { put<uint16_t>(b, 0x80 + 24, 0x107); }},
      {"more than 16 directories", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 0x80 + 24 + 92, 17); }},
      {"optional header shorter than its directories",
       [](std::vector<uint8_t>& b) { put<uint16_t>(b, 0x80 + 20, 96 + 15 * 8); }},
      {"header offset past the page", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 0x3C, 0x10000); }},
      {"directories past the page",
       [](std::vector<uint8_t>& b) {
         b = image(false, kPeHeaderPage - 24 - 96 - 16 * 8 + 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = image(false);
    c.damage(bytes);
    EXPECT_FALSE(read_pe_headers(bytes.data(), bytes.size()));
  }
  // The last headers that still fit the page.
  const std::vector<uint8_t> last = image(false, kPeHeaderPage - 24 - 96 - 16 * 8);
  EXPECT_TRUE(read_pe_headers(last.data(), last.size()));
  // Fewer bytes than the headers need, or than the optional header declares.
  const std::vector<uint8_t> whole = image(false);
  EXPECT_FALSE(read_pe_headers(whole.data(), 0x80 + 24));
  EXPECT_FALSE(read_pe_headers(whole.data(), 0x80 + 24 + 223));
  EXPECT_TRUE(read_pe_headers(whole.data(), 0x80 + 24 + 224));
}

}  // namespace
}  // namespace vorla
