// Until the Vulkan discovery is part of the runtime, a Vulkan probe answers
// that the back end is unavailable: a well-formed result the game process
// accepts, so the choice falls to the native back end.

#include "runtime/startup/discovery/startup_discovery.h"

namespace vorla::startup::discovery {

void run_vulkan_discovery(Catalog& out, const Catalog& input) {
  out = Catalog{};
  copy_discovery_request(out, input);
  out.outcome = kOutcomeUnavailable;
  out.stage = kStageVulkanQuery;
}

}  // namespace vorla::startup::discovery
