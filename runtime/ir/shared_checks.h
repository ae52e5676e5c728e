#pragma once
// Checks shared by the record rules and the reply validation. Each is a pure
// function of its arguments: it never throws, never allocates, and returns the
// first failing rule as a verdict with index -1 (callers that know the element
// set the index).

#include <cstdint>

#include "runtime/ir/command_header.h"
#include "runtime/ir/command_verdict.h"
#include "runtime/ir/sub_records.h"

namespace vorla::ir {

namespace shader {
struct SampleSignature;
}

CommandVerdict validate_resource_ref(const ResourceRef& ref, const CommandValidationContext& context,
                                     ResourceKind expected_kind, bool empty_allowed);

// The same rule, worded for the resources a service operation creates or names.
CommandVerdict validate_service_resource_ref(const ResourceRef& ref,
                                             const CommandValidationContext& context,
                                             ResourceKind expected_kind, bool empty_allowed);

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

CommandVerdict validate_attachment_targets(const AttachmentTargets& targets,
                                           const CommandValidationContext& context);

CommandVerdict validate_sample_binding(const SampleBinding& binding,
                                       const CommandValidationContext& context);

// A vertex stream or an index buffer: captured bytes stand in for the buffer;
// without them the buffer must be resident with a byte extent.
CommandVerdict validate_buffer_binding(const ResourceRef& buffer, std::uint32_t captured_bytes,
                                       std::uint64_t storage_bytes,
                                       const CommandValidationContext& context);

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
