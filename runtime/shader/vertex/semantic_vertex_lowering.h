#pragma once
// The body of a semantic vertex program: the helper functions the operations
// call (constant and address access, guarded reciprocals and logarithms, LIT,
// EXPP, LOGP) and the statements of main that run the module's operations
// into `vorla_output[]`. Shared by every vertex route that runs a sealed
// vertex module; the route adds its own declarations around it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/decode_status.h"

namespace vorla::shader {

inline constexpr size_t kSemanticVertexByteLimit = 1048576;

struct SemanticVertexLowering {
  std::string prelude;  // functions placed before main
  std::string body;     // statements inside main
  DecodeStatus status{};
};

// Prelude plus body never exceed `byte_limit`. Never throws; with `log` a
// refusal writes one ERROR line.
SemanticVertexLowering lower_semantic_vertex_body(const ir::shader::Module& module, size_t byte_limit,
                                                  bool log) noexcept;

// The value expression of an operation kind over operands a, b and c; empty
// for a kind that has none (and for the matrix and address kinds, which are
// written by their own rules).
const char* semantic_vertex_op_expression(uint8_t kind) noexcept;

// The GLSL expression of operand `operand`, its register advanced by `row`.
std::string semantic_vertex_operand(const ir::shader::Operand& operand, uint32_t row, const ir::shader::Module& module);

// What the address conversion returns for a special value with answer
// `answer`: 1 the lower bound, 2 the upper bound, anything else "0".
std::string address_special_value(const ir::shader::Module& module, uint8_t answer);

// `body` unguarded, or the largest finite float (its negation when
// `negative`) for a zero argument when `guard` is 1.
std::string zero_guarded_expression(uint8_t guard, const char* body, bool negative);

}  // namespace vorla::shader
