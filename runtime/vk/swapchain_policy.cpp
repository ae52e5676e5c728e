/*
 * Picks the settings of one swapchain generation from plain driver reports, and sorts Vulkan
 * results for the presentation path. The functions keep no state and call no Vulkan entry point;
 * their one ordering need is that the image count takes an already chosen present mode. An unmet
 * vsync request falls back to FIFO with a flag set, whereas a missing surface format comes back as
 * false for the caller to handle.
 */
#include "runtime/vk/swapchain_policy.h"

#include <algorithm>

namespace vorla::vk {
namespace {

bool offers(std::span<const VkPresentModeKHR> offered, VkPresentModeKHR mode) {
  return std::find(offered.begin(), offered.end(), mode) != offered.end();
}

}  // namespace

// The default matches choose_present_mode, where an out-of-range value also ends at plain FIFO.
const char* vsync_name(uint32_t vsync) {
  switch (vsync) {
    case static_cast<uint32_t>(VsyncMode::Off): return "Off";
    case static_cast<uint32_t>(VsyncMode::Fast): return "Fast";
    default: return "On";
  }
}

const char* present_mode_name(VkPresentModeKHR mode) {
  switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "IMMEDIATE";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "MAILBOX";
    default: return "FIFO";
  }
}

PresentModeChoice choose_present_mode(const PresentModeInputs& in) {
  if (in.vsync == static_cast<uint32_t>(VsyncMode::Fast)) {
    // Latest-frame scheduling runs on FIFO and needs all three conditions; if one is missing, Fast
    // relies on MAILBOX to replace queued frames.
    if (in.exclusive_this_generation && in.present_wait && in.latest_frame_wanted) {
      return {VK_PRESENT_MODE_FIFO_KHR, true, false};
    }
    if (offers(in.offered, VK_PRESENT_MODE_MAILBOX_KHR)) return {VK_PRESENT_MODE_MAILBOX_KHR, false, false};
    return {VK_PRESENT_MODE_FIFO_KHR, false, true};
  }
  if (in.vsync == static_cast<uint32_t>(VsyncMode::Off)) {
    if (offers(in.offered, VK_PRESENT_MODE_IMMEDIATE_KHR)) return {VK_PRESENT_MODE_IMMEDIATE_KHR, false, false};
    // MAILBOX does not tear, so for Off it counts as a fallback, though for Fast it is the request
    // met.
    if (offers(in.offered, VK_PRESENT_MODE_MAILBOX_KHR)) return {VK_PRESENT_MODE_MAILBOX_KHR, false, true};
    return {VK_PRESENT_MODE_FIFO_KHR, false, true};
  }
  return {VK_PRESENT_MODE_FIFO_KHR, false, false};
}

uint32_t choose_image_count(uint32_t min_images, uint32_t max_images, VkPresentModeKHR mode) {
  const uint32_t wanted = mode == VK_PRESENT_MODE_MAILBOX_KHR ? 3u : 2u;
  // min_images + 1 cannot wrap in practice, but a hostile driver value must not
  // turn into a request for zero images.
  const uint32_t above_minimum = min_images == UINT32_MAX ? UINT32_MAX : min_images + 1;
  // With MAILBOX, a minimum of 1 gives max(2, 3) = 3; with FIFO, a minimum of 3 gives 4, which a
  // maximum of 3 cuts back to 3.
  uint32_t count = std::max(above_minimum, wanted);
  if (max_images != 0) count = std::min(count, max_images);
  return count;
}

bool choose_surface_format(std::span<const VkSurfaceFormatKHR> offered, VkSurfaceFormatKHR& chosen) {
  // Candidates form the outer loop so that this preference, not the driver's listing order,
  // decides.
  for (const VkFormat candidate : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
    for (const VkSurfaceFormatKHR& entry : offered) {
      if (entry.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
      if (entry.format == candidate || entry.format == VK_FORMAT_UNDEFINED) {
        // Stores the candidate rather than the entry's format, which may be UNDEFINED and cannot
        // create a swapchain.
        chosen = {candidate, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
        return true;
      }
    }
  }
  return false;
}

VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, uint32_t client_width, uint32_t client_height) {
  if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
  // Clamp by hand: std::clamp is undefined when a driver reports min > max.
  const auto clamp = [](uint32_t value, uint32_t low, uint32_t high) {
    // The upper limit is applied last and wins: value 6 with low 8 and high 4 gives 4.
    return std::min(std::max(value, low), high);
  };
  return {clamp(client_width, caps.minImageExtent.width, caps.maxImageExtent.width),
          clamp(client_height, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

ResultClass classify_vk_result(VkResult result) {
  switch (result) {
    case VK_SUCCESS: return ResultClass::Success;
    case VK_NOT_READY:
    case VK_TIMEOUT: return ResultClass::NotReady;
    // Suboptimal is a success code in Vulkan, yet it is grouped with out of date here.
    case VK_SUBOPTIMAL_KHR:
    case VK_ERROR_OUT_OF_DATE_KHR: return ResultClass::Rebuild;
    case VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT: return ResultClass::ExclusiveLost;
    case VK_ERROR_SURFACE_LOST_KHR: return ResultClass::SurfaceLost;
    case VK_ERROR_DEVICE_LOST: return ResultClass::DeviceLost;
    default: return ResultClass::Other;
  }
}

int log_level_for_result(VkResult result) {
  switch (result) {
    case VK_SUCCESS: return 4;
    case VK_NOT_READY:
    case VK_TIMEOUT:
    case VK_SUBOPTIMAL_KHR:
    case VK_ERROR_OUT_OF_DATE_KHR: return 3;
    default: return 1;
  }
}

}  // namespace vorla::vk
