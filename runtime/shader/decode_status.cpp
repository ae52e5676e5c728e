/*
 * Turns the reason codes shared by the shader decoders into fixed lower-case names for log lines,
 * by direct lookup in a table.
 */
#include "runtime/shader/decode_status.h"

#include <array>
#include <cstddef>

namespace vorla::shader {
namespace {

constexpr std::array<const char*, 21> kReasonNames = {
    "none",          "empty_input",         "token_limit",          "unsupported_version",
    "missing_end",   "trailing_tokens",     "truncated",            "unsupported_opcode",
    "reserved_bits", "invalid_register",    "invalid_operand",      "unsupported_modifier",
    "invalid_phase", "instruction_limit",   "invalid_declaration",  "unsupported_declaration",
    "out_of_memory", "inaccessible_input",  "invalid_control_flow", "control_flow_limit",
    "source_limit",
};
// Catches a reason added without a name, provided SourceLimit stays last; it cannot detect names
// in the wrong order.
static_assert(kReasonNames.size() == static_cast<size_t>(DecodeReason::SourceLimit) + 1);

}  // namespace

const char* decode_reason_name(uint32_t code) noexcept {
  return code < kReasonNames.size() ? kReasonNames[code] : "unknown";
}

}  // namespace vorla::shader
