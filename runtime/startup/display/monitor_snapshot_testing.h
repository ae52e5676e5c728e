#pragma once
// Test seam: lets tests answer the two display-configuration calls, so that
// the failures and topology changes a real desktop will not produce on
// demand can be shown to the snapshot.

#include <windows.h>

namespace vorla::startup {

struct DisplayConfigCalls {
  LONG (*buffer_sizes)(UINT32 flags, UINT32* paths, UINT32* modes);
  LONG (*query)(UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths,
                UINT32* mode_count, DISPLAYCONFIG_MODE_INFO* modes,
                DISPLAYCONFIG_TOPOLOGY_ID* topology);
};

// `calls` must outlive its use; null restores the system's calls.
void set_display_config_calls_for_testing(const DisplayConfigCalls* calls);

}  // namespace vorla::startup
