// The shared fragment snippets: exact texts where they are fixed, the variants
// their generators pick, that each compiles in a fragment shader, and (on the
// host, through glslang's reflection) the std140 layouts the renderer and the
// sun shadow passes fill.

#include "runtime/shader/glsl/fragment_snippets.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/shader/glsl/pixel_output_snippets.h"
#include "tests/shader/glsl_compile.h"

#if !defined(_WIN32)
#include <sys/wait.h>

#include <cstdio>

#include "tests/support/scratch.h"
#endif

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Checks the GLSL snippet texts in three ways: against fixed lengths and strings, by compiling
// them, and by reading back where their uniform block members land. snippet_programs wraps the
// snippets in small fragment shaders through shader_with, and both later checks work from that one
// list. The compile test walks the list, while the layout test picks entries by index and passes
// them to reflect, which runs glslangValidator and returns its printed reflection for contains to
// search. The reflection part is left out of Windows builds.
bool contains(const std::string& text, const std::string& snippet) { return text.find(snippet) != std::string::npos; }

TEST(PixelOutputSnippets, FixedTextsHaveTheirLengths) {
  // The lengths pin the long texts without repeating them here: an edit that adds or drops a
  // character must also change the number.
  EXPECT_EQ(kAlphaTestGlsl.size(), 760u);
  EXPECT_EQ(kFogGlsl.size(), 626u);
  EXPECT_EQ(kSoftShadowGlsl.size(), 1319u);
  EXPECT_EQ(kThinSurfaceGlsl.size(), 1035u);
  // Set 2 and binding 17 differ, so swapped arguments would show in the text. The block names
  // ThinSurfaceLighting without declaring it, so whoever uses the block must put that struct in
  // front.
  EXPECT_EQ(shader_uniforms_block_glsl(2, 17),
            "struct SamplingResidency {vec4 geometry;vec4 control;};\nlayout(std140,set=2,binding=17) uniform "
            "ShaderUniforms {vec4 c[256];ivec4 i[16];uvec4 b[4];vec4 clip_scale_bias;vec4 point_size;vec4 "
            "pixel_position;vec4 raster;SamplingResidency residency[16];ThinSurfaceLighting thin_surface;} u;\n");
}

TEST(FragmentSnippets, GeneratorsPickTheirVariants) {
  const std::string atlas = sun_block_glsl(false);
  const std::string separate = sun_block_glsl(true);
  EXPECT_EQ(separate, "#define VORLA_SUN_SEPARATE\n" + atlas);
  // rfind with position 0 can match only at the start, so this reads as starts-with; the same text
  // further on gives npos.
  EXPECT_EQ(
      atlas.rfind("#define VORLA_SUN_SET 1\n#define VORLA_SUN_CONSTANT_BINDING 0\n#define VORLA_SUN_MAP_BINDING 1\n", 0),
      0u);
  EXPECT_TRUE(contains(atlas, "const vec2 sun_blocker_disk[16]=vec2[16](\nvec2(0.176776692,0),"));
  EXPECT_TRUE(contains(atlas, "const vec2 sun_filter_disk[32]=vec2[32](\nvec2(0.125,0),"));

  const std::string set1 = receiver_surface_glsl(1);
  const std::string set0 = receiver_surface_glsl(0);
  EXPECT_EQ(set1.rfind("#ifndef VORLA_RECEIVER_SET\n#define VORLA_RECEIVER_SET 1\n#endif\n", 0), 0u);
  EXPECT_EQ(set0.rfind("#ifndef VORLA_RECEIVER_SET\n#define VORLA_RECEIVER_SET 0\n#endif\n", 0), 0u);
  EXPECT_EQ(receiver_surface_glsl(7), set0);
  // The first two lines take 56 characters, with the set digit at offset 54, so the tails from 57
  // on hold what both sets must share.
  EXPECT_EQ(set1.substr(57), set0.substr(57));

  // A negative location means no input is declared, and the function falls back to returning
  // zeros.
  EXPECT_EQ(linked_authored_normal_glsl(-1),
            "layout(location=2) out vec4 vorla_receiver_authored;\n"
            "vec4 vorla_prepare_linked_authored(vec4 geometry){return vec4(0.0);}\n");
  EXPECT_TRUE(contains(linked_authored_normal_glsl(13), "layout(location=13) in vec4 vorla_relative_normal;\n"));
}

// A fragment shader around one snippet whose functions main calls.
std::string shader_with(const std::string& declarations, const std::string& body) {
  return "#version 450\nlayout(location=0) out vec4 output_color;\n" + declarations + "void main(){\n" + body + "}\n";
}

// The struct goes first because GLSL needs a type declared before its use. Binding 3 leaves
// binding 4 free for the sampler in the pixel_output program.
const std::string kShaderUniforms = std::string(kThinSurfaceStructGlsl) + shader_uniforms_block_glsl(0, 3);

struct SnippetProgram {
  const char* name;
  std::string source;
};

std::vector<SnippetProgram> snippet_programs() {
  // The layout test refers to entries 0, 2 and 5 by position, so add new programs at the end.
  return {
      {"sun_atlas", shader_with(sun_block_glsl(false), std::string(kSunPrepareLine) + "output_color=vec4(1.0);\n" +
                                                           std::string(kSunApplyLine))},
      {"sun_separate", shader_with(sun_block_glsl(true), std::string(kSunPrepareLine) + "output_color=vec4(1.0);\n" +
                                                             std::string(kSunApplyLine))},
      {"receiver_and_legacy_authored",
       shader_with(receiver_surface_glsl(1) + legacy_authored_normal_glsl(),
                   std::string(kReceiverPrepareLine) +
                       "output_color=vec4(1.0);\nvorla_receiver_geometry=receiver_result;\n" +
                       std::string(kLegacyAuthoredWriteLine))},
      {"receiver_and_linked_authored",
       shader_with(receiver_surface_glsl(0) + linked_authored_normal_glsl(5),
                   std::string(kReceiverPrepareLine) +
                       "output_color=vec4(1.0);\nvorla_receiver_geometry=receiver_result;\n" +
                       std::string(kLinkedAuthoredWriteLine))},
      {"depth_winner", shader_with(std::string(kDepthWinnerDeclarationsGlsl),
                                   "output_color=vec4(1.0);\n" + std::string(kDepthWinnerAssignment))},
      {"pixel_output",
       shader_with(std::string(kAlphaTestGlsl) + std::string(kFogGlsl) + kShaderUniforms +
                       std::string(kThinSurfaceGlsl) + std::string(kSoftShadowGlsl) +
                       "layout(set=0,binding=4) uniform sampler2D s0;\nlayout(location=1) in vec2 legacy_fog;\n",
                   "vec4 value=vec4(vorla_soft_shadow(s0,vec3(0.5)));\nvorla_alpha_test(value.a);\n"
                   "value.rgb*=vorla_thin_prepare();\noutput_color=vorla_fog(value,legacy_fog)+u.c[3];\n")},
  };
}

TEST(FragmentSnippets, EachSnippetCompilesInAFragmentShader) {
  for (const SnippetProgram& program : snippet_programs()) {
    const GlslCompile compiled = compile_glsl(program.source, GlslStage::Fragment);
    EXPECT_TRUE(compiled.ok) << program.name << "\n" << compiled.log << "\n" << program.source;
  }
}

#if !defined(_WIN32)
// glslang's reflection of every uniform block member: "Block.member: offset N, ...".
std::string reflect(const std::string& source) {
  vorla::testing::ScratchFolder folder;
  // No stage option is given, so the .frag extension is what tells glslangValidator the stage.
  const std::filesystem::path input = folder / "program.frag";
  vorla::testing::write_file(input, source);
  // -q prints the reflection and needs the link step of -l; --reflect-all-block-variables also
  // lists members the shader does not read. 2>&1 puts error messages in the same text, where a
  // failed expectation prints them.
  const std::string command = "glslangValidator -V -l -q --reflect-all-block-variables -o '" +
                              (folder / "program.spv").string() + "' '" + input.string() + "' 2>&1";
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

TEST(FragmentSnippets, BlockLayoutsMatchWhatTheirBuffersHold) {
  // The comma after each number is part of the match: without it, offset 64 would also match
  // offset 640.
  const std::string sun = reflect(snippet_programs()[0].source);
  for (const char* expected : {"Sun.cascades[0].light_relative: offset 64,", "Sun.parameters: offset 832,",
                               "Sun.camera_distance: offset 848,", "Sun.receiver_inverse_rows: offset 896,",
                               "Sun.receiver_control: offset 1008,", "Sun.viewmodel_clip_rows: offset 1168,",
                               "Sun.model_shadow: offset 1328,", "Sun: offset -1, type ffffffff, size 1344,"})
    EXPECT_TRUE(contains(sun, expected)) << expected << "\n" << sun;
  const std::string receiver = reflect(snippet_programs()[2].source);
  for (const char* expected :
       {"ReceiverSurface.control: offset 112,", "ReceiverSurface: offset -1, type ffffffff, size 128,",
        "ReceiverNormal.control: offset 48,", "ReceiverNormal: offset -1, type ffffffff, size 64,"})
    EXPECT_TRUE(contains(receiver, expected)) << expected << "\n" << receiver;
  // The offsets follow from std140: c[256] takes 256 * 16 = 4096 bytes, i[16] another 256 and b[4]
  // another 64, then three vec4 put raster at 4464. The sixteen 32-byte residency entries run from
  // 4480 to 4992, where thin_surface starts.
  const std::string uniforms = reflect(snippet_programs()[5].source);
  for (const char* expected :
       {"ShaderUniforms.i: offset 4096,", "ShaderUniforms.b: offset 4352,", "ShaderUniforms.raster: offset 4464,",
        "ShaderUniforms.residency[0].geometry: offset 4480,",
        "ShaderUniforms.thin_surface.toward_sun_floor: offset 5088,",
        "ShaderUniforms: offset -1, type ffffffff, size 5104,", "PixelOutput.depth_max: offset 24,"})
    EXPECT_TRUE(contains(uniforms, expected)) << expected << "\n" << uniforms;
}
#endif

}  // namespace
}  // namespace vorla::shader
