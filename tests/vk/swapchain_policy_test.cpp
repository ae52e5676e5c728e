/*
 * Checks the decisions behind a swapchain as plain functions over values, with no Vulkan instance,
 * surface or window. Present mode, image count, surface format and extent are each chosen from
 * what a surface offers and what the caller asks for, and result codes are sorted into classes
 * with a log level. Most tests run a table of cases, and the order of preference can be read from
 * neighbouring rows that differ in one input. The functions share no state here, so the rows can
 * be changed or reordered freely.
 */
#include "runtime/vk/swapchain_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorla::vk {
namespace {

// Short names keep each row of the mode tables on one line.
constexpr VkPresentModeKHR I = VK_PRESENT_MODE_IMMEDIATE_KHR;
constexpr VkPresentModeKHR M = VK_PRESENT_MODE_MAILBOX_KHR;
constexpr VkPresentModeKHR F = VK_PRESENT_MODE_FIFO_KHR;
constexpr VkPresentModeKHR R = VK_PRESENT_MODE_FIFO_RELAXED_KHR;

TEST(PresentModePolicy, RequestedModeAgainstOfferedModesExclusiveAndPresentWait) {
  struct Case {
    uint32_t vsync;
    std::vector<VkPresentModeKHR> offered;
    bool exclusive;
    bool present_wait;
    bool latest_wanted;
    VkPresentModeKHR mode;
    bool latest_frame;
    // Set when the request had to settle for less than it prefers: Off that gets mailbox or FIFO,
    // or Fast that gets FIFO without the latest-frame scheduler.
    bool fallback;
  };
  // Fast with exclusive, present wait and latest wanted all true takes FIFO with latest_frame,
  // even where mailbox is offered. Clearing any one of the three turns {F, M} into mailbox.
  // Without mailbox it drops to FIFO and reports a fallback, and does not take immediate although
  // {F, I} offers it.
  const std::vector<Case> cases = {
      // Fast: the latest-frame scheduler needs all three conditions.
      {2, {F, M, I}, true, true, true, F, true, false},
      {2, {F}, true, true, true, F, true, false},
      {2, {F, M}, false, true, true, M, false, false},
      {2, {F, M}, true, false, true, M, false, false},
      {2, {F, M}, true, true, false, M, false, false},
      {2, {F, M, I}, false, false, false, M, false, false},
      {2, {F, I}, false, false, false, F, false, true},
      {2, {F, R}, true, true, false, F, false, true},
      // Off: immediate, else mailbox, else FIFO, whatever exclusive and present wait say.
      {0, {F, M, I}, false, false, false, I, false, false},
      {0, {I, F}, true, true, true, I, false, false},
      {0, {F, M}, false, false, false, M, false, true},
      {0, {F, M}, true, true, true, M, false, true},
      {0, {F, R}, false, false, false, F, false, true},
      {0, {F}, true, true, true, F, false, true},
      // On: always FIFO, never relaxed, never a fallback.
      {1, {F, M, I, R}, false, false, false, F, false, false},
      {1, {F, M, I}, true, true, true, F, false, false},
      {1, {R, F}, false, false, false, F, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    // The request lists its members in another order than Case, with the offered modes last, so a
    // new field must be placed with care in both.
    const PresentModeChoice choice =
        choose_present_mode({c.vsync, c.exclusive, c.present_wait, c.latest_wanted, c.offered});
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.latest_frame, c.latest_frame);
    EXPECT_EQ(choice.fallback, c.fallback);
  }
}

TEST(PresentModePolicy, NamesOfModesAndRequests) {
  EXPECT_STREQ(vsync_name(0), "Off");
  EXPECT_STREQ(vsync_name(1), "On");
  EXPECT_STREQ(vsync_name(2), "Fast");
  EXPECT_STREQ(present_mode_name(I), "IMMEDIATE");
  EXPECT_STREQ(present_mode_name(M), "MAILBOX");
  EXPECT_STREQ(present_mode_name(F), "FIFO");
}

// The rows follow one rule: take the minimum plus one, raise it to 3 for mailbox or 2 for other
// modes, then cut it to the maximum. So 1/8 gives 3 for mailbox and 2 for FIFO, while 2/2 stays at
// 2.
TEST(SwapchainImageCount, MailboxWantsThreeUnlessCapped) {
  struct Case {
    uint32_t min, max;
    VkPresentModeKHR mode;
    uint32_t expected;
  };
  // A maximum of 0 means no upper limit in Vulkan, so 2/0 still gives 3. In the last case adding
  // one would wrap to 0, and the count must stay at UINT32_MAX.
  for (const Case c : {Case{2, 2, M, 2}, Case{2, 0, M, 3}, Case{1, 8, M, 3}, Case{1, 8, F, 2}, Case{2, 8, F, 3},
                       Case{3, 8, M, 4}, Case{4, 4, F, 4}, Case{0, 0, I, 2}, Case{2, 3, M, 3},
                       Case{UINT32_MAX, 0, F, UINT32_MAX}}) {
    SCOPED_TRACE(std::to_string(c.min) + "/" + std::to_string(c.max));
    EXPECT_EQ(choose_image_count(c.min, c.max, c.mode), c.expected);
  }
}

TEST(SurfaceFormatChoice, PrefersBgraThenRgbaInSrgbNonLinearAndTreatsUndefinedAsAny) {
  constexpr VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  constexpr VkColorSpaceKHR other = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
  struct Case {
    std::vector<VkSurfaceFormatKHR> offered;
    bool found;
    VkFormat format;
  };
  // A lone undefined format leaves the choice to the program, which takes BGRA. The colour space
  // counts before the channel order: BGRA in another space loses to RGBA in the sRGB one. The
  // _SRGB format is not accepted as a substitute for UNORM.
  const std::vector<Case> cases = {
      {{{VK_FORMAT_UNDEFINED, srgb}}, true, VK_FORMAT_B8G8R8A8_UNORM},
      {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, true, VK_FORMAT_B8G8R8A8_UNORM},
      {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}}, true, VK_FORMAT_R8G8B8A8_UNORM},
      {{{VK_FORMAT_B8G8R8A8_UNORM, other}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}}, true, VK_FORMAT_R8G8B8A8_UNORM},
      {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb}}, false, VK_FORMAT_UNDEFINED},
      {{{VK_FORMAT_UNDEFINED, other}}, false, VK_FORMAT_UNDEFINED},
      {{}, false, VK_FORMAT_UNDEFINED},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Starts with values that no accepted choice has, so a function that reported success without
    // writing its result would fail the checks below.
    VkSurfaceFormatKHR chosen{VK_FORMAT_UNDEFINED, other};
    ASSERT_EQ(choose_surface_format(cases[i].offered, chosen), cases[i].found);
    if (cases[i].found) {
      EXPECT_EQ(chosen.format, cases[i].format);
      EXPECT_EQ(chosen.colorSpace, srgb);
    }
  }
}

TEST(SwapchainExtent, CurrentExtentUnlessTheSurfaceFollowsTheSwapchain) {
  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageExtent = {64, 48};
  caps.maxImageExtent = {1920, 1080};
  caps.currentExtent = {800, 600};
  // The surface dictates its size here, so the requested 1024x768 is ignored.
  EXPECT_EQ(choose_extent(caps, 1024, 768).width, 800u);
  EXPECT_EQ(choose_extent(caps, 1024, 768).height, 600u);

  // This special value means that the swapchain sets the size. Each side of the request is then
  // held within the limits separately: 10x5000 becomes 64x1080.
  caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  struct Case {
    uint32_t w, h, ew, eh;
  };
  for (const Case c : {Case{1024, 768, 1024, 768}, Case{10, 5000, 64, 1080}, Case{4000, 20, 1920, 48},
                       Case{64, 48, 64, 48}, Case{1920, 1080, 1920, 1080}}) {
    const VkExtent2D extent = choose_extent(caps, c.w, c.h);
    EXPECT_EQ(extent.width, c.ew) << c.w;
    EXPECT_EQ(extent.height, c.eh) << c.h;
  }
  // A zero maximum (a minimised surface) yields zero, which the caller treats as "try later".
  caps.maxImageExtent = {0, 0};
  // The minimum is lowered too, which keeps it from exceeding the maximum. The current extent
  // still holds the special value, so 800 goes through the limits and ends at 0.
  caps.minImageExtent = {0, 0};
  EXPECT_EQ(choose_extent(caps, 800, 600).width, 0u);
}

TEST(ResultClasses, EveryNamedResultAndItsLogLevel) {
  struct Case {
    VkResult result;
    ResultClass expected;
    int level;
  };
  // The class does not follow the sign of the code. VK_SUBOPTIMAL_KHR is a success code but asks
  // for a rebuild, and VK_INCOMPLETE and VK_EVENT_SET, also not errors, fall under Other and are
  // logged at level 1.
  for (const Case c : {Case{VK_SUCCESS, ResultClass::Success, 4}, Case{VK_NOT_READY, ResultClass::NotReady, 3},
                       Case{VK_TIMEOUT, ResultClass::NotReady, 3}, Case{VK_SUBOPTIMAL_KHR, ResultClass::Rebuild, 3},
                       Case{VK_ERROR_OUT_OF_DATE_KHR, ResultClass::Rebuild, 3},
                       Case{VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, ResultClass::ExclusiveLost, 1},
                       Case{VK_ERROR_SURFACE_LOST_KHR, ResultClass::SurfaceLost, 1},
                       Case{VK_ERROR_DEVICE_LOST, ResultClass::DeviceLost, 1},
                       Case{VK_ERROR_OUT_OF_HOST_MEMORY, ResultClass::Other, 1},
                       Case{VK_ERROR_UNKNOWN, ResultClass::Other, 1}, Case{VK_INCOMPLETE, ResultClass::Other, 1},
                       Case{VK_EVENT_SET, ResultClass::Other, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.result));
    EXPECT_EQ(classify_vk_result(c.result), c.expected);
    EXPECT_EQ(log_level_for_result(c.result), c.level);
  }
}

}  // namespace
}  // namespace vorla::vk
