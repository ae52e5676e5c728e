// The GLSL23 emitter: lowered instruction texts, the option checks, function
// order, the source budget, and every emitted program compiled with glslang.

#include "runtime/shader/model23/glsl23_emitter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/shader/glsl_compile.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

constexpr uint16_t kOpTexld = 66, kOpTexldl = 95, kOpRet = 28, kOpSub = 3, kOpIfc = 41, kOpEndif = 43;
constexpr uint32_t kUsagePosition = 0, kUsagePointSize = 4, kUsageTexcoord = 5, kUsageColor = 10;
constexpr uint32_t kCube = 3, kTwoD = 2;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The expectation is not fatal: a program that fails preparation marks the test as failed and
// still hands back whatever the result holds.
PreparedProgram23 prepared_from(const ShaderTokens& tokens) {
  const Prepared23Result result = prepare_program23(tokens.data(), tokens.size(), false);
  EXPECT_TRUE(result.status.ok) << result.status.reason;
  return result.prepared;
}

// ps_3_0: texcoord v0, colour v1, 2D s0, cube s1; setp, predicated add, texldl.
ShaderTokens pixel3() {
  ShaderTokens t(ps(3, 0));
  // The setp has mask 3, so it writes p0.xy, and its trailing 1 comes out as greaterThan in the
  // lowered text. The predicated add has mask 5 (x and z), and its swizzle makes both writes
  // depend on p0.y. TextExamples matches these details literally, so a change here has to be
  // mirrored there.
  t.ins2(op::kDcl, {dcl_usage(kUsageTexcoord), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsageColor), dst(kInput, 1)})
      .ins2(op::kDcl, {dcl_texture(kTwoD), dst(kSampler, 0)})
      .ins2(op::kDcl, {dcl_texture(kCube), dst(kSampler, 1)})
      .ins2(op::kSetp, {dst(kPredicate, 0, 3), src(kInput, 0), src(kConst, 0)}, 1)
      .ins2(kOpTexld, {dst(kTemp, 0), src(kInput, 0), src(kSampler, 0)})
      .ins2(op::kAdd, {dst(kTemp, 0, 5), reg(kPredicate, 0).swizzle(1, 1, 1, 1), src(kTemp, 0), src(kInput, 1)}, 0,
            true)
      .ins2(kOpTexldl, {dst(kTemp, 1), src(kInput, 0), src(kSampler, 1)})
      .ins2(op::kMul, {dst(kPixelColorOut, 0), src(kTemp, 0), src(kTemp, 1)});
  return t.end();
}

// vs_3_0: position o0, point size o3, a loop writing outputs relative to aL, a subroutine call.
ShaderTokens vertex3() {
  ShaderTokens t(vs(3, 0));
  // Bit 13 of a parameter token marks relative addressing, and the register token right after it
  // supplies the index: a0.x for the constant read, aL for the output write. The defi gives i0 a
  // count of 300, a start of 0 and a step of 1; the count is above 255 on purpose of the clamp
  // check in TextExamples. Main calls label 1, which calls label 2, so the program has three
  // functions.
  t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kTexcoordOut, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsageTexcoord), dst(kTexcoordOut, 2)})
      .ins2(op::kDcl, {dcl_usage(kUsageTexcoord, 1), dst(kTexcoordOut, 4)})
      .ins2(op::kDcl, {dcl_usage(kUsagePointSize), dst(kTexcoordOut, 3, 1)})
      .ins2(op::kDefi, {dst(kConstInt, 0), 300, 0, 1, 0})
      .ins2(op::kMova, {dst(kAddress, 0, 1), src(kConst, 4)})
      .ins2(op::kMov, {dst(kTexcoordOut, 0), src(kConst, 0).with_bits(1u << 13), a0_component(0)})
      .ins2(op::kMov, {dst(kTexcoordOut, 3, 1), src(kConst, 1)})
      .ins2(op::kLoop, {loop_counter(), src(kConstInt, 0)})
      .ins2(op::kMov, {dst(kTexcoordOut, 2).with_bits(1u << 13), loop_counter(), src(kInput, 0)})
      .ins2(op::kEndLoop, {})
      .ins2(op::kCall, {src(kLabel, 1)})
      .ins2(kOpRet, {})
      .ins2(op::kLabel, {src(kLabel, 1)})
      .ins2(op::kCall, {src(kLabel, 2)})
      .ins2(kOpRet, {})
      .ins2(op::kLabel, {src(kLabel, 2)})
      .ins2(op::kM4x4, {dst(kTemp, 0), src(kInput, 0), src(kConst, 8)})
      .ins2(kOpRet, {});
  return t.end();
}

// vs_2_0 with colour, texture coordinate and fog outputs.
ShaderTokens vertex2() {
  ShaderTokens t(vs(2, 0));
  // The m4x4 reads the four constants c0 to c3 for the position. The last mov writes only the x
  // component of raster register 1, the fog output, from c5.x, and the texture coordinate write
  // covers only xy.
  t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsageColor), dst(kInput, 1)})
      .ins2(op::kM4x4, {dst(kRasterOut, 0), src(kInput, 0), src(kConst, 0)})
      .ins2(op::kMov, {dst(kColorOut, 0), src(kInput, 1)})
      .ins2(op::kMov, {dst(kTexcoordOut, 1, 3), src(kInput, 0)})
      .ins2(op::kMov, {dst(kRasterOut, 1, 1), src(kConst, 5).swizzle(0, 0, 0, 0)});
  return t.end();
}

// ps_2_0: colour v0, coordinates t0, 2D s0 and s2 (shadow, mixed candidates), ifc-free.
ShaderTokens pixel2() {
  ShaderTokens t(ps(2, 0));
  // The second texld carries a trailing 1, which makes it a projected sample: its coordinate is
  // divided by w before the lookup. The last mov writes depth, and several rows of OptionChecks
  // need that write to provoke their conflict.
  t.ins2(op::kDcl, {0x80000000u, dst(kInput, 0)})
      .ins2(op::kDcl, {0x80000000u, dst(kTexture, 0)})
      .ins2(op::kDcl, {dcl_texture(kTwoD), dst(kSampler, 0)})
      .ins2(op::kDcl, {dcl_texture(kTwoD), dst(kSampler, 2)})
      .ins2(op::kDef, {dst(kConst, 5), float_bits(0.5f), 0, 0, float_bits(1.0f)})
      .ins2(kOpTexld, {dst(kTemp, 0), src(kTexture, 0), src(kSampler, 0)})
      .ins2(kOpTexld, {dst(kTemp, 1), src(kTexture, 0), src(kSampler, 2)}, 1)
      .ins2(op::kMad, {dst(kPixelColorOut, 0).saturate(), src(kTemp, 0), src(kTemp, 1), src(kConst, 5)})
      .ins2(op::kMov, {dst(kDepthOut, 0, 1), src(kInput, 0)});
  return t.end();
}

std::string emit_text(const PreparedProgram23& prepared, const Glsl23Options& options) {
  // A refused emission is recorded with its reason and turned into an empty string, so the text
  // checks that follow fail instead of reading an empty optional.
  const Glsl23Result result = emit_glsl23(prepared, options, false);
  EXPECT_TRUE(result.emission.has_value()) << result.status.reason;
  return result.emission ? result.emission->text : std::string();
}

void expect_compiles(const std::string& text, GlslStage stage, const std::string& what) {
  // The whole source goes into the failure message after the log, so that a line number from
  // glslang can be looked up in the text.
  const GlslCompile compiled = compile_glsl(text, stage);
  EXPECT_TRUE(compiled.ok) << what << "\n" << compiled.log << "\n" << text;
}

TEST(Glsl23Lowering, TextExamples) {
  const PreparedProgram23 pixel = prepared_from(pixel3());
  Glsl23Options options;
  // Bit 1 selects s1, the cube sampler. That is why the textureLod text below subtracts a
  // residency value from the level.
  options.resident_sampler_mask = 0x2;
  const std::string text = emit_text(pixel, options);
  // The comparison is computed on all four components, but the setp mask of 3 lets only p0.xy be
  // stored.
  EXPECT_TRUE(contains(text, "{ bvec4 value=greaterThan((read_v(0)).xyzw,(read_c(0)).xyzw);\np0.xy=value.xy;\n}\n"))
      << text;
  // Mask 5 is x and z, so r[0].y and r[0].w keep their values. The predicate is swizzled to
  // p0.yyyy first, which makes both guards test the same bit.
  EXPECT_TRUE(
      contains(text, "bvec4 predicate=p0.yyyy;\nif(predicate.x) r[0].x=value.x;\nif(predicate.z) r[0].z=value.z;\n"));
  EXPECT_TRUE(contains(text, "textureLod(s1,(read_v(0)).xyzw.xyz,(read_v(0)).xyzw.w-u.residency[1].geometry.z)"));
  EXPECT_TRUE(contains(text, "layout(set=0,binding=5) uniform samplerCube s1;\n"));

  const PreparedProgram23 vertex = prepared_from(vertex3());
  const std::string vtext = emit_text(vertex, Glsl23Options{});
  // The mova mask is 1, so only a0.x is assigned. The constant read in the next check then indexes
  // with that register.
  EXPECT_TRUE(contains(vtext, "{ ivec4 value=address_result((read_c(4)).xyzw);\na0.x=value.x;\n}\n")) << vtext;
  EXPECT_TRUE(contains(vtext, "read_c(0 + a0.x)"));
  // The index depends on aL and is known only at run time, so the shader itself tests it before
  // the store. With aL at 9 the write goes to o[11]; at 10 the index is 12 and the write is
  // dropped.
  EXPECT_TRUE(contains(vtext,
                       "int destination_index=2 + aL; if(destination_index>=0 && destination_index<12) {\n"
                       "o[destination_index].xyzw=value.xyzw;\n}\n}\n"));
  // The suffix 9 is the instruction index of the loop: five dcl, one defi, one mova and two mov
  // take 0 to 8. Adding an instruction before the loop renames these variables. The clamp brings
  // the count of 300 down to 255.
  EXPECT_TRUE(
      contains(vtext, "<clamp(control_9.x,0,255); ++iteration_9) {\naL=control_9.y+iteration_9*control_9.z;\n"));
  // The old aL is put back when the loop ends, so the counter of an enclosing loop would survive
  // an inner one.
  EXPECT_TRUE(contains(vtext, "} aL=saved_9; }\n"));
  // The defi values are emitted as raw hexadecimal words: 300 is 0x12c.
  EXPECT_TRUE(contains(vtext, "case 0: return ivec4(0x0000012cu,0x00000000u,0x00000001u,0x00000000u);\n"));
  // The program declares point size on o3, so the point output is taken from that register and not
  // from a fixed slot.
  EXPECT_TRUE(contains(vtext, "point_out=o[3];\n"));
}

TEST(Glsl23Lowering, ShadowSamplingWithAndWithoutSoftShadow) {
  const PreparedProgram23 pixel = prepared_from(pixel2());
  Glsl23Options options;
  // 0x4 is bit 2 and selects s2, the sampler of the projected texld. Sampler s0 stays an ordinary
  // colour lookup.
  options.shadow_sampler_mask = 0x4;
  const std::string hard = emit_text(pixel, options);
  // A sampler2DShadow lookup returns one float, which vec4() spreads over the four components that
  // the instruction expects. After the division by w, z is the reference depth for the comparison.
  EXPECT_TRUE(contains(hard, "vec4(texture(s2,((t[0]).xyzw.xyz/(t[0]).xyzw.w))).xyzw")) << hard;
  EXPECT_TRUE(contains(hard, "uniform sampler2DShadow s2;"));
  options.soft_shadow = 1;
  const std::string soft = emit_text(pixel, options);
  // With soft shadow the comparison moves into a helper function, and s2 has to be declared as a
  // plain sampler2D, since a shadow sampler cannot be passed where a sampler2D is expected. The
  // projection stays the same.
  EXPECT_TRUE(contains(soft, "vec4(vorla_soft_shadow(s2,((t[0]).xyzw.xyz/(t[0]).xyzw.w))).xyzw")) << soft;
  EXPECT_TRUE(contains(soft, "uniform sampler2D s2;"));
}

TEST(Glsl23Program, FunctionsAreEmittedCalleesFirst) {
  const Glsl23Result result = emit_glsl23(prepared_from(vertex3()), Glsl23Options{}, false);
  ASSERT_TRUE(result.emission) << result.status.reason;
  const std::string& text = result.emission->text;
  EXPECT_EQ(result.emission->function_count, 3u);
  // GLSL needs a function to be declared before it is called. Function 0 is main and calls 1,
  // which calls 2, so the definitions must appear as 2, 1, 0.
  const size_t f2 = text.find("void function_2(");
  const size_t f1 = text.find("void function_1(");
  const size_t f0 = text.find("void function_0(");
  ASSERT_NE(f2, std::string::npos);
  EXPECT_LT(f2, f1);
  EXPECT_LT(f1, f0);
  // A missing name gives npos, the largest size_t, so the comparison above would pass if
  // function_0 were absent. A missing function_1 is already caught there, since npos is not less
  // than anything.
  EXPECT_NE(f0, std::string::npos);
}

TEST(Glsl23Program, SourceBudgetOf100) {
  Glsl23Options options;
  // A budget of 100 gets through the option check that refuses 0. The failure therefore has to
  // come from the length of the generated text, and it carries SourceLimit instead of
  // InvalidOperand.
  options.source_budget = 100;
  const Glsl23Result result = emit_glsl23(prepared_from(pixel2()), options, false);
  EXPECT_FALSE(result.emission);
  EXPECT_EQ(result.status.code, DecodeReason::SourceLimit);
  EXPECT_STREQ(result.status.reason, "generated GLSL exceeds source budget");
}

TEST(Glsl23Program, ModelOneIsRefused) {
  // A default prepared program counts as a vertex shader of model 1, so the first refusal needs no
  // setup. Changing the stage alone is enough to get the pixel message.
  PreparedProgram23 empty;
  const Glsl23Result vertex = emit_glsl23(empty, Glsl23Options{}, false);
  EXPECT_EQ(vertex.status.code, DecodeReason::UnsupportedVersion);
  EXPECT_STREQ(vertex.status.reason, "VS1 requires a sealed semantic module");
  empty.program.stage = kStagePixel;
  EXPECT_STREQ(emit_glsl23(empty, Glsl23Options{}, false).status.reason,
               "PS1 requires a sealed semantic fragment module");
}

TEST(Glsl23Program, OptionChecks) {
  struct Row {
    const char* name;
    std::function<ShaderTokens()> program;
    std::function<void(Glsl23Options&)> configure;
    DecodeReason code;
    const char* reason;
  };
  // The rows pair a program that prepares cleanly with options that do not fit it. Thin surface
  // and forward sun are refused for pixel2 because it writes depth; EmittedProgramsCompile turns
  // both on for pixel3 and expects success. In mixed_unused, 0x8 is sampler 3, while pixel3
  // declares only s0 and s1.
  const std::vector<Row> rows = {
      {"thin_on_vertex", vertex2, [](Glsl23Options& o) { o.thin_surface = 1; }, DecodeReason::UnsupportedDeclaration,
       "thin surface response requires original fragment raster depth"},
      {"thin_with_depth", pixel2, [](Glsl23Options& o) { o.thin_surface = 1; }, DecodeReason::UnsupportedDeclaration,
       "thin surface response requires original fragment raster depth"},
      {"reproject_on_pixel", pixel3, [](Glsl23Options& o) { o.position_reprojection = 1; },
       DecodeReason::UnsupportedDeclaration, "POSITION reproject requires plain native vertex output"},
      {"sun_with_depth", pixel2, [](Glsl23Options& o) { o.forward_sun = 1; }, DecodeReason::UnsupportedDeclaration,
       "forward Sun requires plain native fragment without shader-written depth"},
      {"winner_on_vertex", vertex2, [](Glsl23Options& o) { o.depth_winner = 1; }, DecodeReason::InvalidOperand,
       "scalar depth winner requires plain native fragment output"},
      {"budget_zero", pixel3, [](Glsl23Options& o) { o.source_budget = 0; }, DecodeReason::InvalidOperand,
       "GLSL output/descriptor options exceed compiler limits"},
      {"sampler_base_241", pixel3, [](Glsl23Options& o) { o.sampler_binding_base = 241; }, DecodeReason::InvalidOperand,
       "GLSL output/descriptor options exceed compiler limits"},
      {"receiver_on_vertex", vertex2, [](Glsl23Options& o) { o.receiver_output = 1; }, DecodeReason::InvalidOperand,
       "receiver output is a fragment-only ABI"},
      {"receiver_kind_3", pixel3, [](Glsl23Options& o) { o.receiver_output = 3; }, DecodeReason::InvalidOperand,
       "unknown auxiliary receiver output ABI"},
      {"receiver_set_1", pixel3,
       [](Glsl23Options& o) {
         o.receiver_output = 1;
         // The refusal concerns the pair: receiver output together with a descriptor set other
         // than the shared one.
         o.descriptor_set = 1;
       },
       DecodeReason::InvalidOperand, "receiver output requires the shared descriptor set"},
      {"receiver_with_depth", pixel2, [](Glsl23Options& o) { o.receiver_output = 1; },
       DecodeReason::UnsupportedDeclaration, "receiver output cannot accompany shader-written depth"},
      {"receiver_constant_24", pixel3,
       [](Glsl23Options& o) {
         o.receiver_output = 1;
         // Constant binding 24 is refused because receiver output places a buffer of its own
         // there.
         o.constant_binding = 24;
       },
       DecodeReason::InvalidOperand, "native constant buffer collides with receiver buffer"},
      {"receiver_normal_constant_25", pixel3,
       [](Glsl23Options& o) {
         // Kind 2 adds a buffer for normals at binding 25, so this collision has its own message,
         // separate from the one at 24.
         o.receiver_output = 2;
         o.constant_binding = 25;
       },
       DecodeReason::InvalidOperand, "native constant buffer collides with receiver normal buffer"},
      {"mixed_unused", pixel3, [](Glsl23Options& o) { o.mixed_sign_sampler_mask = 0x8; }, DecodeReason::InvalidOperand,
       "invalid mixed-sign sampler specialization"},
      {"resident_shadow", pixel2,
       [](Glsl23Options& o) {
         o.shadow_sampler_mask = 1;
         // Both masks name s0. A sampler cannot be a depth sampler and a resident one at once,
         // though each bit is a sampler that pixel2 declares.
         o.resident_sampler_mask = 1;
       },
       DecodeReason::UnsupportedDeclaration, "resident depth sampling is not qualified"},
      {"sampler_on_constant", pixel2, [](Glsl23Options& o) { o.sampler_binding_base = 3; },
       DecodeReason::InvalidOperand, "sampler binding collides with constant buffer"},
      {"inputs_share_location", pixel3, [](Glsl23Options& o) { o.input_locations[1] = 0; },
       DecodeReason::InvalidDeclaration, "input location is missing, duplicated or exceeds 31"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from default options, so settings do not carry over from the row before.
    Glsl23Options options;
    row.configure(options);
    const Glsl23Result result = emit_glsl23(prepared_from(row.program()), options, false);
    EXPECT_FALSE(result.emission);
    // Code and text are both compared, because many rows share a code and only the text tells
    // which check fired.
    EXPECT_EQ(result.status.code, row.code);
    EXPECT_STREQ(result.status.reason, row.reason);
  }
}

TEST(Glsl23Program, FloatConstantLimitDependsOnTheModel) {
  // Builds a pixel shader that copies one float constant to the colour output, so the constant's
  // index is the only thing that varies.
  auto pixel_reading = [](uint32_t major, uint32_t constant) {
    ShaderTokens t(ps(major, 0));
    t.ins2(op::kMov, {dst(kPixelColorOut, 0), src(kConst, constant)});
    return t.end();
  };
  // Pixel model 2 has 32 float constants, which makes c31 the last one. Register c40 is past that
  // limit but within the 224 of pixel model 3.
  const Glsl23Result model2 = emit_glsl23(prepared_from(pixel_reading(2, 31)), Glsl23Options{}, false);
  EXPECT_TRUE(model2.emission) << model2.status.reason;
  const Glsl23Result model3 = emit_glsl23(prepared_from(pixel_reading(3, 40)), Glsl23Options{}, false);
  ASSERT_TRUE(model3.emission) << model3.status.reason;
  // The limit is also written into the generated accessor: index 223 reads the buffer, while 224
  // or a negative index gives zeros.
  EXPECT_TRUE(contains(model3.emission->text, "return index>=0 && index<224 ? u.c[index] : vec4(0.0); }"));
}

TEST(Glsl23Compile, EmittedProgramsCompile) {
  struct Case {
    const char* name;
    std::function<ShaderTokens()> program;
    std::function<void(Glsl23Options&)> configure;
    GlslStage stage;
  };
  const std::vector<Case> cases = {
      {"pixel3", pixel3, [](Glsl23Options&) {}, GlslStage::Fragment},
      {"pixel3_resident_mixed_receiver", pixel3,
       [](Glsl23Options& o) {
         // Both samplers are resident and s0 is also mixed-sign, so the two specialisations meet
         // on one sampler, together with the receiver output that includes normals.
         o.resident_sampler_mask = 0x3;
         o.mixed_sign_sampler_mask = 0x1;
         o.receiver_output = 2;
         o.authored_normal_varying_location = 12;
       },
       GlslStage::Fragment},
      {"pixel3_sun_thin", pixel3,
       [](Glsl23Options& o) {
         o.forward_sun = 1;
         o.thin_surface = 1;
       },
       GlslStage::Fragment},
      {"pixel3_winner", pixel3, [](Glsl23Options& o) { o.depth_winner = 1; }, GlslStage::Fragment},
      {"pixel2_shadow_fog", pixel2,
       [](Glsl23Options& o) {
         // Only s2 becomes a shadow sampler, so one program mixes a colour lookup with a depth
         // comparison. Compare the next case, which takes the soft shadow path for the same
         // sampler.
         o.shadow_sampler_mask = 0x4;
         o.fog_location = 12;
       },
       GlslStage::Fragment},
      {"pixel2_soft_shadow", pixel2,
       [](Glsl23Options& o) {
         o.shadow_sampler_mask = 0x4;
         o.soft_shadow = 1;
       },
       GlslStage::Fragment},
      {"vertex3", vertex3, [](Glsl23Options&) {}, GlslStage::Vertex},
      {"vertex3_reprojected", vertex3, [](Glsl23Options& o) { o.position_reprojection = 1; }, GlslStage::Vertex},
      {"vertex2_fog_authored", vertex2,
       [](Glsl23Options& o) {
         // Fog and the authored normal are separate varyings and need separate locations, here 13
         // and 14. Location 7 is for the incoming normal attribute. Each program is compiled
         // alone, so these numbers need not match those of the pixel cases.
         o.fog_location = 13;
         o.authored_normal_location = 7;
         o.authored_normal_varying_location = 14;
       },
       GlslStage::Vertex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Glsl23Options options;
    c.configure(options);
    const PreparedProgram23 prepared = prepared_from(c.program());
    const Glsl23Result first = emit_glsl23(prepared, options, false);
    // This has to be fatal, because the optional is dereferenced below. A refusal therefore ends
    // the whole test and the remaining cases are not run.
    ASSERT_TRUE(first.emission) << first.status.reason;
    // Emitting twice from the same prepared program shows that the text depends on the inputs
    // alone, not on state left by the first run.
    const Glsl23Result second = emit_glsl23(prepared, options, false);
    ASSERT_TRUE(second.emission);
    EXPECT_EQ(first.emission->text, second.emission->text);
    expect_compiles(first.emission->text, c.stage, c.name);
  }
}

}  // namespace
}  // namespace vorla::shader
