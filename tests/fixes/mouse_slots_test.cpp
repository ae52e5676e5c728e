// The raw mouse's slot transaction on 32-bit slots of a fixture image.

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/fixes/game_word.h"
#include "runtime/fixes/mouse_slots.h"
#include "tests/fixes/fix_log.h"
#include "tests/fixes/game_words.h"
#include "tests/support/fixtures/fixture_game_process.h"

namespace vorla::fixes {
namespace {

using testing::FixtureGameProcess;
using testing::MappedImage;
using testing::PeFormat;
using testing::PeImageBuilder;

// Runs swap_mouse_slots on three 4-byte slots of a mapped image and checks that the swap is made
// for all of them or for none. The fixture process can refuse chosen protection calls by number,
// which lets the tests fail the transaction at a given step.
constexpr char kRestoreFailed[] = "Mouse import protection restore failed: error=5";

class MouseSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = std::make_unique<MappedImage>(PeImageBuilder(PeFormat::Native, 0x3000).bytes());
    ASSERT_TRUE(image_->ok());
    process_.add_module(L"maxpayne2.exe", *image_);
    for (uint32_t i = 0; i < 3; ++i) {
      put_image_word(*image_, slot_rva(i), 0x1000 + i);
      // Each entry holds the slot's address, the value it must contain now and the value to put
      // there.
      swaps_.push_back({image_->base() + slot_rva(i), 0x1000 + i, 0x9000 + i});
    }
  }
  // The slots lie at 0x1000, 0x2004 and 0x1008. The first and third share a page, so the third
  // change meets a page the first has already changed, and the original protection must still come
  // back.
  static uint32_t slot_rva(uint32_t i) { return 0x1000 + 0x1000 * (i % 2) + 4 * i; }  // two pages
  uint32_t slot(uint32_t i) const { return read_game_word(image_->base() + slot_rva(i)); }
  DWORD protection(uint32_t i) const {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(image_->base() + slot_rva(i), &info, sizeof info);
    return info.Protect;
  }

  testing::FixLog log_;
  FixtureGameProcess process_;
  std::unique_ptr<MappedImage> image_;
  std::vector<MouseSlotSwap> swaps_;
};

TEST_F(MouseSlotsTest, SwapsEverySlotAndRestoresTheirProtection) {
  const DWORD before = protection(0);
  ASSERT_TRUE(swap_mouse_slots(swaps_.data(), 3));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slot(i), 0x9000 + i);
    EXPECT_EQ(protection(i), before);
  }
  EXPECT_EQ(log_.count("Mouse import"), 0u);
}

TEST_F(MouseSlotsTest, OneUnexpectedSlotOrRefusedProtectionSwapsNone) {
  // The slot holds 0x1002, so this entry alone mismatches; the two matching slots must stay as
  // they are too.
  swaps_[2].expected = 0x4242;
  EXPECT_FALSE(swap_mouse_slots(swaps_.data(), 3));
  swaps_[2].expected = 0x1002;
  process_.refuse_protection_calls({3});  // the third slot's change
  EXPECT_FALSE(swap_mouse_slots(swaps_.data(), 3));
  const DWORD untouched = protection(0);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slot(i), 0x1000 + i);
    EXPECT_EQ(protection(i), untouched) << "the first two changes are put back";
  }
}

TEST_F(MouseSlotsTest, AFailedRestoreIsLoggedPerSlotAndTheSwapStands) {
  // Calls 1 to 3 open the slots and 4 to 6 restore them. The values are already written by then,
  // so a refused restore is logged but does not undo the swap.
  process_.refuse_protection_calls({4, 6});  // two of the three restores
  ASSERT_TRUE(swap_mouse_slots(swaps_.data(), 3));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(slot(i), 0x9000 + i);
  EXPECT_EQ(log_.count(kRestoreFailed), 2u) << log_.text();
}

}  // namespace
}  // namespace vorla::fixes
