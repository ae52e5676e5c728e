#pragma once
// Checks that a reply answers exactly the request it was given, that its
// status and error code are in range, and that its typed result is the one
// the request admits and is consistent in itself. A refused reply is a fault
// of the back end. Nothing here throws (except for a valueless request),
// logs or allocates.

#include "runtime/ir/command_verdict.h"
#include "runtime/ir/operation.h"
#include "runtime/ir/reply.h"

namespace vorla::ir {

CommandVerdict validate_reply(const Operation& request, const Reply& reply,
                              const CommandValidationContext& context);

// Both complete, then the same session, identity, kind, generation and
// version, each difference with its own message.
CommandVerdict compare_resource_refs(const ResourceRef& expected, const ResourceRef& actual);

CommandVerdict validate_resource_info(const ResourceInfo& info, const CommandValidationContext& context);

CommandVerdict validate_runtime_snapshot(const RuntimeSnapshot& snapshot,
                                         const CommandValidationContext& context);

CommandVerdict validate_readback_output(const Readback& request, const ReplyResult& result,
                                        const CommandValidationContext& context);

}  // namespace vorla::ir
