#pragma once
// Test seam: the identification of an executable file against fixture rows,
// without the per-process cache. Compiled into test builds only.

#include <span>

#include "runtime/launcher/executable_identity.h"

namespace vorla::launcher {

const ExecutableIdentity* identify_executable_for_testing(const wchar_t* path,
                                                          std::span<const ExecutableIdentity> rows);

}  // namespace vorla::launcher
