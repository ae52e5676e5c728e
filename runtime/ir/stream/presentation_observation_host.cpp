#include "runtime/ir/stream/presentation_observation.h"

namespace vorla::ir {

// There are no game windows outside Windows.
std::shared_ptr<WindowLifecycleTrace> observe_presentation_window(void*) { return nullptr; }

}  // namespace vorla::ir
