// Reads the monitor behind each adapter (GDI device name) and the friendly
// names of the active display paths, and labels the adapters from them.

#include "runtime/startup/display/monitor_snapshot.h"

#include <windows.h>

#include <d3d8.h>

#include <vector>

#include "runtime/core/log.h"
#include "runtime/startup/display/monitor_snapshot_testing.h"

namespace vorla::startup {
namespace {

// The display configuration can change between sizing and query; a few
// retries cover a topology that is settling.
constexpr int kDisplayConfigAttempts = 3;

const DisplayConfigCalls kSystemDisplayConfig = {
    [](UINT32 flags, UINT32* paths, UINT32* modes) {
      return GetDisplayConfigBufferSizes(flags, paths, modes);
    },
    [](UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
       DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID* topology) {
      return QueryDisplayConfig(flags, path_count, paths, mode_count, modes, topology);
    },
};
const DisplayConfigCalls* g_display_config = &kSystemDisplayConfig;

// The friendly name of the monitor on one path, with its source's GDI name;
// false when either cannot be read or the monitor has no friendly name.
bool read_path_names(const DISPLAYCONFIG_PATH_INFO& path, DisplayConfigName& out) {
  DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
  source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
  source.header.size = sizeof(source);
  source.header.adapterId = path.sourceInfo.adapterId;
  source.header.id = path.sourceInfo.id;
  if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) return false;
  DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
  target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
  target.header.size = sizeof(target);
  target.header.adapterId = path.targetInfo.adapterId;
  target.header.id = path.targetInfo.id;
  if (DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) return false;
  if (target.monitorFriendlyDeviceName[0] == L'\0') return false;
  out.gdi_name = source.viewGdiDeviceName;
  out.friendly_name = target.monitorFriendlyDeviceName;
  return true;
}

std::wstring monitor_gdi_name(IDirect3D8* factory, UINT adapter) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  const HMONITOR monitor = factory->GetAdapterMonitor(adapter);
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return {};
  return info.szDevice;
}

}  // namespace

static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);
static_assert(sizeof(MONITORINFOEXW) == 104);

std::vector<DisplayConfigName> query_display_config_names() {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  for (int attempt = 1;; ++attempt) {
    UINT32 path_count = 0;
    UINT32 mode_count = 0;
    const LONG sized =
        g_display_config->buffer_sizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count);
    if (sized != ERROR_SUCCESS) {
      log_message(LogLevel::Error, "DisplayConfig sizing failed: %ld", static_cast<long>(sized));
      return {};
    }
    paths.assign(path_count, DISPLAYCONFIG_PATH_INFO{});
    modes.assign(mode_count, DISPLAYCONFIG_MODE_INFO{});
    const LONG queried = g_display_config->query(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(),
                                                 &mode_count, modes.data(), nullptr);
    if (queried == ERROR_SUCCESS) {
      paths.resize(path_count);
      break;
    }
    if (queried != ERROR_INSUFFICIENT_BUFFER) {
      log_message(LogLevel::Error, "DisplayConfig query failed: %ld", static_cast<long>(queried));
      return {};
    }
    if (attempt == kDisplayConfigAttempts) {
      log_message(LogLevel::Error, "Display topology changed repeatedly; using GDI monitor names");
      return {};
    }
  }
  std::vector<DisplayConfigName> names;
  for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
    DisplayConfigName name;
    if (read_path_names(path, name)) names.push_back(std::move(name));
  }
  return names;
}

#if defined(VORLA_TEST_SEAMS)
void set_display_config_calls_for_testing(const DisplayConfigCalls* calls) {
  g_display_config = calls != nullptr ? calls : &kSystemDisplayConfig;
}
#endif

std::string narrow_from_wide(const std::wstring& text) {
  const int measured = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (measured <= 0) return {};
  std::string narrow(static_cast<size_t>(measured), '\0');
  const int written =
      WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow.data(), measured, nullptr, nullptr);
  if (written <= 0) return {};
  narrow.resize(static_cast<size_t>(written) - 1);  // the terminator
  return narrow;
}

std::vector<MonitorSnapshotEntry> build_monitor_snapshot(IDirect3D8* factory) {
  const std::vector<DisplayConfigName> names = query_display_config_names();
  std::vector<MonitorSnapshotEntry> snapshot;
  const UINT adapters = factory->GetAdapterCount();
  for (UINT adapter = 0; adapter < adapters; ++adapter) {
    MonitorSnapshotEntry entry;
    entry.gdi_name = monitor_gdi_name(factory, adapter);
    entry.monitor_label = monitor_label_for(entry.gdi_name, names);
    entry.adapter_label = distinct_adapter_label(
        narrow_from_wide(wide_adapter_label(entry.gdi_name, entry.monitor_label, adapter)),
        adapter, snapshot);
    log_message(LogLevel::Info, "monitor adapter=%u label='%s' gdi='%s' modes=%u", adapter,
                entry.adapter_label.c_str(), narrow_from_wide(entry.gdi_name).c_str(),
                factory->GetAdapterModeCount(adapter));
    snapshot.push_back(std::move(entry));
  }
  return snapshot;
}

}  // namespace vorla::startup
