#pragma once
// The two stages of a linked shader-model-2/3 program as the renderer keeps
// them: where each stage came from (a prepared register-model program, a
// sealed semantic module, or nothing), what it reads and writes, and its GLSL.
// The program cache compares stages through the equality functions below.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/decode_status.h"
#include "runtime/shader/model23/glsl23_emitter.h"
#include "runtime/shader/model23/prepared_program.h"
#include "runtime/shader/vertex/vertex_exports.h"

namespace vorla::shader {

using ShaderModuleRef = std::shared_ptr<const ir::shader::Module>;

// Index 0: no source; 1: a register-model program; 2: a sealed module.
using StageSource23 = std::variant<std::monostate, PreparedProgram23, ShaderModuleRef>;

struct FragmentLinkageSummary {
  std::array<uint8_t, 10> centroid_masks{};  // colours 0-1, texture coordinates 0-7
  std::array<uint8_t, 16> input_masks{};     // v0-v15
  std::array<uint8_t, 8> texcoord_masks{};   // t0-t7
  uint8_t position_read = 0;                 // vPos
  uint8_t face_read = 0;                     // vFace
  std::array<uint8_t, 4> color_output_masks{};
  std::array<uint8_t, 16> sampler_kinds{};  // 2 two-dimensional, 3 cube, 4 volume
  // Prepared programs: [1] depth written, [2] texkill used, [4] below model 3.
  std::array<uint8_t, 5> flags{};
};

inline constexpr size_t kFragmentFlagDepthWritten = 1;
inline constexpr size_t kFragmentFlagTexkill = 2;
inline constexpr size_t kFragmentFlagBelowModel3 = 4;

struct VertexStageResult23 {
  StageSource23 source;
  VertexExportSummary exports{};
  std::string text;
  uint16_t input_mask = 0;
  uint16_t output_mask = 0;  // the twelve varying slots
  uint16_t sampler_mask = 0;
  uint32_t function_count = 0;
  uint32_t instruction_count = 0;
  DecodeStatus status{};
};

// Every sampler (two-dimensional, unprojected, w as projection component).
ir::shader::SampleSignature default_sample_signature() noexcept;

struct FragmentStageResult23 {
  StageSource23 source;
  FragmentLinkageSummary summary{};
  ir::shader::SampleSignature signature = default_sample_signature();
  uint8_t constant_schema = 3;  // 3: 24 constant slots, 4: 256
  std::string text;
  uint16_t input_mask = 0;  // bits 0-1 colours, 2-9 texture coordinates
  uint16_t output_mask = 0;
  uint16_t sampler_mask = 0;
  uint32_t function_count = 0;
  uint32_t instruction_count = 0;
  DecodeStatus status{};
};

// Move a successful emit_glsl23 emission into a stage record.
void fragment_stage_from_emission(FragmentStageResult23& result, Glsl23Emission&& emission);
void vertex_stage_from_emission(VertexStageResult23& result, Glsl23Emission&& emission);

// Stage equality for the linked-program cache. Two empty fragment stages are
// equal (the fixed pixel stage); two empty vertex stages are not.
bool fragment_results_equal(const FragmentStageResult23& a, const FragmentStageResult23& b) noexcept;
bool vertex_results_equal(const VertexStageResult23& a, const VertexStageResult23& b) noexcept;

// A stage emitted again under other options, keeping its instruction count.
// Register-model stages and semantic modules are re-emitted (a fragment
// module under its own sample signature); empty sources are refused (code
// 10); an allocation failure becomes code 16.
FragmentStageResult23 specialize_fragment_variant(const FragmentStageResult23& source, const Glsl23Options& options,
                                                  bool log) noexcept;
VertexStageResult23 specialize_vertex_variant(const VertexStageResult23& source, const Glsl23Options& options,
                                              bool log) noexcept;

}  // namespace vorla::shader
