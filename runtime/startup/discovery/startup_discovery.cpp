/*
 * Takes one probe request from input check to checked result. An input that fails either check is
 * answered at once, with no back end run and no log line. Otherwise exactly one back end fills the
 * result, which is then validated and logged as it finally stands.
 */
#include "runtime/startup/discovery/startup_discovery.h"

#include "runtime/core/log.h"
#include "runtime/startup/discovery/discovery_validation.h"

namespace vorla::startup::discovery {
namespace {

bool options_allowed(const Catalog& input) {
  return input.backend == kBackendNative ? input.options == 0 : input.options <= 1;
}

// The result is cleared before the request is copied in, so `out` and `input` must be different
// objects.
Catalog& refuse_input(Catalog& out, const Catalog& input, uint32_t outcome) {
  out = Catalog{};
  copy_discovery_request(out, input);
  out.outcome = outcome;
  out.stage = kStageInputCheck;
  return out;
}

}  // namespace

Catalog& run_startup_discovery(Catalog& out, const Catalog& input) {
  return run_startup_discovery_with(out, input, run_native_discovery, run_vulkan_discovery);
}

Catalog& run_startup_discovery_with(Catalog& out, const Catalog& input, DiscoveryRun native,
                                    DiscoveryRun vulkan) {
  if (!validate_discovery_input(input)) return refuse_input(out, input, kOutcomeInvalidInput);
  if (!options_allowed(input)) return refuse_input(out, input, kOutcomeUnsupportedOptions);

  if (input.backend == kBackendNative) {
    native(out, input);
  } else {
    vulkan(out, input);
  }
  // The validator's code becomes the error of a failure at the validation stage, so the log below
  // shows that failure.
  if (const uint32_t code = validate_discovery_result(out); code != kDiscoveryAccepted) {
    make_discovery_failure(out, input, kStageValidation, static_cast<int32_t>(code));
  }
  log_message(LogLevel::Debug,
              "Startup discovery result: backend=%u stage=%u outcome=%u adapters=%zu GPUs=%zu "
              "error=%d",
              input.backend, out.stage, out.outcome, out.adapters.size(), out.gpus.size(),
              out.error);
  return out;
}

}  // namespace vorla::startup::discovery
