#pragma once
// Which display adapter drives a monitor, read from the active display
// topology: the adapter LUID that a Vulkan device must carry to own the display.

#include <cstdint>

struct HMONITOR__;

namespace vorla::vk {

struct AdapterLuid {
  uint32_t low;
  int32_t high;
};

// The display-configuration calls, replaceable by tests that need a topology
// the machine does not have. Each answers a Win32 error code (0 = success);
// the pointer types are the platform's records.
struct DisplayConfigCalls {
  long (*buffer_sizes)(uint32_t flags, uint32_t* paths, uint32_t* modes);
  long (*query)(uint32_t flags, uint32_t* paths, void* path_array, uint32_t* modes, void* mode_array,
                void* topology);
  long (*source_name)(void* request);  // a DISPLAYCONFIG_SOURCE_DEVICE_NAME
};
const DisplayConfigCalls& system_display_config_calls();

// False (with one ERROR line) when the monitor's source is absent from the
// active topology, ambiguous, or the topology cannot be read stably.
bool resolve_display_source(HMONITOR__* monitor, AdapterLuid& luid,
                            const DisplayConfigCalls& calls = system_display_config_calls());

}  // namespace vorla::vk
