// The size rule of the scene depth winner's R8 target. Lavapipe never makes
// a target this large, so the rule is checked here on its own.

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/vk/depth_winner_rules.h"

namespace vorla::vk {
namespace {

TEST(DepthWinnerRules, TheTargetStaysWithinTheDeviceAndThePixelBudget) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint32_t max_width;
    uint32_t max_height;
    bool allowed;
  };
  constexpr uint32_t kDevice = 16384;
  const Case cases[] = {
      {16, 16, kDevice, kDevice, true},
      {8192, 8192, kDevice, kDevice, true},    // exactly 0x4000000 pixels
      {8192, 8193, kDevice, kDevice, false},   // one row past the budget
      {16384, 4096, kDevice, kDevice, true},   // the budget, another shape
      {16384, 4097, kDevice, kDevice, false},
      {0, 16, kDevice, kDevice, false},
      {16, 0, kDevice, kDevice, false},
      {4097, 16, 4096, kDevice, false},        // past the device's width
      {16, 4097, kDevice, 4096, false},        // past its height
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, false},  // the product needs 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(depth_winner_extent_allowed(c.width, c.height, c.max_width, c.max_height), c.allowed)
        << c.width << "x" << c.height << " on " << c.max_width << "x" << c.max_height;
  }
}

}  // namespace
}  // namespace vorla::vk
