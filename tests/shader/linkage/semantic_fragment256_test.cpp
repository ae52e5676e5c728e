// Sealed pixel shader 1.x modules on the 256-constant ABI: their interface as
// the linkage sees it, the fragment text, its refusals and variant re-emission.

#include "runtime/shader/linkage/semantic_fragment256.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/shader/linkage/linkage_test_programs.h"
#include "tests/shader/pixel/pixel_test_shaders.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Builds small ps_1_1 token streams, seals them into modules and checks what the fragment side of
// the linkage derives from them. The two module builders go through seal(); the tests then hand
// the module to build_fragment_interface for its interface, to emit_semantic_fragment256 for GLSL
// text, or pass an emitted result to specialize_fragment_variant to place it at other locations.
// Option sets start from linked_options() and change a few fields, and a module is copied before
// one of its fields is altered. The tests share no state, so they can run in any order.
ShaderModuleRef seal(const ShaderTokens& tokens, const PixelImportOptions& options = default_pixel_options()) {
  const PixelSealResult sealed = seal_ps(tokens, options);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A failed seal is
  // therefore recorded but the module is still returned, which is why callers assert on it before
  // dereferencing.
  EXPECT_TRUE(sealed.status.ok) << sealed.status.reason;
  return sealed.module;
}

// ps_1_1: tex t0; mul r0, t0, v0.
ShaderModuleRef modulate_module() {
  ShaderTokens p(ps1(1));
  p.ins(op::kTex, {t(0)}).ins(op::kMul, {r(0), ts(0), vs_(0)}).end();
  return seal(p);
}

// ps_1_1 with bump mapping: reads the bump uniforms behind c7.
ShaderModuleRef bump_module() {
  ShaderTokens p(ps1(1));
  // Slot 0 is sampled first because texbeml takes that result as its second operand when it
  // samples through t1. The colour written to r0 is the t1 result alone.
  p.ins(op::kTex, {t(0)}).ins(pop::kTexbeml, {t(1), ts(0)}).ins(op::kMov, {r(0), ts(1)}).end();
  PixelImportOptions options = default_pixel_options();
  options.signed_sources_unrestricted = 1;
  return seal(p, options);
}

// Inputs at their compact slot, fog behind them, 256-constant schema.
Glsl23Options linked_options() {
  Glsl23Options options;
  // Input i goes to location i, so 0 to 9 are taken and fog gets 10, the first free one. The
  // refusal cases rely on this layout: fog at 3 collides with an input.
  for (int32_t i = 0; i < 10; ++i) options.input_locations[i] = i;
  options.fog_location = 10;
  options.constant_schema = 4;
  return options;
}

TEST(SemanticFragment256, InterfaceOfAModule) {
  const ShaderModuleRef module = modulate_module();
  ASSERT_TRUE(module);
  const SemanticFragmentInterface interface = build_fragment_interface(*module, default_sample_signature(), false, 4);
  ASSERT_TRUE(interface.valid) << interface.status.reason;
  EXPECT_NE(interface.summary.input_masks[0], 0);     // colour 0
  EXPECT_EQ(interface.summary.input_masks[1], 0);     // colour 1 unread
  EXPECT_NE(interface.summary.texcoord_masks[0], 0);  // t0 sampled
  EXPECT_EQ(interface.summary.texcoord_masks[1], 0);
  // The mul writes r0 without a write mask, so all four components of colour 0 are expected: 1 + 2
  // + 4 + 8 = 0xF.
  EXPECT_EQ(interface.summary.color_output_masks[0], 0xF);
  // With the default signature a sampled slot reports kind 2 and an unsampled one 0, so 0 doubles
  // as the "not used" mark.
  EXPECT_EQ(interface.summary.sampler_kinds[0], 2);
  EXPECT_EQ(interface.summary.sampler_kinds[1], 0);
  EXPECT_EQ(interface.summary.flags[kFragmentFlagSampled], 1);
  EXPECT_EQ(interface.summary.flags[kFragmentFlagFogAllowed], 1);

  // A cube signature turns the sampled slot's kind to 3.
  ir::shader::SampleSignature cube = default_sample_signature();
  // Only the signature changes here; the module is the same one as above. The sampler kind must
  // therefore follow the signature, since a ps_1_1 tex instruction does not state a texture shape.
  cube.entries[0].shape = 1;
  const SemanticFragmentInterface cubic = build_fragment_interface(*module, cube, false, 4);
  ASSERT_TRUE(cubic.valid) << cubic.status.reason;
  EXPECT_EQ(cubic.summary.sampler_kinds[0], 3);
}

TEST(SemanticFragment256, ConstantSchemaBoundsTheModule) {
  // The module is copied so that its row count can be changed without touching the sealed one. The
  // temporary returned by modulate_module() lives until the end of this statement, long enough for
  // the copy.
  auto wide = std::make_shared<ir::shader::Module>(*modulate_module());
  // A count of 30 tells the schemas apart: schema 3 refuses it and schema 4 accepts it. Schema 5
  // refuses it too, so a higher schema number does not simply mean more room.
  wide->uniform_rows = 30;
  const SemanticFragmentInterface narrow = build_fragment_interface(*wide, default_sample_signature(), false, 3);
  EXPECT_FALSE(narrow.valid);
  EXPECT_EQ(narrow.status.code, DecodeReason::UnsupportedDeclaration);
  // Converting to std::string makes this a comparison of the text itself, not of the addresses of
  // two literals.
  EXPECT_EQ(std::string(narrow.status.reason), "module exceeds explicit selected fragment binding schema");
  EXPECT_TRUE(build_fragment_interface(*wide, default_sample_signature(), false, 4).valid);
  EXPECT_FALSE(build_fragment_interface(*wide, default_sample_signature(), false, 5).valid);

  const ShaderModuleRef bump = bump_module();
  ASSERT_TRUE(bump);
  const SemanticFragmentInterface schema3 = build_fragment_interface(*bump, default_sample_signature(), false, 3);
  ASSERT_TRUE(schema3.valid) << schema3.status.reason;
  // The flag depends on both the schema and the module: it is set for the bump module under schema
  // 3, clear for the same module under schema 4, and clear for the plain modulate module under
  // schema 3.
  EXPECT_EQ(schema3.summary.flags[kFragmentFlagConstantsAboveC7], 1);
  const SemanticFragmentInterface schema4 = build_fragment_interface(*bump, default_sample_signature(), false, 4);
  ASSERT_TRUE(schema4.valid);
  EXPECT_EQ(schema4.summary.flags[kFragmentFlagConstantsAboveC7], 0);
  const SemanticFragmentInterface plain =
      build_fragment_interface(*modulate_module(), default_sample_signature(), false, 3);
  EXPECT_EQ(plain.summary.flags[kFragmentFlagConstantsAboveC7], 0);
}

TEST(SemanticFragment256, FragmentCompilesWithFogAndClamp) {
  const ShaderModuleRef module = modulate_module();
  ASSERT_TRUE(module);
  const FragmentStageResult23 result =
      emit_semantic_fragment256(module, default_sample_signature(), linked_options(), false);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  // The result keeps the sealed module as its source. specialize_fragment_variant receives only a
  // result and new options, so this is where it can find the program to emit again.
  EXPECT_TRUE(std::holds_alternative<ShaderModuleRef>(result.source));
  EXPECT_EQ(result.constant_schema, 4);
  // Bits follow the input slots, with the two colours at 0 and 1 and texture coordinates from 2
  // on. Colour 0 gives 1 and texture coordinate 0 gives 4, together 0x5.
  EXPECT_EQ(result.input_mask, 0x5);  // colour 0 and texture coordinate 0
  EXPECT_EQ(result.output_mask, 1);
  EXPECT_EQ(result.sampler_mask, 1);
  EXPECT_EQ(result.function_count, 1u);
  EXPECT_TRUE(contains(result.text, "layout(location=10) in vec2 legacy_fog;\n"));
  // The order matters: the colour is clamped to 0..1 first and fog is applied to the clamped
  // value.
  EXPECT_TRUE(contains(result.text, "output_color=vorla_fog(clamp(value,0.0,1.0),legacy_fog);}\n"));
  // The substring checks pin single lines only; compiling shows that the whole text is valid GLSL.
  EXPECT_TRUE(compile_glsl(result.text, GlslStage::Fragment).ok) << result.text;

  // The module keeps its range: no clamp; without a fog location no fog input.
  auto unclamped = std::make_shared<ir::shader::Module>(*module);
  unclamped->fragment_finish[1] = 1;
  Glsl23Options no_fog = linked_options();
  no_fog.fog_location = -1;
  // The thin surface response scales rgb and leaves alpha alone. The expected line below also
  // shows that neither the clamp nor the fog call wraps the value any more.
  no_fog.thin_surface = 1;
  const FragmentStageResult23 plain = emit_semantic_fragment256(unclamped, default_sample_signature(), no_fog, false);
  ASSERT_TRUE(plain.status.ok) << plain.status.reason;
  EXPECT_FALSE(contains(plain.text, "legacy_fog"));
  EXPECT_TRUE(contains(plain.text, "value.rgb*=vorla_thin_response;output_color=value;}\n"));
  EXPECT_TRUE(compile_glsl(plain.text, GlslStage::Fragment).ok) << plain.text;
}

TEST(SemanticFragment256, Refusals) {
  const ShaderModuleRef module = modulate_module();
  auto fog_denied = std::make_shared<ir::shader::Module>(*module);
  // Set on a copy, this makes the module itself refuse fog. The same linked_options() succeed with
  // the unchanged module, so the refusal can only come from this field.
  fog_denied->fragment_finish[0] = 1;
  Glsl23Options fog_on_input = linked_options();
  fog_on_input.fog_location = 3;
  Glsl23Options fog_far = linked_options();
  // Location 32 collides with none of the inputs at 0 to 9, so this case exercises the range check
  // and not the collision check.
  fog_far.fog_location = 32;
  Glsl23Options no_budget = linked_options();
  no_budget.source_budget = 0;
  Glsl23Options set4 = linked_options();
  set4.descriptor_set = 4;
  Glsl23Options tiny = linked_options();
  // A budget of 64 passes the option check that stops a budget of 0, and fails only because the
  // generated text does not fit. Hence the separate SourceLimit code.
  tiny.source_budget = 64;
  Glsl23Options schema5 = linked_options();
  schema5.constant_schema = 5;
  struct Case {
    const char* name;
    ShaderModuleRef module;
    Glsl23Options options;
    DecodeReason code;
    const char* reason;
  };
  const Case cases[] = {
      {"no module", nullptr, linked_options(), DecodeReason::InvalidOperand,
       "semantic fragment output options exceed limits"},
      {"no budget", module, no_budget, DecodeReason::InvalidOperand, "semantic fragment output options exceed limits"},
      {"descriptor set 4", module, set4, DecodeReason::InvalidOperand,
       "semantic fragment output options exceed limits"},
      {"schema 5", module, schema5, DecodeReason::UnsupportedDeclaration,
       "module exceeds explicit selected fragment binding schema"},
      {"fog on an input location", module, fog_on_input, DecodeReason::InvalidDeclaration,
       "invalid fragment fog location"},
      {"fog location 32", module, fog_far, DecodeReason::InvalidDeclaration, "invalid fragment fog location"},
      {"fog not allowed", fog_denied, linked_options(), DecodeReason::InvalidDeclaration,
       "invalid fragment fog location"},
      {"over budget", module, tiny, DecodeReason::SourceLimit, "semantic fragment exceeds selected source budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FragmentStageResult23 result =
        emit_semantic_fragment256(c.module, default_sample_signature(), c.options, false);
    EXPECT_FALSE(result.status.ok);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_EQ(std::string(result.status.reason), c.reason);
    // A refused emission must hand back no text, so a caller cannot pick up a partial shader by
    // ignoring the status.
    EXPECT_TRUE(result.text.empty());
  }
}

TEST(SemanticFragment256, VariantKeepsTheInstructionCountAndSignature) {
  ir::shader::SampleSignature projected = default_sample_signature();
  projected.entries[0].projected = 1;
  FragmentStageResult23 source = emit_semantic_fragment256(modulate_module(), projected, linked_options(), false);
  ASSERT_TRUE(source.status.ok) << source.status.reason;
  // Planted by hand as a known value; the variant is expected to report the same 2 rather than a
  // count of its own.
  source.instruction_count = 2;
  Glsl23Options options = linked_options();
  // Inputs 4 and 7 still hold locations 4 and 7, so the table now has duplicates. The variant is
  // accepted all the same: the module reads only slots 0 and 2, which end up at the distinct
  // locations 4 and 7, with fog at 12.
  options.input_locations[0] = 4;
  options.input_locations[2] = 7;
  options.fog_location = 12;
  const FragmentStageResult23 variant = specialize_fragment_variant(source, options, false);
  ASSERT_TRUE(variant.status.ok) << variant.status.reason;
  EXPECT_EQ(variant.instruction_count, 2u);
  // The projected signature is not passed to specialize_fragment_variant, so it has to come from
  // the source result.
  EXPECT_EQ(variant.signature, projected);
  EXPECT_TRUE(contains(variant.text, "layout(location=12) in vec2 legacy_fog;\n"));
  EXPECT_TRUE(contains(variant.text, "layout(location=7,component=0)"));
  // The two texts differ in their locations, 12 against 10 for fog, yet the results must compare
  // equal. This equality therefore does not cover where varyings are placed.
  EXPECT_TRUE(fragment_results_equal(variant, source));
  EXPECT_TRUE(compile_glsl(variant.text, GlslStage::Fragment).ok) << variant.text;
}

}  // namespace
}  // namespace vorla::shader
