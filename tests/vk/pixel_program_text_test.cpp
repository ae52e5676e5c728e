// The texts of the fixed pixel programs and the pixel shader 1.x prelude:
// where the switches go, and that every variant the programs build compiles
// with the real glslang (Debian's glslangValidator on the host, the runtime's
// compiler service under Wine).

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/vk/fixed_function_modules.h"
#include "tests/shader/glsl_compile.h"
#include "tests/shader/pixel/pixel_test_shaders.h"

namespace vorla::vk {
namespace {

using vorla::shader::testing::compile_glsl;
using vorla::shader::testing::GlslStage;

// getline drops the newline and gives no empty last entry for a closing one: "a\nb\n" becomes
// {"a", "b"}. The indexes in the tests below therefore count from 0 at the version line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The check does not end the test, so a loop over variants reports every one that fails, with the
// compiler's log.
void expect_compiles(const std::string& text) {
  const vorla::shader::testing::GlslCompile result = compile_glsl(text, GlslStage::Fragment);
  EXPECT_TRUE(result.ok) << result.log;
}

// In both masks bit i stands for texture stage i, so 0x04 means stage 2.
std::string fixed(uint8_t cube, uint8_t depth, bool soft = false) {
  return fixed_pixel_text(fixed_fragment_template(), cube, depth, soft);
}

TEST(PixelProgramText, MasksAreDefinedAfterTheFirstLine) {
  const std::vector<std::string> lines = lines_of(fixed(0, 0));
  // Guards the indexing below, which would read past the end of a shorter text.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "#version 450");
  // A mask of zero is still written out as a define rather than left away.
  EXPECT_EQ(lines[1], "#define VORLA_CUBE_MASK 0");
  EXPECT_EQ(lines[2], "#define VORLA_DEPTH_MASK 0");
  EXPECT_EQ(lines[3], "#extension GL_GOOGLE_include_directive : require");
}

TEST(PixelProgramText, SoftShadowDepthStageIsAPlainSamplerWithTheFilter) {
  const std::string text = fixed(0, 0x04, true);
  const std::vector<std::string> lines = lines_of(text);
  EXPECT_EQ(lines[1], "#define VORLA_SOFT_SHADOW 1");
  EXPECT_EQ(lines[3], "#define VORLA_DEPTH_MASK 4");
  EXPECT_EQ(lines[4], "#extension GL_GOOGLE_include_directive : require");
  EXPECT_TRUE(contains(lines[6], "float vorla_soft_shadow(sampler2D depth_map, vec3 receiver)")) << lines[6];
  // Stage 2 goes through vorla_soft_shadow(sampler2D, ...): it compiles only
  // when the stage is declared a plain two-dimensional sampler.
  expect_compiles(text);
  // Without the soft shadow flag, or without a depth stage, no filter.
  EXPECT_FALSE(contains(fixed(0, 0x04, false), "vorla_soft_shadow(sampler2D depth_map"));
  // The soft flag is set and stage 2 is a cube stage, but the depth mask is 0, so there is nothing
  // to filter and the switch stays out.
  EXPECT_FALSE(contains(fixed(0x04, 0, true), "#define VORLA_SOFT_SHADOW 1"));
}

TEST(PixelProgramText, SoftShadowNeedsTheExtensionLine) {
  const std::string without = "#version 450\nvoid main() {}\n";
  // With depth stage 0 and the soft flag the filter has to be placed after the extension line, and
  // a text without that line is refused with an exception. The next call needs no filter, so the
  // same text is accepted.
  EXPECT_THROW(fixed_pixel_text(without, 0, 1, true), std::runtime_error);
  EXPECT_NO_THROW(fixed_pixel_text(without, 0, 1, false));
}

TEST(PixelProgramText, ReceiverVariantSwitchesComeInOrder) {
  const std::vector<std::string> authored = lines_of(receiver_variant_text(fixed(0, 0), 2));
  EXPECT_EQ(authored[1], "#define VORLA_NATIVE_RECEIVER 1");
  EXPECT_EQ(authored[2], "#define VORLA_RECEIVER_AUTHORED 1");
  EXPECT_EQ(authored[3], "#define VORLA_CUBE_MASK 0");
  const std::vector<std::string> geometry = lines_of(receiver_variant_text(fixed(0, 0), 1));
  EXPECT_EQ(geometry[1], "#define VORLA_NATIVE_RECEIVER 1");
  EXPECT_EQ(geometry[2], "#define VORLA_CUBE_MASK 0");
  EXPECT_EQ(lines_of(depth_winner_variant_text(fixed(0, 0)))[1], "#define VORLA_DEPTH_WINNER 1");
}

TEST(PixelProgramText, EveryVariantTheProgramsBuildCompiles) {
  struct Variant {
    const char* name;
    std::string text;
  };
  std::string replay(fixed_fragment_template());
  // This helper takes the line with its own newline; without it the define would run into the line
  // that follows.
  insert_after_first_line(replay, "#define VORLA_EFFECT_REPLAY 1\n");
  // The masks cover the edges: 0x80 is the last stage, 0x24 is stages 2 and 5, and 0x0F with 0xF0
  // splits the eight stages into cube 0 to 3 and depth 4 to 7, with none in both.
  const Variant variants[] = {
      {"masks 0", fixed(0, 0)},
      {"cube stage 0", fixed(0x01, 0)},
      {"depth stage 7", fixed(0, 0x80)},
      {"cube and depth stages", fixed(0x0F, 0xF0)},
      {"soft shadow with depth mask", fixed(0, 0x24, true)},
      {"depth winner", depth_winner_variant_text(fixed(0, 0))},
      {"depth winner with cube", depth_winner_variant_text(fixed(0x02, 0))},
      {"receiver", receiver_variant_text(fixed(0, 0), 1)},
      {"authored receiver", receiver_variant_text(fixed(0, 0), 2)},
      {"authored receiver with soft shadow", receiver_variant_text(fixed(0, 0x01, true), 2)},
      {"effect replay", replay},
      {"effect replay of a cube program", [] {
         // The switch is inserted in place, so a lambda is used to build the text inside the
         // initializer.
         std::string text = fixed(0x01, 0);
         insert_after_first_line(text, "#define VORLA_EFFECT_REPLAY 1\n");
         return text;
       }()},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    expect_compiles(v.text);
  }
}

TEST(PixelProgramText, PreludeJoinsTheThreeCutsAndTheFinishLine) {
  const std::string& prelude = pixel_program_prelude();
  ASSERT_FALSE(prelude.empty());
  // rfind with position 0 can match only at the very start, so this tests what the prelude begins
  // with.
  EXPECT_EQ(prelude.rfind("// FixedFunction:", 0), 0u);
  const size_t fog = prelude.find("float fog_factor(float distance, uint mode)");
  const size_t state = prelude.find("layout(push_constant) uniform State");
  const size_t finish = prelude.find("void finish_color(vec4 value, float test_alpha, bool add_specular)");
  ASSERT_NE(fog, std::string::npos);
  ASSERT_NE(state, std::string::npos);
  ASSERT_NE(finish, std::string::npos);
  // The three pieces must appear in this order: fog function, push constant block, finishing
  // function. GLSL needs a name declared before it is used.
  EXPECT_LT(fog, state);
  EXPECT_LT(state, finish);
  // Nothing of the fixed pipeline's inputs, samplers or combiner.
  EXPECT_FALSE(contains(prelude, "texture_0"));
  EXPECT_FALSE(contains(prelude, "fixed_texture_color"));
  EXPECT_FALSE(contains(prelude, "in vec4 texcoords"));
  const std::string last = "void vorla_finish_pixel(vec4 value) { finish_color(value,value.a,false); }\n";
  // Without this, a prelude shorter than the expected line would make the subtraction below wrap
  // around.
  ASSERT_GE(prelude.size(), last.size());
  // The line must be the very last one. It passes the colour's own alpha as the value to test and
  // adds no specular.
  EXPECT_EQ(prelude.substr(prelude.size() - last.size()), last);
}

// A pixel shader 1.1 as the game hands it, emitted around the prelude with
// the options the renderer uses, compiles in its plain, depth-winner and
// receiver forms.
TEST(PixelProgramText, PixelShaderAroundThePreludeCompiles) {
  using namespace vorla::shader::testing;
  ShaderTokens tokens(ps1(1));
  // A small program: load texture 0 into t0, multiply it by the interpolated colour v0, and write
  // the product to r0.
  tokens.ins(op::kTex, {t(0)}).ins(op::kMul, {r(0), ts(0), vs_(0)}).end();
  const vorla::shader::PixelSealResult sealed = seal_ps(tokens);
  // Fatal, because every form below emits from sealed.module.
  ASSERT_TRUE(sealed.status.ok) << sealed.status.reason;
  vorla::shader::PixelGlslOptions options;
  options.individual_samplers = 1;
  const std::string& prelude = pixel_program_prelude();
  struct Form {
    const char* name;
    std::string prelude;
    uint8_t depth_winner;
    uint8_t receiver;
  };
  // The prelude does not begin with a version line, so the switches go in front of it instead of
  // after its first line. The two receiver forms share the same define and differ only in the
  // receiver option, 1 or 2.
  const Form forms[] = {{"plain", prelude, 0, 0},
                        {"depth winner", "#define VORLA_DEPTH_WINNER 1\n" + prelude, 1, 0},
                        {"receiver", "#define VORLA_NATIVE_RECEIVER 1\n" + prelude, 0, 1},
                        {"authored receiver", "#define VORLA_NATIVE_RECEIVER 1\n" + prelude, 0, 2}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // A copy for each form keeps one form's settings out of the next.
    vorla::shader::PixelGlslOptions o = options;
    // The options hold a bare pointer and a length, so the form's string has to stay alive until
    // the emit call is done.
    o.finish_prefix = form.prelude.data();
    o.finish_prefix_length = static_cast<uint32_t>(form.prelude.size());
    o.depth_winner = form.depth_winner;
    o.receiver_output = form.receiver;
    const vorla::shader::SemanticFragmentResult emitted =
        vorla::shader::emit_semantic_fragment_glsl(sealed.module, {}, o, false);
    ASSERT_TRUE(emitted.status.ok) << emitted.status.reason;
    // This text comes from the prelude's last line, so finding it shows that the prelude reached
    // the emitted source.
    EXPECT_TRUE(contains(emitted.emission.source, "finish_color(value,value.a,false)"));
    expect_compiles(emitted.emission.source);
  }
}

}  // namespace
}  // namespace vorla::vk
