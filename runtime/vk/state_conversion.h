#pragma once
// The device keeps render state in Direct3D 8 terms; the rendering IR carries
// it in its "semantic" form (zero-based small enumerations in bytes, booleans
// as 0 or 1). These pure functions convert in both directions: native to
// semantic where the bridge builds operations, semantic to native where the
// back end executes them. Every refusal is a std::invalid_argument with one
// of the fixed texts below; nothing is logged and no partial result escapes.

#include <cstdint>
#include <type_traits>

#include "runtime/vk/draw_types.h"
#include "runtime/vk/same_bytes.h"

namespace vorla::vk {

inline constexpr const char* kNativeStateRefused = "Unsupported native state at IR boundary";
inline constexpr const char* kNativeLayoutRefused = "Unsupported fixed layout at IR boundary";
inline constexpr const char* kSemanticStateRefused =
    "Unsupported semantic state at Vulkan boundary";
inline constexpr const char* kSemanticCoordinateCountRefused =
    "Unsupported semantic texture coordinate count";
inline constexpr const char* kSemanticCoordinateDimensionRefused =
    "Unsupported semantic texture coordinate dimension";
inline constexpr const char* kSemanticLayoutRefused = "Unsupported semantic fixed layout";

// The draw state records below are the executor's conversion keys, compared
// byte for byte: their gaps are reserved fields, so every byte is a field
// and a record made anywhere has no indeterminate byte.
struct SemanticRenderState {
  uint8_t alpha_blend_enable = 0;
  uint8_t separate_alpha_blend_enable = 0;
  uint8_t pre_transformed = 0;
  uint8_t cull_mode = 0;  // 0-2
  uint8_t color_write_mask = 0;
  uint8_t src_blend = 0;  // 0-16
  uint8_t dest_blend = 0;
  uint8_t blend_op = 0;  // 0-4
  uint8_t alpha_src_blend = 0;
  uint8_t alpha_dest_blend = 0;
  uint8_t alpha_blend_op = 0;
  uint8_t reserved0 = 0;
  uint32_t multisample_mask = 0;
  uint8_t z_enable = 0;  // 0-2
  uint8_t z_write_enable = 0;
  uint8_t z_func = 0;  // 0-7
  uint8_t stencil_enable = 0;
  uint8_t two_sided_stencil_enable = 0;
  uint8_t stencil_fail = 0;  // 0-7 each
  uint8_t stencil_z_fail = 0;
  uint8_t stencil_pass = 0;
  uint8_t stencil_func = 0;
  uint8_t ccw_stencil_fail = 0;
  uint8_t ccw_stencil_z_fail = 0;
  uint8_t ccw_stencil_pass = 0;
  uint8_t ccw_stencil_func = 0;
  uint8_t reserved1[3] = {};
};
static_assert(sizeof(SemanticRenderState) == 32 && std::has_unique_object_representations_v<SemanticRenderState>);

struct SemanticFixedState {
  uint8_t multisample_antialias = 0;
  uint8_t scissor_test_enable = 0;
  uint8_t reserved0[2] = {};
  uint32_t stencil_ref = 0;
  uint32_t stencil_mask = 0;
  uint32_t stencil_write_mask = 0;
  float viewport_min_z = 0.0f;
  float viewport_max_z = 0.0f;
  uint32_t scissor[4] = {};
  uint8_t alpha_test_enable = 0;
  uint8_t alpha_func = 0;  // 0-7
  uint8_t alpha_ref = 0;
  uint8_t fog_enable = 0;
  uint8_t flag = 0;
  uint8_t fog_mode = 0;  // 0-3
  uint8_t reserved1[2] = {};
  uint32_t fog_color = 0;
  float fog_start = 0.0f;
  float fog_end = 0.0f;
  float fog_density = 0.0f;
};
static_assert(sizeof(SemanticFixedState) == 64 && kPaddingFree<SemanticFixedState>);

struct SemanticSamplerState {
  uint8_t address_u = 0;  // 0-3
  uint8_t address_v = 0;
  uint8_t min_filter = 0;  // 0-2
  uint8_t mag_filter = 0;
  uint8_t mip_filter = 0;
  uint32_t border_color = 0;
  uint32_t max_mip_level = 0;
  uint32_t texture_lod = 0;
  uint32_t level_count = 1;
  uint32_t reserved = 0;
  uint32_t max_anisotropy = 1;
  float mip_lod_bias = 0.0f;
  uint8_t cube_image = 0;
  uint8_t depth_compare = 0;
  uint8_t reserved_byte = 0;
};

struct SemanticFixedLayout {
  uint8_t position_kind = 0;  // 0 x, y, z; 1 x, y, z, rhw
  uint8_t has_normal = 0;
  uint8_t has_diffuse = 0;
  uint8_t has_specular = 0;
  uint8_t texcoord_count = 0;          // 0-8
  uint8_t texcoord_components[8] = {};  // 1-4 for each set below the count

  friend bool operator==(const SemanticFixedLayout&, const SemanticFixedLayout&) = default;
};

// Semantic primitive kinds: 0 point list, 1 line list, 2 line strip,
// 3 triangle list, 4 triangle strip, 5 triangle fan.

// IR boundary.
SemanticRenderState convert_native_render_state(const DrawStateA& state);
SemanticFixedState convert_native_fixed_state(const DrawStateA& state);
SemanticSamplerState convert_native_sampler_state(const SamplerKey& key);
uint8_t convert_native_topology(uint32_t primitive_type);
SemanticFixedLayout convert_native_fixed_layout(uint32_t fvf);

// Vulkan boundary. The render-state conversion fills only the pipeline part
// and leaves every other field at its default.
DrawStateA convert_semantic_render_state(const SemanticRenderState& state);
DrawStateA convert_semantic_draw_state(const SemanticRenderState& render,
                                       const SemanticFixedState& fixed);
SamplerKey convert_semantic_sampler_state(const SemanticSamplerState& state);
uint32_t convert_semantic_topology(uint8_t kind);
uint32_t convert_semantic_fixed_layout(const SemanticFixedLayout& layout);

}  // namespace vorla::vk
