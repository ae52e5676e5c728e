/*
 * Register numbers, opcodes and operand shorthands let a test spell a shader as tokens, which
 * import_vs passes through decode_vs and on to the import. Neither function looks at the decode
 * status, so a refused decode reaches the import as it stands.
 */
#pragma once
// Vertex shaders 1.1 written as code and run through the decoder, for the
// import and emitter tests.

#include <cstdint>

#include "runtime/shader/token_decoder.h"
#include "runtime/shader/vertex/vertex_import.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader::testing {


inline constexpr uint32_t kRasterPosition = 0, kRasterFog = 1, kRasterPointSize = 2;

inline constexpr uint16_t kOpSub = 3, kOpExp = 14, kOpLog = 15, kOpRsq = 7, kOpMin = 10, kOpMax = 11, kOpSlt = 12,
                          kOpSge = 13, kOpLit = 16, kOpDst = 17, kOpFrc = 19, kOpExpp = 78, kOpLogp = 79, kOpM4x3 = 21,
                          kOpM3x4 = 22, kOpM3x3 = 23, kOpM3x2 = 24;

inline Param oPos(uint32_t mask = kXyzw) { return dst(kRasterOut, kRasterPosition, mask); }
inline Param swz(Param p, uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return p.swizzle(x, y, z, w); }
inline Param replicate(Param p, uint32_t c) { return p.swizzle(c, c, c, c); }

inline DecodedShaderProgram decode_vs(const ShaderTokens& tokens) {
  return decode_shader_program(tokens.data(), tokens.size(), false, DecodeMode::Device);
}

// The default 0xFFFF sets all sixteen bits of the declared-input mask. A test narrows the mask
// when it needs some inputs left undeclared.
inline VertexImportResult import_vs(const ShaderTokens& tokens, uint16_t declared_inputs = 0xFFFF, bool log = false) {
  return import_vertex_shader(decode_vs(tokens), init_vertex_import_options(declared_inputs), log);
}

}  // namespace vorla::shader::testing
