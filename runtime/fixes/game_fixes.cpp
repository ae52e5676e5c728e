// The fixes not yet part of the runtime: no installer has anything to
// install (so none has a refusal to report), every per-frame step has
// nothing to drive and the counters stay at zero.

#include "runtime/fixes/game_fixes.h"

namespace vorla::fixes {

void ensure_raw_mouse() {}

}  // namespace vorla::fixes
