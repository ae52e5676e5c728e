#pragma once
// Writing a presentation lifecycle recorder (and the game window's trace) to
// "presentation-<pid>-<n>.jsonl" in the diagnostics folder.

#include <cstdint>

#include "runtime/core/window/presentation_lifecycle.h"

namespace vorla {

class WindowLifecycleTrace;

// Status domains of the recorders' owners.
inline constexpr uint32_t kLifecycleDomainNative = 1;
inline constexpr uint32_t kLifecycleDomainVulkan = 2;

// Enables the recorder on the performance counter when DEBUG lines are on.
void init_presentation_lifecycle(PresentationLifecycle& recorder);

// The performance counter as a lifecycle time source.
bool performance_counter_now(int64_t* out);

// Writes the file; true when it is complete. A failure leaves no file.
bool export_presentation_lifecycle(const PresentationLifecycle& recorder,
                                   const WindowLifecycleTrace* trace, uint32_t domain);

}  // namespace vorla
