#pragma once
// Checks shared by the record rules and the reply validation. Each is a pure
// function of its arguments: it never throws, never allocates, and returns the
// first failing rule as a verdict with index -1 (callers that know the element
// set the index).

#include <cmath>
#include <cstdint>
#include <string_view>

#include "runtime/ir/command_header.h"
#include "runtime/ir/command_verdict.h"
#include "runtime/ir/sub_records.h"

namespace vorla::ir {

namespace shader {
struct SampleSignature;
}

namespace shared_checks_detail {

struct RefMessages {
  std::string_view incomplete;
  std::string_view foreign;
  std::string_view kind;
};

inline constexpr RefMessages kFrameRefMessages = {"Incomplete resource identity/version",
                                                  "Resource belongs to another session",
                                                  "Resource kind does not match its use"};
inline constexpr RefMessages kServiceRefMessages = {"Incomplete service resource identity/version",
                                                    "Service resource belongs to another session",
                                                    "Service resource kind does not match operation"};

constexpr CommandVerdict check_ref(const ResourceRef& ref, const CommandValidationContext& context,
                                   ResourceKind expected_kind, bool empty_allowed, const RefMessages& messages) {
  if (empty_allowed && is_empty(ref)) return accept();
  if (!is_complete(ref)) return refuse(verdict_code::kIncompleteIdentity, messages.incomplete);
  if (ref.session != context.session) return refuse(verdict_code::kForeignSession, messages.foreign);
  if (ref.kind != expected_kind) return refuse(verdict_code::kKindMismatch, messages.kind);
  return accept();
}

}  // namespace shared_checks_detail

// The reference, sampler and buffer checks are inline: a draw's check makes
// a dozen of them, and a verdict returned from a call is read back through
// memory.
inline CommandVerdict validate_resource_ref(const ResourceRef& ref, const CommandValidationContext& context,
                                            ResourceKind expected_kind, bool empty_allowed) {
  return shared_checks_detail::check_ref(ref, context, expected_kind, empty_allowed,
                                         shared_checks_detail::kFrameRefMessages);
}

// The same rule, worded for the resources a service operation creates or names.
inline CommandVerdict validate_service_resource_ref(const ResourceRef& ref,
                                                    const CommandValidationContext& context,
                                                    ResourceKind expected_kind, bool empty_allowed) {
  return shared_checks_detail::check_ref(ref, context, expected_kind, empty_allowed,
                                         shared_checks_detail::kServiceRefMessages);
}

// A write names its current version and the successor it produces. An empty
// successor produces nothing and passes.
CommandVerdict validate_write_succession(const ResourceRef& current, const ResourceRef& successor,
                                         bool discard_allowed);

CommandVerdict validate_image_region(const ImageRegion& region, bool pitch_checked);

CommandVerdict validate_image_description(const ImageDescription& description);

// Encoded size of one image level in its format's blocks.
struct ImageLayout {
  std::uint64_t row_bytes = 0;
  std::uint64_t block_rows = 0;
  std::uint64_t total_bytes = 0;
};
CommandVerdict validate_image_layout(ImageFormat format, std::uint32_t width, std::uint32_t height,
                                     ImageLayout& layout);

CommandVerdict validate_presentation_policy(const PresentationPolicy& policy,
                                            const CommandValidationContext& context);

CommandVerdict validate_execution_policy(const ExecutionPolicy& policy);

inline CommandVerdict validate_attachment_targets(const AttachmentTargets& targets,
                                                  const CommandValidationContext& context) {
  if ((targets.color_mip != 0 || targets.color_layer != 0) && is_empty(targets.color))
    return refuse(verdict_code::kIncompleteIdentity, "Color attachment subresource has no target identity");
  if ((targets.depth_mip != 0 || targets.depth_layer != 0) && is_empty(targets.depth_stencil))
    return refuse(verdict_code::kIncompleteIdentity, "Depth/stencil attachment subresource has no target identity");
  const CommandVerdict color = validate_resource_ref(targets.color, context, ResourceKind::Image, true);
  if (!color.accepted()) return color;
  return validate_resource_ref(targets.depth_stencil, context, ResourceKind::Image, true);
}

inline CommandVerdict validate_sample_binding(const SampleBinding& binding,
                                              const CommandValidationContext& context) {
  if (binding.missing_image_fallback > 2)
    return refuse(verdict_code::kOutOfRange, "Invalid missing-image fallback intent");
  const CommandVerdict image = validate_resource_ref(binding.image, context, ResourceKind::Image, true);
  if (!image.accepted()) return image;
  if (binding.address_u > 3 || binding.address_v > 3 || binding.mag_filter > 2 || binding.min_filter > 2 ||
      binding.mip_filter > 2 || !std::isfinite(binding.mip_lod_bias) || binding.max_anisotropy == 0 ||
      binding.state_word3 == 0)
    return refuse(verdict_code::kOutOfRange, "Invalid typed sampler state");
  return accept();
}

// A vertex stream or an index buffer: captured bytes stand in for the buffer;
// without them the buffer must be resident with a byte extent.
inline CommandVerdict validate_buffer_binding(const ResourceRef& buffer, std::uint32_t captured_bytes,
                                              std::uint64_t storage_bytes,
                                              const CommandValidationContext& context) {
  if (captured_bytes != 0) return validate_resource_ref(buffer, context, ResourceKind::Buffer, true);
  const CommandVerdict resident = validate_resource_ref(buffer, context, ResourceKind::Buffer, false);
  if (!resident.accepted()) return resident;
  if (storage_bytes == 0) return refuse(verdict_code::kEmptyOrUnfit, "Resident buffer has no byte extent");
  return accept();
}

struct FormatBlock {
  std::uint32_t block_width = 0;
  std::uint32_t block_height = 0;
  std::uint32_t bytes_per_block = 0;
  bool depth = false;
  bool stencil = false;
  bool alpha_ignored = false;
};
// Formats the IR does not know give zero block size and zero bytes.
FormatBlock describe_format_block(ImageFormat format);

// How a program samples its first eight sampler slots, from its masks.
shader::SampleSignature derive_program_flags(const ProgramDescription& description);

}  // namespace vorla::ir
