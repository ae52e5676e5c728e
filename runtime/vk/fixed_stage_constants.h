#pragma once
// The specialisation constants of the fixed-function shaders: the words of a
// draw that choose the shaders' paths, reduced to what the shaders read, so
// that a pipeline made for them folds every branch the draw does not take.
// A software rasteriser and vertex stage otherwise run both sides of every
// branch for every pixel and vertex. Plain computation over the draw's
// blocks; the layouts are the ones resources/shaders declares.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/vk/draw_types.h"

namespace vorla::vk {

// The fragment template's stage constants (ids 16 on), for the `count`
// stages that run (zero past them): the colour operation words of the eight
// stages, then the alpha ones, then the parameter words. An operation word
// holds the operation (255 for any above) in its low byte and arguments 1, 2
// and 0 in the bytes above, each with the six bits the combiner reads; a
// parameter word has bit 0 for a result in temporary, bit 1 for a bound
// texture, bit 2 for projected coordinates and bit 3 for gradient sampling of
// a partly resident image.
inline constexpr size_t kFixedStageConstantCount = 24;
using FixedStageConstants = std::array<uint32_t, kFixedStageConstantCount>;
FixedStageConstants fixed_stage_constants(const TextureStageWords (&stages)[8],
                                          const SamplingResidency (&residency)[8], uint32_t count);

// The fixed vertex stage's constants (ids 40 on): the draw flags it reads
// (`push_flags` is the push block's x word), the lighting words, the four
// material sources, the vertex fog word, then for the `count` stages that
// run (zero past them) each stage's coordinate source word and its transform
// word.
inline constexpr size_t kFixedVertexConstantCount = 26;
using FixedVertexConstants = std::array<uint32_t, kFixedVertexConstantCount>;
FixedVertexConstants fixed_vertex_constants(uint32_t push_flags, const FixedFunctionConstants& fixed,
                                            uint32_t count);

// The colour finishing's constants (ids 12 to 15), which fixed fragment
// shaders and pixel shader 1.x programs share: the draw flags it reads
// (`push` is the block pushed for the draw), the alpha test word without its
// reference, fog on, and the pixel fog mode with its range bit.
inline constexpr size_t kFinishConstantCount = 4;
using FinishConstants = std::array<uint32_t, kFinishConstantCount>;
FinishConstants finish_constants(const DrawPushState& push, const FixedFunctionConstants& fixed);

}  // namespace vorla::vk
