#include "runtime/startup/display/os_displays.h"

#include <windows.h>

#include <new>
#include <optional>

#include "runtime/core/log.h"
#include "runtime/launcher/settings/ini_settings.h"

namespace vorla::startup {

namespace {

static_assert(sizeof(MONITORINFOEXW) == 104);
static_assert(sizeof(DEVMODEW) == 220);

BOOL CALLBACK collect_os_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
  MonitorList& list = *reinterpret_cast<MonitorList*>(context);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) {
    ++list.metadata_failures;
    return TRUE;
  }
  try {
    const RECT& r = info.rcMonitor;
    list.entries.push_back(MonitorEntry{info.szDevice, r.left, r.top, r.right, r.bottom});
    if (info.dwFlags & MONITORINFOF_PRIMARY) list.primary_device_name = info.szDevice;
  } catch (const std::bad_alloc&) {
    list.allocation_failed = 1;
    return FALSE;
  }
  return TRUE;
}

std::optional<DisplayModeRecord> read_display_mode(const std::wstring& device_name, DWORD number) {
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (!EnumDisplaySettingsExW(device_name.c_str(), number, &mode, 0)) return std::nullopt;
  return DisplayModeRecord{mode.dmPelsWidth, mode.dmPelsHeight, mode.dmBitsPerPel,
                           mode.dmDisplayFrequency};
}

}  // namespace

MonitorList enumerate_os_monitors() {
  log_message(LogLevel::Debug, "Launcher OS display enumeration begin: graphics_runtime=0");
  MonitorList list;
  const BOOL returned =
      EnumDisplayMonitors(nullptr, nullptr, collect_os_monitor, reinterpret_cast<LPARAM>(&list));
  const bool primary = !list.primary_device_name.empty();
  const bool clean = returned && list.metadata_failures == 0 && !list.allocation_failed &&
                     !list.entries.empty() && primary;
  log_message(clean ? LogLevel::Debug : LogLevel::Error,
              "Launcher OS display enumeration complete: returned=%u monitors=%zu primary=%u "
              "metadata_failures=%u allocation_failed=%u win32_valid=0",
              returned ? 1u : 0u, list.entries.size(), primary ? 1u : 0u, list.metadata_failures,
              static_cast<unsigned>(list.allocation_failed));
  return list;
}

std::wstring choose_startup_display(const MonitorList& monitors, bool launcher_enabled,
                                    bool game_adapter_mode) {
  if (!launcher_enabled) return monitors.primary_device_name;
  return choose_display_from_saved(
      monitors, launcher::read_launcher_saved_choice(L"DisplaySource"), game_adapter_mode);
}

std::vector<OsDisplayRecord> build_os_display_choices(const MonitorList& monitors,
                                                    bool game_adapter_mode) {
  std::vector<OsDisplayRecord> choices = label_os_displays(monitors);
  if (game_adapter_mode) {
    for (OsDisplayRecord& choice : choices) fill_display_choice_modes(choice);
  }
  return choices;
}

void fill_display_choice_modes(OsDisplayRecord& choice) {
  if (const auto current = read_display_mode(choice.device_name, ENUM_CURRENT_SETTINGS)) {
    choice.current_mode = *current;
  }
  for (uint32_t number = 0; number < kMaxDisplayModeNumbers; ++number) {
    const auto mode = read_display_mode(choice.device_name, number);
    if (!mode) break;
    add_display_choice_mode(choice.modes, *mode);
  }
}

}  // namespace vorla::startup
