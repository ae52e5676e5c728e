#pragma once
// A sealed vertex shader 1.1 module run on the 256-constant ShaderUniforms ABI
// of shader-model-2/3 programs, with its varyings at the locations a linkage
// plan chose, and the linkage of such a module with pixel shader words.

#include <cstddef>
#include <cstdint>

#include "runtime/shader/linkage/program23_linkage.h"
#include "runtime/shader/linkage/stage_results.h"

namespace vorla::shader {

// Refusals are code 15; never throws.
VertexStageResult23 emit_semantic_vertex256(const ShaderModuleRef& module, const Glsl23Options& options,
                                            bool log) noexcept;

// A semantic vertex module with a pixel program of model 1, 2 or 3. Fills
// the plan; refusals are code 14.
DecodeStatus check_semantic_vertex_linkage(const ir::shader::Module& vertex, const PreparedProgram23& pixel, bool log,
                                           uint8_t receiver_output, ReceiverNormalInput23 receiver_normal,
                                           Program23LinkPlan& plan);

Program23Linkage link_program23_semantic_vertex(const ShaderModuleRef& vertex, const uint32_t* pixel_words,
                                                size_t pixel_count, const Program23LinkRequest& request) noexcept;

}  // namespace vorla::shader
