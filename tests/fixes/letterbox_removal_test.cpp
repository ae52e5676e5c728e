// The cutscene letterbox removal on a fixture executable (the bar-painting
// code, its import slot of the engine's clear) and a fixture engine module.
// The engine's clear is an x86-64 stand-in exported under the engine's name;
// the test calls whatever the slot holds, as the executable would.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/fixes/engine_module.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/letterbox_removal.h"
#include "runtime/fixes/letterbox_removal_testing.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/game_words.h"
#include "tests/support/fixtures/fixture_game_process.h"

namespace vorla::fixes {
namespace {

using testing::FixtureGameProcess;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

constexpr char kClearExport[] = "?clearScreen@P_Driver@@QAEXABUtagRECT@@W4ClearingMode@1@ABVG_Color@@@Z";
constexpr char kRefusedEngine[] = "Letterbox removal refused: unsupported engine layout or module absent";
constexpr char kNotFound[] = "Letterbox removal refused: unique original bar-call pair not found";
constexpr char kIatProtectionFailed[] = "Letterbox removal refused: IAT protection failed (5)";
// Only the start of the line: the install test appends the two return addresses, printed with %p,
// and the text after them.
constexpr char kLetterboxInstalled[] = "Letterbox removal installed: two verified bar callers=";
// The count is part of the text, so this matches only a line logged after exactly one skipped
// clear.
constexpr char kActive[] =
    "Cutscene letterbox removal active: suppressed bar clears=1; camera and subtitles unchanged";

constexpr uint32_t kExecutableSize = 0x4000;
constexpr uint32_t kSignatureRva = 0x1100;
constexpr uint32_t kSecondSignatureRva = 0x2300;
constexpr uint32_t kSlotRva = 0x1F00;

struct Clear {
  void* driver;
  int32_t rect[4];
  uint32_t mode;
  uint32_t colour;
};
std::vector<Clear> g_clears;
void VORLA_GAME_THISCALL clear_stand_in(void* driver, const void* rect, uint32_t mode, const void* colour) {
  Clear clear{driver, {}, mode, read_game_word(colour)};
  std::memcpy(clear.rect, rect, sizeof clear.rect);
  g_clears.push_back(clear);
}

// The executable's bar code: the clear loaded from its slot, two black clears
// and the epilogue; the slot operand is written once the image is mapped.
std::vector<uint8_t> bar_code() {
  // Both clears are the same 28 bytes, so the two callers differ only in the address they return
  // to.
  const std::vector<uint8_t> clear{0x6A, 0x02, 0x8D, 0x54, 0x24, 0x20, 0x88, 0x5C, 0x24, 0x16,
                                   0x88, 0x5C, 0x24, 0x15, 0x88, 0x5C, 0x24, 0x14, 0xC6, 0x44,
                                   0x24, 0x17, 0xFF, 0x8B, 0x08, 0x52, 0xFF, 0xD6};
  // Six bytes with the operand at offset 2 left zero. The first clear therefore ends at 6 + 28 =
  // 34, the first return address the tests use.
  std::vector<uint8_t> code{0x8B, 0x35, 0, 0, 0, 0};
  code.insert(code.end(), clear.begin(), clear.end());
  // Filler runs from 34 to 82, so the second clear ends at 82 + 28 = 110, the other return
  // address. A changed length here moves the offsets the tests pass to return_address.
  code.resize(82, 0x90);
  code.insert(code.end(), clear.begin(), clear.end());
  code.insert(code.end(), {0x5F, 0x5B, 0x5E, 0x83, 0xC4, 0x1C, 0xC3});
  EXPECT_EQ(code.size(), 117u);
  return code;
}

// Public: the case tables arrange the fixture through it.
class LetterboxRemovalTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The fix keeps its state outside the fixture. Without this, the one attempt made in an
    // earlier test would decide the outcome of this one.
    forget_letterbox_removal_for_testing();
    set_letterbox_flag_for_testing(true);
    g_clears.clear();
  }
  void TearDown() override {
    set_letterbox_flag_for_testing(std::nullopt);
    forget_letterbox_removal_for_testing();
  }

  // The executable with the bar code at each of `signatures`, every one
  // loading the clear from the one slot, and the recognised engine.
  void load(const std::vector<uint32_t>& signatures = {kSignatureRva}, bool known_engine = true) {
    PeImageBuilder builder(PeFormat::Native, kExecutableSize);
    for (const uint32_t rva : signatures) builder.put(rva, bar_code());
    // Slot and operand hold 32-bit words, so the image has to lie where such a word can hold its
    // addresses.
    executable_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(&clear_stand_in));
    ASSERT_TRUE(executable_->ok()) << "no place below 4 GiB within reach of this program";
    // The addresses are known only after mapping. Each copy names the same slot, so in the
    // duplicate case the number of copies is the only thing wrong.
    for (const uint32_t rva : signatures) put_word(rva + 2, word_of(executable_->base() + kSlotRva));
    // The engine module exports the same routine further down. The two have to agree: a slot
    // holding another routine is one of the refusal cases.
    put_word(kSlotRva, word_of(reinterpret_cast<const void*>(&clear_stand_in)));
    process_.set_process_image(process_.add_module(L"maxpayne2.exe", *executable_));

    engine_ = std::make_unique<MappedImage>(PeImageBuilder(PeFormat::Native, 0x2000).bytes(),
                                            reinterpret_cast<const void*>(&clear_stand_in));
    ASSERT_TRUE(engine_->ok());
    const ModuleHandle engine = process_.add_module(kEngineModuleName, *engine_);
    // Without this the engine module is loaded but its build is not recognised, which is the first
    // refusal case.
    if (known_engine) process_.accept_build(engine, GameModuleKind::EngineCore, "retail");
    process_.add_export(engine, kClearExport, reinterpret_cast<void*>(&clear_stand_in));
  }
  void put_word(uint32_t rva, uint32_t value) { put_image_word(*executable_, rva, value); }
  uint32_t word_of_image(uint32_t rva) const { return word_of(executable_->base() + rva); }
  uint32_t slot() const { return read_game_word(executable_->base() + kSlotRva); }
  const uint8_t* return_address(uint32_t offset) const { return executable_->base() + kSignatureRva + offset; }

  testing::FixLog log_;
  FixtureGameProcess process_;
  // TearDown runs before the members are destroyed, so the fix forgets its state while the images
  // still exist.
  std::unique_ptr<MappedImage> executable_;
  std::unique_ptr<MappedImage> engine_;
};

TEST_F(LetterboxRemovalTest, FlagOffInstallsNothingAndSaysNothing) {
  set_letterbox_flag_for_testing(false);
  // An ASSERT inside load leaves only load itself; the wrapper is what stops the test as well.
  ASSERT_NO_FATAL_FAILURE(load());
  // This false does not use up the one attempt, unlike the refusals tested further down.
  EXPECT_FALSE(install_letterbox_removal());
  EXPECT_EQ(slot(), word_of(reinterpret_cast<const void*>(&clear_stand_in)));
  EXPECT_EQ(log_.count("Letterbox removal"), 0u);
  // The flag turned on later still gets its one attempt.
  set_letterbox_flag_for_testing(true);
  EXPECT_TRUE(install_letterbox_removal());
}

TEST_F(LetterboxRemovalTest, InstallsOnceOverTheProvenBarCode) {
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(install_letterbox_removal());
  EXPECT_EQ(slot(), word_of(reinterpret_cast<const void*>(&letterbox_clear_hook)));
  char callers[64];
  std::snprintf(callers, sizeof callers, "%p,%p", static_cast<const void*>(return_address(34)),
                static_cast<const void*>(return_address(110)));
  EXPECT_EQ(log_.count(std::string(kLetterboxInstalled) + callers +
                       "; original engine clear forwarded elsewhere; protection_restored=1"),
            1u)
      << log_.text();
  EXPECT_EQ(process_.pins(), 1u);  // the engine; the test program is no stand-in
  // A repeated call answers true from the finished installation and adds no second line.
  EXPECT_TRUE(install_letterbox_removal());
  EXPECT_EQ(log_.count(kLetterboxInstalled), 1u);
}

TEST_F(LetterboxRemovalTest, RefusalsLeaveTheSlotAndAreNotRetried) {
  // The signature list and known_engine act inside load; `arrange` then spoils one thing in a
  // fixture that is otherwise good.
  struct Case {
    const char* name;
    std::vector<uint32_t> signatures;
    bool known_engine;
    void (*arrange)(LetterboxRemovalTest&);
    const char* line;  // null: silent
  };
  // The slot outside the image is an operand pointing 0x1000 below the base. The refused pin is
  // the one case where no line is expected.
  const Case cases[] = {
      {"unknown engine", {kSignatureRva}, false, nullptr, kRefusedEngine},
      {"signature twice", {kSignatureRva, kSecondSignatureRva}, true, nullptr, kNotFound},
      {"no signature", {}, true, nullptr, kNotFound},
      {"slot holds another routine", {kSignatureRva}, true,
       [](LetterboxRemovalTest& t) { t.put_word(kSlotRva, t.word_of_image(0x10)); }, kNotFound},
      {"slot outside the image", {kSignatureRva}, true,
       [](LetterboxRemovalTest& t) { t.put_word(kSignatureRva + 2, t.word_of_image(0) - 0x1000); }, kNotFound},
      {"pin refused", {kSignatureRva}, true, [](LetterboxRemovalTest& t) { t.process_.refuse_pins(true); },
       nullptr},
      {"protection refused", {kSignatureRva}, true,
       [](LetterboxRemovalTest& t) { t.process_.refuse_protection(true); }, kIatProtectionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_letterbox_removal_for_testing();
    ASSERT_NO_FATAL_FAILURE(load(c.signatures, c.known_engine));
    if (c.arrange) c.arrange(*this);
    // Read after arranging, because one case puts another routine in the slot. The rule is that a
    // refusal leaves the slot as it found it, whatever it held.
    const uint32_t arranged = slot();
    // The cases share one log, so their counts start here.
    const size_t from = log_.size();
    EXPECT_FALSE(install_letterbox_removal());
    EXPECT_FALSE(install_letterbox_removal());  // one attempt per process
    EXPECT_EQ(slot(), arranged);
    if (c.line) {
      EXPECT_EQ(log_.count(c.line, from), 1u) << log_.text();
    }
    // The wider match also catches a line from the second attempt, or from the case that should be
    // silent.
    EXPECT_EQ(log_.count("Letterbox removal", from), c.line ? 1u : 0u);
    // The process fixture is shared too; a refusal left on would spoil the next case.
    process_.refuse_pins(false);
    process_.refuse_protection(false);
  }
}

TEST_F(LetterboxRemovalTest, TheSearchSkipsUnreadableRegionsAndEndsAtAFault) {
  // A second copy on a page that cannot be read is no second match.
  ASSERT_NO_FATAL_FAILURE(load({kSignatureRva, kSecondSignatureRva}));
  DWORD previous = 0;
  // Covers 0x2000 to 0x2FFF: the copy at 0x2300 becomes unreadable, while the copy at 0x1100 and
  // the slot at 0x1F00 stay readable. With both copies readable this fixture is refused.
  ASSERT_TRUE(VirtualProtect(executable_->base() + 0x2000, 0x1000, PAGE_NOACCESS, &previous));
  EXPECT_TRUE(install_letterbox_removal());
  ASSERT_TRUE(VirtualProtect(executable_->base() + 0x2000, 0x1000, previous, &previous));

  forget_letterbox_removal_for_testing();
  ASSERT_NO_FATAL_FAILURE(load());
  // A good copy is there, yet a fault while querying regions ends the search as not found, and the
  // slot stays as it was.
  process_.fault_region_queries(true);
  EXPECT_FALSE(install_letterbox_removal());
  process_.fault_region_queries(false);
  EXPECT_EQ(log_.count(kNotFound), 1u);
  EXPECT_EQ(slot(), word_of(reinterpret_cast<const void*>(&clear_stand_in)));
}

// Calls through the slot as the executable does, from a chosen call site.
void clear_from(const void* site, const int32_t (&rect)[4], uint32_t mode, uint32_t colour) {
  // The clear takes its colour by address. The driver 0x1234 is a marker to be compared later, not
  // an object.
  uint32_t colour_word = colour;
  letterbox_clear_from_for_testing(site, reinterpret_cast<void*>(0x1234), rect, mode, &colour_word);
}

TEST_F(LetterboxRemovalTest, SkipsOnlyTheTwoBarClears) {
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(install_letterbox_removal());
  // Left, top, right, bottom: a bar 640 wide and 60 high at the top. The second call below is the
  // bottom bar, from 420 to 480.
  const int32_t bar[4] = {0, 0, 640, 60};
  clear_from(return_address(34), bar, 2, 0xFF000000u);
  clear_from(return_address(110), {0, 420, 640, 480}, 2, 0xFF000000u);
  EXPECT_EQ(suppressed_bar_clears_for_testing(), 2u);
  EXPECT_TRUE(g_clears.empty());

  struct Case {
    const char* name;
    uint32_t offset;
    int32_t rect[4];
    uint32_t mode;
    uint32_t colour;
  };
  // Each row differs from a skipped clear in one respect, so a check missing from the hook shows
  // up under its own name. Offset 33 is one byte short of a return address, and top 60 with bottom
  // 60 leaves no height.
  const Case forwarded[] = {
      {"another call site", 33, {0, 0, 640, 60}, 2, 0xFF000000u},
      {"the code's start", 0, {0, 0, 640, 60}, 2, 0xFF000000u},
      {"another mode", 34, {0, 0, 640, 60}, 1, 0xFF000000u},
      {"another colour", 34, {0, 0, 640, 60}, 2, 0xFF000001u},
      {"transparent black", 110, {0, 0, 640, 60}, 2, 0x00000000u},
      {"not at the left edge", 34, {1, 0, 640, 60}, 2, 0xFF000000u},
      {"above the screen", 34, {0, -1, 640, 60}, 2, 0xFF000000u},
      {"no width", 110, {0, 0, 0, 60}, 2, 0xFF000000u},
      {"no height", 110, {0, 60, 640, 60}, 2, 0xFF000000u},
  };
  for (const Case& c : forwarded) {
    SCOPED_TRACE(c.name);
    // Emptied for each row, so a size of 1 means forwarded exactly once.
    g_clears.clear();
    clear_from(return_address(c.offset), c.rect, c.mode, c.colour);
    ASSERT_EQ(g_clears.size(), 1u);
    EXPECT_EQ(g_clears[0].driver, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(std::memcmp(g_clears[0].rect, c.rect, sizeof c.rect), 0);
    EXPECT_EQ(g_clears[0].mode, c.mode);
    EXPECT_EQ(g_clears[0].colour, c.colour);
  }

  // Another thread's bar clear, and any call through the slot itself (its
  // return address is in this program), reach the engine.
  g_clears.clear();
  // Site, rectangle, mode and colour are those of a skipped bar; only the thread differs.
  std::thread([&] { clear_from(return_address(34), bar, 2, 0xFF000000u); }).join();
  const auto hook = reinterpret_cast<GameClearScreen>(game_pointer(slot()));
  const uint32_t black = 0xFF000000u;
  hook(nullptr, bar, 2, &black);
  EXPECT_EQ(g_clears.size(), 2u);

  // With the flag turned off the hook only forwards.
  set_letterbox_flag_for_testing(false);
  clear_from(return_address(34), bar, 2, 0xFF000000u);
  EXPECT_EQ(g_clears.size(), 3u);
  // Still the two from the start: a forwarded call is not counted as suppressed.
  EXPECT_EQ(suppressed_bar_clears_for_testing(), 2u);
}

TEST_F(LetterboxRemovalTest, TheActiveLineComesOnceAfterTheFirstSkippedClear) {
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(install_letterbox_removal());
  // Nothing has been skipped yet, and this early call must not use up the single line.
  log_letterbox_removal();
  EXPECT_EQ(log_.count("Cutscene letterbox removal active"), 0u);
  clear_from(return_address(34), {0, 0, 640, 60}, 2, 0xFF000000u);
  // This call has to come between the two clears, because the line carries the count, here 1. The
  // call after the second clear finds 2 and must stay quiet.
  log_letterbox_removal();
  clear_from(return_address(110), {0, 420, 640, 480}, 2, 0xFF000000u);
  log_letterbox_removal();
  EXPECT_EQ(log_.count(kActive), 1u) << log_.text();
  // Catches a second line with a different count, which kActive would not match.
  EXPECT_EQ(log_.count("Cutscene letterbox removal active"), 1u);
}

}  // namespace
}  // namespace vorla::fixes
