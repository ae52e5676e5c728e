#pragma once
// The monitor snapshot of a Direct3D 8 factory: one labelled entry per
// adapter, read from the monitor behind it and the display configuration.

#include <string>
#include <vector>

#include "runtime/startup/display/monitor_labels.h"

struct IDirect3D8;

namespace vorla::startup {

// The names of the active display paths; empty when the display
// configuration cannot be read (logged).
std::vector<DisplayConfigName> query_display_config_names();

// The ANSI code page form of `text`; empty when the conversion fails.
std::string narrow_from_wide(const std::wstring& text);

// One entry per adapter of `factory`, in ordinal order, each logged. Never
// fails outward (allocation failures aside).
std::vector<MonitorSnapshotEntry> build_monitor_snapshot(IDirect3D8* factory);

}  // namespace vorla::startup
