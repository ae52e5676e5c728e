// Finding the game's comic control hit test in an image's executable
// sections, and the trampoline that keeps it callable.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/artwork/pages/comic_hit_test.h"
#include "runtime/fixes/module_image.h"
#include "tests/artwork/pages/hit_test_bytes.h"
#include "tests/support/fixtures/pe_image_builder.h"
#include "tests/support/low_memory.h"

namespace vorla::artwork {
namespace {

using testing::LowImage;
using testing::PeFormat;
using testing::PeImageBuilder;

constexpr uint32_t kImageSize = 0x4000;
constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kData = 0x2000;
constexpr uint32_t kCodeFlags = 0x60000020;  // code, execute, read
constexpr uint32_t kDataFlags = 0x40000040;  // initialised data, read

// Copies without any check and always reports success, so the image must be mapped wherever it is
// read.
bool read_directly(const void* address, void* out, size_t length) {
  std::memcpy(out, address, length);
  return true;
}

// The cases below rely on this length to alter the last byte and to place the test flush with the
// section's end.
TEST(ComicHitTest, TestBytesAreTheGamesLength) { EXPECT_EQ(test::hit_test_bytes().size(), kComicHitTestLength); }

TEST(ComicHitTest, FoundOnlyWhereItStandsOnceInExecutableCode) {
  const std::vector<uint8_t> hit_test = test::hit_test_bytes();
  // A relative call's displacement depends on where the code was linked, so the search must accept
  // any four bytes there.
  std::vector<uint8_t> other_call = hit_test;
  for (uint32_t i = 0; i < 4; ++i) other_call.at(test::kCallDisplacement + i) = static_cast<uint8_t>(0xA0 + i);
  // Altering the last byte, and below the first, shows that the comparison reaches both ends.
  std::vector<uint8_t> last_byte_differs = hit_test;
  last_byte_differs.at(kComicHitTestLength - 1) = 0x01;
  std::vector<uint8_t> first_byte_differs = hit_test;
  first_byte_differs.at(0) = 0x8B;
  struct Placement {
    uint32_t rva;
    const std::vector<uint8_t>* bytes;
  };
  struct Case {
    const char* what;
    std::vector<Placement> placements;
    bool found;
  };
  // The end case puts the last byte at 0x17FF, the final byte of the section, so a scan that stops
  // one position early misses it. "twice" mixes two displacements, and both copies still count as
  // matches. A copy in .rdata neither counts as a match nor makes the one in code ambiguous.
  const Case cases[] = {
      {"once", {{kCode + 0x100, &hit_test}}, true},
      {"once, another call displacement", {{kCode + 0x100, &other_call}}, true},
      {"at the code section's very end", {{kCode + 0x800 - kComicHitTestLength, &hit_test}}, true},
      {"twice", {{kCode + 0x100, &hit_test}, {kCode + 0x300, &other_call}}, false},
      {"once in code, once in data", {{kCode + 0x100, &hit_test}, {kData + 0x100, &hit_test}}, true},
      {"only in data", {{kData + 0x100, &hit_test}}, false},
      {"last byte differs", {{kCode + 0x100, &last_byte_differs}}, false},
      {"first byte differs", {{kCode + 0x100, &first_byte_differs}}, false},
      {"nowhere", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeImageBuilder builder(PeFormat::Native, kImageSize);
    builder.add_section(".text", kCode, 0x800, kCodeFlags).add_section(".rdata", kData, 0x800, kDataFlags);
    for (const Placement& placement : c.placements) builder.put(placement.rva, *placement.bytes);
    const LowImage image(builder.bytes());
    ASSERT_TRUE(image.ok());
    LoadedModuleImage loaded;
    ASSERT_TRUE(fixes::open_module_image(loaded, image.base(), read_directly));
    const uint8_t* found = find_comic_hit_test(loaded);
    if (c.found) {
      // The expected address is that of the first placement, so a case with several must list the
      // one in code first.
      EXPECT_EQ(found, image.base() + c.placements.front().rva);
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
}

TEST(ComicHitTest, TrampolineRunsTheMovedLoadThenJumpsBack) {
  // The moved load takes 6 bytes and the jump 5, so the displacement counts from 0x7000000B:
  // 0x00401006 - 0x7000000B is 0x90400FFB modulo 2^32, stored low byte first as FB 0F 40 90.
  const auto bytes = encode_comic_hit_trampoline(0x70000000, 0x00401006);
  ASSERT_TRUE(bytes.has_value());
  // mov al, [ecx + 0x709]; jmp 0x00401006 (displacement from 0x7000000B).
  const std::array<uint8_t, 11> expected{0x8A, 0x81, 0x09, 0x07, 0x00, 0x00, 0xE9, 0xFB, 0x0F, 0x40, 0x90};
  EXPECT_EQ(*bytes, expected);
  // Only a 64-bit address can lie this far away. The distance exceeds the 2 GB that a signed
  // 32-bit displacement reaches, so the encoder must give no bytes rather than a truncated jump.
  if (sizeof(void*) == 8) {
    EXPECT_FALSE(encode_comic_hit_trampoline(0x7FFF00000000, 0x00401006).has_value());
  }
}

}  // namespace
}  // namespace vorla::artwork
