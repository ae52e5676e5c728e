// The conversions of render state between the device's Direct3D 8 values
// and the IR's semantic form, in both directions, with their refusals, and
// the semantic records as the keys of a kept conversion.

#include "runtime/vk/state_conversion.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "runtime/vk/conversion_memo.h"
#include "tests/vk/dirty_storage.h"

namespace vorla::vk {
namespace {

// The exact text a refused conversion throws; "" when it does not throw.
std::string refusal(const std::function<void()>& conversion) {
  // Only std::invalid_argument counts as a refusal. Any other exception leaves this helper, and
  // the test framework reports the calling test as failed.
  try {
    conversion();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

// Starts from a default-built DrawStateA, takes both semantic halves from it and joins them again.
// Later tests lean on this result when they change one field of the defaults and blame a refusal
// on that field.
TEST(StateConversion, DefaultsConvertToTheIrDefaultsAndBack) {
  const DrawStateA defaults;
  const SemanticRenderState render = convert_native_render_state(defaults);
  // Most enumerated values sit one below their Direct3D numbers, which start at 1. Cull mode 0 is
  // therefore native 1 (no culling), source blend 1 is native 2 (one), depth function 3 is native
  // 4 (less or equal) and stencil function 7 is native 8 (always).
  EXPECT_EQ(render.cull_mode, 0);
  EXPECT_EQ(render.src_blend, 1);
  EXPECT_EQ(render.dest_blend, 0);
  EXPECT_EQ(render.z_func, 3);
  EXPECT_EQ(render.stencil_func, 7);
  EXPECT_EQ(render.ccw_stencil_func, 7);
  EXPECT_EQ(render.color_write_mask, 15);
  EXPECT_EQ(render.z_write_enable, 1);
  EXPECT_EQ(render.multisample_mask, 0xFFFFFFFFu);

  // A draw state is split over two records, and convert_semantic_draw_state needs both to rebuild
  // it. The equality below would show a field that neither half carries back to its default.
  const SemanticFixedState fixed = convert_native_fixed_state(defaults);
  const DrawStateA back = convert_semantic_draw_state(render, fixed);
  EXPECT_TRUE(back == defaults);
}

// The six stencil operations, front and counter-clockwise, all differ, so two fields crossed over
// in one direction only would fail the final comparison.
TEST(StateConversion, EveryRenderFieldSurvivesTheRoundTrip) {
  DrawStateA state;
  state.blend_enable = 7;  // any non-zero value is on
  state.cull_mode = 3;
  state.color_write_mask = 0x1A5;  // only the low byte is carried
  state.source_blend = 17;
  state.destination_blend = 5;
  state.blend_operation = 5;
  state.separate_alpha_blend = 1;
  state.source_blend_alpha = 9;
  state.destination_blend_alpha = 10;
  state.blend_operation_alpha = 4;
  state.multisample_mask = 0x1234;
  // Unlike blend_enable, this is not reduced to on or off: 2 arrives as z_enable 2, and 3 is
  // refused in both directions.
  state.depth_enable = 2;
  state.depth_write_enable = 0;
  state.depth_comparison = 8;
  state.stencil_enable = 1;
  state.stencil_fail = 2;
  state.stencil_depth_fail = 3;
  state.stencil_pass = 8;
  state.stencil_comparison = 1;
  state.two_sided_stencil = 1;
  state.ccw_stencil_fail = 4;
  state.ccw_stencil_depth_fail = 5;
  state.ccw_stencil_pass = 6;
  state.ccw_stencil_comparison = 7;
  const SemanticRenderState render = convert_native_render_state(state);
  EXPECT_EQ(render.alpha_blend_enable, 1);
  EXPECT_EQ(render.color_write_mask, 0xA5);
  EXPECT_EQ(render.src_blend, 16);
  EXPECT_EQ(render.z_enable, 2);
  // This overload sees the render half alone. The fields that belong to the fixed half come back
  // as defaults, which is why the state above leaves them untouched.
  const DrawStateA back = convert_semantic_render_state(render);
  // The expected state is first brought to what the conversion can keep: 7 became 1 and 0x1A5 lost
  // its upper bits to become 0xA5. Every other field must return exactly as it was set.
  state.blend_enable = 1;
  state.color_write_mask = 0xA5;
  EXPECT_TRUE(back == state);
}

// The word holds the reference in its low byte, the comparison function in bits 8 to 11 and the
// enable at bit 16. For example, 0x00010580 gives reference 0x80, native function 5, which is
// semantic 4, and an enabled test.
TEST(StateConversion, AlphaTestWordRoundTrips) {
  struct Case {
    uint32_t word;
    uint8_t enable;
    uint8_t function;
    uint8_t reference;
    uint32_t back;
  };
  const Case cases[] = {
      // Function nibble 0 means always, and comes back spelled out.
      {0x00010000, 1, 7, 0, 0x00010800},
      {0x00010580, 1, 4, 0x80, 0x00010580},
      {0x00010101, 1, 0, 1, 0x00010101},
      // A disabled test keeps no reference.
      {0x00000080, 0, 7, 0x80, 0},
  };
  for (const Case& c : cases) {
    DrawStateA state;
    state.alpha_test = c.word;
    const SemanticFixedState fixed = convert_native_fixed_state(state);
    EXPECT_EQ(fixed.alpha_test_enable, c.enable) << std::hex << c.word;
    EXPECT_EQ(fixed.alpha_func, c.function) << std::hex << c.word;
    EXPECT_EQ(fixed.alpha_ref, c.reference) << std::hex << c.word;
    // The render half plays no part in the alpha word, but the joint conversion takes both, so it
    // is made from the same state.
    const DrawStateA back = convert_semantic_draw_state(convert_native_render_state(state), fixed);
    // The last case loses its reference here and not earlier: the semantic record still reports
    // 0x80 and function 7, and only the way back writes a plain 0 for a disabled test.
    EXPECT_EQ(back.alpha_test, c.back) << std::hex << c.word;
  }
}

// The floating-point values are all exact in binary, so comparing whole states with == does not
// depend on rounding.
TEST(StateConversion, FixedFieldsAreCarried) {
  DrawStateA state;
  state.multisample_antialias = 9;
  state.scissor_enable = 1;
  state.stencil_reference = 3;
  state.stencil_compare_mask = 0xF0;
  state.stencil_write_mask = 0x0F;
  state.min_depth = 0.25f;
  state.max_depth = 0.75f;
  // Only two of the scissor edges are set, to different values, so an edge written to the wrong
  // field would show against the defaults of the others.
  state.scissor_left = 1;
  state.scissor_bottom = 4;
  state.fog_enable = 1;
  state.fog_mode = 3;
  state.fog_color = 0xFF00FF;
  state.fog_start = 2.0f;
  state.fog_end = 8.0f;
  state.fog_density = 0.5f;
  const SemanticFixedState fixed = convert_native_fixed_state(state);
  EXPECT_EQ(fixed.multisample_antialias, 1);
  EXPECT_EQ(fixed.scissor_test_enable, 1);
  EXPECT_EQ(fixed.fog_mode, 3);
  const DrawStateA back = convert_semantic_draw_state(convert_native_render_state(state), fixed);
  // Any non-zero antialias value counts as on, so 9 comes back as 1 and the expected state has to
  // be adjusted before the comparison.
  state.multisample_antialias = 1;
  EXPECT_TRUE(back == state);
}

// The executor converts a draw's semantic state again only when its bytes
// change. Its reader makes the records in place, over whatever that storage
// held, and writes their fields: equal fields are equal bytes all the same,
// so a repeated state is converted once.
TEST(StateConversion, EqualStatesMadeOverOtherBytesAreOneKey) {
  // Only some of the fields are written. The rest, and any padding, must get their bytes from the
  // making of the record, which is the part under test.
  const auto write_render = [](SemanticRenderState& render) {
    render.alpha_blend_enable = 1;
    render.cull_mode = 2;
    render.color_write_mask = 15;
    render.src_blend = 4;
    render.multisample_mask = 0xFFFFFFFFu;
    render.ccw_stencil_func = 7;
  };
  const auto write_fixed = [](SemanticFixedState& fixed) {
    fixed.multisample_antialias = 1;
    fixed.scissor_test_enable = 1;
    fixed.viewport_max_z = 1.0f;
    fixed.fog_mode = 3;
    fixed.fog_color = 0xFF00FFu;
  };
  // 0xAA and 0x55 are opposite in every bit, so a byte that construction leaves alone cannot be
  // equal in the two copies by chance.
  testing::MadeOver<SemanticRenderState> render_a(0xAA);
  testing::MadeOver<SemanticRenderState> render_b(0x55);
  testing::MadeOver<SemanticFixedState> fixed_a(0xAA);
  testing::MadeOver<SemanticFixedState> fixed_b(0x55);
  write_render(*render_a);
  write_render(*render_b);
  write_fixed(*fixed_a);
  write_fixed(*fixed_b);
  // Raw bytes are compared because operator== would not notice a difference in padding, while a
  // key compared by its bytes would.
  EXPECT_EQ(testing::bytes_of(*render_a), testing::bytes_of(*render_b));
  EXPECT_EQ(testing::bytes_of(*fixed_a), testing::bytes_of(*fixed_b));

  int conversions = 0;
  // Counts the calls that really reach the conversion, so a result served from the memo can be
  // told from one that was worked out again.
  const auto convert = [&](const SemanticRenderState& r, const SemanticFixedState& f) {
    ++conversions;
    return convert_semantic_draw_state(r, f);
  };
  ConversionMemo<DrawStateA, SemanticRenderState, SemanticFixedState> memo;
  const DrawStateA first = memo.get(convert, *render_a, *fixed_a);
  // Cull mode moves up by one on the way to native, from 2 to 3, while the fog mode has the same
  // number in both forms.
  EXPECT_EQ(first.cull_mode, 3u);
  EXPECT_EQ(first.fog_mode, 3u);
  // The second lookup passes other objects with the same contents, so the memo must recognise them
  // by content and not by address.
  EXPECT_TRUE(memo.get(convert, *render_b, *fixed_b) == first);
  EXPECT_EQ(conversions, 1);
}

TEST(StateConversion, NativeValuesOutOfRangeAreRefused) {
  const std::string refused = kNativeStateRefused;
  // Most entries put one field just outside its range: cull modes run from 1 to 3, blend factors
  // end at 17, depth enable ends at 2, and comparisons run from 1 to 8.
  const std::function<void(DrawStateA&)> changes[] = {
      [](DrawStateA& s) { s.cull_mode = 0; },     [](DrawStateA& s) { s.cull_mode = 4; },
      [](DrawStateA& s) { s.source_blend = 18; },    [](DrawStateA& s) { s.blend_operation = 0; },
      [](DrawStateA& s) { s.depth_enable = 3; },      [](DrawStateA& s) { s.depth_comparison = 9; },
      [](DrawStateA& s) { s.ccw_stencil_comparison = 0; },
  };
  for (const auto& change : changes) {
    // A fresh default state for each change keeps earlier bad values out, so the refusal can come
    // only from the field just altered.
    DrawStateA state;
    change(state);
    EXPECT_EQ(refusal([&] { convert_native_render_state(state); }), refused);
  }
  // Function nibbles 9 and 15 lie above the highest comparison, 8. The enable bit is clear in both
  // words, so the function is checked even for a disabled test.
  for (uint32_t word : {0x00000900u, 0x00000F00u}) {
    DrawStateA state;
    state.alpha_test = word;
    EXPECT_EQ(refusal([&] { convert_native_fixed_state(state); }), refused) << std::hex << word;
  }
  DrawStateA fog;
  fog.fog_mode = 4;
  EXPECT_EQ(refusal([&] { convert_native_fixed_state(fog); }), refused);
  // 0 and 7 lie directly on either side of the accepted primitive types, 1 to 6.
  EXPECT_EQ(refusal([] { convert_native_topology(0); }), refused);
  EXPECT_EQ(refusal([] { convert_native_topology(7); }), refused);
}

TEST(StateConversion, SemanticValuesOutOfRangeAreRefused) {
  const std::string refused = kSemanticStateRefused;
  // The shifted fields have limits one below the native ones, so cull mode 3 and blend factor 17,
  // both valid natively, are refused here. Depth enable is not shifted and fails at 3 in both
  // forms.
  const std::function<void(SemanticRenderState&)> changes[] = {
      [](SemanticRenderState& s) { s.cull_mode = 3; },
      [](SemanticRenderState& s) { s.dest_blend = 17; },
      [](SemanticRenderState& s) { s.alpha_blend_op = 5; },
      [](SemanticRenderState& s) { s.z_enable = 3; },
      [](SemanticRenderState& s) { s.stencil_pass = 8; },
  };
  for (const auto& change : changes) {
    // Converting the native defaults gives a record known to be accepted, so the changed field is
    // the only possible cause of a refusal.
    SemanticRenderState state = convert_native_render_state(DrawStateA{});
    change(state);
    EXPECT_EQ(refusal([&] { convert_semantic_render_state(state); }), refused);
  }
  const SemanticRenderState render = convert_native_render_state(DrawStateA{});
  SemanticFixedState fixed = convert_native_fixed_state(DrawStateA{});
  // The test is switched on together with the bad function; 8 is one above the highest semantic
  // comparison, 7.
  fixed.alpha_test_enable = 1;
  fixed.alpha_func = 8;
  EXPECT_EQ(refusal([&] { convert_semantic_draw_state(render, fixed); }), refused);
  // The record is made anew because the bad alpha function would otherwise still be there, and the
  // refusal would say nothing about the fog mode.
  fixed = convert_native_fixed_state(DrawStateA{});
  fixed.fog_mode = 4;
  EXPECT_EQ(refusal([&] { convert_semantic_draw_state(render, fixed); }), refused);
  EXPECT_EQ(refusal([] { convert_semantic_topology(6); }), refused);
  SemanticSamplerState sampler;
  sampler.address_v = 4;
  EXPECT_EQ(refusal([&] { convert_semantic_sampler_state(sampler); }), refused);
  sampler = SemanticSamplerState{};
  sampler.mip_filter = 3;
  EXPECT_EQ(refusal([&] { convert_semantic_sampler_state(sampler); }), refused);
}

// Walks all six types in both directions; type 4, for instance, becomes kind 3 and returns as 4.
TEST(StateConversion, TopologiesMapOneBelowTheirPrimitiveTypes) {
  for (uint32_t type = 1; type <= 6; ++type) {
    const uint8_t kind = convert_native_topology(type);
    EXPECT_EQ(kind, type - 1);
    EXPECT_EQ(convert_semantic_topology(kind), type);
  }
}

TEST(StateConversion, SamplerStateRoundTrips) {
  SamplerKey key;
  key.address_u = 4;
  key.address_v = 3;
  key.mag_filter = 2;
  key.min_filter = 3;  // anisotropic
  key.mip_filter = 2;
  key.border_color = 0x80FF0000;
  key.lod_bias = -0.5f;
  key.max_mip_level = 2;
  key.min_level = 1;
  key.level_count = 5;
  key.cube = 1;
  key.depth_compare = 1;
  key.max_anisotropy = 8;
  // Address modes and the min and mag filters drop by one, as in 4 to 3 and 3 to 2. The mip filter
  // is not shifted: 2 stays 2, and 3 is refused in both forms.
  const SemanticSamplerState semantic = convert_native_sampler_state(key);
  EXPECT_EQ(semantic.address_u, 3);
  EXPECT_EQ(semantic.min_filter, 2);
  EXPECT_EQ(semantic.mag_filter, 1);
  EXPECT_EQ(semantic.mip_filter, 2);
  EXPECT_EQ(semantic.level_count, 5u);
  const SamplerKey back = convert_semantic_sampler_state(semantic);
  EXPECT_TRUE(back == key);

  SamplerKey refused;
  refused.min_filter = 4;
  EXPECT_EQ(refusal([&] { convert_native_sampler_state(refused); }), kNativeStateRefused);
  refused = SamplerKey{};
  refused.mip_filter = 3;
  EXPECT_EQ(refusal([&] { convert_native_sampler_state(refused); }), kNativeStateRefused);
}

TEST(StateConversion, CanonicalFixedLayoutRoundTrips) {
  // The word splits into 0x004 for a transformed position, 0x040 diffuse, 0x080 specular and 0x800
  // for eight coordinate sets. The upper half holds two bits per set, and 0xAAAA repeats code 2,
  // which means four components.
  const SemanticFixedLayout layout = convert_native_fixed_layout(0xAAAA08C4u);
  EXPECT_EQ(layout.position_kind, 1);
  EXPECT_EQ(layout.has_normal, 0);
  EXPECT_EQ(layout.has_diffuse, 1);
  EXPECT_EQ(layout.has_specular, 1);
  EXPECT_EQ(layout.texcoord_count, 8);
  for (uint8_t components : layout.texcoord_components) EXPECT_EQ(components, 4);
  EXPECT_EQ(convert_semantic_fixed_layout(layout), 0xAAAA08C4u);
}

TEST(StateConversion, FixedLayoutsMapTheirTexCoordDimensions) {
  // Two sets of 1 and 3 components: format codes 3 and 1.
  SemanticFixedLayout layout;
  layout.has_normal = 1;
  layout.texcoord_count = 2;
  layout.texcoord_components[0] = 1;
  layout.texcoord_components[1] = 3;
  const uint32_t fvf = convert_semantic_fixed_layout(layout);
  // 0x012 is an untransformed position (0x002) with a normal (0x010), and 0x200 counts two sets.
  // Set 0 has its code at bit 16 and set 1 at bit 18, which gives 0x00070212 in all.
  EXPECT_EQ(fvf, 0x012u | 0x200u | (3u << 16) | (1u << 18));
  const SemanticFixedLayout back = convert_native_fixed_layout(fvf);
  // The whole record is compared, so the component entries of the six unused sets must also come
  // back as a default layout has them.
  EXPECT_TRUE(back == layout);
}

TEST(StateConversion, FixedLayoutRefusals) {
  // A zero word names no position format, so there is no vertex layout to describe.
  EXPECT_EQ(refusal([] { convert_native_fixed_layout(0); }), kNativeLayoutRefused);

  SemanticFixedLayout count;
  count.texcoord_count = 9;
  EXPECT_EQ(refusal([&] { convert_semantic_fixed_layout(count); }),
            kSemanticCoordinateCountRefused);
  // 0 and 5 lie on either side of the valid 1 to 4 components. The count of 1 is needed to bring
  // the first set into use.
  for (uint8_t components : {0, 5}) {
    SemanticFixedLayout dimension;
    dimension.texcoord_count = 1;
    dimension.texcoord_components[0] = components;
    EXPECT_EQ(refusal([&] { convert_semantic_fixed_layout(dimension); }),
              kSemanticCoordinateDimensionRefused);
  }
  SemanticFixedLayout transformed_normal;
  // A transformed position skips lighting, and Direct3D's vertex formats do not allow a normal
  // beside it. Each field is valid alone; it is the pair that is refused.
  transformed_normal.position_kind = 1;
  transformed_normal.has_normal = 1;
  EXPECT_EQ(refusal([&] { convert_semantic_fixed_layout(transformed_normal); }),
            kSemanticLayoutRefused);
}

}  // namespace
}  // namespace vorla::vk
