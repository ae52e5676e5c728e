#pragma once
// The per-record field rules that validate_command applies once the header,
// the asynchronous-write rule and the capture accounting have passed.

#include "runtime/ir/command_verdict.h"
#include "runtime/ir/operation.h"

namespace vorla::ir {

// Frame operations: alternatives 0 to 5.
CommandVerdict validate_frame_operation(const Operation& operation,
                                        const CommandValidationContext& context);

// Service operations: alternatives 6 to 23; a frame operation is refused.
CommandVerdict validate_service_operation(const Operation& operation,
                                          const CommandValidationContext& context);

}  // namespace vorla::ir
