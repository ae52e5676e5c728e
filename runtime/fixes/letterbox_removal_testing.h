#pragma once
// Test seams of the cutscene letterbox removal. Compiled into test builds only.

#include <cstdint>
#include <optional>

#include "runtime/fixes/letterbox_removal.h"

namespace vorla::fixes {

// Back to not attempted: nothing recorded, nothing counted, nothing logged.
void forget_letterbox_removal_for_testing();
// The flag in place of the configuration's (which is off outside the
// game's process); none restores the configuration's.
void set_letterbox_flag_for_testing(std::optional<bool> disabled);
// The hook's work for a clear that returns to `return_address`.
void letterbox_clear_from_for_testing(const void* return_address, void* driver, const void* rect, uint32_t mode,
                                      const void* colour);
uint32_t suppressed_bar_clears_for_testing();

}  // namespace vorla::fixes
