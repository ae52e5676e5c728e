// Defaults of the device's semantic render state, numbered as Direct3D does.

#include "runtime/ir/semantic_state.h"

namespace vorla::ir {
namespace {

// Direct3D values of the defaults.
constexpr std::uint8_t kCullNone = 1;
// Direct3D numbers these enumerations from one, so a zeroed field names no blend factor,
// comparison or stencil operation.
constexpr std::uint8_t kBlendZero = 1;
constexpr std::uint8_t kBlendOne = 2;
constexpr std::uint8_t kBlendOpAdd = 1;
constexpr std::uint8_t kCompareLessEqual = 4;
constexpr std::uint8_t kCompareAlways = 8;
constexpr std::uint8_t kStencilKeep = 1;
// Four bits, one for each colour channel.
constexpr std::uint8_t kAllChannels = 15;

}  // namespace

// Assigns every field, because the struct's own initialisers leave zeros that are not valid
// Direct3D values, and so that a used state can be reset.
void init_semantic_state_defaults(SemanticRenderState& state) {
  state.blend_enable = 0;
  state.cull_mode = kCullNone;
  state.color_write_mask = kAllChannels;
  state.blend_flag = 0;
  // One and zero with add yield source * 1 + destination * 0, so enabling blending alone leaves
  // the source colour unchanged.
  state.src_blend = kBlendOne;
  state.dest_blend = kBlendZero;
  state.blend_op = kBlendOpAdd;
  state.separate_alpha_blend = 0;
  state.src_blend_alpha = kBlendOne;
  state.dest_blend_alpha = kBlendZero;
  state.blend_op_alpha = kBlendOpAdd;
  state.blend_factor = 0xFFFFFFFFu;
  state.depth_mode = 0;
  state.depth_write = 1;
  state.depth_func = kCompareLessEqual;
  state.stencil_enable = 0;
  state.stencil_fail = kStencilKeep;
  state.stencil_depth_fail = kStencilKeep;
  state.stencil_pass = kStencilKeep;
  // Together with the keep operations, enabling the stencil test alone neither rejects fragments
  // nor alters stored values.
  state.stencil_func = kCompareAlways;
  state.two_sided_stencil = 0;
  state.back_stencil_fail = kStencilKeep;
  state.back_stencil_depth_fail = kStencilKeep;
  state.back_stencil_pass = kStencilKeep;
  state.back_stencil_func = kCompareAlways;
}

// Covers the nested semantic state too, so callers need no separate call for it.
void init_draw_state_defaults(DrawState& state) {
  init_semantic_state_defaults(state.semantic);
  const std::uint32_t words[5] = {1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  for (int i = 0; i < 5; ++i) state.device_words[i] = words[i];
  state.device_scale = 1.0f;
  state.device_flag = 0;
  for (std::uint8_t& byte : state.device_bytes) byte = 0;
  state.device_factors[0] = 1.0f;
  state.device_factors[1] = 1.0f;
  state.final_flag = 1;
}

// Overwrites the whole record, whatever it held before.
void init_ir_state_record_defaults(IrStateRecord& record) {
  for (std::uint32_t& word : record.leading_words) word = 1;
  for (std::uint32_t& word : record.zero_words) word = 0;
  record.word = 1;
  record.half_word = 0;
  record.trailing_word = 0;
  record.byte = 0;
  record.final_word = 1;
}

}  // namespace vorla::ir
