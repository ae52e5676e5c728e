#pragma once
// Where the log goes and what it remembers: the paths, the level setting, and
// the snapshots that the diagnostic overlays read.

#include <cstdint>
#include <string>

#include "runtime/core/log_records.h"

namespace vorla {

// Stores the settings path, the log file path and the diagnostics folder
// (each may be null) and reads [Diagnostics] LogLevel. Every given path must
// be absolute; otherwise nothing changes and the answer is false.
bool configure_logging(const wchar_t* settings_path, const wchar_t* log_path,
                       const wchar_t* diagnostics_folder);

// Validates and saves [Diagnostics] LogLevel, then applies it.
bool set_log_level(int level);

// Empty until configured. The folder always ends with a separator when set.
std::wstring settings_file_path();
std::wstring diagnostics_output_directory();

// Appends `line` (or, with null, only the session banner when it is due).
void write_log_file(const char* line);

struct ErrorLogCost {
  uint64_t lines;
  uint64_t milliseconds;
};
ErrorLogCost error_log_cost();

void error_log_counters_snapshot(ErrorLogCounters& out);
void recent_log_lines_snapshot(RecentLogLines& out);

// The recent-lines store is kept only while somebody retains it.
void retain_log_history();
void release_log_history();

}  // namespace vorla
