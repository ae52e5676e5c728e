#pragma once
// The choices that shape one swapchain generation, as plain functions of what
// the surface offers: present mode and scheduler, image count, format and extent.

#include <cstdint>
#include <span>

#include "runtime/vk/present_status.h"
#include "runtime/vk/vulkan_api.h"

namespace vorla::vk {

enum class VsyncMode : uint32_t { Off = 0, On = 1, Fast = 2 };

// "Off", "On" or "Fast"; a value outside the three reads as "On".
const char* vsync_name(uint32_t vsync);
// "IMMEDIATE", "MAILBOX", "FIFO" (any other mode "FIFO": no other is ever chosen).
const char* present_mode_name(VkPresentModeKHR mode);

struct PresentModeInputs {
  uint32_t vsync;                  // 0 Off, 1 On, 2 Fast
  bool exclusive_this_generation;  // created application-controlled exclusive
  bool present_wait;               // present id and present wait enabled
  bool latest_frame_wanted;        // requested, or active in the previous generation
  std::span<const VkPresentModeKHR> offered;
};

struct PresentModeChoice {
  VkPresentModeKHR mode;
  bool latest_frame;  // scheduler "latest-frame-present-wait", else "native"
  bool fallback;      // the request could not be met as asked
};

// FIFO_RELAXED is never chosen; FIFO is always available.
PresentModeChoice choose_present_mode(const PresentModeInputs& inputs);

// max(minimum + 1, 3 for MAILBOX else 2), then at most the maximum when the
// surface gives one (maximum 0 means no limit).
uint32_t choose_image_count(uint32_t min_images, uint32_t max_images, VkPresentModeKHR mode);

// B8G8R8A8 then R8G8B8A8 UNORM, each in the sRGB non-linear colour space and
// offered as itself or as UNDEFINED (the surface takes any format). False
// when neither is offered.
bool choose_surface_format(std::span<const VkSurfaceFormatKHR> offered, VkSurfaceFormatKHR& chosen);

// The surface's current extent, or when its width is 0xFFFFFFFF (the
// surface follows the swapchain) the client size clamped into the surface limits.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& capabilities, uint32_t client_width,
                         uint32_t client_height);

// How a presentation call's result is reported and what it means.
enum class ResultClass : uint8_t {
  Success,     // status 0
  NotReady,    // not ready or timeout: status 1
  Rebuild,     // suboptimal or out of date: status 2
  ExclusiveLost,
  SurfaceLost,
  DeviceLost,
  Other,
};
ResultClass classify_vk_result(VkResult result);
// 4 for success, 3 for the expected transient results, 1 for anything else.
int log_level_for_result(VkResult result);

}  // namespace vorla::vk
