#pragma once
// Test seam: lets tests hand module_matches_digest a table of fixture modules
// in place of the game's builds. Compiled into test builds only.

#include <cstddef>

#include "runtime/core/hooks/module_digest.h"

namespace vorla {

// The rows must outlive their use; null restores the game's table.
void set_module_digest_table_for_testing(const ModuleDigestEntry* rows, size_t count);

}  // namespace vorla
