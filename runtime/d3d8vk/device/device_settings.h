#pragma once
// What the factory hands a Vulkan device at creation, beside the game's
// parameters: its own settings (unchanged from the startup session) and the
// presentation settings it read.

#include <cstdint>
#include <string>

#include "runtime/core/profiling_settings.h"

namespace vorla::vk {

// Handed unchanged to device creation.
struct DeviceSettings {
  std::wstring profiler_output_folder;  // empty: none
  uint32_t execution_mode = 1;
  uint8_t renderer_selection = 0;
  ProfilerOptions profiler_options;
  uint32_t profiler_options_valid = 0;  // low byte: whether the options are valid
};

// The presentation policy of the [Vulkan] settings, as the device keeps it.
struct DevicePresentationSettings {
  uint32_t vsync_mode = 1;      // 0 Off, 1 On, 2 Fast
  uint8_t vsync_override = 0;   // vsync_mode wins over the game's interval
  uint8_t exclusive_fullscreen = 0;
  uint32_t fps_limit = 0;
};

}  // namespace vorla::vk
