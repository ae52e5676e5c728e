#pragma once
// The ambient occlusion settings record as the launcher's settings reader and
// the Vulkan device name it: the renderer's own record.

#include "runtime/vk/gtao_settings_copy.h"

namespace vorla::launcher {

using GtaoSettings = vk::GtaoSettings;

}  // namespace vorla::launcher
