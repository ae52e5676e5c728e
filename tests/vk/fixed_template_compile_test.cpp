// The embedded fixed-function fragment template and combiner compile with
// the runtime's own compiler, and each switch inserted after the first line
// gives the interface its variant promises.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/vk/fixed_function_modules.h"
#include "runtime/vk/shader_compiler.h"
#include "tests/vk/spirv_reflection.h"

namespace vorla::vk {
namespace {

using testing::kStorageInput;
using testing::kStorageOutput;
using testing::SpirvModule;
using testing::SpirvVariable;

// Inserts `line` right after the first newline, as the variant makers do.
std::string with_line(std::string text, const std::string& line) {
  // Inserting at the position after the newline keeps `#version` on the first line, where GLSL
  // needs it. For a text starting "#version 450\n" the newline is at index 12 and the new line
  // lands at 13. A text without a newline would get the line at its front, since npos + 1 wraps to
  // 0.
  text.insert(text.find('\n') + 1, line + "\n");
  return text;
}

// Each test gets its own compiler owner from SetUp, builds a text with variant(), and turns it
// into reflected interface data with compile(). The tests then look only at that reflection, never
// at pixels.
class FixedTemplateCompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShaderCompileDiagnostics diagnostics;
    acquire_compiler_owner(owner_, diagnostics);
    // A fatal failure in SetUp makes gtest skip the test body, so compile() can use owner_ without
    // checking it.
    ASSERT_NE(owner_, nullptr) << diagnostics.message;
  }

  SpirvModule compile(const std::string& text) {
    ShaderCompileResult result = owner_->compile_glsl_to_spirv(kShaderStageFragment, text.data(), text.size(), {});
    // The check is EXPECT because gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_FALSE(result.words.empty()) << result.diagnostics.message << "\n" << result.diagnostics.text;
    // A failed compile yields an empty module, so reflection never sees an empty word list and the
    // caller's own lookups fail next.
    if (result.words.empty()) return {};
    return testing::reflect_spirv(result.words);
  }

  std::string variant(std::initializer_list<std::string> defines) {
    std::string text(fixed_fragment_template());
    // Every define goes in directly after the first line, so the last one listed ends up on top:
    // {"A 1", "B 1"} gives the version line, then B, then A. Callers list their switches in
    // reverse of the order they want in the text.
    for (const std::string& define : defines) text = with_line(text, "#define " + define);
    return text;
  }

  std::unique_ptr<ShaderCompilerOwner> owner_;
};

TEST_F(FixedTemplateCompileTest, PlainTemplateGivesTheStoredFragmentInterface) {
  const SpirvModule built = compile(std::string(fixed_fragment_template()));
  const SpirvModule stored = testing::reflect_spirv(fixed_module_words(FixedModule::Fragment));
  // The loop below only walks the stored variables, so this size check is what catches a variable
  // that exists in the built module alone.
  ASSERT_EQ(built.variables.size(), stored.variables.size());
  for (const SpirvVariable& v : stored.variables) {
    const SpirvVariable* same = built.find(v.name);
    ASSERT_NE(same, nullptr) << v.name;
    EXPECT_EQ(same->location, v.location) << v.name;
    EXPECT_EQ(same->binding, v.binding) << v.name;
    EXPECT_EQ(same->size, v.size) << v.name;
  }
}

TEST_F(FixedTemplateCompileTest, DepthWinnerWritesAScalarAndTakesTheDomainConstant) {
  const SpirvModule module = compile(variant({"VORLA_DEPTH_WINNER 1"}));
  const SpirvVariable* winner = module.find("vorla_depth_winner");
  ASSERT_NE(winner, nullptr);
  EXPECT_EQ(winner->storage, kStorageOutput);
  EXPECT_EQ(winner->location, 1u);
  // Four bytes is a single 32-bit scalar, not a vector.
  EXPECT_EQ(winner->size, 4u);
  // The winner sits at location 1, and the ordinary normal output must be gone from this variant.
  EXPECT_EQ(module.find("output_normal"), nullptr);
  // The renderer specialises the winner's domain and, as for every template
  // draw, the count of texture stages that run, what each of them does and
  // the colour finishing.
  std::map<uint32_t, std::string> expected{{2, "vorla_depth_domain"},         {8, "vorla_fixed_stage_count"},
                                           {9, "vorla_stages_specialised"},    {11, "vorla_finish_specialised"},
                                           {12, "vorla_finish_flags"},         {13, "vorla_alpha_test"},
                                           {14, "vorla_fog_enable"},           {15, "vorla_pixel_fog"}};
  // Three runs of eight ids follow the single constants: stage 0 takes 16, 24 and 32, stage 7
  // takes 23, 31 and 39, so no run overlaps the next.
  for (uint32_t stage = 0; stage < 8; ++stage) {
    expected[16 + stage] = "vorla_stage_color_" + std::to_string(stage);
    expected[24 + stage] = "vorla_stage_alpha_" + std::to_string(stage);
    expected[32 + stage] = "vorla_stage_parameters_" + std::to_string(stage);
  }
  // Comparing the whole map fails on a missing, renamed or renumbered constant and also on an
  // extra one.
  EXPECT_EQ(module.spec_constants, expected);
}

TEST_F(FixedTemplateCompileTest, ReceiverVariantsWriteGeometryAndAuthoredNormals) {
  for (bool authored : {false, true}) {
    SCOPED_TRACE(authored ? "authored" : "geometry");
    // Because variant() reverses its list, VORLA_NATIVE_RECEIVER comes before
    // VORLA_RECEIVER_AUTHORED in the compiled text, the order that receiver_variant_text is tested
    // for as well.
    const SpirvModule module = compile(authored ? variant({"VORLA_RECEIVER_AUTHORED 1", "VORLA_NATIVE_RECEIVER 1"})
                                                : variant({"VORLA_NATIVE_RECEIVER 1"}));
    const SpirvVariable* geometry = module.find("vorla_receiver_geometry");
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(geometry->location, 1u);
    const SpirvVariable* surface = module.find_block("ReceiverSurface");
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->set, 1u);  // the receiver switch moves the block to set 1
    EXPECT_EQ(surface->binding, 24u);
    EXPECT_EQ(surface->size, 128u);
    // Both forms put the receiver geometry at location 1, so the normal output must not be there
    // in either.
    EXPECT_EQ(module.find("output_normal"), nullptr);
    const SpirvVariable* object_normal = module.find("receiver_object_normal");
    const SpirvVariable* output = module.find("vorla_receiver_authored");
    const SpirvVariable* normal_block = module.find_block("ReceiverNormal");
    if (!authored) {
      EXPECT_EQ(object_normal, nullptr);
      EXPECT_EQ(output, nullptr);
      // The rest applies to the authored form alone; its ASSERTs would end the test in the
      // geometry pass, before the authored one ran.
      continue;
    }
    ASSERT_NE(object_normal, nullptr);
    ASSERT_NE(output, nullptr);
    ASSERT_NE(normal_block, nullptr);
    EXPECT_EQ(object_normal->storage, kStorageInput);
    EXPECT_EQ(object_normal->location, 12u);
    EXPECT_EQ(output->location, 2u);
    EXPECT_EQ(normal_block->set, 1u);
    EXPECT_EQ(normal_block->binding, 25u);
    EXPECT_EQ(normal_block->size, 64u);
  }
}

// The authored receiver vertex modules feed the authored receiver fragment.
TEST_F(FixedTemplateCompileTest, AuthoredReceiverVertexOutputsMatchTheAuthoredReceiverFragment) {
  const SpirvModule fragment = compile(variant({"VORLA_RECEIVER_AUTHORED 1", "VORLA_NATIVE_RECEIVER 1"}));
  // The vertex side is read from the stored module words, while the fragment side was compiled
  // just above, so this catches a template edit that the stored vertex modules do not follow.
  for (FixedModule vertex_module : {FixedModule::AuthoredReceiverVertexClip, FixedModule::AuthoredReceiverVertexPlain}) {
    const SpirvModule vertex = testing::reflect_spirv(fixed_module_words(vertex_module));
    for (const SpirvVariable* input : fragment.with_storage(kStorageInput)) {
      // Built-in inputs come from the pipeline rather than from a vertex output with a location,
      // so they have no partner to look for.
      if (input->builtin) continue;
      // The fragment stage names its smoothly shaded colours apart from the flat ones.
      const std::string name = input->name == "smooth_color"       ? "color"
                               : input->name == "smooth_secondary" ? "secondary"
                                                                   : input->name;
      const SpirvVariable* output = vertex.find(name);
      ASSERT_NE(output, nullptr) << input->name;
      // find() searches by name alone, so the storage class shows that the match is really an
      // output and not, say, a vertex input of the same name.
      EXPECT_EQ(output->storage, kStorageOutput) << input->name;
      // Vulkan links stages by location; the names serve only to pair the variables here. The
      // check runs from fragment to vertex, so a vertex output that the fragment does not read
      // passes.
      EXPECT_EQ(output->location, input->location) << input->name;
    }
  }
}

TEST_F(FixedTemplateCompileTest, CubeAndDepthMasksChooseEachStagesSampler) {
  // Bit i of a mask stands for stage i: depth mask 4 is bit 2 and picks stage 2, cube mask 1 is
  // bit 0 and picks stage 0. The other six stages stay plain 2D samplers.
  const SpirvModule module = compile(variant({"VORLA_DEPTH_MASK 4", "VORLA_CUBE_MASK 1"}));
  for (uint32_t i = 0; i < 8; ++i) {
    const SpirvVariable* texture = module.find("texture_" + std::to_string(i));
    ASSERT_NE(texture, nullptr) << i;
    // Stages 0 to 7 take bindings 4 to 11, whatever kind of sampler the masks choose.
    EXPECT_EQ(texture->binding, 4 + i);
    EXPECT_EQ(texture->image_dim, i == 0 ? 3u : 1u) << i;  // cube, else 2D
    EXPECT_EQ(texture->depth_image, i == 2) << i;
  }
}

TEST_F(FixedTemplateCompileTest, SoftShadowSamplesDepthStagesAsPlainImages) {
  // The variant maker inserts the soft shadow filter after the extension line.
  std::string text = variant({"VORLA_DEPTH_MASK 4", "VORLA_SOFT_SHADOW 1"});
  // This must match the template's line exactly, because its position and length decide where the
  // filter goes.
  const std::string extension = "#extension GL_GOOGLE_include_directive : require\n";
  text.insert(text.find(extension) + extension.size(),
              "float vorla_soft_shadow(sampler2D image, vec3 receiver) { return texture(image, receiver.xy).r; }\n");
  const SpirvModule module = compile(text);
  const SpirvVariable* texture = module.find("texture_2");
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->image_dim, 1u);
  // Stage 2 has its depth bit set, yet with the soft shadow switch it must not be declared as a
  // depth image.
  EXPECT_FALSE(texture->depth_image);
}

TEST_F(FixedTemplateCompileTest, EffectReplayAddsTheOcclusionInputs) {
  const SpirvModule module = compile(variant({"VORLA_EFFECT_REPLAY 1"}));
  // Both lookups are asserted first because the lines below dereference them without another
  // check.
  ASSERT_NE(module.find("effect_visibility"), nullptr);
  ASSERT_NE(module.find("effect_linear_depth"), nullptr);
  EXPECT_EQ(module.find("effect_visibility")->set, 1u);
  EXPECT_EQ(module.find("effect_linear_depth")->binding, 1u);
}

// The combiner stands alone for fragment shaders with their own stage block
// whose flags are named `combiner_flags`.
TEST_F(FixedTemplateCompileTest, CombinerCompilesInsideAnotherStageBlock) {
  // The text supplies by hand what surrounds the combiner: the stage block, the flags macro, the
  // colour and coordinate globals and a sample_stage that reads one texture for every stage.
  // fixed_texture_color, called from main, must come from the combiner text, as nothing else here
  // defines it.
  const std::string text = std::string(
      "#version 450\n"
      "struct TextureStage {uvec4 color;uvec4 alpha;uvec4 parameters;};\n"
      "layout(std140,set=0,binding=3) uniform FixedPixel {TextureStage stages[8];uvec4 stage_colors[2];"
      "uvec4 flags;} fixed_state;\n"
      "#define combiner_flags fixed_state.flags\n"
      "layout(set=0,binding=4) uniform sampler2D texture_0;\n"
      "layout(location=0) out vec4 output_color;\n"
      "vec4 color,secondary,texcoords[8];\n"
      "vec4 sample_stage(uint stage,vec3 uv){return texture(texture_0,uv.xy);}\n") +
      std::string(fixed_combiner_text()) + "void main(){output_color=fixed_texture_color();}\n";
  const SpirvModule module = compile(text);
  // A failed compile gives a module without entry points, so this line fails then too.
  EXPECT_EQ(module.entry_points, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace vorla::vk
