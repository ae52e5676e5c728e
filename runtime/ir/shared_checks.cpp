// Reference, succession, binding and policy checks shared by the record rules
// and the reply validation.

#include "runtime/ir/shared_checks.h"

#include <cmath>

namespace vorla::ir {
namespace {

using namespace verdict_code;

struct RefMessages {
  std::string_view incomplete;
  std::string_view foreign;
  std::string_view kind;
};

constexpr RefMessages kFrameRefMessages = {"Incomplete resource identity/version",
                                           "Resource belongs to another session",
                                           "Resource kind does not match its use"};
constexpr RefMessages kServiceRefMessages = {"Incomplete service resource identity/version",
                                             "Service resource belongs to another session",
                                             "Service resource kind does not match operation"};

CommandVerdict check_ref(const ResourceRef& ref, const CommandValidationContext& context,
                         ResourceKind expected_kind, bool empty_allowed,
                         const RefMessages& messages) {
  if (empty_allowed && is_empty(ref)) return accept();
  if (!is_complete(ref)) return refuse(kIncompleteIdentity, messages.incomplete);
  if (ref.session != context.session) return refuse(kForeignSession, messages.foreign);
  if (ref.kind != expected_kind) return refuse(kKindMismatch, messages.kind);
  return accept();
}

}  // namespace

CommandVerdict validate_resource_ref(const ResourceRef& ref, const CommandValidationContext& context,
                                     ResourceKind expected_kind, bool empty_allowed) {
  return check_ref(ref, context, expected_kind, empty_allowed, kFrameRefMessages);
}

CommandVerdict validate_service_resource_ref(const ResourceRef& ref,
                                             const CommandValidationContext& context,
                                             ResourceKind expected_kind, bool empty_allowed) {
  return check_ref(ref, context, expected_kind, empty_allowed, kServiceRefMessages);
}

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
  if (successor.generation == current.generation) {
    if (successor.version <= current.version)
      return refuse(kVersionNotAdvanced, "Write successor does not advance contents");
    return accept();
  }
  if (!discard_allowed || successor.generation < current.generation)
    return refuse(kGenerationChanged,
                  "Write successor changes ownership generation without discard policy");
  return accept();
}

CommandVerdict validate_presentation_policy(const PresentationPolicy& policy,
                                            const CommandValidationContext& context) {
  if (policy.present_policy > 2 || policy.fullscreen_policy > 2)
    return refuse(kOutOfRange, "Invalid presentation policy");
  const PresentationHostToken& surface = policy.host_surface;
  if (surface.session != 0) {
    if (surface.identity == 0 || surface.generation == 0)
      return refuse(kIncompleteIdentity, "Incomplete presentation surface token");
    if (surface.session != context.session)
      return refuse(kForeignSession, "Presentation surface belongs to another session");
    return accept();
  }
  if (surface.identity != 0 || surface.generation != 0)
    return refuse(kIncompleteIdentity, "Incomplete presentation surface token");
  if (policy.exclusive != 0)
    return refuse(kOutOfRange, "Exclusive presentation requires a registered host surface");
  return accept();
}

CommandVerdict validate_execution_policy(const ExecutionPolicy& policy) {
  if (policy.attachment_budget_bytes == 0 || policy.attachment_budget_bytes > 0x20000000u ||
      policy.attachment_budget_count == 0 || policy.attachment_budget_count > 128)
    return refuse(kOutOfRange, "Invalid attachment allocation budget");
  const std::uint32_t divisor = policy.ao_resolution_divisor;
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

CommandVerdict validate_attachment_targets(const AttachmentTargets& targets,
                                           const CommandValidationContext& context) {
  if ((targets.color_mip != 0 || targets.color_layer != 0) && is_empty(targets.color))
    return refuse(kIncompleteIdentity, "Color attachment subresource has no target identity");
  if ((targets.depth_mip != 0 || targets.depth_layer != 0) && is_empty(targets.depth_stencil))
    return refuse(kIncompleteIdentity,
                  "Depth/stencil attachment subresource has no target identity");
  const CommandVerdict color = validate_resource_ref(targets.color, context, ResourceKind::Image, true);
  if (!color.accepted()) return color;
  return validate_resource_ref(targets.depth_stencil, context, ResourceKind::Image, true);
}

CommandVerdict validate_sample_binding(const SampleBinding& binding,
                                       const CommandValidationContext& context) {
  if (binding.missing_image_fallback > 2)
    return refuse(kOutOfRange, "Invalid missing-image fallback intent");
  const CommandVerdict image = validate_resource_ref(binding.image, context, ResourceKind::Image, true);
  if (!image.accepted()) return image;
  if (binding.address_u > 3 || binding.address_v > 3 || binding.mag_filter > 2 ||
      binding.min_filter > 2 || binding.mip_filter > 2 || !std::isfinite(binding.mip_lod_bias) ||
      binding.max_anisotropy == 0 || binding.state_word3 == 0)
    return refuse(kOutOfRange, "Invalid typed sampler state");
  return accept();
}

CommandVerdict validate_buffer_binding(const ResourceRef& buffer, std::uint32_t captured_bytes,
                                       std::uint64_t storage_bytes,
                                       const CommandValidationContext& context) {
  if (captured_bytes != 0) return validate_resource_ref(buffer, context, ResourceKind::Buffer, true);
  const CommandVerdict resident = validate_resource_ref(buffer, context, ResourceKind::Buffer, false);
  if (!resident.accepted()) return resident;
  if (storage_bytes == 0) return refuse(kEmptyOrUnfit, "Resident buffer has no byte extent");
  return accept();
}

}  // namespace vorla::ir
