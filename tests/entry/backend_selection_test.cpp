// The back-end selection that the startup session and the launcher change
// until the first device locks it.

#include "runtime/entry/backend_selection.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

// Exercises how a graphics back end and its adapter are chosen: a Vulkan choice needs the
// adapter's bit in a 64-bit mask, a native choice does not. A refused choice leaves the earlier
// selection in place, and after lock() just the choice already made is accepted. Every test builds
// its own selections, so none depends on another's mask or lock.
TEST(BackendSelection, VulkanChoiceNeedsAnAdapterInTheMask) {
  struct Case {
    uint64_t mask;
    uint32_t adapter;
    bool accepted;
  };
  const Case cases[] = {
      {0b1, 0, true},
      {0b10, 1, true},
      {0b10, 0, false},  // bit clear
      {0, 0, false},
      {~0ull, 63, true},
      {~0ull, 64, false},  // adapters 64 and above never run Vulkan
      {~0ull, 200, false},
  };
  for (const Case& c : cases) {
    BackendSelection selection;
    EXPECT_EQ(selection.select_with_adapters(true, c.mask, c.adapter), c.accepted)
        << "mask=" << c.mask << " adapter=" << c.adapter;
    EXPECT_EQ(selection.vulkan_selected(), c.accepted);
    EXPECT_EQ(selection.adapter_supports_vulkan(c.adapter), c.accepted);
  }
}

TEST(BackendSelection, RefusedVulkanChoiceKeepsThePreviousSelection) {
  BackendSelection selection;
  ASSERT_TRUE(selection.select_native(3));
  EXPECT_FALSE(selection.select(true, 5));
  EXPECT_FALSE(selection.vulkan_selected());
  EXPECT_EQ(selection.adapter(), 3u);
}

TEST(BackendSelection, NativeChoiceNeedsNoMask) {
  BackendSelection selection;
  // Adapter 70 lies past the 64 bits of the mask, where a Vulkan choice would be refused.
  EXPECT_TRUE(selection.select(false, 70));
  EXPECT_TRUE(selection.select_native(2));
  EXPECT_FALSE(selection.vulkan_selected());
  EXPECT_EQ(selection.adapter(), 2u);
}

TEST(BackendSelection, LockedSelectionAcceptsOnlyItself) {
  BackendSelection vulkan;
  ASSERT_TRUE(vulkan.select_with_adapters(true, 0b11, 1));
  vulkan.lock();
  EXPECT_TRUE(vulkan.select(true, 1)) << "the same choice is still accepted";
  // Bit 0 is set in 0b11, so it is the lock that refuses adapter 0, not the mask.
  EXPECT_FALSE(vulkan.select(true, 0));
  EXPECT_FALSE(vulkan.select(false, 1));
  EXPECT_FALSE(vulkan.select_native(1));
  EXPECT_TRUE(vulkan.vulkan_selected());
  EXPECT_EQ(vulkan.adapter(), 1u);

  BackendSelection native;
  ASSERT_TRUE(native.select_native(2));
  native.lock();
  EXPECT_TRUE(native.select_native(2));
  EXPECT_TRUE(native.select(false, 2));
  EXPECT_FALSE(native.select_native(0));
  // Mask 0b100 does hold adapter 2, so the locked native choice is what makes this fail.
  EXPECT_FALSE(native.select_with_adapters(true, 0b100, 2));
  EXPECT_FALSE(native.vulkan_selected());
  EXPECT_EQ(native.adapter(), 2u);
}

TEST(BackendSelection, ClearingVulkanForgetsTheMask) {
  BackendSelection selection;
  ASSERT_TRUE(selection.select_with_adapters(true, 0b1, 0));
  selection.clear_vulkan();
  EXPECT_FALSE(selection.vulkan_selected());
  EXPECT_FALSE(selection.adapter_supports_vulkan(0));
  // Adapter 0 was accepted above, so this refusal shows that the mask itself is gone, not just the
  // selected flag.
  EXPECT_FALSE(selection.select(true, 0));
}

}  // namespace
}  // namespace vorla
