#pragma once
// The render state the device hands to the Vulkan boundary, numbered as
// Direct3D numbers it (one above the IR's zero-based enumerations), and the
// defaults a new state starts from. A draw's typed raster state is converted
// into this form by the device; the back end's effect executor keeps a further
// state record of its own.

#include <cstdint>

namespace vorla::ir {

struct SemanticRenderState {
  std::uint8_t blend_enable = 0;
  std::uint8_t cull_mode = 0;
  std::uint8_t color_write_mask = 0;
  std::uint8_t blend_flag = 0;
  std::uint8_t src_blend = 0;
  std::uint8_t dest_blend = 0;
  std::uint8_t blend_op = 0;
  std::uint8_t separate_alpha_blend = 0;
  std::uint8_t src_blend_alpha = 0;
  std::uint8_t dest_blend_alpha = 0;
  std::uint8_t blend_op_alpha = 0;
  std::uint32_t blend_factor = 0;
  std::uint8_t depth_mode = 0;
  std::uint8_t depth_write = 0;
  std::uint8_t depth_func = 0;
  std::uint8_t stencil_enable = 0;
  std::uint8_t stencil_fail = 0;
  std::uint8_t stencil_depth_fail = 0;
  std::uint8_t stencil_pass = 0;
  std::uint8_t stencil_func = 0;
  std::uint8_t two_sided_stencil = 0;
  std::uint8_t back_stencil_fail = 0;
  std::uint8_t back_stencil_depth_fail = 0;
  std::uint8_t back_stencil_pass = 0;
  std::uint8_t back_stencil_func = 0;
};

// The full draw state: the semantic state followed by words, factors and
// flags whose meaning the device and the back end agree on.
struct DrawState {
  SemanticRenderState semantic;
  std::uint32_t device_words[5] = {};
  float device_scale = 0.0f;
  std::uint8_t device_flag = 0;
  std::uint8_t device_bytes[36] = {};
  float device_factors[2] = {};
  std::uint8_t final_flag = 0;
};

// The state record of the back end's effect executor.
struct IrStateRecord {
  std::uint32_t leading_words[4] = {};
  std::uint32_t zero_words[5] = {};
  std::uint32_t word = 0;
  std::uint16_t half_word = 0;
  std::uint32_t trailing_word = 0;
  std::uint8_t byte = 0;
  std::uint32_t final_word = 0;
};

// Blending off, no culling, every channel written, one/zero/add blending,
// depth off but written with less-or-equal, stencil off keeping every value
// and always passing.
void init_semantic_state_defaults(SemanticRenderState& state);

void init_draw_state_defaults(DrawState& state);

void init_ir_state_record_defaults(IrStateRecord& record);

}  // namespace vorla::ir
