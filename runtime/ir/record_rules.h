#pragma once
// The per-record field rules that validate_command applies once the header,
// the asynchronous-write rule and the capture accounting have passed. Every
// check is a pure function of the record and the validation context: it never
// throws, never allocates, and returns the first failing rule.

#include <cstdint>

#include "runtime/ir/command_verdict.h"
#include "runtime/ir/operation.h"

namespace vorla::ir {

// Frame operations: alternatives 0 to 5.
CommandVerdict validate_frame_operation(const Operation& operation,
                                        const CommandValidationContext& context);

// Service operations: alternatives 6 to 23; a frame operation is refused.
CommandVerdict validate_service_operation(const Operation& operation,
                                          const CommandValidationContext& context);

CommandVerdict validate_draw(const Draw& draw, const CommandValidationContext& context);

// The geometry of a draw: kind, topology and count, the fixed vertex layout,
// the index window and every used stream's vertex window (index = stream).
CommandVerdict validate_geometry(const Geometry& geometry, const CommandValidationContext& context);

CommandVerdict validate_transfer(const Transfer& transfer, const CommandValidationContext& context);

// Element failures carry the element's location as their index.
CommandVerdict validate_input_layout(const CreateInputLayout& create,
                                     const CommandValidationContext& context);

// Subresource failures carry the subresource's position as their index.
CommandVerdict validate_image_upload(const UploadImage& upload,
                                     const CommandValidationContext& context);

CommandVerdict validate_program_description(const ProgramDescription& description,
                                            const CommandValidationContext& context);

// One shader token source for the slot of stage slot_stage (0 vertex, 1
// fragment). A source without tokens is an absent stage and passes.
CommandVerdict validate_shader_source(const ShaderSource& source, std::uint32_t slot_stage);

CommandVerdict validate_effect_scope(const EffectScope& scope, const CommandValidationContext& context);

// Bytes of one fixed-function vertex: 12 of position (16 transformed), 12 for
// a normal, 4 each for diffuse and specular, 4 per texture component. Only
// meaningful for a layout that the geometry rules accept.
std::uint32_t fixed_vertex_layout_bytes(const FixedVertexLayout& layout);

}  // namespace vorla::ir
