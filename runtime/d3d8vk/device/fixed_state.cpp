/*
 * Builds the state a device starts from, each function returning a fresh value and keeping nothing
 * between calls. Stage and undrawn render state defaults are read from the rule tables, while the
 * light, matrix and pipeline defaults are spelled out here.
 */
#include "runtime/d3d8vk/device/fixed_state.h"

namespace vorla::vk {

LightEntry default_light_entry() {
  // Value-initialising zeroes whatever is not set below, such as range, attenuation, specular and
  // ambient.
  LightEntry entry{};
  entry.light.Type = D3DLIGHT_DIRECTIONAL;
  entry.light.Diffuse = {1.0f, 1.0f, 1.0f, 0.0f};
  entry.light.Direction = {0.0f, 0.0f, 1.0f};
  entry.enabled = false;
  return entry;
}

StageStateTable default_stage_states() {
  StageStateTable table{};
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    // Starts at 1, so slot 0 stays zero. Defaults vary by stage: COLOROP is 4 on stage 0 but 1 on
    // stage 3, whose TEXCOORDINDEX is 3.
    for (uint32_t state = 1; state < kStageStateCount; ++state) {
      table[stage][state] = texture_stage_state_default(stage, state);
    }
  }
  return table;
}

UndrawnValues undrawn_defaults(float max_point_size) {
  UndrawnValues values{};
  for (size_t i = 0; i < values.size(); ++i) values[i] = kUndrawnRenderStates[i].default_value;
  // Zero, negative or NaN sizes fail the test and keep the table's default. The index is
  // dereferenced unchecked, so kUndrawnRenderStates must keep its POINTSIZE_MAX entry. Floats are
  // stored as bits: 64.0f becomes 0x42800000.
  if (max_point_size > 0.0f) values[*undrawn_render_state_index(D3DRS_POINTSIZE_MAX)] = std::bit_cast<uint32_t>(max_point_size);
  return values;
}

D3DMATRIX identity_matrix() {
  D3DMATRIX m{};
  m._11 = m._22 = m._33 = m._44 = 1.0f;
  return m;
}

DrawStateA default_draw_state(bool automatic_depth) {
  DrawStateA state;
  state.blend_enable = 0;
  state.cull_mode = 3;  // CCW
  state.color_write_mask = 0xF;
  state.source_blend = 2;       // ONE
  state.destination_blend = 1;  // ZERO
  state.blend_operation = 1;    // ADD
  state.multisample_mask = 0xFFFFFFFFu;
  // Only the depth test follows the automatic surface; depth writes start enabled either way.
  state.depth_enable = automatic_depth ? 1 : 0;
  state.depth_write_enable = 1;
  state.depth_comparison = 4;  // LESSEQUAL
  state.stencil_enable = 0;
  state.stencil_fail = state.stencil_depth_fail = state.stencil_pass = 1;  // KEEP
  state.stencil_comparison = 8;                                            // ALWAYS
  state.multisample_antialias = 1;
  state.stencil_reference = 0;
  state.stencil_compare_mask = 0xFFFFFFFFu;
  state.stencil_write_mask = 0xFFFFFFFFu;
  state.min_depth = 0.0f;
  state.max_depth = 1.0f;
  return state;
}

}  // namespace vorla::vk
