// Succession and policy checks shared by the record rules and the reply
// validation; the reference, sampler and buffer checks are inline in the
// header.

#include "runtime/ir/shared_checks.h"

#include <cmath>

namespace vorla::ir {
namespace {

using namespace verdict_code;

}  // namespace

// An empty successor is accepted before current is looked at, even if current is incomplete. The
// later tests run from identity to order, so generations and versions are compared only between
// references that agree in session, identity and kind.
CommandVerdict validate_write_succession(const ResourceRef& current, const ResourceRef& successor,
                                         bool discard_allowed) {
  if (is_empty(successor)) return accept();
  if (!is_complete(current) || !is_complete(successor))
    return refuse(kIncompleteIdentity, "Write predecessor/successor identity is incomplete");
  if (successor.session != current.session)
    return refuse(kForeignSession, "Write successor belongs to another session");
  if (successor.identity != current.identity)
    return refuse(kIncompleteIdentity, "Write successor changes logical identity");
  if (successor.kind != current.kind)
    return refuse(kKindMismatch, "Write successor changes resource kind");
  // Within one generation the version must rise strictly: from version 5, 6 or 9 passes, while 5
  // or 4 is refused.
  if (successor.generation == current.generation) {
    if (successor.version <= current.version)
      return refuse(kVersionNotAdvanced, "Write successor does not advance contents");
    return accept();
  }
  // A newer generation needs discard_allowed and then has no version rule: generation 3 version 7
  // may become generation 4 version 1. An older generation is refused even with discard_allowed.
  if (!discard_allowed || successor.generation < current.generation)
    return refuse(kGenerationChanged,
                  "Write successor changes ownership generation without discard policy");
  return accept();
}

CommandVerdict validate_presentation_policy(const PresentationPolicy& policy,
                                            const CommandValidationContext& context) {
  if (policy.present_policy > 2 || policy.fullscreen_policy > 2 || policy.frame_limit > kLargestFrameLimit)
    return refuse(kOutOfRange, "Invalid presentation policy");
  const PresentationHostToken& surface = policy.host_surface;
  if (surface.session != 0) {
    if (surface.identity == 0 || surface.generation == 0)
      return refuse(kIncompleteIdentity, "Incomplete presentation surface token");
    if (surface.session != context.session)
      return refuse(kForeignSession, "Presentation surface belongs to another session");
    return accept();
  }
  // Session 0 means no surface only if the other two fields are zero too, so a half-filled token
  // is refused rather than taken for an absent one.
  if (surface.identity != 0 || surface.generation != 0)
    return refuse(kIncompleteIdentity, "Incomplete presentation surface token");
  if (policy.exclusive != 0)
    return refuse(kOutOfRange, "Exclusive presentation requires a registered host surface");
  return accept();
}

CommandVerdict validate_execution_policy(const ExecutionPolicy& policy) {
  // Both upper bounds are inclusive, so 0x20000000 bytes (512 MiB) and 128 attachments still pass,
  // while zero of either is refused.
  if (policy.attachment_budget_bytes == 0 || policy.attachment_budget_bytes > 0x20000000u ||
      policy.attachment_budget_count == 0 || policy.attachment_budget_count > 128)
    return refuse(kOutOfRange, "Invalid attachment allocation budget");
  const std::uint32_t divisor = policy.ao_resolution_divisor;
  // The radius has no upper bound, so without its isfinite test positive infinity would pass as
  // greater than zero. NaN fails the ordered comparisons as well.
  const bool ao_valid =
      policy.ao_quality <= 3 && (divisor == 1 || divisor == 2 || divisor == 4) &&
      policy.ao_view <= 5 && policy.ao_denoise_passes >= 1 && policy.ao_denoise_passes <= 3 &&
      policy.ao_smooth_radius <= 3 && policy.ao_neighborhood_radius >= 1 &&
      policy.ao_neighborhood_radius <= 2 && std::isfinite(policy.ao_radius) &&
      policy.ao_radius > 0.0f && std::isfinite(policy.ao_strength) &&
      policy.ao_strength >= 0.0f && policy.ao_strength <= 1.0f;
  if (!ao_valid) return refuse(kOutOfRange, "Invalid ambient occlusion policy");
  return accept();
}

}  // namespace vorla::ir
