/*
 * Turns each adapter of a Direct3D 8 factory into a display choice, maps rows of an adapter list
 * back to those choices, and fills the hidden list of Vulkan GPUs. build_display_choices has to
 * run first: until then row lookups find an empty list and give null, and the selected adapter is
 * -1. A rebuild replaces the shared list, so pointers handed out earlier must not be kept across
 * it. The GPU list does not depend on it; its rows and the identifiers in the context are added in
 * step, so one row number serves both.
 */
#include "runtime/launcher/modern/display_choices.h"

#include <windows.h>

#include <d3d8.h>

#include <stdexcept>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/modern/control_operations.h"
#include "runtime/launcher/owner/game_dialog_binding.h"
#include "runtime/startup/display/monitor_snapshot.h"
#include "runtime/startup/vulkan_capabilities.h"

namespace vorla::launcher {
namespace {

constexpr int kAdapterList = 1000;
constexpr size_t kLongestGpuSetting = 63;

std::vector<DisplayChoice> g_choices;

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The preferred mode of the monitor on the first active path whose source
// is `device_name`; false when the display configuration cannot tell.
bool preferred_mode(const std::wstring& device_name, Size& out) {
  UINT32 path_count = 0;
  UINT32 mode_count = 0;
  // The sizes are only a snapshot. If the display configuration grows before the query below, that
  // query fails and the caller keeps the adapter's current mode.
  if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS) return false;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(), nullptr) !=
      ERROR_SUCCESS)
    return false;
  // The query writes back how many paths it really filled, which may be fewer than were allocated;
  // the rest would be zeroed entries.
  paths.resize(path_count);
  for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof(source);
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    // The path is matched by its source's GDI name, such as "\\.\DISPLAY2", ignoring case. A
    // source whose name cannot be read is skipped and the search goes on.
    if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS ||
        lstrcmpiW(source.viewGdiDeviceName, device_name.c_str()) != 0)
      continue;
    DISPLAYCONFIG_TARGET_PREFERRED_MODE preferred{};
    preferred.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_PREFERRED_MODE;
    preferred.header.size = sizeof(preferred);
    preferred.header.adapterId = path.targetInfo.adapterId;
    preferred.header.id = path.targetInfo.id;
    // A failure on the matching path ends the search, as the answer is wanted for that display and
    // no other. `out` is still untouched then.
    if (DisplayConfigGetDeviceInfo(&preferred.header) != ERROR_SUCCESS) return false;
    out.width = preferred.width;
    out.height = preferred.height;
    return true;
  }
  return false;
}

DisplayChoice read_choice(IDirect3D8* factory, UINT adapter, const std::vector<::vorla::startup::MonitorSnapshotEntry>& snapshot,
                          const LauncherHostDescription& host) {
  DisplayChoice choice;
  choice.adapter_index = adapter;
  choice.monitor = factory->GetAdapterMonitor(adapter);
  D3DDISPLAYMODE mode{};
  // A failed query leaves the size at 0 × 0, and the choice is still returned, so the list keeps
  // one entry per adapter.
  if (SUCCEEDED(factory->GetAdapterDisplayMode(adapter, &mode))) {
    choice.width = mode.Width;
    choice.height = mode.Height;
  }
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (choice.monitor && GetMonitorInfoW(choice.monitor, &info)) {
    choice.left = info.rcMonitor.left;
    choice.top = info.rcMonitor.top;
    choice.right = info.rcMonitor.right;
    choice.bottom = info.rcMonitor.bottom;
    choice.primary = (info.dwFlags & MONITORINFOF_PRIMARY) ? 1 : 0;
    choice.device_name = info.szDevice;
  }
  // Gives 0 when the monitor query above failed, because the device name is then still empty.
  choice.display_number = display_number_from_device_name(choice.device_name);
  Size preferred;
  // The preferred mode replaces the adapter's current one only if the host asks for it and the
  // lookup succeeds; otherwise the size read above stays.
  if (host.preferred_mode && !choice.device_name.empty() && preferred_mode(choice.device_name, preferred)) {
    choice.width = preferred.width;
    choice.height = preferred.height;
  }
  // The snapshot is matched to the adapters by index. An adapter beyond its end is labelled with
  // its device name instead.
  const std::wstring& source = adapter < snapshot.size() ? snapshot[adapter].monitor_label : choice.device_name;
  choice.label = display_choice_label(choice.display_number, source, choice.width, choice.height, choice.primary);
  return choice;
}

// The GPU list's rows after "Automatic"; throws when there is nothing to
// choose between, so that no list is shown.
std::vector<::vorla::startup::DiscoveryGpuRecord> usable_gpus() {
  std::vector<::vorla::startup::DiscoveryGpuRecord> gpus;
  ::vorla::startup::query_launcher_gpu_list(gpus, MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  // The exception ends in fill_modern_gpu_list before a window is created, so gpu_combo stays null
  // and a later call tries again.
  if (gpus.empty()) throw std::runtime_error("no usable Vulkan GPU");
  return gpus;
}

void add_row(HWND list, const std::wstring& text) {
  // CB_ERR and CB_ERRSPACE are both negative, so this one test covers a refused row and a lack of
  // memory.
  if (SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())) < 0)
    throw std::runtime_error("GPU row could not be added");
}

}  // namespace

void build_display_choices(IDirect3D8* factory) {
  // Taken before the old list is cleared: if building the snapshot throws, the earlier choices are
  // still there.
  const std::vector<::vorla::startup::MonitorSnapshotEntry> snapshot = ::vorla::startup::build_monitor_snapshot(factory);
  const LauncherHostDescription& host = launcher_host_description();
  g_choices.clear();
  const UINT adapters = factory->GetAdapterCount();
  for (UINT adapter = 0; adapter < adapters; ++adapter) g_choices.push_back(read_choice(factory, adapter, snapshot, host));
  // Has to follow the loop, since a position word depends on where all the monitors stand. It
  // overwrites the long labels read_choice made.
  if (host.resolution_picker) label_choices_by_position(g_choices);
}

const std::vector<DisplayChoice>& display_choices() { return g_choices; }

#if defined(VORLA_TEST_SEAMS)
void reset_display_choices_for_testing() { g_choices.clear(); }
#endif

const DisplayChoice* display_choice_for_row(HWND combo, int row) {
  if (row < 0) return nullptr;
  uint32_t number = 0;
  // A text such as "#3 — ..." finds display 3 at whatever row it stands, and null if no choice has
  // that number; it does not fall back to the row index. Labels by position start with "Display",
  // so they take the index path below.
  if (parse_display_row_number(read_combo_row_text(combo, row), number)) {
    for (const DisplayChoice& choice : g_choices)
      if (choice.display_number == number) return &choice;
    return nullptr;
  }
  return static_cast<size_t>(row) < g_choices.size() ? &g_choices[static_cast<size_t>(row)] : nullptr;
}

int selected_game_adapter_index(const LauncherContext& context) {
  const HWND list = context.game_dialog ? GetDlgItem(context.game_dialog, kAdapterList) : nullptr;
  if (!list) return -1;
  // Without a selection CB_GETCURSEL gives -1, which the lookup answers with null and this
  // function with -1.
  const DisplayChoice* choice =
      display_choice_for_row(list, static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0)));
  return choice ? static_cast<int>(choice->adapter_index) : -1;
}

void fill_modern_gpu_list(LauncherContext& context) {
  // Configuration mode fills its list from the graphics status it holds.
  if (context.configuration) {
    fill_configuration_gpu_list(context);
    return;
  }
  if (context.gpu_combo) return;
  const LauncherHostDescription& host = launcher_host_description();
  // A host without this callback is treated like one that has chosen Vulkan, and the list is
  // filled.
  if (host.vulkan_backend_selected && !host.vulkan_backend_selected()) return;
  try {
    const std::vector<::vorla::startup::DiscoveryGpuRecord> gpus = usable_gpus();
    context.gpu_combo = CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 0, 0,
                                        context.own_window, reinterpret_cast<HMENU>(static_cast<intptr_t>(kGpuList)),
                                        GetModuleHandleW(nullptr), nullptr);
    if (!context.gpu_combo) return;
    // Entry 0 belongs to the automatic row. From here on each added row needs exactly one
    // identifier at the same index.
    context.gpu_identifiers.assign(1, L"auto");
    add_row(context.gpu_combo, current_ui_language() == kLanguageRussian ? L"Авто (высокая производительность)"
                                                                          : L"Automatic (high performance)");
    SendMessageW(context.gpu_combo, CB_SETCURSEL, 0, 0);
    std::wstring saved = read_setting_string(L"Renderer", L"GPU", L"auto");
    if (saved.size() > kLongestGpuSetting) saved.resize(kLongestGpuSetting);
    for (const ::vorla::startup::DiscoveryGpuRecord& gpu : gpus) {
      add_row(context.gpu_combo, gpu.name);
      context.gpu_identifiers.push_back(gpu.identifier);
      // The identifier was just added, so size minus one is its row: after the first GPU the size
      // is 2 and the row is 1. If nothing matches, the automatic row selected above stays.
      if (gpu.identifier == saved)
        SendMessageW(context.gpu_combo, CB_SETCURSEL, context.gpu_identifiers.size() - 1, 0);
    }
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Launcher GPU list unavailable: %s; automatic selection retained", error.what());
  }
}

}  // namespace vorla::launcher
