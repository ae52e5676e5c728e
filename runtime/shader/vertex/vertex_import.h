#pragma once
// Import of Direct3D 8 vertex shaders 1.1 into a vertex shader module on the
// "separate96" constant ABI: the declaration lives outside the code and the
// program reads c0-c95 without defining constants of its own. The import
// enforces the creation rules the structural decoder leaves open (writable and
// readable registers, read-before-write of temporaries, a0, matrix macros,
// scalar operations). Never throws; a refusal is the result's status.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/decode_status.h"
#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {

struct VertexImportOptions {
  uint8_t abi_kind = 0;
  uint16_t declared_input_mask = 0;  // bit n: the declaration feeds vn
  uint16_t float_constant_count = 96;
  uint8_t initialisation = 0;
  // Zero guards of rcp, rsq and log, precise results, the LIT variant.
  std::array<uint8_t, 5> numeric_policy{1, 1, 1, 1, 1};
  int32_t address_lower = -65536;
  int32_t address_upper = 65536;
  uint8_t address_clamp_only = 0;
  // Answers of the address conversion for NaN, +infinity and -infinity.
  uint8_t address_nan = 1;
  uint8_t address_positive_infinity = 1;
  uint8_t address_negative_infinity = 1;
  uint8_t color_saturation = 2;
};

VertexImportOptions init_vertex_import_options(uint16_t declared_input_mask) noexcept;

struct VertexImportResult {
  std::shared_ptr<const ir::shader::Module> module;
  uint16_t input_mask = 0;
  std::array<uint8_t, 2> color_output_masks{};
  std::array<uint8_t, 8> texcoord_output_masks{};
  uint8_t fog_written = 0;
  uint8_t point_size_written = 0;
  uint8_t relative_addressing = 0;
  uint32_t executable_instruction_count = 0;
  uint32_t decoded_instruction_count = 0;
  // Per module operation, the token offset of its instruction.
  std::vector<uint32_t> operation_token_offsets;
  DecodeStatus status{};
};

// How a Direct3D vertex opcode becomes an operation; `known` is false for an
// opcode the import refuses.
struct VertexOperationDescriptor {
  uint8_t kind = 0;
  uint8_t operand_count = 0;
  uint8_t matrix_rows = 0;
  uint8_t matrix_columns = 0;
  bool scalar = false;
  bool known = false;
};

VertexOperationDescriptor vertex_operation_descriptor(uint16_t opcode) noexcept;

// Swizzle slots (bit j = slot j) that source `source` of `instruction` uses.
uint8_t vertex_source_read_mask(const DecodedInstruction& instruction, const VertexOperationDescriptor& descriptor,
                                unsigned source) noexcept;

VertexImportResult import_vertex_shader(const DecodedShaderProgram& program, const VertexImportOptions& options,
                                        bool log) noexcept;

}  // namespace vorla::shader
