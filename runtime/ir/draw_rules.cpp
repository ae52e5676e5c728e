// The rules of a draw: its typed raster state, geometry, program bindings and
// fallback, samplers, viewport, targets, parameter blocks and resource
// accesses, in that order.

#include <cmath>

#include "runtime/ir/record_rule_support.h"
#include "runtime/ir/record_rules.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;
using rules::at_index;

// These limits are inclusive and apply to zero-based values: a cull mode of 2 passes and 3 is
// refused.
constexpr std::uint8_t kLargestCullMode = 2;
constexpr std::uint8_t kLargestColorWriteMask = 15;
constexpr std::uint8_t kLargestBlendFactor = 16;
constexpr std::uint8_t kLargestBlendOp = 4;
constexpr std::uint8_t kLargestDepthMode = 2;
// One limit serves both comparison functions and stencil operations, since each runs from 0 to 7.
constexpr std::uint8_t kLargestComparisonOrStencilOp = 7;
constexpr std::uint8_t kLargestFogMode = 3;

// Tests upper bounds only, as the fields are unsigned bytes. A Direct3D value of 0 less one would
// be stored as 255 and fail. The enable flags are not consulted, so a fog mode of 4 is refused
// even with fog off, and a disabled feature must still hold values in range.
bool raster_enumerations_valid(const RasterState& raster) {
  const std::uint8_t comparisons_and_ops[] = {
      raster.depth_func,        raster.stencil_fail,           raster.stencil_depth_fail,
      raster.stencil_pass,      raster.stencil_func,           raster.back_stencil_fail,
      raster.back_stencil_depth_fail, raster.back_stencil_pass, raster.back_stencil_func,
      raster.alpha_func,
  };
  for (const std::uint8_t value : comparisons_and_ops)
    if (value > kLargestComparisonOrStencilOp) return false;
  return raster.cull_mode <= kLargestCullMode && raster.color_write_mask <= kLargestColorWriteMask &&
         raster.src_blend <= kLargestBlendFactor && raster.dest_blend <= kLargestBlendFactor &&
         raster.src_blend_alpha <= kLargestBlendFactor &&
         raster.dest_blend_alpha <= kLargestBlendFactor && raster.blend_op <= kLargestBlendOp &&
         raster.blend_op_alpha <= kLargestBlendOp && raster.depth_mode <= kLargestDepthMode &&
         raster.fog_mode <= kLargestFogMode;
}

CommandVerdict check_raster(const RasterState& raster) {
  if (!raster_enumerations_valid(raster)) return refuse(kOutOfRange, "Invalid typed raster state");
  // Equal depths pass, but a reversed range such as 1 to 0 is refused.
  if (!rules::unit_interval(raster.viewport_min_depth) || !rules::unit_interval(raster.viewport_max_depth) ||
      raster.viewport_min_depth > raster.viewport_max_depth)
    return refuse(kOutOfRange, "Invalid viewport depth range");
  // The order is left, top, right, bottom. An empty rectangle passes: left 10 with right 10 is
  // accepted, right 9 is not. With the scissor off the four values may be anything.
  if (raster.scissor_enable != 0 &&
      (raster.scissor[2] < raster.scissor[0] || raster.scissor[3] < raster.scissor[1]))
    return refuse(kOutOfRange, "Invalid scissor rectangle");
  // Only finiteness is asked for, and only while fog is active; a start beyond the end passes.
  const float fog[] = {raster.fog_start, raster.fog_end, raster.fog_density};
  if (raster.fog_active != 0 && !rules::all_finite(fog, 3))
    return refuse(kOutOfRange, "Nonfinite active fog parameters");
  return accept();
}

// A count, unlike the inclusive limits above: kinds 0 to 4 are valid.
constexpr std::uint8_t kProgramKindCount = 5;
constexpr std::uint8_t kProgramKindLegacyVertex = 1;

// The kinds that modern geometry and a fallback program have to use.
constexpr bool linked_kind(std::uint8_t kind) { return kind == 3 || kind == 4; }

// The kind is tested first, so only 0 to 4 reach the reference check, and kind 0 alone passes true
// as its last argument.
CommandVerdict check_program_binding(const ProgramBinding& binding, const CommandValidationContext& context) {
  if (binding.program_kind >= kProgramKindCount) return refuse(kOutOfRange, "Invalid program kind");
  return validate_resource_ref(binding.program, context, ResourceKind::Program, binding.program_kind == 0);
}

CommandVerdict check_fallback(const Draw& draw, const CommandValidationContext& context) {
  // With policy 0 the remaining fallback fields are not looked at and may hold anything.
  if (draw.fallback_policy == 0) return accept();
  // Any nonzero policy needs family 0, modern geometry and a program of kind 3 or 4. Kind 0 is
  // thereby excluded before the binding check below.
  if (draw.fallback_family != 0 || draw.geometry.geometry_kind != kGeometryModern ||
      !linked_kind(draw.fallback_program.program_kind))
    return refuse(kOutOfRange, "Invalid original-program fallback policy/family");
  const CommandVerdict program = check_program_binding(draw.fallback_program, context);
  if (!program.accepted()) return program;
  return validate_resource_ref(draw.fallback_layout, context, ResourceKind::InputLayout, true);
}

// Matches program kinds to the geometry kind; the references themselves were checked earlier in
// validate_draw. Geometry 2 or 3 needs a vertex program of kind 1, geometry 4 needs a linked
// program of kind 3 or 4, and geometry 0 or 1 asks for nothing.
CommandVerdict check_program_requirements(const Draw& draw) {
  const std::uint8_t kind = draw.geometry.geometry_kind;
  if ((kind == kGeometryLegacyCanonical || kind == kGeometryLegacy) &&
      draw.vertex_program.program_kind != kProgramKindLegacyVertex)
    return refuse(kInconsistentBinding, "Legacy programmable geometry has no vertex program");
  if (kind == kGeometryModern && !linked_kind(draw.linked_program.program_kind))
    return refuse(kInconsistentBinding, "Modern geometry has no linked shader pair");
  return accept();
}

CommandVerdict check_samplers(const Draw& draw, const CommandValidationContext& context) {
  // The loop below visits only the known slots and would silently pass over a higher bit, so stray
  // bits are refused first.
  if ((draw.sample_mask & ~kSamplerSlotMask) != 0)
    return refuse(kOutOfRange, "Sample mask exceeds twenty slots");
  for (std::uint32_t slot = 0; slot < kSamplerSlotCount; ++slot) {
    // Unselected slots are skipped whatever they contain. A mask of 5 checks slots 0 and 2 only.
    if ((draw.sample_mask & (1u << slot)) == 0) continue;
    const CommandVerdict binding = validate_sample_binding(draw.samples[slot], context);
    if (!binding.accepted()) return at_index(binding, slot);
  }
  return accept();
}

CommandVerdict check_parameter_block(const ParameterBlock& block) {
  // The version must be 1 even for an empty block with schema 0.
  if (block.schema > kLargestParameterSchema || block.schema_version != 1)
    return refuse(kInconsistentForm, "Unsupported parameter schema/version");
  // Compares two truth values, so both mismatches are refused: schema 0 with 12 bytes and schema 3
  // with none.
  if ((block.schema == 0) != (block.payload_bytes == 0))
    return refuse(kInconsistentForm, "Parameter schema and payload disagree");
  return accept();
}

// The pixel state of a modern draw is read through a fixed-pixel or a
// legacy-pixel layout, or not at all.
constexpr bool pixel_schema_admitted(std::uint8_t schema) { return schema == 0 || schema == 3 || schema == 5; }

CommandVerdict check_parameters(const Draw& draw) {
  for (std::uint32_t i = 0; i < kParameterBlockCount; ++i) {
    const CommandVerdict block = check_parameter_block(draw.parameters[i]);
    if (!block.accepted()) return at_index(block, i);
  }
  // The pixel block first meets the general rule, then the narrower one: schema 8 fails here,
  // while schema 4 with a payload passes here and fails below. Both tests apply whatever the
  // geometry kind.
  const CommandVerdict pixel = check_parameter_block(draw.pixel_parameters);
  if (!pixel.accepted()) return at_index(pixel, kParameterBlockCount);
  if (!pixel_schema_admitted(draw.pixel_parameters.schema))
    return refuse(kInconsistentForm, "Modern pixel state needs a fixed-pixel or legacy-pixel schema");
  return accept();
}

constexpr std::uint8_t kLargestAccessType = 7;

// The access type fixes the kind the resource must have: 0, 1 and 3 take the buffer default, 2, 4
// and 5 need an image, and 6 and 7 accept either. A new type needs a case here or it will be
// checked as a buffer.
CommandVerdict check_access(const ResourceAccess& access, const CommandValidationContext& context) {
  if (access.access_type > kLargestAccessType) return refuse(kOutOfRange, "Invalid resource access");
  ResourceKind kind = ResourceKind::Buffer;
  switch (access.access_type) {
    case 2:
    case 4:
    case 5:
      kind = ResourceKind::Image;
      break;
    case 6:
    case 7:
      // Transfer accesses take the kind of what they name, if it can be
      // transferred at all.
      if (access.resource.kind != ResourceKind::Buffer && access.resource.kind != ResourceKind::Image)
        return refuse(kKindMismatch, "Transfer access is not a buffer/image");
      kind = access.resource.kind;
      break;
    default:
      break;
  }
  const CommandVerdict resource = validate_resource_ref(access.resource, context, kind, false);
  if (!resource.accepted()) return resource;
  std::uint64_t end = 0;
  // Only the overflow matters and end is then dropped; the range is not compared with the
  // resource's size. Offset 2^64 - 1 passes with size 0 and is refused with size 1.
  if (!checked_add(access.range.offset, access.range.size, end))
    return refuse(kOverflow, "Byte range overflows");
  return accept();
}

CommandVerdict check_accesses(const Draw& draw, const CommandValidationContext& context) {
  // Repeats the test of check_draw_spans so that validate_draw can be called directly without the
  // loop reading through a missing list.
  if (rules::span_missing(draw.accesses, draw.access_count)) return refuse(kEmptyOrUnfit, rules::kMissingSpan);
  for (std::uint32_t i = 0; i < draw.access_count; ++i) {
    const CommandVerdict access = check_access(draw.accesses[i], context);
    if (!access.accepted()) return at_index(access, i);
  }
  return accept();
}

}  // namespace

// The first refusal ends the check, so the order of steps decides which fault is reported when a
// draw has several. The geometry is validated before the fallback and program requirements, which
// both branch on its kind.
CommandVerdict validate_draw(const Draw& draw, const CommandValidationContext& context) {
  CommandVerdict verdict = check_raster(draw.raster);
  if (!verdict.accepted()) return verdict;
  verdict = validate_geometry(draw.geometry, context);
  if (!verdict.accepted()) return verdict;
  // All three bindings are checked for every geometry kind, so one that the draw does not need
  // must still be valid.
  for (const ProgramBinding* binding : {&draw.vertex_program, &draw.pixel_program, &draw.linked_program}) {
    verdict = check_program_binding(*binding, context);
    if (!verdict.accepted()) return verdict;
  }
  verdict = check_fallback(draw, context);
  if (!verdict.accepted()) return verdict;
  verdict = check_program_requirements(draw);
  if (!verdict.accepted()) return verdict;
  verdict = check_samplers(draw, context);
  if (!verdict.accepted()) return verdict;
  // Only finiteness is tested here; a negative width or height passes this line.
  if (!rules::all_finite(draw.viewport, 4)) return refuse(kOutOfRange, "Nonfinite viewport value");
  verdict = validate_attachment_targets(draw.targets, context);
  if (!verdict.accepted()) return verdict;
  verdict = check_parameters(draw);
  if (!verdict.accepted()) return verdict;
  return check_accesses(draw, context);
}

}  // namespace vorla::ir
