/*
 * Answers a Vulkan probe for one display: finds its monitor, reads the display settings, asks the
 * capability query about that monitor and checks that the chosen GPU is among the listed ones. A
 * step that cannot go on ends the run early, as a failure with its stage or as an unavailable
 * outcome. The full answer is built in a local result and moved to the caller's once finished. The
 * other displays are gathered through a Windows callback, then sorted and made unique by name.
 */
#include "runtime/startup/discovery/vulkan_discovery.h"

#include <algorithm>

#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/discovery/startup_discovery.h"
#include "runtime/vk/gpu_selection.h"
#include "runtime/startup/vulkan_capabilities.h"

namespace vorla::startup::discovery {
namespace {

constexpr DWORD kMonitorNotFound = 1168;  // ERROR_NOT_FOUND
constexpr DWORD kBufferOverflow = 111;    // ERROR_BUFFER_OVERFLOW
constexpr int32_t kInvalidData = 13;      // ERROR_INVALID_DATA
constexpr DWORD kModeLimit = 16384;

// Puts a Win32 code into HRESULT form: 1168 (0x490) becomes 0x80070490, which is negative as a
// signed number. Code 0 gives the general failure instead, for a call that failed without leaving
// an error.
int32_t hresult_from_win32(DWORD error) {
  return error == 0 ? kResultFail : static_cast<int32_t>((error & 0xFFFFu) | 0x80070000u);
}

DEVMODEW fresh_settings() {
  DEVMODEW settings{};
  settings.dmSize = sizeof(DEVMODEW);
  return settings;
}

DiscoveryDisplayMode display_mode(int32_t number, const DEVMODEW& settings) {
  DiscoveryDisplayMode mode;
  mode.number = number;
  mode.width = settings.dmPelsWidth;
  mode.height = settings.dmPelsHeight;
  mode.bits_per_pixel = settings.dmBitsPerPel;
  // A member the field mask does not name holds no value: the system may
  // leave anything there (one leaves stale bytes in the fixed-output member).
  const DWORD fields = settings.dmFields;
  auto named = [fields](DWORD field, DWORD value) { return (fields & field) ? value : 0u; };
  mode.frequency = named(DM_DISPLAYFREQUENCY, settings.dmDisplayFrequency);
  mode.orientation = named(DM_DISPLAYORIENTATION, settings.dmDisplayOrientation);
  mode.flags = named(DM_DISPLAYFLAGS, settings.dmDisplayFlags);
  mode.fixed_output = named(DM_DISPLAYFIXEDOUTPUT, settings.dmDisplayFixedOutput);
  mode.fields = fields;
  // Positions are signed, so they do not go through the DWORD helper above.
  mode.position_x = (fields & DM_POSITION) ? settings.dmPosition.x : 0;
  mode.position_y = (fields & DM_POSITION) ? settings.dmPosition.y : 0;
  return mode;
}

bool monitor_device_name(HMONITOR monitor, std::wstring& name) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) return false;
  // The array size bounds the length, so a name that fills it without a terminator is not read
  // past its end.
  name.assign(info.szDevice, wcsnlen(info.szDevice, std::size(info.szDevice)));
  return true;
}

// An empty name picks the monitor at the desktop origin, which Windows gives to the primary one.
// The enumeration's return value says nothing useful here, because the callback also stops it with
// FALSE on a match; a null result means that no monitor matched.
HMONITOR find_monitor(const std::wstring& display_name) {
  if (display_name.empty()) return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MonitorSearch search{&display_name, nullptr};
  EnumDisplayMonitors(nullptr, nullptr, find_monitor_by_device_name, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool display_usable(const DiscoveryDisplayEntry& entry) {
  return entry.current_result >= 0 && entry.current.bits_per_pixel == 32 && entry.modes_result >= 0 &&
         !entry.modes.empty();
}

void query_discovery_capabilities(VulkanDiscoveryCapabilities& out, uint32_t adapter, HMONITOR monitor) {
  query_vulkan_discovery_capabilities(out, adapter, monitor);
}

}  // namespace

static_assert(sizeof(DEVMODEW) == 220 && sizeof(MONITORINFOEXW) == 104);

DiscoveryDisplayEntry describe_display(const std::wstring& device_name, DisplaySettingsEnumerator enumerate) {
  DiscoveryDisplayEntry entry;
  if (device_name.empty()) return entry;
  entry.present = true;
  entry.device_name = device_name;

  DEVMODEW current = fresh_settings();
  // Cleared first, so that a call failing without setting an error reads as 0 and not as a
  // leftover from earlier work.
  SetLastError(0);
  if (enumerate(device_name.c_str(), ENUM_CURRENT_SETTINGS, &current, 0)) {
    entry.current_result = 0;
    entry.current = display_mode(-1, current);
  } else {
    entry.current_error = GetLastError();
    entry.current_result = hresult_from_win32(entry.current_error);
  }

  // Modes are listed by index from 0 and the call fails past the last one, so a failed call is the
  // normal end of the list and counts as success.
  for (DWORD number = 0;; ++number) {
    DEVMODEW settings = fresh_settings();
    if (!enumerate(device_name.c_str(), number, &settings, 0)) {
      entry.modes_result = 0;
      break;
    }
    // Tested only after index 16384 was read: a list of exactly 16384 modes still passes, while
    // one more marks it as overflowed, and display_usable then refuses the display.
    if (number == kModeLimit) {
      entry.modes_result = hresult_from_win32(kBufferOverflow);
      entry.modes_error = kBufferOverflow;
      break;
    }
    // All depths are counted but only 32-bit modes are kept, under their original index: a 16-bit
    // mode 0 and a 32-bit mode 1 raise the count by 2 and store one entry numbered 1.
    ++entry.mode_count;
    if (settings.dmBitsPerPel == 32) entry.modes.push_back(display_mode(static_cast<int32_t>(number), settings));
  }
  return entry;
}

DiscoveryDisplayEntry describe_monitor(HMONITOR monitor) {
  std::wstring name;
  if (!monitor_device_name(monitor, name)) return DiscoveryDisplayEntry{};
  return describe_display(name, EnumDisplaySettingsExW);
}

BOOL CALLBACK find_monitor_by_device_name(HMONITOR monitor, HDC, LPRECT, LPARAM search_address) {
  auto& search = *reinterpret_cast<MonitorSearch*>(search_address);
  std::wstring name;
  if (!monitor_device_name(monitor, name)) return TRUE;  // unreadable: look further
  if (!display_names_equal(name, *search.device_name)) return TRUE;
  search.found = monitor;
  return FALSE;
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM collection_address) {
  auto& collection = *reinterpret_cast<MonitorCollection*>(collection_address);
  // A 65th monitor ends the enumeration; the 64 already stored stay in use.
  if (collection.count == MonitorCollection::kCapacity) return FALSE;
  collection.monitors[collection.count++] = monitor;
  return TRUE;
}

std::vector<DiscoveryDisplayEntry>::iterator unique_display_names(std::vector<DiscoveryDisplayEntry>::iterator first,
                                                                  std::vector<DiscoveryDisplayEntry>::iterator last) {
  return std::unique(first, last, [](const DiscoveryDisplayEntry& kept, const DiscoveryDisplayEntry& next) {
    return display_names_equal(kept.device_name, next.device_name);
  });
}

std::vector<DiscoveryDisplayEntry> enumerate_other_displays(HMONITOR excluded) {
  MonitorCollection collection;
  EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&collection));
  std::vector<DiscoveryDisplayEntry> displays;
  for (size_t i = 0; i < collection.count; ++i) {
    if (collection.monitors[i] == excluded) continue;
    DiscoveryDisplayEntry entry = describe_monitor(collection.monitors[i]);
    if (entry.present) displays.push_back(std::move(entry));
  }
  // The stable sort leaves equal names in enumeration order, so the monitor met first survives. It
  // must come before the removal of duplicates, which compares only neighbours.
  std::stable_sort(displays.begin(), displays.end(), [](const DiscoveryDisplayEntry& a, const DiscoveryDisplayEntry& b) {
    return display_name_less(a.device_name, b.device_name);
  });
  displays.erase(unique_display_names(displays.begin(), displays.end()), displays.end());
  return displays;
}

void run_vulkan_discovery_with(Catalog& out, const Catalog& input, VulkanDiscoveryQuery query) {
  const HMONITOR monitor = find_monitor(input.display_name);
  if (!monitor) {
    make_discovery_failure(out, input, kStageFindMonitor, kMonitorNotFound);
    return;
  }
  DiscoveryDisplayEntry display = describe_monitor(monitor);
  if (!display.present) {
    make_discovery_failure(out, input, kStageDescribeDisplay, kMonitorNotFound);
    return;
  }
  // The display exists but cannot be used, so the outcome is unavailable and the entry goes along
  // with the errors it recorded.
  if (!display_usable(display)) {
    out = Catalog{};
    copy_discovery_request(out, input);
    out.outcome = kOutcomeUnavailable;
    out.stage = kStageDescribeDisplay;
    out.selected_display = std::move(display);
    return;
  }

  // Staged before the query runs; an empty preference is passed on as "auto".
  stage_launcher_gpu_preference(input.gpu_preference.empty() ? std::wstring(L"auto") : input.gpu_preference);
  // The record is local: it is released on every way out.
  VulkanDiscoveryCapabilities record;
  query(record, 0, monitor);
  if (record.gpus.size() > kMaxGpus) {
    make_discovery_failure(out, input, kStageVulkanQuery, kBufferOverflow);
    return;
  }

  // Nothing reaches `out` from here until the whole result is moved, so the pairing failure below
  // cannot leave it half filled.
  Catalog working;
  copy_discovery_request(working, input);
  working.stage = kStageVulkanQuery;
  working.selected_display = std::move(display);
  working.displays = enumerate_other_displays(monitor);
  working.gpus = record.gpus;
  // Having no GPU is a complete answer, not a failure; the displays are still reported.
  if (record.gpus.empty()) {
    working.outcome = kOutcomeUnavailable;
    working.stage = kStageComplete;
    out = std::move(working);
    return;
  }
  // A negative index turns into a huge one (-1 becomes 4294967295) and fails the range check,
  // which must come first because the second test reads the list at that index. The identifier
  // must match too, so an index pointing at another GPU is refused.
  const uint32_t chosen = static_cast<uint32_t>(record.chosen_index);
  if (chosen >= record.gpus.size() || record.gpus[chosen].identifier != record.chosen_identifier) {
    make_discovery_failure(out, input, kStagePairGpu, kInvalidData);
    return;
  }

  const VulkanCapabilities& capabilities = record.capabilities;
  working.vulkan_available = capabilities.available;
  working.vulkan_caps = capabilities.caps;
  // The low bytes hold the version, here 1.3. The option only lowers: 0xFFFF0104 (1.4) becomes
  // 1.3, while 0xFFFF0101 (1.1) stays.
  constexpr uint32_t kPixelShader13 = 0xFFFF0103u;
  if ((input.options & kOptionPixelShader13) && working.vulkan_caps.pixel_shader_version > kPixelShader13)
    working.vulkan_caps.pixel_shader_version = kPixelShader13;
  working.vulkan_formats = capabilities.formats;
  working.vulkan_sample_counts = capabilities.sample_counts;
  working.vulkan_depth16 = capabilities.depth16;
  working.vulkan_depth24s8 = capabilities.depth24s8;
  working.stage = kStageComplete;
  // Without usable capabilities the GPUs remain listed, but none is selected.
  working.selected_gpu = capabilities.available ? static_cast<int32_t>(chosen) : -1;
  working.outcome = capabilities.available ? kOutcomeAvailable : kOutcomeUnavailable;
  out = std::move(working);
}

void run_vulkan_discovery(Catalog& out, const Catalog& input) {
  run_vulkan_discovery_with(out, input, query_discovery_capabilities);
}

}  // namespace vorla::startup::discovery
