#pragma once
// Structural decoding of Direct3D shader token streams: framing, opcode
// admission per shader model, register namespaces, parameter encodings,
// modifiers and budgets. Never throws; a refusal is the result's status.
// Reads no token at or past `count`; linear in `count`.

#include <cstddef>
#include <cstdint>

#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {

DecodedDeclaration decode_vertex_declaration(const uint32_t* tokens, size_t count, bool log) noexcept;

DecodedShaderProgram decode_shader_program(const uint32_t* tokens, size_t count, bool log,
                                           DecodeMode mode) noexcept;

}  // namespace vorla::shader
