/*
 * Finds the adapter behind a monitor by matching the monitor's GDI device name against the source
 * name of the active display paths. resolve_display_source takes the name from GetMonitorInfoW,
 * has read_active_paths fetch the path list, then asks for the source name path by path. The
 * display-configuration queries go through a DisplayConfigCalls table, whose system version wraps
 * the Win32 functions. The caller's LUID is written only after the whole list has been checked, so
 * a failed lookup leaves it untouched.
 */
#include "runtime/vk/display_source.h"

#include <windows.h>

#include <cwchar>
#include <vector>

#include "runtime/core/log.h"

namespace vorla::vk {
namespace {

// The counts are copied out whatever the result; they start at zero, so a failure that writes
// nothing reports zero.
long system_buffer_sizes(uint32_t flags, uint32_t* paths, uint32_t* modes) {
  UINT32 path_count = 0, mode_count = 0;
  const LONG error = GetDisplayConfigBufferSizes(flags, &path_count, &mode_count);
  *paths = path_count;
  *modes = mode_count;
  return error;
}

// Both counts go in as array capacities and come back as the numbers of records filled. The casts
// are unchecked, so the arrays must really hold the platform's path and mode records.
long system_query(uint32_t flags, uint32_t* paths, void* path_array, uint32_t* modes, void* mode_array,
                  void* topology) {
  UINT32 path_count = *paths, mode_count = *modes;
  const LONG error = QueryDisplayConfig(flags, &path_count, static_cast<DISPLAYCONFIG_PATH_INFO*>(path_array),
                                        &mode_count, static_cast<DISPLAYCONFIG_MODE_INFO*>(mode_array),
                                        static_cast<DISPLAYCONFIG_TOPOLOGY_ID*>(topology));
  *paths = path_count;
  *modes = mode_count;
  return error;
}

long system_source_name(void* request) {
  return DisplayConfigGetDeviceInfo(static_cast<DISPLAYCONFIG_DEVICE_INFO_HEADER*>(request));
}

const DisplayConfigCalls kSystemCalls{&system_buffer_sizes, &system_query, &system_source_name};

// The active paths, read with retries while the topology changes under us.
bool read_active_paths(const DisplayConfigCalls& calls, std::vector<DISPLAYCONFIG_PATH_INFO>& paths) {
  // Sizing and querying are separate calls. If a display appears between them, arrays sized for
  // two paths no longer hold three, and only a fresh sizing can help.
  for (unsigned attempt = 1; attempt <= 3; ++attempt) {
    uint32_t path_count = 0, mode_count = 0;
    const long sizing = calls.buffer_sizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count);
    if (sizing != ERROR_SUCCESS) {
      log_message(LogLevel::Error, "Vulkan monitor lookup: topology sizing failed win32=%ld", sizing);
      return false;
    }
    if (path_count == 0 || mode_count == 0) {
      log_message(LogLevel::Error, "Vulkan monitor lookup: empty active topology");
      return false;
    }
    // Both arrays are rebuilt on each attempt to fit the new counts. The modes are dropped on
    // return; the query just needs somewhere to put them.
    paths.assign(path_count, DISPLAYCONFIG_PATH_INFO{});
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
    const long queried = calls.query(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count,
                                     modes.data(), nullptr);
    if (queried == ERROR_INSUFFICIENT_BUFFER) {
      log_message(LogLevel::Debug, "Vulkan monitor lookup: topology changed attempt=%u", attempt);
      continue;
    }
    if (queried != ERROR_SUCCESS) {
      log_message(LogLevel::Error, "Vulkan monitor lookup: topology query failed win32=%ld", queried);
      return false;
    }
    // The query may fill fewer records than were sized. With three sized and two filled, the
    // zeroed third would otherwise be looked up as a real path.
    paths.resize(std::min<size_t>(path_count, paths.size()));
    return true;
  }
  // Reached only when all three attempts ran out of buffer; other errors return at once.
  log_message(LogLevel::Error, "Vulkan monitor lookup: topology unstable after three attempts");
  return false;
}

}  // namespace

const DisplayConfigCalls& system_display_config_calls() { return kSystemCalls; }

bool resolve_display_source(HMONITOR__* monitor, AdapterLuid& luid, const DisplayConfigCalls& calls) {
  MONITORINFOEXW info{};
  // The size must be set before the call: it tells GetMonitorInfoW that this is the extended
  // record, the one with szDevice.
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) {
    log_message(LogLevel::Error, "Vulkan monitor lookup: GetMonitorInfo failed monitor=%p win32=%lu",
                static_cast<void*>(monitor), GetLastError());
    return false;
  }
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  if (!read_active_paths(calls, paths)) return false;

  bool found = false;
  LUID match_luid{};
  UINT32 match_source = 0;
  unsigned matches = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const DISPLAYCONFIG_PATH_INFO& path = paths[i];
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof(source);
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    const long error = calls.source_name(&source.header);
    // One unreadable name fails the whole lookup, even after a match, because that path could have
    // been a conflicting candidate.
    if (error != ERROR_SUCCESS) {
      log_message(LogLevel::Error, "Vulkan monitor lookup: source name failed path=%u win32=%ld",
                  static_cast<unsigned>(i), error);
      return false;
    }
    const bool active = (path.flags & DISPLAYCONFIG_PATH_ACTIVE) != 0;
    log_message(LogLevel::Debug, "Vulkan monitor candidate: requested=%ls source=%ls active=%d LUID=%08lx:%08lx source_id=%u",
                info.szDevice, source.viewGdiDeviceName, active ? 1 : 0,
                static_cast<unsigned long>(path.sourceInfo.adapterId.HighPart),
                static_cast<unsigned long>(path.sourceInfo.adapterId.LowPart),
                static_cast<unsigned>(path.sourceInfo.id));
    // Empty names are ruled out first, since two of them would compare equal and produce a false
    // match. The comparison ignores case.
    if (!active || info.szDevice[0] == L'\0' || source.viewGdiDeviceName[0] == L'\0' ||
        _wcsicmp(info.szDevice, source.viewGdiDeviceName) != 0) {
      continue;
    }
    if (!found) {
      found = true;
      match_luid = path.sourceInfo.adapterId;
      match_source = path.sourceInfo.id;
      matches = 1;
      continue;
    }
    // Clone paths share one adapter and source; anything else is two candidates.
    if (path.sourceInfo.adapterId.LowPart != match_luid.LowPart ||
        path.sourceInfo.adapterId.HighPart != match_luid.HighPart || path.sourceInfo.id != match_source) {
      log_message(LogLevel::Error, "Vulkan monitor lookup: ambiguous active source=%ls", info.szDevice);
      return false;
    }
    // Counted for the final log line only: a source cloned to two outputs reports paths=2.
    ++matches;
  }
  if (!found) {
    log_message(LogLevel::Error, "Vulkan monitor lookup: source absent from active topology source=%ls",
                info.szDevice);
    return false;
  }
  log_message(LogLevel::Info, "Vulkan WSI: monitor=%p output=%ls LUID=%08lx:%08lx identity=DisplayConfig source_id=%u paths=%u",
              static_cast<void*>(monitor), info.szDevice, static_cast<unsigned long>(match_luid.HighPart),
              static_cast<unsigned long>(match_luid.LowPart), static_cast<unsigned>(match_source), matches);
  luid.low = match_luid.LowPart;
  luid.high = match_luid.HighPart;
  return true;
}

}  // namespace vorla::vk
