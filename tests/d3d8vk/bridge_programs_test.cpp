// The bridge's program import over the real IR session and client with the
// recording back end: what each import sends, what it answers, and what a
// release gives back.

#include "runtime/d3d8vk/bridge/bridge_programs.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/shader/token_decoder.h"
#include "runtime/shader/vertex_input.h"
#include "tests/d3d8vk/recording_bridge.h"
#include "tests/shader/token_builder.h"

namespace vorla::vk::irbridge {
namespace {

using namespace vorla::shader::testing;

// A decoding failure is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value. The program is returned even then, so the test carries on and may show
// follow-up failures.
vorla::shader::DecodedShaderProgram decode(const ShaderTokens& tokens) {
  vorla::shader::DecodedShaderProgram program =
      vorla::shader::decode_shader_program(tokens.data(), tokens.size(), false, vorla::shader::DecodeMode::Device);
  EXPECT_TRUE(program.status.ok) << program.status.reason;
  return program;
}

// oPos = v0, oD0 = v1.
vorla::shader::DecodedShaderProgram position_and_colour_vs() {
  ShaderTokens vs(kVs11);
  // Reads input registers 0 and 1, which is why the tests pass the mask 0x3 (bits 0 and 1). Only
  // the first colour output is written.
  vs.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).ins(op::kMov, {dst(kColorOut, 0), src(kInput, 1)}).end();
  return decode(vs);
}

// r0 = t0 * v0.
vorla::shader::DecodedShaderProgram textured_ps(uint32_t minor = 1) {
  ShaderTokens ps(ps1(minor));
  // The texture instruction replaces t0 with the colour sampled at stage 0 using the coordinates
  // in t0, so the program uses sampler 0 and one set of coordinates. The multiply then adds a read
  // of the diffuse colour.
  ps.ins(op::kTex, {dst(kTexture, 0)}).ins(op::kMul, {dst(kTemp, 0), src(kTexture, 0), src(kInput, 0)}).end();
  return decode(ps);
}

// r0 = v0: no texture.
vorla::shader::DecodedShaderProgram colour_ps() {
  ShaderTokens ps(ps1(1));
  ps.ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)}).end();
  return decode(ps);
}

// Both elements come from stream 0 and feed the two registers that position_and_colour_vs reads.
// The three floats take 12 bytes, so the colour starts at offset 12.
vorla::shader::VertexInputLayout position_and_colour_layout() {
  DeclarationTokens declaration;
  declaration.stream(0).element(0, kFloat3).element(1, kD3dColor).end();
  const vorla::shader::DecodedDeclaration decoded =
      vorla::shader::decode_vertex_declaration(declaration.data(), declaration.size(), false);
  EXPECT_TRUE(decoded.status.ok);
  const vorla::shader::VertexInputLayout layout = vorla::shader::convert_vertex_declaration(decoded, false);
  EXPECT_TRUE(layout.ok()) << layout.status.error;
  return layout;
}

// GoogleTest builds a new fixture for each test, so the import counters start afresh and tests can
// compare them with absolute values.
class BridgeProgramsTest : public ::testing::Test {
 protected:
  vorla::testing::RecordingBridge rig;
  // Must stay below rig: members are initialised in declaration order, and this reference is taken
  // from it.
  Bridge& bridge = rig.bridge();
};

TEST_F(BridgeProgramsTest, VertexShaderWithoutDeclarationMakesNoInputLayout) {
  std::shared_ptr<Bridge::VertexProgram> program =
      bridge.import_vertex_program(position_and_colour_vs(), 0x3, 16, 96, nullptr);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->input_layout, nullptr);
  EXPECT_EQ(program->interface_description.input_mask, 0x3);
  // All four components of the first colour output are written, giving 0xF; the second colour
  // output is never written, so its mask is 0.
  EXPECT_EQ(program->interface_description.diffuse_mask, 0xF);
  EXPECT_EQ(program->interface_description.specular_mask, 0);

  EXPECT_TRUE(rig.sent_of<ir::CreateInputLayout>().empty());
  const auto creations = rig.sent_of<ir::CreateProgram>();
  ASSERT_EQ(creations.size(), 1u);
  const ir::ProgramDescription& d = creations[0].description;
  EXPECT_EQ(d.program_kind, 1);
  EXPECT_NE(d.vertex_module, nullptr);
  EXPECT_EQ(d.fragment_module, nullptr);
  EXPECT_TRUE(ir::is_empty(d.input_layout)) << "an all-zero input layout identity";
  EXPECT_EQ(d.input_register_mask, 0x3);
  // The 16 and 96 given to the import must reach the back end unchanged.
  EXPECT_EQ(d.authored_normal_register, 16);
  EXPECT_EQ(d.authored_normal_base, 96);
  // Ties the recorded creation to the object handed back, so a count of one cannot hide a mismatch
  // between them.
  EXPECT_EQ(creations[0].resource.identity, program->program->resource.identity);
}

TEST_F(BridgeProgramsTest, VertexShaderWithDeclarationCreatesItsInputLayoutFirst) {
  const vorla::shader::VertexInputLayout layout = position_and_colour_layout();
  std::shared_ptr<Bridge::VertexProgram> program =
      bridge.import_vertex_program(position_and_colour_vs(), layout.input_mask, 16, 96, &layout);
  ASSERT_NE(program, nullptr);
  ASSERT_NE(program->input_layout, nullptr);

  const auto layouts = rig.sent_of<ir::CreateInputLayout>();
  ASSERT_EQ(layouts.size(), 1u);
  ASSERT_EQ(program->input_layout->elements.size(), 2u);
  // Safe to index because the size was asserted just above; an EXPECT there would let a short list
  // be read past its end.
  const ir::InputElement& colour = program->input_layout->elements[1];
  EXPECT_EQ(colour.stream, 0);
  EXPECT_EQ(colour.location, 1);
  EXPECT_EQ(static_cast<int>(colour.value_type), kD3dColor);
  EXPECT_EQ(colour.offset, 12u);
  const auto creations = rig.sent_of<ir::CreateProgram>();
  ASSERT_EQ(creations.size(), 1u);
  // Records are fetched by type and so show no order between the two creations. The link is the
  // layout's identity inside the program description, which has to be known before the program is
  // sent.
  EXPECT_EQ(creations[0].description.input_layout.identity, program->input_layout->resource.identity);
}

TEST_F(BridgeProgramsTest, FailedProgramCreationReleasesTheInputLayoutOnce) {
  // Only program creation fails, so the input layout is created successfully and the import has
  // something to undo.
  rig.fail_every<ir::CreateProgram>();
  const vorla::shader::VertexInputLayout layout = position_and_colour_layout();
  EXPECT_EQ(bridge.import_vertex_program(position_and_colour_vs(), layout.input_mask, 16, 96, &layout), nullptr);

  const auto layouts = rig.sent_of<ir::CreateInputLayout>();
  ASSERT_EQ(layouts.size(), 1u);
  const auto releases = rig.sent_of<ir::ReleaseResource>();
  // Exactly one: none would leak the layout, and two would release the same identity twice.
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].resource.identity, layouts[0].resource.identity);
  EXPECT_EQ(releases[0].resource.kind, ir::ResourceKind::InputLayout);
}

TEST_F(BridgeProgramsTest, RefusedVertexImportSendsNothing) {
  // Reading a temporary never written is refused by the import.
  ShaderTokens vs(kVs11);
  // decode() expects this shader to decode without error, so the refusal has to come from the
  // import itself. The layout is valid too, and the empty record shows that it was not created
  // ahead of the refusal.
  vs.ins(op::kMov, {dst(kRasterOut, 0), src(kTemp, 3)}).end();
  const vorla::shader::VertexInputLayout layout = position_and_colour_layout();
  EXPECT_EQ(bridge.import_vertex_program(decode(vs), layout.input_mask, 16, 96, &layout), nullptr);
  EXPECT_TRUE(rig.sent.none());
}

TEST_F(BridgeProgramsTest, PixelProgramCarriesItsModuleSummaryAndStageUsage) {
  std::shared_ptr<Bridge::PixelProgram> program = bridge.import_pixel_program(textured_ps(), api_pixel_import_options());
  ASSERT_NE(program, nullptr);
  // Bit 0 stands for sampler 0, the only one the shader samples.
  EXPECT_EQ(program->summary.samplers_used, 0x1);
  EXPECT_EQ(program->stage_usage.diffuse_mask, 0xF);
  EXPECT_EQ(program->stage_usage.specular_mask, 0);
  EXPECT_NE(program->stage_usage.coordinate_masks[0], 0) << "stage 0 reads its coordinates";
  EXPECT_EQ(program->stage_usage.coordinate_masks[1], 0);
  const auto creations = rig.sent_of<ir::CreateProgram>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.program_kind, 2);
  // Compares the module itself, not its contents: the operation and the returned program must
  // refer to the same one.
  EXPECT_EQ(creations[0].description.fragment_module, program->module);
  EXPECT_EQ(bridge.counters().pixel_imports, 1u);
  EXPECT_EQ(bridge.counters().failed_pixel_imports, 0u);
}

TEST_F(BridgeProgramsTest, PixelImportRefusedWhenCubeAndDepthMasksShareAStage) {
  vorla::shader::PixelImportOptions options = api_pixel_import_options();
  // The masks overlap when their AND is not zero: 0x01 & 0x03 = 0x01, so stage 0 is claimed twice
  // and the import is refused. With 0x02 below, the AND is 0 and the import goes through. The
  // shader samples no texture, so the masks alone decide.
  options.cube_mask = 0x01;
  options.depth_mask = 0x03;
  EXPECT_EQ(bridge.import_pixel_program(colour_ps(), options), nullptr);
  EXPECT_TRUE(rig.sent_of<ir::CreateProgram>().empty());

  options.depth_mask = 0x02;
  EXPECT_NE(bridge.import_pixel_program(colour_ps(), options), nullptr);
  const auto creations = rig.sent_of<ir::CreateProgram>();
  // One creation after two imports confirms that the refused one left nothing behind.
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.cube_sampler_mask, 0x01u);
  EXPECT_EQ(creations[0].description.comparison_sampler_mask, 0x02u);
}

TEST_F(BridgeProgramsTest, FailedSealingIsCountedAndSendsNothing) {
  // t0 read before any texture instruction defines it.
  ShaderTokens ps(ps1(1));
  ps.ins(op::kMov, {dst(kTemp, 0), src(kTexture, 0)}).end();
  EXPECT_EQ(bridge.import_pixel_program(decode(ps), api_pixel_import_options()), nullptr);
  // The import counter covers attempts, not successes: a failed import raises both counters.
  EXPECT_EQ(bridge.counters().pixel_imports, 1u);
  EXPECT_EQ(bridge.counters().failed_pixel_imports, 1u);
  EXPECT_TRUE(rig.sent.none());
}

TEST_F(BridgeProgramsTest, ProjectionVariantSharesModuleAndSummaryWithoutSealingAgain) {
  std::shared_ptr<Bridge::PixelProgram> base = bridge.import_pixel_program(textured_ps(), api_pixel_import_options());
  ASSERT_NE(base, nullptr);
  // Drops the creation of the base program, so the single creation expected below is the
  // variant's.
  rig.sent.forget();
  vorla::shader::PixelImportOptions options = api_pixel_import_options();
  // Sets bits 0 and 2. The shader samples only stage 0, yet the whole mask must arrive in the
  // program description.
  options.projected_mask = 0x05;
  // Takes the module and summary already held by the base instead of a decoded shader, which is
  // why the import counter stays at 1.
  std::shared_ptr<Bridge::PixelProgram> variant = bridge.make_pixel_program(base->module, base->summary, options);
  ASSERT_NE(variant, nullptr);
  EXPECT_EQ(variant->module, base->module);
  EXPECT_EQ(variant->summary.samplers_used, base->summary.samplers_used);
  EXPECT_NE(variant->program->resource.identity, base->program->resource.identity) << "an independent program";
  EXPECT_EQ(bridge.counters().pixel_imports, 1u) << "no second sealing";
  const auto creations = rig.sent_of<ir::CreateProgram>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.projected_mask, 0x05);
  EXPECT_EQ(creations[0].description.fragment_module, base->module);
}

TEST_F(BridgeProgramsTest, OnlyTheLastHolderReleasesAProgram) {
  std::shared_ptr<Bridge::PixelProgram> program = bridge.import_pixel_program(colour_ps(), api_pixel_import_options());
  ASSERT_NE(program, nullptr);
  // Saved now because releasing clears the pointer it is given.
  const uint64_t identity = program->program->resource.identity;
  std::shared_ptr<Bridge::PixelProgram> shared = program;
  // Two pointers hold the program here. The first release clears its own pointer and leaves one
  // holder, so nothing is sent; the second drops the last holder and sends the release.
  bridge.release_pixel_program(shared);
  EXPECT_EQ(shared, nullptr);
  EXPECT_TRUE(rig.sent_of<ir::ReleaseResource>().empty()) << "another holder remains";
  bridge.release_pixel_program(program);
  EXPECT_EQ(program, nullptr);
  const auto releases = rig.sent_of<ir::ReleaseResource>();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].resource.identity, identity);

  const vorla::shader::VertexInputLayout layout = position_and_colour_layout();
  std::shared_ptr<Bridge::VertexProgram> vertex =
      bridge.import_vertex_program(position_and_colour_vs(), layout.input_mask, 16, 96, &layout);
  ASSERT_NE(vertex, nullptr);
  // Clears the pixel program's release and the vertex creations, so indices 0 and 1 below belong
  // to the vertex program alone.
  rig.sent.forget();
  bridge.release_vertex_program(vertex);
  const auto vertex_releases = rig.sent_of<ir::ReleaseResource>();
  ASSERT_EQ(vertex_releases.size(), 2u) << "the program, then its input layout";
  // The order matters: the program was created with the layout's identity, so it goes before the
  // layout it refers to.
  EXPECT_EQ(vertex_releases[0].resource.kind, ir::ResourceKind::Program);
  EXPECT_EQ(vertex_releases[1].resource.kind, ir::ResourceKind::InputLayout);
}

}  // namespace
}  // namespace vorla::vk::irbridge
