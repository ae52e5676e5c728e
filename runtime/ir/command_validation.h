#pragma once
// Validation of IR commands before they are recorded or executed: the header
// against the validating side's session and epoch, the exact output version of
// asynchronous writes, the capture byte budget, then the record's own rules.
// Nothing here throws (except for a valueless operation), logs or allocates.

#include <cstdint>

#include "runtime/ir/command_verdict.h"
#include "runtime/ir/operation.h"

namespace vorla::ir {

// Throws std::bad_variant_access for a valueless operation.
CommandVerdict validate_command(const Operation& operation, const CommandValidationContext& context);

CommandVerdict validate_command_header(const Operation& operation, std::uint64_t session,
                                       std::uint64_t device_epoch);

// validate_command of an operation holding `draw` with `header` in place of
// its own, without making the operation.
CommandVerdict validate_draw_command(const CommandHeader& header, const Draw& draw,
                                     const CommandValidationContext& context);

}  // namespace vorla::ir
