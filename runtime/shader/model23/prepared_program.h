#pragma once
// Shader programs prepared for the register-model (GLSL23) path: the decoded
// program of models 2 and 3 (or a pixel shader 1.x through its source
// import) with its structured control flow, subroutines, declarations,
// constant definitions and everything the linkage and the emitter read.
// Never throws; a refusal is the result's status.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/shader/decode_status.h"
#include "runtime/shader/decoded_shader.h"

namespace vorla::shader {

inline constexpr uint16_t kNoIndex23 = 0xFFFF;

struct ControlRecord23 {
  uint16_t partner = kNoIndex23;      // block opener <-> closer; else -> endif
  uint16_t alternative = kNoIndex23;  // if/ifc: its else, or its endif
  uint16_t target = kNoIndex23;       // call: callee start; break: after the loop end
  uint16_t function = 0;
  uint16_t loop_or_rep = kNoIndex23;  // innermost enclosing loop or rep
  uint16_t loop = kNoIndex23;         // innermost enclosing loop: the aL scope
  uint16_t depth = 0;                 // open blocks before the instruction
};

struct FunctionRecord23 {
  uint16_t first = 0;
  uint16_t end = 0;
  uint16_t label = kNoIndex23;  // main: none
  uint16_t call_depth = 0;
  uint16_t control_depth = 0;
  uint8_t loop_counter_outside_loop = 0;
  uint16_t first_outside_loop = kNoIndex23;
};

struct DeclarationRecord23 {
  uint8_t register_type = 0;
  uint16_t register_number = 0;
  uint8_t usage = 0;
  uint8_t usage_index = 0;
  uint8_t texture_type = 0;
  uint8_t mask = 0;
  uint8_t centroid = 0;
  uint8_t partial_precision = 0;
};

struct ConstantDefinition23 {
  uint8_t register_type = 0;
  uint16_t register_number = 0;
  std::array<uint32_t, 4> words{};
};

// Sampler texture types.
inline constexpr uint8_t kSamplerType2d = 2;
inline constexpr uint8_t kSamplerTypeCube = 3;
inline constexpr uint8_t kSamplerTypeVolume = 4;

inline constexpr size_t kFlatConstantCount = 8192;

// What a program reads and writes: the part a sampler specialisation redoes.
struct Program23Interface {
  std::array<uint8_t, 16> input_read{};
  std::array<uint8_t, 8> texture_read{};
  uint8_t position_read = 0;  // vPos
  uint8_t face_read = 0;      // vFace
  std::array<uint8_t, 12> output_written{};
  uint8_t position_written = 0;
  uint8_t fog_written = 0;
  uint8_t point_size_written = 0;
  std::array<uint8_t, 2> color_written{};
  std::array<uint8_t, 4> pixel_color_written{};
  std::array<uint8_t, 16> sampler_types{};
  std::bitset<kFlatConstantCount> float_constants_read;
  uint16_t integer_constants_read = 0;
  uint16_t boolean_constants_read = 0;
  uint16_t samplers_read = 0;
  uint32_t temporaries_used = 0;
  uint8_t bump_stage_mask = 0;
  uint8_t bump_used = 0;
  uint8_t relative_constants = 0;
  uint8_t relative_inputs = 0;
  uint8_t relative_outputs = 0;
  uint8_t depth_written = 0;
  uint8_t texkill_used = 0;
  uint8_t derivatives_used = 0;
  uint8_t texld_used = 0;
  uint8_t texldd_used = 0;
  uint8_t predication_used = 0;
};

struct PreparedProgram23 {
  PreparedProgram23() { program.major_version = 1; }

  DecodedShaderProgram program;
  std::vector<ControlRecord23> control;
  std::vector<FunctionRecord23> functions;
  std::vector<DeclarationRecord23> declarations;
  std::vector<ConstantDefinition23> definitions;
  Program23Interface interface;
};

struct Prepared23Result {
  PreparedProgram23 prepared;
  DecodeStatus status{};
};

struct Specialized23Interface {
  Program23Interface interface;
  DecodeStatus status{};
};

// `log` writes a refusal at ERROR and a success summary at DEBUG.
Prepared23Result prepare_program23(const uint32_t* words, size_t count, bool log) noexcept;

// Fixes cube and depth-compare samplers of a prepared pixel program; the
// caller copies the interface back.
Specialized23Interface specialize_program23_samplers(const PreparedProgram23& prepared, uint8_t cube_mask,
                                                     uint8_t projected_mask, uint16_t depth_mask) noexcept;

}  // namespace vorla::shader
