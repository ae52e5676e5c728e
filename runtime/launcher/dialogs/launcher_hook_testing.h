#pragma once
// Test seam of the launcher dialog hook: a test desktop has one DPI only.
// Compiled into test builds only.

#include <cstdint>

namespace vorla::launcher {

// The DPI the hook uses for every window in place of the window's own; 0
// restores the window's.
void set_launcher_dialog_dpi_for_testing(uint32_t dpi);

}  // namespace vorla::launcher
