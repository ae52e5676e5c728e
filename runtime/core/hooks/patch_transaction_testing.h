#pragma once
// Test seam: the two memory services of the patch transaction, so that tests
// can watch every protection change and cache flush, and fail one on purpose.
// Compiled into test builds only.

#include "runtime/core/hooks/patch_transaction.h"

namespace vorla {

// Null restores the system's services.
void set_patch_memory_services_for_testing(const PatchMemoryServices* services);

}  // namespace vorla
