#pragma once
// The rules that give each Direct3D 8 adapter a distinct, readable label from
// the monitor behind it, free of platform calls.

#include <cstdint>
#include <string>
#include <vector>

namespace vorla::startup {

// One adapter of a factory, at its ordinal in a snapshot.
struct MonitorSnapshotEntry {
  std::wstring gdi_name;       // the monitor's GDI device name; empty when unreadable
  std::wstring monitor_label;  // friendly names on that device, else the GDI name
  std::string adapter_label;   // ANSI; distinct among the entries of one snapshot
};

// An active display path: its source's GDI device name and the friendly
// name of the monitor it drives.
struct DisplayConfigName {
  std::wstring gdi_name;
  std::wstring friendly_name;
};

// The friendly names of every path on `gdi_name` (compared ignoring case),
// joined by " / " in path order (clones share one source); the GDI name
// itself when there is none.
std::wstring monitor_label_for(const std::wstring& gdi_name,
                               const std::vector<DisplayConfigName>& names);

// "#n - label" for a GDI display name "\\.\DISPLAYn", else
// "label [D3D ordinal]".
std::wstring wide_adapter_label(const std::wstring& gdi_name, const std::wstring& monitor_label,
                                uint32_t ordinal);

// The entry's final label from its ANSI form: "[D3D ordinal]" when the
// conversion gave nothing, and " [D3D ordinal]" appended when an earlier
// entry already carries the same label.
std::string distinct_adapter_label(std::string narrow_label, uint32_t ordinal,
                                   const std::vector<MonitorSnapshotEntry>& earlier);

}  // namespace vorla::startup
