#pragma once
// The message trace a registered game window gets while the log is at debug
// level, so that presentation trouble can be read back later.

#include <memory>

namespace vorla {
class WindowLifecycleTrace;
}

namespace vorla::ir {

// Null below debug level, and when the window cannot be traced (it must be a
// live window of the calling thread); both refusals are logged.
std::shared_ptr<WindowLifecycleTrace> observe_presentation_window(void* window);

}  // namespace vorla::ir
