#pragma once
// A sealed pixel shader 1.x module run inside a shader-model-2/3 program: its
// interface as the linkage sees it (which compact inputs it reads, which
// outputs it writes, how it samples), and its fragment on the 256-constant
// ShaderUniforms ABI with inputs at the locations a linkage plan chose.

#include <cstddef>
#include <cstdint>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/decode_status.h"
#include "runtime/shader/linkage/program23_linkage.h"
#include "runtime/shader/linkage/stage_results.h"
#include "runtime/shader/model23/glsl23_emitter.h"
#include "runtime/shader/vertex/vertex_exports.h"

namespace vorla::shader {

// Semantic modules: flags [0..2] from the sampler specialisation (samplers
// sampled, depth written, signed samplers), [3] constants above c7, [4] fog
// allowed.
inline constexpr size_t kFragmentFlagSampled = 0;
inline constexpr size_t kFragmentFlagSemanticDepth = 1;
inline constexpr size_t kFragmentFlagSigned = 2;
inline constexpr size_t kFragmentFlagConstantsAboveC7 = 3;
inline constexpr size_t kFragmentFlagFogAllowed = 4;

struct SemanticFragmentInterface {
  FragmentLinkageSummary summary{};
  bool valid = false;
  DecodeStatus status{};
};

// `constant_schema` 3 (24 slots) or 4 (256 slots). Refusals are code 15.
SemanticFragmentInterface build_fragment_interface(const ir::shader::Module& module,
                                                   const ir::shader::SampleSignature& signature, bool log,
                                                   uint8_t constant_schema);

// Never throws; refusals carry codes 10, 14, 16 and 20, or the interface's
// and the fragment emitter's own status.
FragmentStageResult23 emit_semantic_fragment256(const ShaderModuleRef& module,
                                                const ir::shader::SampleSignature& signature,
                                                const Glsl23Options& options, bool log) noexcept;

// What the vertex stage writes (`written`) and writes or initialises
// (`defined`) against what the pixel module reads. Fills the plan; refusals
// are code 14 and are not logged.
DecodeStatus check_fragment_pair_interface(const VertexExportSummary& written, const VertexExportSummary& defined,
                                           const FragmentLinkageSummary& pixel, uint8_t receiver_output,
                                           ReceiverNormalInput23 receiver_normal, Program23LinkPlan& plan);

// A sealed vertex module, or vertex shader words of model 2 or 3, with a
// sealed pixel module. The request's signature must state exactly the cube,
// projected and depth-compare masks.
Program23Linkage link_program23_semantic_pair(const ShaderModuleRef& vertex, const ShaderModuleRef& pixel,
                                              const Program23LinkRequest& request) noexcept;
Program23Linkage link_program23_source_pair(const uint32_t* vertex_words, size_t vertex_count,
                                            const ShaderModuleRef& pixel, const Program23LinkRequest& request) noexcept;

}  // namespace vorla::shader
