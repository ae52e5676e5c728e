// Opening module images, their section view, span checks and the unique
// code reference search, on images built byte by byte and placed below
// 4 GiB (the game's code addresses are 4-byte words).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "runtime/fixes/game_word.h"
#include "runtime/fixes/module_image.h"
#include "tests/support/fixtures/pe_image_builder.h"
#include "tests/support/low_memory.h"

namespace vorla::fixes {
namespace {

using testing::LowImage;
using testing::PeFormat;
using testing::PeImageBuilder;

// Builds small PE images with PeImageBuilder, places them below 4 GiB through LowImage and checks
// what opening, the section view and the searches make of them. Header damage is done in the
// builder before the image is placed; pointers and searched words are written into the placed
// image afterwards. Tests that need an open image take it from opened, whose result points into
// the placed bytes, so the LowImage has to outlive it. The case tables pair a change with the
// expected outcome, and SCOPED_TRACE names the case that failed.
constexpr uint32_t kFixtureImageSize = 0x4000;
constexpr uint32_t kTextSection = 0x1000;
constexpr uint32_t kRdataSection = 0x2000;
constexpr uint32_t kDataSection = 0x3000;
constexpr uint32_t kCodeFlags = 0x60000020;      // code, execute, read
constexpr uint32_t kReadOnlyFlags = 0x40000040;  // initialised data, read
constexpr uint32_t kWritableFlags = 0xC0000040;  // initialised data, read, write
constexpr uint32_t kNtHeaders = PeImageBuilder::kHeaderOffset;

// The images lie in this process's memory: a plain copy is the reader.
bool read_directly(const void* address, void* out, size_t length) {
  // No bounds are kept here, so the code under test has to ask only for bytes inside the placed
  // image.
  std::memcpy(out, address, length);
  return true;
}

PeImageBuilder three_section_image() {
  PeImageBuilder builder(PeFormat::Native, kFixtureImageSize);
  // Each section begins on its own 0x1000 boundary and is shorter than that, so unclaimed bytes
  // follow it: .data covers 0x3000 to 0x33FF, and a word at 0x3400 is in the image but in no
  // section.
  builder.add_section(".text", kTextSection, 0x800, kCodeFlags)
      .add_section(".rdata", kRdataSection, 0x400, kReadOnlyFlags)
      .add_section(".data", kDataSection, 0x400, kWritableFlags);
  return builder;
}

LoadedModuleImage opened(const LowImage& image) {
  LoadedModuleImage loaded;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // after a failed open the test goes on with whatever the result then holds.
  EXPECT_TRUE(open_module_image(loaded, image.base(), read_directly));
  return loaded;
}

TEST(ModuleImage, OpensOnlyImagesWhoseHeadersHold) {
  // The optional header follows the 4-byte PE signature and the 20-byte file header; its
  // SizeOfImage field lies 56 bytes in.
  const uint32_t optional = kNtHeaders + 24;
  struct Case {
    const char* what;
    std::function<void(PeImageBuilder&)> change;
    bool opens;
  };
  // The field at 0x3C gives the PE header's offset, and 0x100001 is one byte over 1 MiB. The magic
  // 0x0107 is neither PE32's 0x10B nor PE32+'s 0x20B. Sizes 247 and 248 stand on either side of
  // the smallest image accepted, and 256 MiB is already too large; these three change only the
  // stated size, not the number of bytes placed.
  const Case cases[] = {
      {"well formed", [](PeImageBuilder&) {}, true},
      {"no MZ", [](PeImageBuilder& b) { b.put(0, {'Z', 'M'}); }, false},
      {"header offset 0x100001", [](PeImageBuilder& b) { b.put_u32(0x3C, 0x100001); }, false},
      {"no PE signature", [](PeImageBuilder& b) { b.put(kNtHeaders, {'P', 'F', 0, 0}); }, false},
      {"another magic", [](PeImageBuilder& b) { b.put(optional, {0x07, 0x01}); }, false},
      {"image of 247 bytes", [=](PeImageBuilder& b) { b.put_u32(optional + 56, 247); }, false},
      {"image of 248 bytes", [=](PeImageBuilder& b) { b.put_u32(optional + 56, 248); }, true},
      {"image of 256 MiB", [=](PeImageBuilder& b) { b.put_u32(optional + 56, 256u << 20); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeImageBuilder builder = three_section_image();
    c.change(builder);
    const LowImage image(builder.bytes());
    ASSERT_TRUE(image.ok());
    // Marker values that a successful open cannot leave behind, so a write to base or size on
    // failure shows. The address 1 is only compared, not read.
    const LoadedModuleImage untouched{reinterpret_cast<const uint8_t*>(1), 7, nullptr};
    LoadedModuleImage loaded = untouched;
    EXPECT_EQ(open_module_image(loaded, image.base(), read_directly), c.opens);
    if (c.opens) {
      EXPECT_EQ(loaded.base, image.base());
      EXPECT_EQ(loaded.nt_headers, image.base() + kNtHeaders);
    } else {
      EXPECT_EQ(loaded.base, untouched.base);  // left as it was
      EXPECT_EQ(loaded.size, untouched.size);
    }
  }
  LoadedModuleImage loaded;
  // read_directly would copy from address zero here, so a null base has to be refused before the
  // first read.
  EXPECT_FALSE(open_module_image(loaded, nullptr, read_directly));
  // The image is good, so only the reader's own failure can cause the refusal.
  const auto unreadable = [](const void*, void*, size_t) { return false; };
  const LowImage image(three_section_image().bytes());
  EXPECT_FALSE(open_module_image(loaded, image.base(), unreadable));
}

TEST(ModuleImage, ViewTakesTheLastCodeAndTheFirstReadOnlySection) {
  PeImageBuilder builder(PeFormat::Native, kFixtureImageSize);
  // The two .text sections differ in address and size, as do the two .rdata ones, so the checks
  // below tell which was taken: 0x1800 with 0x300 bytes for code, 0x2000 with 0x200 bytes for
  // read-only data.
  builder.add_section(".text", kTextSection, 0x400, kCodeFlags)
      .add_section(".rdata", kRdataSection, 0x200, kReadOnlyFlags)
      .add_section(".text", kTextSection + 0x800, 0x300, kCodeFlags)
      .add_section(".rdata", kRdataSection + 0x800, 0x100, kReadOnlyFlags);
  const LowImage image(builder.bytes());
  ASSERT_TRUE(image.ok());
  const std::optional<ModuleImageView> view = module_image_view(opened(image));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->base, image.base());
  EXPECT_EQ(view->image_size, kFixtureImageSize);
  EXPECT_EQ(view->section(kCodeSection).rva, kTextSection + 0x800);
  EXPECT_EQ(view->section(kCodeSection).size, 0x300u);
  EXPECT_EQ(view->section(kReadOnlyDataSection).rva, kRdataSection);
  EXPECT_EQ(view->section(kReadOnlyDataSection).size, 0x200u);
}

TEST(ModuleImage, ViewIsUnusableWithoutItsSectionsOrWithAForeignMachine) {
  struct Case {
    const char* what;
    std::function<void(PeImageBuilder&)> build;
  };
  // A section with no size, or code at offset zero, counts as absent even though its name and
  // flags are right.
  const Case cases[] = {
      {"read-only data without size",
       [](PeImageBuilder& b) {
         b.add_section(".text", kTextSection, 0x400, kCodeFlags)
             .add_section(".rdata", kRdataSection, 0, kReadOnlyFlags);
       }},
      {"no read-only data", [](PeImageBuilder& b) { b.add_section(".text", kTextSection, 0x400, kCodeFlags); }},
      {"code without size",
       [](PeImageBuilder& b) {
         b.add_section(".text", kTextSection, 0, kCodeFlags).add_section(".rdata", kRdataSection, 0x10, kReadOnlyFlags);
       }},
      {"code at offset zero",
       [](PeImageBuilder& b) {
         b.add_section(".text", 0, 0x400, kCodeFlags).add_section(".rdata", kRdataSection, 0x10, kReadOnlyFlags);
       }},
      {"names only almost alike",
       [](PeImageBuilder& b) {
         // Both names are prefixes of the wanted ones, so a comparison that stops at the end of
         // the shorter name would take them.
         b.add_section(".tex", kTextSection, 0x400, kCodeFlags)
             .add_section(".rdat", kRdataSection, 0x10, kReadOnlyFlags);
       }},
      {"foreign machine",
       [](PeImageBuilder& b) {
         b.add_section(".text", kTextSection, 0x400, kCodeFlags)
             .add_section(".rdata", kRdataSection, 0x10, kReadOnlyFlags);
         // Picks whichever of x86 (0x014C) and x64 (0x8664) this build does not expect, so the
         // case holds for either.
         b.machine(kGameImageMachine == 0x014C ? 0x8664 : 0x014C);
       }},
      {"section table past the image",
       [](PeImageBuilder& b) {
         b.add_section(".text", kTextSection, 0x400, kCodeFlags)
             .add_section(".rdata", kRdataSection, 0x10, kReadOnlyFlags);
         // The section count lies after the 4-byte signature and the 2-byte machine field. At 40
         // bytes a header, 65535 sections need about 2.6 MB, far more than the 0x4000 bytes of the
         // image.
         b.put(kNtHeaders + 6, {0xFF, 0xFF});  // 65535 sections
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeImageBuilder builder(PeFormat::Native, kFixtureImageSize);
    c.build(builder);
    const LowImage image(builder.bytes());
    ASSERT_TRUE(image.ok());
    // opened expects success as well, so each of these images has to pass the header checks and
    // the refusal must come from the view.
    EXPECT_FALSE(module_image_view(opened(image)).has_value());
  }
  // An image that was never opened gives no view either.
  EXPECT_FALSE(module_image_view(LoadedModuleImage{}).has_value());
}

TEST(ModuleImage, SpanContainsOnlyRangesThatEndInsideIt) {
  // The span covers bytes 8 to 23 of the 32, so the addresses just outside it still lie in the
  // array and can be formed and compared.
  const uint8_t memory[32] = {};
  const uint8_t* const bytes = memory + 8;
  const MemorySpan span{bytes, 16};
  EXPECT_TRUE(span_contains_range(span, bytes, 16));
  EXPECT_TRUE(span_contains_range(span, bytes + 12, 4));
  // Offset 12 plus 5 is 17, one past the 16 bytes.
  EXPECT_FALSE(span_contains_range(span, bytes + 12, 5));
  EXPECT_FALSE(span_contains_range(span, bytes + 16, 0));  // at the end is outside
  EXPECT_FALSE(span_contains_range(span, bytes - 1, 1));
  EXPECT_FALSE(span_contains_range(MemorySpan{nullptr, 16}, nullptr, 0));
}

// A function table in read-only data that points at one recognisable function.
constexpr char kSignature[] = "55 8B EC ?? ?? 5D C3";
// The bytes at offsets 3 and 4 fall under the signature's wildcards; the other five are compared.
const std::vector<uint8_t> kFunction{0x55, 0x8B, 0xEC, 0x90, 0x90, 0x5D, 0xC3};
constexpr uint32_t kFunctionRva = kTextSection + 0x120;

struct ReferenceImage {
  // The builder is taken by value, so the function's bytes go into a copy and the caller's builder
  // stays unchanged.
  explicit ReferenceImage(PeImageBuilder builder) : image(builder.put(kFunctionRva, kFunction).bytes()) {}
  // Stores the function's address as a 4-byte word at `rva`.
  void point_at_function(uint32_t rva, uint32_t function_rva = kFunctionRva) {
    const std::optional<uint32_t> word = game_word_of(image.base() + function_rva);
    // ASSERT leaves only this function: the calling test goes on with the slot unwritten and the
    // failure recorded.
    ASSERT_TRUE(word.has_value()) << "fixture image above 4 GiB";
    write_game_word(image.base() + rva, *word);
  }
  LowImage image;
};

TEST(ModuleImage, CodeReferenceIsTheOneMatchAndItsOneReadOnlySlot) {
  ReferenceImage fixture(three_section_image());
  ASSERT_TRUE(fixture.image.ok());
  fixture.point_at_function(kRdataSection + 0x40);
  // Opened once and searched three times: each search reads the placed bytes anew, so the patches
  // below take effect without opening again.
  const LoadedModuleImage image = opened(fixture.image);
  const std::optional<CodeReference> found = find_unique_code_reference(kSignature, image);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->function, fixture.image.base() + kFunctionRva);
  EXPECT_EQ(found->reference, fixture.image.base() + kRdataSection + 0x40);

  // The wildcards are not compared: other bytes there match as well.
  fixture.image.base()[kFunctionRva + 3] = 0x12;
  fixture.image.base()[kFunctionRva + 4] = 0x34;
  EXPECT_TRUE(find_unique_code_reference(kSignature, image).has_value());
  // A compared byte is.
  fixture.image.base()[kFunctionRva + 5] = 0x90;
  // The slot still holds the function's address, but without a pattern match that word alone gives
  // no result.
  EXPECT_FALSE(find_unique_code_reference(kSignature, image).has_value());
}

TEST(ModuleImage, CodeReferenceRefusesAmbiguityAndUnreadableTables) {
  struct Case {
    const char* what;
    std::function<void(ReferenceImage&)> change;
  };
  const Case cases[] = {
      {"the word only in a writable section", [](ReferenceImage& f) { f.point_at_function(kDataSection + 0x10); }},
      {"two words",
       [](ReferenceImage& f) {
         f.point_at_function(kRdataSection + 0x40);
         f.point_at_function(kRdataSection + 0x80);
       }},
      {"two matches",
       [](ReferenceImage& f) {
         // Only the first copy is pointed at, yet that does not settle which one is meant: a
         // second match in code is enough to refuse.
         f.point_at_function(kRdataSection + 0x40);
         std::memcpy(f.image.base() + kTextSection + 0x400, kFunction.data(), kFunction.size());
       }},
      {"no word", [](ReferenceImage&) {}},
      {"an unaligned word", [](ReferenceImage& f) { f.point_at_function(kRdataSection + 0x42); }},
      {"a match in a section that is not executable",
       [](ReferenceImage& f) {
         // The function moves to .data: its old bytes become 0xCC, and the slot at 0x2040 is
         // rewritten to hold the address of 0x3100. Pattern and word are then both present once,
         // so the refusal rests on .data lacking the execute flag.
         f.point_at_function(kRdataSection + 0x40);
         std::memset(f.image.base() + kFunctionRva, 0xCC, kFunction.size());
         std::memcpy(f.image.base() + kDataSection + 0x100, kFunction.data(), kFunction.size());
         f.point_at_function(kRdataSection + 0x40, kDataSection + 0x100);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReferenceImage fixture(three_section_image());
    ASSERT_TRUE(fixture.image.ok());
    c.change(fixture);
    EXPECT_FALSE(find_unique_code_reference(kSignature, opened(fixture.image)).has_value());
  }

  // The section table outside the image: found by nothing, read by nothing.
  PeImageBuilder builder = three_section_image();
  // The section table begins right after the optional header, so a size of 0xFFF0 puts it more
  // than 65,520 bytes in, past the 16,384 of the image.
  builder.optional_header_size(0xFFF0);
  ReferenceImage outside(builder);
  ASSERT_TRUE(outside.image.ok());
  outside.point_at_function(kRdataSection + 0x40);
  EXPECT_FALSE(find_unique_code_reference(kSignature, opened(outside.image)).has_value());

  // The image is the one that succeeds above, with one function and one slot, and the function
  // does start with these two bytes. Only the signature's text differs, so the lower-case digit or
  // the short form must cause the refusal.
  ReferenceImage fixture(three_section_image());
  fixture.point_at_function(kRdataSection + 0x40);
  EXPECT_FALSE(find_unique_code_reference("55 8b", opened(fixture.image)).has_value());
}

TEST(ModuleImage, DataWordsAreSearchedInReadableDataOnly) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;  // RVAs holding the value
    int found;                    // index into words, or -1
  };
  // The word at 0x33FC is the last that fits in .data; 0x3400 is just behind it. Read-only and
  // writable data are counted together, so one copy in each is ambiguous, while a copy in code is
  // not counted and leaves the other one unique.
  const Case cases[] = {
      {"read-only data", {kRdataSection + 0x40}, 0},
      {"writable data", {kDataSection + 0x3FC}, 0},
      {"code", {kTextSection + 0x40}, -1},
      {"unaligned", {kRdataSection + 0x42}, -1},
      {"past the section's size", {kDataSection + 0x400}, -1},
      {"twice", {kRdataSection + 0x40, kDataSection + 0x10}, -1},
      {"once beside code", {kTextSection + 0x40, kDataSection + 0x10}, 1},
  };
  constexpr uint32_t kValue = 0x12345678;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LowImage image(three_section_image().bytes());
    ASSERT_TRUE(image.ok());
    for (const uint32_t rva : c.words) write_game_word(image.base() + rva, kValue);
    const uint8_t* found = find_unique_data_word(opened(image), kValue);
    EXPECT_EQ(found, c.found < 0 ? nullptr : image.base() + c.words[static_cast<size_t>(c.found)]);
  }
}

TEST(ModuleImage, WritableRangesLieWhollyInAWritableSection) {
  LowImage image(three_section_image().bytes());
  ASSERT_TRUE(image.ok());
  const LoadedModuleImage loaded = opened(image);
  EXPECT_TRUE(in_writable_section(loaded, image.base() + kDataSection, 4));
  // 0x3FC plus 4 ends exactly at the section's size of 0x400; one byte further on, the range ends
  // at 0x401 and is refused.
  EXPECT_TRUE(in_writable_section(loaded, image.base() + kDataSection + 0x3FC, 4));
  EXPECT_FALSE(in_writable_section(loaded, image.base() + kDataSection + 0x3FD, 4));
  EXPECT_FALSE(in_writable_section(loaded, image.base() + kRdataSection, 4));
  EXPECT_FALSE(in_writable_section(loaded, image.base() + kTextSection, 4));
  // This range starts two bytes before .data and ends two bytes inside it; touching the section is
  // not enough.
  EXPECT_FALSE(in_writable_section(loaded, image.base() + kDataSection - 2, 4));
}

}  // namespace
}  // namespace vorla::fixes
