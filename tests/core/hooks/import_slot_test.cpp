// Import slot lookup on import tables built in memory, and on this program.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/hooks/import_slot.h"
#include "tests/support/fixtures/pe_image.h"

namespace vorla {
namespace {

using testing::FixtureImport;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

constexpr uint64_t kHooked = 0x12345670;
constexpr uint64_t kOther = 0x0ABCDEF0;
const void* const kHookedFunction = reinterpret_cast<const void*>(kHooked);

struct Lookup {
  MappedImage image;
  void** slot;
};

// A module importing from two libraries, some by name and some by ordinal;
// the hooked function is the second import of the second descriptor.
PeImageBuilder typical_module() {
  PeImageBuilder builder(PeFormat::Native, 0x4000);
  builder.add_import("USER32.dll", {{"", 17, kOther}, {"RegisterClassA", 9, kOther}});
  builder.add_import("KERNEL32.dll", {{"GetTickCount", 5, kOther}, {"CreateWindowExA", 7, kHooked}});
  return builder;
}

void** lookup(const MappedImage& image, const char* name) {
  return find_module_import_slot(image.loaded_view(), kHookedFunction, name);
}

TEST(ImportSlot, FindsTheOneSlotHoldingTheFunction) {
  PeImageBuilder builder = typical_module();
  MappedImage image(builder.bytes());
  ASSERT_TRUE(image.ok());
  void** const expected = reinterpret_cast<void**>(image.address_of(builder.import_slot_rva(1, 1)));
  EXPECT_EQ(lookup(image, nullptr), expected);
  EXPECT_EQ(lookup(image, "CreateWindowExA"), expected);
  EXPECT_EQ(*expected, kHookedFunction);
  // The name must be the same exactly.
  EXPECT_EQ(lookup(image, "CreateWindowEx"), nullptr);
  EXPECT_EQ(lookup(image, "createwindowexa"), nullptr);
  EXPECT_EQ(lookup(image, "CreateWindowExAW"), nullptr);
}

TEST(ImportSlot, AFunctionImportedTwiceHasNoSlot) {
  struct Case {
    const char* name;
    std::vector<std::vector<FixtureImport>> descriptors;
  };
  const Case cases[] = {
      {"two slots of one descriptor",
       {{{"CreateWindowExA", 1, kHooked}, {"CreateWindowExA", 2, kHooked}}}},
      {"two descriptors",
       {{{"CreateWindowExA", 1, kHooked}}, {{"GetTickCount", 2, kOther}, {"CreateWindowExA", 3, kHooked}}}},
  };
  for (const Case& c : cases) {
    PeImageBuilder builder(PeFormat::Native, 0x4000);
    for (size_t d = 0; d < c.descriptors.size(); ++d)
      builder.add_import("LIB" + std::to_string(d) + ".dll", c.descriptors[d]);
    MappedImage image(builder.bytes());
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(lookup(image, nullptr), nullptr) << c.name;
    EXPECT_EQ(lookup(image, "CreateWindowExA"), nullptr) << c.name;
  }
}

TEST(ImportSlot, AnImportByOrdinalIsNoMatchForAName) {
  PeImageBuilder alone(PeFormat::Native, 0x4000);
  alone.add_import("USER32.dll", {{"", 42, kHooked}});
  MappedImage image(alone.bytes());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(lookup(image, "CreateWindowExA"), nullptr);
  EXPECT_NE(lookup(image, nullptr), nullptr);

  // Skipped, not a failure: a named slot elsewhere still counts, and uniquely.
  PeImageBuilder beside(PeFormat::Native, 0x4000);
  beside.add_import("USER32.dll", {{"", 42, kHooked}});
  beside.add_import("KERNEL32.dll", {{"CreateWindowExA", 1, kHooked}});
  MappedImage both(beside.bytes());
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(lookup(both, "CreateWindowExA"),
            reinterpret_cast<void**>(both.address_of(beside.import_slot_rva(1, 0))));
  EXPECT_EQ(lookup(both, nullptr), nullptr);
}

TEST(ImportSlot, MalformedTablesFindNothing) {
  const uint32_t directory = PeImageBuilder::kHeaderOffset + 24 + (sizeof(void*) == 8 ? 112 : 96) + 8;
  struct Case {
    const char* name;
    uint32_t rva;
    uint32_t value;
    const char* import_name;
  };
  const Case cases[] = {
      {"no import directory", directory, 0, nullptr},
      {"directory at the image end", directory, 0x4000, nullptr},
      {"directory larger than the rest of the image", directory + 4, 0x3001, nullptr},
      // A bad first descriptor fails the lookup even though the second one
      // holds the function.
      {"slots outside the image", PeImageBuilder::kImportArea + 16, 0x4000, nullptr},
      {"no slots", PeImageBuilder::kImportArea + 16, 0, nullptr},
      // The name table is read for the matching slot, in the second descriptor.
      {"name table outside the image", PeImageBuilder::kImportArea + 20, 0x3FFC, "CreateWindowExA"},
      {"no name table", PeImageBuilder::kImportArea + 20, 0, "CreateWindowExA"},
  };
  for (const Case& c : cases) {
    PeImageBuilder builder = typical_module();
    builder.bytes();
    builder.put_u32(c.rva, c.value);
    MappedImage image(builder.bytes());
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(lookup(image, c.import_name), nullptr) << c.name;
  }
}

TEST(ImportSlot, AHintNameEntryMustHoldItsNameInsideTheImage) {
  PeImageBuilder builder(PeFormat::Native, 0x2000);
  builder.add_import("KERNEL32.dll", {{"CreateWindowExA", 1, kHooked}});
  builder.bytes();
  // Point the name table entry at the last two bytes: room for the hint only.
  const uint32_t name_table = builder.import_slot_rva(0, 0) - 2 * sizeof(void*);
  builder.put(name_table, std::vector<uint8_t>(sizeof(void*), 0));
  builder.put_u32(name_table, 0x2000 - 2);
  MappedImage cut(builder.bytes());
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(lookup(cut, "CreateWindowExA"), nullptr);

  // A name running to the image end without its terminator.
  builder.put_u32(name_table, 0x2000 - 8);
  builder.put(0x2000 - 6, {'C', 'r', 'e', 'a', 't', 'e'});
  MappedImage unterminated(builder.bytes());
  ASSERT_TRUE(unterminated.ok());
  EXPECT_EQ(lookup(unterminated, "Create"), nullptr);
}

TEST(ImportSlot, FindsThisProgramsOwnImport) {
  HMODULE self = GetModuleHandleW(nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(self);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const LoadedModuleImage view{base, nt->OptionalHeader.SizeOfImage};
  // This program calls GetCurrentProcessId through its import table.
  ASSERT_NE(GetCurrentProcessId(), 0u);
  const void* function =
      reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentProcessId"));
  void** slot = find_module_import_slot(view, function, "GetCurrentProcessId");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, function);
}

}  // namespace
}  // namespace vorla
