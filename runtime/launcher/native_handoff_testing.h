#pragma once
// Test seams of the native launcher handoff: a fixture game environment in
// place of the process's executable, modules, identity, profiles and patch
// targets, and a way back to the defaults. Compiled into test builds only.

#include "runtime/launcher/native_handoff_state.h"

namespace vorla::launcher {

// The environment must outlive its use; null restores the process's own.
void set_handoff_environment_for_testing(const HandoffEnvironment* environment);

// Forgets the handoff (state 0, interface unresolved) without touching the
// patched bytes.
void reset_native_handoff_for_testing();

}  // namespace vorla::launcher
