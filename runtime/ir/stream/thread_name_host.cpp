#include "runtime/ir/stream/thread_name.h"

namespace vorla::ir {

// The host build only runs tests; its threads stay unnamed.
void name_current_thread(const wchar_t* /*name*/) {}

}  // namespace vorla::ir
