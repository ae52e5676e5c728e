/*
 * Translates draw, sampler, topology and vertex-layout state between the native numbering and a
 * zero-based semantic one, in both directions. Enumerated values go through `lowered` or `raised`,
 * which check the range and shift it, while other fields are mostly copied. The ranges of the two
 * directions mirror each other, so a change to one side needs the same change on the other. A
 * value out of range throws std::invalid_argument, so a caller gets a complete result or none. No
 * state is kept between calls.
 */
#include "runtime/vk/state_conversion.h"

#include <stdexcept>

#include "runtime/core/fvf_layout.h"

namespace vorla::vk {
namespace {

// Native values first..last become 0..last-first; anything else is refused.
uint8_t lowered(uint32_t value, uint32_t first, uint32_t last) {
  // With the range 1 to 3, native 2 becomes 1, while 0 and 4 are refused. The check comes before
  // the subtraction, which would wrap for values below `first`.
  if (value < first || value > last) throw std::invalid_argument(kNativeStateRefused);
  return static_cast<uint8_t>(value - first);
}

// Semantic values 0..largest become first..first+largest.
uint32_t raised(uint8_t value, uint8_t largest, uint32_t first) {
  // The value is unsigned, so only the upper end needs a test. With `largest` 16 and `first` 1,
  // semantic 16 becomes native 17 and 17 is refused.
  if (value > largest) throw std::invalid_argument(kSemanticStateRefused);
  return value + first;
}

// Folds every nonzero value to 1, so native states that differ only in how they spell "on" convert
// to equal semantic states.
uint8_t flag(uint32_t value) { return value != 0 ? 1 : 0; }

// Bits of a Direct3D 9 vertex format word. The two position codes are alternatives, not flags to
// combine.
constexpr uint32_t kFvfXyz = 0x002;
constexpr uint32_t kFvfXyzRhw = 0x004;
constexpr uint32_t kFvfNormal = 0x010;
constexpr uint32_t kFvfDiffuse = 0x040;
constexpr uint32_t kFvfSpecular = 0x080;
constexpr uint32_t kFvfTexCountShift = 8;
// Each texture set has two format bits from bit 16 up, so eight sets fill bits 16 to 31.
constexpr uint32_t kFvfTexFormatShift = 16;

// Two-bit texture coordinate format codes, indexed by component count.
constexpr uint32_t kTexFormatOfComponents[5] = {0, 3, 0, 1, 2};

}  // namespace

SemanticRenderState convert_native_render_state(const DrawStateA& s) {
  SemanticRenderState r;
  r.alpha_blend_enable = flag(s.blend_enable);
  r.separate_alpha_blend_enable = flag(s.separate_alpha_blend);
  r.pre_transformed = flag(s.pretransformed_depth_clamp);
  // In field order, so the first value out of range is the one refused.
  r.cull_mode = lowered(s.cull_mode, 1, 3);
  // A set of bits and not an enumeration, so it is not shifted down to zero. Only the low eight
  // bits are kept.
  r.color_write_mask = static_cast<uint8_t>(s.color_write_mask);
  r.src_blend = lowered(s.source_blend, 1, 17);
  r.dest_blend = lowered(s.destination_blend, 1, 17);
  r.blend_op = lowered(s.blend_operation, 1, 5);
  // The separate alpha values are range-checked even when separate alpha blending is off, so they
  // must hold valid values regardless.
  r.alpha_src_blend = lowered(s.source_blend_alpha, 1, 17);
  r.alpha_dest_blend = lowered(s.destination_blend_alpha, 1, 17);
  r.alpha_blend_op = lowered(s.blend_operation_alpha, 1, 5);
  r.multisample_mask = s.multisample_mask;
  // Three states starting at 0, so it is range-checked instead of folded by `flag`, which would
  // merge 1 and 2.
  r.z_enable = lowered(s.depth_enable, 0, 2);
  r.z_write_enable = flag(s.depth_write_enable);
  r.z_func = lowered(s.depth_comparison, 1, 8);
  r.stencil_enable = flag(s.stencil_enable);
  r.stencil_fail = lowered(s.stencil_fail, 1, 8);
  r.stencil_z_fail = lowered(s.stencil_depth_fail, 1, 8);
  r.stencil_pass = lowered(s.stencil_pass, 1, 8);
  r.stencil_func = lowered(s.stencil_comparison, 1, 8);
  r.two_sided_stencil_enable = flag(s.two_sided_stencil);
  // Checked whether or not two-sided stencil is enabled, like the other stencil values.
  r.ccw_stencil_fail = lowered(s.ccw_stencil_fail, 1, 8);
  r.ccw_stencil_z_fail = lowered(s.ccw_stencil_depth_fail, 1, 8);
  r.ccw_stencil_pass = lowered(s.ccw_stencil_pass, 1, 8);
  r.ccw_stencil_func = lowered(s.ccw_stencil_comparison, 1, 8);
  return r;
}

SemanticFixedState convert_native_fixed_state(const DrawStateA& s) {
  SemanticFixedState f;
  f.multisample_antialias = flag(s.multisample_antialias);
  f.scissor_test_enable = s.scissor_enable;
  f.stencil_ref = s.stencil_reference;
  f.stencil_mask = s.stencil_compare_mask;
  f.stencil_write_mask = s.stencil_write_mask;
  f.viewport_min_z = s.min_depth;
  f.viewport_max_z = s.max_depth;
  // The casts keep the bit pattern, so a negative edge survives the round trip: -1 is stored as
  // 0xFFFFFFFF, and convert_semantic_draw_state casts it back to -1.
  f.scissor[0] = static_cast<uint32_t>(s.scissor_left);
  f.scissor[1] = static_cast<uint32_t>(s.scissor_top);
  f.scissor[2] = static_cast<uint32_t>(s.scissor_right);
  f.scissor[3] = static_cast<uint32_t>(s.scissor_bottom);
  // The alpha test is packed in one word: reference in bits 0 to 7, function in bits 8 to 11,
  // enable in bit 16. 0x10580 gives enabled, reference 128 and native function 5, stored as 4.
  f.alpha_test_enable = static_cast<uint8_t>((s.alpha_test >> 16) & 1);
  f.alpha_ref = static_cast<uint8_t>(s.alpha_test);
  // Function nibble 0 is what a game that never set D3DRS_ALPHAFUNC leaves:
  // it means always.
  const uint32_t function = (s.alpha_test >> 8) & 0xF;
  // 7 is native function 8 after lowering. Nibbles 9 to 15 are refused even when the test is
  // disabled.
  f.alpha_func = function == 0 ? 7 : lowered(function, 1, 8);
  f.fog_enable = flag(s.fog_enable);
  // Fog modes already start at 0, so they are checked but not shifted.
  if (s.fog_mode > 3) throw std::invalid_argument(kNativeStateRefused);
  f.fog_mode = static_cast<uint8_t>(s.fog_mode);
  f.flag = s.fog_flag;
  f.fog_color = s.fog_color;
  f.fog_start = s.fog_start;
  f.fog_end = s.fog_end;
  f.fog_density = s.fog_density;
  return f;
}

// Mip filters start at 0 while the other filters start at 1, hence the different ranges. Several
// fields change name on the way, such as `min_level` to `texture_lod` and `resident_level` to
// `reserved`. convert_semantic_sampler_state must keep the same pairs.
SemanticSamplerState convert_native_sampler_state(const SamplerKey& k) {
  SemanticSamplerState s;
  s.address_u = lowered(k.address_u, 1, 4);
  s.address_v = lowered(k.address_v, 1, 4);
  s.mag_filter = lowered(k.mag_filter, 1, 3);
  s.min_filter = lowered(k.min_filter, 1, 3);
  s.mip_filter = lowered(k.mip_filter, 0, 2);
  s.border_color = k.border_color;
  s.max_mip_level = k.max_mip_level;
  s.texture_lod = k.min_level;
  s.level_count = k.level_count;
  s.reserved = k.resident_level;
  s.max_anisotropy = k.max_anisotropy;
  s.mip_lod_bias = k.lod_bias;
  s.cube_image = k.cube;
  s.depth_compare = k.depth_compare;
  s.reserved_byte = k.resident;
  return s;
}

// Native 1 to 6 become 0 to 5, so 4 becomes 3.
uint8_t convert_native_topology(uint32_t primitive_type) { return lowered(primitive_type, 1, 6); }

SemanticFixedLayout convert_native_fixed_layout(uint32_t fvf) {
  const FvfLayout decoded = decode_fvf_layout(fvf);
  if (decoded.valid != 1) throw std::invalid_argument(kNativeLayoutRefused);
  SemanticFixedLayout layout;
  layout.position_kind = decoded.pre_transformed;
  // A negative offset marks an absent element. Zero counts as present.
  layout.has_normal = decoded.normal_offset >= 0 ? 1 : 0;
  layout.has_diffuse = decoded.diffuse_offset >= 0 ? 1 : 0;
  layout.has_specular = decoded.specular_offset >= 0 ? 1 : 0;
  layout.texcoord_count = static_cast<uint8_t>(decoded.texture_set_count);
  // Stops at eight sets, the most that convert_semantic_fixed_layout accepts.
  for (uint32_t i = 0; i < decoded.texture_set_count && i < 8; ++i) {
    layout.texcoord_components[i] = static_cast<uint8_t>(decoded.texture_sizes[i]);
  }
  return layout;
}

// Fills only the fields that come from the render state. Depth range, scissor, alpha test, fog and
// stencil references keep the defaults of DrawStateA until convert_semantic_draw_state sets them.
DrawStateA convert_semantic_render_state(const SemanticRenderState& r) {
  DrawStateA s;
  s.blend_enable = r.alpha_blend_enable;
  s.cull_mode = raised(r.cull_mode, 2, 1);
  s.color_write_mask = r.color_write_mask;
  s.pretransformed_depth_clamp = r.pre_transformed;
  s.source_blend = raised(r.src_blend, 16, 1);
  s.destination_blend = raised(r.dest_blend, 16, 1);
  s.blend_operation = raised(r.blend_op, 4, 1);
  s.separate_alpha_blend = r.separate_alpha_blend_enable;
  s.source_blend_alpha = raised(r.alpha_src_blend, 16, 1);
  s.destination_blend_alpha = raised(r.alpha_dest_blend, 16, 1);
  s.blend_operation_alpha = raised(r.alpha_blend_op, 4, 1);
  s.multisample_mask = r.multisample_mask;
  // Adds nothing, since both numberings start at 0. The call is there for its range check.
  s.depth_enable = raised(r.z_enable, 2, 0);
  s.depth_write_enable = r.z_write_enable;
  s.depth_comparison = raised(r.z_func, 7, 1);
  s.stencil_enable = r.stencil_enable;
  s.stencil_fail = raised(r.stencil_fail, 7, 1);
  s.stencil_depth_fail = raised(r.stencil_z_fail, 7, 1);
  s.stencil_pass = raised(r.stencil_pass, 7, 1);
  s.stencil_comparison = raised(r.stencil_func, 7, 1);
  s.two_sided_stencil = r.two_sided_stencil_enable;
  s.ccw_stencil_fail = raised(r.ccw_stencil_fail, 7, 1);
  s.ccw_stencil_depth_fail = raised(r.ccw_stencil_z_fail, 7, 1);
  s.ccw_stencil_pass = raised(r.ccw_stencil_pass, 7, 1);
  s.ccw_stencil_comparison = raised(r.ccw_stencil_func, 7, 1);
  return s;
}

// Converts the render half first, then fills in the rest from the fixed state. The alpha word is
// packed again: function 4 with reference 128 gives 0x10000 | 5 << 8 | 0x80 = 0x10580. With the
// test off, the function is not range-checked, because `raised` is not evaluated.
DrawStateA convert_semantic_draw_state(const SemanticRenderState& render,
                                       const SemanticFixedState& f) {
  DrawStateA s = convert_semantic_render_state(render);
  s.multisample_antialias = f.multisample_antialias;
  s.stencil_reference = f.stencil_ref;
  s.stencil_compare_mask = f.stencil_mask;
  s.stencil_write_mask = f.stencil_write_mask;
  s.min_depth = f.viewport_min_z;
  s.max_depth = f.viewport_max_z;
  s.scissor_enable = f.scissor_test_enable;
  s.scissor_left = static_cast<int32_t>(f.scissor[0]);
  s.scissor_top = static_cast<int32_t>(f.scissor[1]);
  s.scissor_right = static_cast<int32_t>(f.scissor[2]);
  s.scissor_bottom = static_cast<int32_t>(f.scissor[3]);
  // A disabled test drops its reference: the word is what the device would
  // hold after the game switched the test off.
  s.alpha_test =
      f.alpha_test_enable != 0 ? 0x10000u | raised(f.alpha_func, 7, 1) << 8 | f.alpha_ref : 0;
  s.fog_enable = f.fog_enable;
  s.fog_mode = raised(f.fog_mode, 3, 0);
  s.fog_color = f.fog_color;
  s.fog_start = f.fog_start;
  s.fog_end = f.fog_end;
  s.fog_density = f.fog_density;
  s.fog_flag = f.flag;
  return s;
}

// Inverse of convert_native_sampler_state, with each `largest` equal to the native last minus
// first: addresses 1 to 4 there are 0 to 3 here.
SamplerKey convert_semantic_sampler_state(const SemanticSamplerState& s) {
  SamplerKey k;
  k.address_u = raised(s.address_u, 3, 1);
  k.address_v = raised(s.address_v, 3, 1);
  k.mag_filter = raised(s.mag_filter, 2, 1);
  k.min_filter = raised(s.min_filter, 2, 1);
  k.mip_filter = raised(s.mip_filter, 2, 0);
  k.border_color = s.border_color;
  k.lod_bias = s.mip_lod_bias;
  k.max_mip_level = s.max_mip_level;
  k.min_level = s.texture_lod;
  k.level_count = s.level_count;
  k.cube = s.cube_image;
  k.depth_compare = s.depth_compare;
  k.resident_level = s.reserved;
  k.resident = s.reserved_byte;
  k.max_anisotropy = s.max_anisotropy;
  return k;
}

uint32_t convert_semantic_topology(uint8_t kind) { return raised(kind, 5, 1); }

// Builds the vertex format word bit by bit. An untransformed position with diffuse and one
// two-component set gives 0x002 | 0x040 | 0x100 = 0x142.
uint32_t convert_semantic_fixed_layout(const SemanticFixedLayout& layout) {
  // Checked first because it bounds the loop below: set 7 shifts by 30, while a ninth set would
  // shift by 32, past the width of the word.
  if (layout.texcoord_count > 8) throw std::invalid_argument(kSemanticCoordinateCountRefused);
  uint32_t fvf = layout.position_kind == 0 ? kFvfXyz : kFvfXyzRhw;
  if (layout.has_normal != 0) fvf |= kFvfNormal;
  if (layout.has_diffuse != 0) fvf |= kFvfDiffuse;
  if (layout.has_specular != 0) fvf |= kFvfSpecular;
  fvf |= static_cast<uint32_t>(layout.texcoord_count) << kFvfTexCountShift;
  for (uint32_t i = 0; i < layout.texcoord_count; ++i) {
    const uint8_t components = layout.texcoord_components[i];
    // Also guards the table lookup below, whose entry 0 is only a filler.
    if (components < 1 || components > 4) {
      throw std::invalid_argument(kSemanticCoordinateDimensionRefused);
    }
    // Two components have code 0 and add no bits. Three components on set 1 add 1 << 18, which is
    // 0x40000.
    fvf |= kTexFormatOfComponents[components] << (kFvfTexFormatShift + 2 * i);
  }
  // The decoder is the judge of what the device can draw: it refuses, for
  // one, a pre-transformed position with a normal.
  if (decode_fvf_layout(fvf).valid != 1) throw std::invalid_argument(kSemanticLayoutRefused);
  return fvf;
}

}  // namespace vorla::vk
