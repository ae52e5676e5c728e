// The script trace's import hooks over images built in memory: the one slot
// that holds a function under exactly its name, the header checks before
// any table is read, and the exchange of a slot's pointer.

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "runtime/diagnostics/script_trace_game_memory.h"
#include "runtime/diagnostics/script_trace_import.h"
#include "tests/support/fixtures/pe_image.h"

namespace vorla {
namespace {

using testing::FixtureImport;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

// Values for the import slots. They are only compared as pointers and never called, so they need
// not point at code. They must differ, because one case puts kOther in the slot and still searches
// for kFunction.
constexpr uint64_t kFunction = 0x12345678;
constexpr uint64_t kOther = 0x0BADF00D;
constexpr char kName[] = "?sendMessages@X_FSMComposite@@QAEXXZ";

// On Windows a loaded module's handle is its base address, so the base of the mapped image can be
// passed as one.
HMODULE as_module(const MappedImage& image) { return reinterpret_cast<HMODULE>(image.base()); }

TEST(ScriptTraceImport, FindsOnlyTheOneSlotOfTheFunctionUnderItsExactName) {
  struct Case {
    const char* label;
    std::function<void(PeImageBuilder&)> build;
    bool found;
  };
  // The cases with a broken header keep a matching import, so the null result has to come from the
  // header check and not from an empty table.
  const Case cases[] = {
      {"the only import",
       [](PeImageBuilder& b) {
         // The second entry has its own name and function, so a neighbour in the same table must
         // not count as a second match.
         b.add_import("X_GameObjectsMFC.dll", {{kName, 1, kFunction}, {"other", 2, kOther}});
       },
       true},
      {"imported twice from two descriptors",
       [](PeImageBuilder& b) {
         b.add_import("X_GameObjectsMFC.dll", {{kName, 1, kFunction}});
         // The name and function match again under another DLL, so uniqueness has to be judged
         // over the whole image, not per descriptor.
         b.add_import("X_Copy.dll", {{kName, 1, kFunction}});
       },
       false},
      {"imported twice in one table",
       [](PeImageBuilder& b) {
         b.add_import("X_GameObjectsMFC.dll", {{kName, 1, kFunction}, {kName, 2, kFunction}});
       },
       false},
      {"under a longer name",
       [](PeImageBuilder& b) {
         // The wanted name is a prefix of this one, so a comparison that stopped at the end of
         // kName would accept it.
         b.add_import("X_GameObjectsMFC.dll", {{std::string(kName) + "x", 1, kFunction}});
       },
       false},
      {"by ordinal", [](PeImageBuilder& b) { b.add_import("X_GameObjectsMFC.dll", {{"", 7, kFunction}}); },
       false},
      {"the name holds another function",
       [](PeImageBuilder& b) { b.add_import("X_GameObjectsMFC.dll", {{kName, 1, kOther}}); },
       false},
      {"no MZ",
       [](PeImageBuilder& b) {
         b.add_import("X_GameObjectsMFC.dll", {{kName, 1, kFunction}});
         b.put(0, {'Z', 'M'});
       },
       false},
      {"new header past 1 MiB",
       [](PeImageBuilder& b) {
         b.add_import("X_GameObjectsMFC.dll", {{kName, 1, kFunction}});
         // Offset 60 of the DOS header holds the offset of the PE header. The value is 1048580,
         // four bytes past 1 MiB and still a multiple of four, so misalignment is no reason to
         // refuse it.
         b.put_u32(60, (1u << 20) + 4);
       },
       false},
      {"no PE signature",
       [](PeImageBuilder& b) {
         b.add_import("X_GameObjectsMFC.dll", {{kName, 1, kFunction}});
         b.put(PeImageBuilder::kHeaderOffset, {'P', 'X'});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PeImageBuilder builder(PeFormat::Native, 0x3000);
    c.build(builder);
    const MappedImage image(builder.bytes());
    ASSERT_TRUE(image.ok());
    void** slot = find_unique_import_slot(as_module(image), kName,
                                          reinterpret_cast<const void*>(kFunction));
    if (c.found) {
      // Compares the slot's address, not its content: a patch needs the place to write to. The
      // function is the first entry of the first descriptor, hence (0, 0).
      EXPECT_EQ(reinterpret_cast<uintptr_t>(slot), image.address_of(builder.import_slot_rva(0, 0)));
    } else {
      EXPECT_EQ(slot, nullptr);
    }
  }
}

TEST(ScriptTraceImport, AnImageOfTheOtherFormatHasNoSlot) {
  // Picks whichever format the build does not call Native, so the test holds whether Native is
  // Pe32 or Pe32Plus.
  const PeFormat other = PeFormat::Native == PeFormat::Pe32 ? PeFormat::Pe32Plus : PeFormat::Pe32;
  PeImageBuilder builder(other, 0x3000);
  const MappedImage image(builder.bytes());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(find_unique_import_slot(as_module(image), kName,
                                    reinterpret_cast<const void*>(kFunction)),
            nullptr);
}

TEST(ScriptTraceImport, PatchesExchangeOnlyTheExpectedValue) {
  // A read-only slot, as import address tables are once the loader is done.
  void* const page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(page, nullptr);
  void** slot = static_cast<void**>(page);
  int game = 0;
  int hook = 0;
  int intruder = 0;
  *slot = &game;
  // VirtualProtect fails without a place to store the old protection, so this is passed although
  // its value is not used.
  DWORD previous = 0;
  ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_READONLY, &previous));
  // With true the patch swaps &game for &hook, with false it swaps back. Either way the slot must
  // first hold the value being replaced.
  const ImportPatch patch{slot, &game, &hook};

  EXPECT_TRUE(patch_import(patch, true));
  EXPECT_EQ(*slot, &hook);
  EXPECT_FALSE(patch_import(patch, true));  // the slot no longer holds the game's function
  EXPECT_TRUE(patch_import(patch, false));
  EXPECT_EQ(*slot, &game);

  // The page is read-only between patches, so the plain store below would fault without this.
  ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_READWRITE, &previous));
  *slot = &intruder;
  // Read-only again before the refused patch, so the protection check at the end covers a refusal
  // as well as the successful exchanges.
  ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_READONLY, &previous));
  EXPECT_FALSE(patch_import(patch, true));
  EXPECT_EQ(*slot, &intruder);
  // The protection the slot had is back.
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_EQ(VirtualQuery(page, &region, sizeof region), sizeof region);
  EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_READONLY));
  VirtualFree(page, 0, MEM_RELEASE);
}

// The game's name accessor on a stale object: it faults inside the game's
// own code.
const void* VORLA_GAME_THISCALL faulting_get_name(const void* holder) {
  // The volatile read keeps the compiler from dropping the load. The test passes address 16, in
  // the low range Windows leaves unmapped, so the load faults.
  return *static_cast<const void* const volatile*>(holder);
}
const void* VORLA_GAME_THISCALL echo_get_name(const void* holder) { return holder; }

TEST(ScriptTraceGameMemory, AFaultInTheGamesNameAccessorIsReportedNotRaised) {
  // Starts nonzero so that the zero expected after the fault shows that name_string cleared it.
  uintptr_t text = 1;
  EXPECT_FALSE(GameObjectNames(&faulting_get_name).name_string(16, text));
  EXPECT_EQ(text, 0u);
  EXPECT_TRUE(GameObjectNames(&echo_get_name).name_string(0x1234, text));
  EXPECT_EQ(text, 0x1234u);
  // With no accessor the call succeeds and gives 0, unlike a fault, which returns false.
  EXPECT_TRUE(GameObjectNames(nullptr).name_string(0x1234, text));
  EXPECT_EQ(text, 0u);

  // Reads of memory that is not readable fail.
  const ProcessGameMemory memory;
  // Reserved but not committed: the address range is taken, yet no memory backs it, so a read
  // cannot succeed.
  void* reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  uintptr_t word = 0;
  EXPECT_FALSE(memory.read_word(reinterpret_cast<uintptr_t>(reserved), word));
  EXPECT_FALSE(memory.read_word(0, word));
  const uintptr_t value = 77;
  EXPECT_TRUE(memory.read_word(reinterpret_cast<uintptr_t>(&value), word));
  EXPECT_EQ(word, 77u);
  VirtualFree(reserved, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace vorla
