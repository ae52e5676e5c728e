#pragma once
// Source import of Direct3D 8 pixel shaders 1.1 to 1.4: the creation rules
// the structural decoder leaves open (readable and writable registers per
// version, texture addressing before arithmetic, texture matrix sequences,
// co-issued pairs, the PS 1.4 phase, read-before-write of every component)
// and what the caller can bind (coordinate sets, samplers, cube, depth-compare
// and projected stages, verified signed bump data). It writes no code: its
// product is a summary of what the program reads, uses and defines. A program
// it accepts can be lowered without checking the Direct3D rules again.
// Never throws; a refusal is the result's status.

#include <array>
#include <cstdint>

#include "runtime/shader/decode_status.h"
#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {

// Pixel shader constants, defined or set, hold values from -1 to 1 only: a
// value beyond reads as the nearest end (NaN stays NaN).
inline float clamp_pixel_constant(float value) { return value < -1.0f ? -1.0f : value > 1.0f ? 1.0f : value; }

struct PixelImportOptions {
  uint8_t available_coordinates = 0xFF;  // bit n: coordinate set n is supplied
  uint8_t available_samplers = 0xFF;     // bit n: sampler n is bound
  uint8_t cube_mask = 0;
  uint8_t depth_mask = 0;
  uint8_t projected_mask = 0;  // PS 1.1-1.3 stages whose coordinates are projected
  std::array<uint8_t, 8> projection_components{3, 3, 3, 3, 3, 3, 3, 3};
  uint8_t signed_sources_available = 0;  // stages verified to hold signed bump data
  uint8_t signed_sources_unrestricted = 0;
  uint8_t omit_constant_definitions = 1;  // read by the sealing only
};
static_assert(sizeof(PixelImportOptions) == 16, "sixteen bytes, four little-endian words");

void init_pixel_import_options(PixelImportOptions& options) noexcept;

struct DefinedConstant {
  std::array<uint32_t, 4> words{};
  uint8_t defined = 0;
};

struct PixelSourceSummary {
  uint8_t samplers_used = 0;
  uint8_t coordinates_read = 0;
  uint8_t colors_read = 0;  // bit 0 v0, bit 1 v1
  uint8_t signed_samplers = 0;
  std::array<uint8_t, 2> color_components{};
  std::array<uint8_t, 8> coordinate_components{};
  std::array<DefinedConstant, 8> constants{};
  uint32_t executable_instruction_count = 0;  // not nop, def or the phase marker
  uint32_t instruction_count = 0;
  uint32_t coissued_pair_count = 0;
  uint8_t depth_written = 0;
  uint8_t texture_kill_used = 0;
  uint8_t phase_present = 0;
  uint8_t bump_used = 0;
};

struct PixelImportResult {
  PixelSourceSummary summary{};
  DecodeStatus status{};
};

enum class PixelOpcodeClass : uint8_t { Other, Arithmetic, Texture };

struct PixelOpcodeRow {
  uint16_t opcode = 0;
  uint8_t sources = 0;  // texcoord/texcrd and tex/texld read one source more in PS 1.4
  uint8_t minor_min = 0;
  uint8_t minor_max = 0;
  PixelOpcodeClass opcode_class = PixelOpcodeClass::Other;
};

// The admission row of `opcode`, or null when no PS 1.x version admits it.
const PixelOpcodeRow* pixel_opcode_row(uint16_t opcode) noexcept;

// `log` writes refusals at ERROR.
PixelImportResult import_pixel_source(const DecodedShaderProgram& program, const PixelImportOptions& options,
                                      bool log) noexcept;

}  // namespace vorla::shader
