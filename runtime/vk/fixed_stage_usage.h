#pragma once
// Which vertex outputs the fixed-function texture stages consume: the
// diffuse and specular channels and the components of each texture
// coordinate set. A programmable vertex stage feeding the fixed stages must
// write all of them. Plain computation over the stage words.

#include <array>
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

// `flags` is the push block's draw flag word (bit 4: specular enabled).
// With `use_coordinate_index` a stage reads the set its parameters name,
// else the set of its own number; a stage whose bit is set in
// `three_component_mask` reads xyz instead of xy.
StageUsage compute_fixed_stage_usage(const TextureStageWords (&stages)[8], uint32_t flags, bool use_coordinate_index,
                                     uint32_t three_component_mask);

}  // namespace vorla::vk
