#pragma once
// A shader-model-2 vertex program drawn without a pixel shader: the pixel
// side is the Direct3D 8 texture stage cascade, generated here as a GLSL 450
// fragment that reads the vertex program's outputs at fixed locations and the
// stage state from the FixedPixel uniform block the renderer fills per draw.

#include <cstddef>
#include <cstdint>

#include "runtime/shader/decode_status.h"
#include "runtime/shader/linkage/program23_linkage.h"
#include "runtime/shader/linkage/stage_results.h"
#include "runtime/shader/vertex/vertex_exports.h"

namespace vorla::shader {

// FixedPixel block layout (std140, set 0, binding 3).
inline constexpr uint32_t kFixedPixelBlockSize = 688;
inline constexpr uint32_t kFixedPixelBinding = 3;
inline constexpr uint32_t kFixedPixelSamplerBinding = 4;  // texture_0 .. texture_7 at 4 .. 11
inline constexpr int32_t kFixedPixelFogLocation = 10;

// Reads only the written masks of colours 0-1 and texture coordinates 0-7 of
// `vertex`, and the pixel half of `plan`. Refuses nothing itself; a failure
// while building the text is the result's status.
FragmentStageResult23 emit_fixed_pixel_fragment(const VertexExportSummary& vertex, const Program23LinkPlan& plan,
                                                uint8_t cube_mask, bool log) noexcept;

struct FixedPairRequest {
  uint16_t shadow_sampler_mask = 0;
  uint8_t soft_shadow = 0;
  uint8_t receiver_output = 0;  // AuxiliaryReceiverOutput
  ReceiverNormalInput23 receiver_normal{};
  uint32_t resident_word = 0;  // low byte pixel samplers, high 16 bits vertex samplers
  uint8_t depth_winner = 0;
  uint8_t forward_sun = 0;
  uint8_t sun_separate = 0;
};

struct FixedPairLink {
  Program23LinkPlan plan;
  DecodeStatus status{};
};

FixedPairLink build_fixed_pair_link(const VertexExportSummary& vertex, uint16_t vertex_samplers_read,
                                    const FixedPairRequest& request);

// Shader-model-2 vertex words without a pixel shader; the result's route is
// kRouteFixedPixel.
Program23Linkage link_program23_source_fixed_pixel(const uint32_t* words, size_t count, bool log, uint8_t cube_mask,
                                                   const FixedPairRequest& request) noexcept;

// A sealed vertex shader 1.1 module without a pixel shader.
Program23Linkage link_program23_semantic_fixed_pixel(const ShaderModuleRef& vertex, bool log, uint8_t cube_mask,
                                                     const FixedPairRequest& request) noexcept;

// The fragment of a linked program emitted again under other pixel options.
FragmentStageResult23 emit_program23_fragment_variant(const Program23Linkage& program, const Glsl23Options& pixel,
                                                      bool log) noexcept;

}  // namespace vorla::shader
