#pragma once
// Which vertex outputs the fixed-function texture stages consume: the
// diffuse and specular channels and the components of each texture
// coordinate set. A programmable vertex stage feeding the fixed stages must
// write all of them. Plain computation over the stage words.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/vk/draw_types.h"

namespace vorla::vk {

struct StageUsage {
  uint8_t diffuse_mask = 0;   // bit c: channel c (x, y, z, w = r, g, b, a)
  uint8_t specular_mask = 0;
  std::array<uint8_t, 8> coordinate_masks{};  // per coordinate set, bit c: component c
};

// Whether a stage samples its texture: the blends by texture alpha, any
// colour argument selecting the texture that the operation reads (argument 0
// for MULTIPLYADD and LERP). Without a texture such a stage ends the stages
// that run.
bool fixed_stage_reads_texture(const TextureStageWords& stage);

// How many stages run from stage 0: the cascade ends at a disabled stage or
// at one that samples a texture it does not have.
uint32_t fixed_active_stage_count(const TextureStageWords (&stages)[8]);

// The stage constants a fixed fragment shader is specialised to, for the
// `count` stages that run (zero past them): the colour operation words of the
// eight stages, then the alpha ones, then the parameter words. An operation
// word holds the operation (255 for any above) in its low byte and arguments
// 1, 2 and 0 in the bytes above, each with the six bits the combiner reads; a
// parameter word has bit 0 for a result in temporary, bit 1 for a bound
// texture, bit 2 for projected coordinates and bit 3 for gradient sampling of
// a partly resident image.
inline constexpr size_t kFixedStageConstantCount = 24;
using FixedStageConstants = std::array<uint32_t, kFixedStageConstantCount>;
FixedStageConstants fixed_stage_constants(const TextureStageWords (&stages)[8],
                                          const SamplingResidency (&residency)[8], uint32_t count);

// `flags` is the push block's draw flag word (bit 4: specular enabled).
// With `use_coordinate_index` a stage reads the set its parameters name,
// else the set of its own number; a stage whose bit is set in
// `three_component_mask` reads xyz instead of xy.
StageUsage compute_fixed_stage_usage(const TextureStageWords (&stages)[8], uint32_t flags, bool use_coordinate_index,
                                     uint32_t three_component_mask);

}  // namespace vorla::vk
