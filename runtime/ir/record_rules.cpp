#include "runtime/ir/record_rules.h"

namespace vorla::ir {

// The field rules of the individual records are not enforced yet: a record
// whose header, output version and capture size pass is admitted as it is.
CommandVerdict validate_frame_operation(const Operation&, const CommandValidationContext&) {
  return accept();
}

CommandVerdict validate_service_operation(const Operation& operation,
                                          const CommandValidationContext&) {
  if (is_frame_alternative(operation.index()))
    return refuse(verdict_code::kUnsupportedOperation, "Packet is not a service operation");
  return accept();
}

}  // namespace vorla::ir
