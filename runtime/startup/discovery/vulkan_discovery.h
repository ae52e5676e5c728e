#pragma once
// The Vulkan discovery inside the probe: the requested display and every
// other display in display-settings terms, and the Vulkan capability query's
// answer for the requested display's monitor, paired with its GPU list.

#include <windows.h>

#include <string>
#include <vector>

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup {
struct VulkanDiscoveryCapabilities;
}  // namespace vorla::startup

namespace vorla::startup::discovery {

// EnumDisplaySettingsExW's shape.
using DisplaySettingsEnumerator = BOOL(WINAPI*)(LPCWSTR device, DWORD mode, DEVMODEW* settings, DWORD flags);
// The capability query's shape: fills the record for the adapter and monitor.
using VulkanDiscoveryQuery = void (*)(VulkanDiscoveryCapabilities& out, uint32_t adapter, HMONITOR monitor);

// The current settings and the 32-bit modes of a display by GDI name; a
// display whose settings cannot be read is described with its errors.
DiscoveryDisplayEntry describe_display(const std::wstring& device_name, DisplaySettingsEnumerator enumerate);
// The display of a monitor; not present when its information is unreadable.
DiscoveryDisplayEntry describe_monitor(HMONITOR monitor);
// Every display but the one of `excluded` (at most 64 monitors), sorted by
// name and unique ignoring case.
std::vector<DiscoveryDisplayEntry> enumerate_other_displays(HMONITOR excluded);
// Over entries sorted by name: keeps the first of each run of names equal
// ignoring case and returns the new end.
std::vector<DiscoveryDisplayEntry>::iterator unique_display_names(std::vector<DiscoveryDisplayEntry>::iterator first,
                                                                  std::vector<DiscoveryDisplayEntry>::iterator last);

// The EnumDisplayMonitors callbacks: the first monitor whose device name
// equals the search's name ignoring case; and the collection of up to 64.
struct MonitorSearch {
  const std::wstring* device_name = nullptr;
  HMONITOR found = nullptr;
};
struct MonitorCollection {
  static constexpr size_t kCapacity = 64;
  HMONITOR monitors[kCapacity] = {};
  size_t count = 0;
};
BOOL CALLBACK find_monitor_by_device_name(HMONITOR monitor, HDC, LPRECT, LPARAM search);
BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM collection);

// run_vulkan_discovery with the capability query given.
void run_vulkan_discovery_with(Catalog& out, const Catalog& input, VulkanDiscoveryQuery query);

}  // namespace vorla::startup::discovery
