#pragma once
// Discovery inside the probe process: turns a probe's input (the request
// part of a discovery result) into a validated result. Never throws for a
// failure of the machine: every problem becomes an outcome with a stage and
// an error. Only an allocation failure escapes, as std::bad_alloc.

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup::discovery {

// Checks the input, runs the discovery of its back end, validates what came
// out and logs one DEBUG line. Returns `out`.
Catalog& run_startup_discovery(Catalog& out, const Catalog& input);

// The same with the discovery of each back end given.
using DiscoveryRun = void (*)(Catalog& out, const Catalog& input);
Catalog& run_startup_discovery_with(Catalog& out, const Catalog& input, DiscoveryRun native,
                                    DiscoveryRun vulkan);

// The back end 1 discovery over the system's own Direct3D 8.
void run_native_discovery(Catalog& out, const Catalog& input);

// The back end 2 discovery.
void run_vulkan_discovery(Catalog& out, const Catalog& input);

}  // namespace vorla::startup::discovery
