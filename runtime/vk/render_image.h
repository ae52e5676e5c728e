#pragma once
// The renderer's finished image as the presenter sees it: the handle comes
// first so that the presenter reads it without knowing the rest of the
// record, which the renderer owns and may extend.

#include "runtime/vk/vulkan_api.h"

namespace vorla::vk {

struct RenderImage {
  VkImage image = VK_NULL_HANDLE;
};

}  // namespace vorla::vk
