// GLSL of vertex modules on the 96-constant ABI: every program of the set
// compiles as a vertex stage with the real glslang and is written byte for
// byte the same from equal input; the text carries the interface, the numeric
// policies and the refusals the renderer relies on.

#include "runtime/shader/vertex/semantic_vertex96.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "runtime/shader/module_description.h"
#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/vertex/semantic_vertex_lowering.h"
#include "runtime/shader/vertex/vertex_exports.h"
#include "tests/shader/glsl_compile.h"
#include "tests/shader/vertex/vertex_test_shaders.h"

#if !defined(_WIN32)
#include "runtime/core/log.h"
#include "runtime/core/log_host_sink.h"
#endif

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;
using ir::shader::Module;

// One bit for each of the sixteen attributes v0 to v15, so no program is refused for a missing
// input.
constexpr uint16_t kAllAttributes = 0xFFFF;

// Set 0 and binding 2 appear literally in the expected GLSL of the tests below, so changing them
// here breaks those strings.
SemanticVertex96Options options_with(uint16_t attributes = kAllAttributes) {
  SemanticVertex96Options options;
  options.descriptor_set = 0;
  options.constants_binding = 2;
  options.available_attribute_mask = attributes;
  return options;
}

// A plain substring search: the expected pieces must match the generated text down to its spaces
// and line breaks.
bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The programs of the set, each written as code.
struct ProgramCase {
  // The name also becomes part of the gtest test name, so it may hold nothing but letters, digits
  // and underscores.
  const char* name;
  // Appends the instructions alone; import_program puts the version word before them and END after
  // them.
  std::function<void(ShaderTokens&)> write;
};

const std::vector<ProgramCase>& program_set() {
  // Built once and kept for the whole run, so the returned reference stays valid for the
  // parameterised suite and for import_named.
  static const std::vector<ProgramCase> programs = {
      {"Transform",
       [](ShaderTokens& vs) {
         // Five operations reading v0 to v3. The dot product writes r0.x alone, so the fog move
         // has to replicate x. Several tests below rely on these counts, masks and registers.
         vs.ins(op::kM4x4, {oPos(), src(kInput, 0), src(kConst, 0)})
             .ins(op::kMov, {dst(kColorOut, 0), src(kInput, 1)})
             .ins(op::kMov, {dst(kTexcoordOut, 0, kXy), src(kInput, 2)})
             .ins(op::kDp3, {dst(kTemp, 0, kX), src(kInput, 3), src(kConst, 4)})
             .ins(op::kMov, {dst(kRasterOut, kRasterFog), replicate(src(kTemp, 0), 0)});
       }},
      {"Arithmetic",
       [](ShaderTokens& vs) {
         // Each result feeds a later instruction, with a negated constant and a reversed swizzle
         // on the way. Only r8.x is written, so the last move replicates it.
         vs.ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)})
             .ins(op::kAdd, {dst(kTemp, 1), src(kTemp, 0), src(kConst, 1)})
             .ins(op::kMul, {dst(kTemp, 2), src(kTemp, 1), src(kConst, 2).modifier(kNegate)})
             .ins(op::kMad, {dst(kTemp, 3), src(kTemp, 2), src(kInput, 1), src(kTemp, 1)})
             .ins(kOpMin, {dst(kTemp, 4), src(kTemp, 3), src(kConst, 5)})
             .ins(kOpMax, {dst(kTemp, 5), src(kTemp, 4), swz(src(kConst, 6), 3, 2, 1, 0)})
             .ins(kOpSlt, {dst(kTemp, 6), src(kTemp, 5), src(kTemp, 0)})
             .ins(kOpSge, {dst(kTemp, 7), src(kTemp, 6), src(kTemp, 0)})
             .ins(op::kDp4, {dst(kTemp, 8, kX), src(kTemp, 7), src(kConst, 7)})
             .ins(op::kMov, {oPos(), src(kTemp, 0)})
             .ins(op::kMov, {dst(kTexcoordOut, 1), replicate(src(kTemp, 8), 0)});
       }},
      {"ScalarAndLighting",
       [](ShaderTokens& vs) {
         // The first four scalar operations each fill one component of r0 from the matching
         // component of v0, so r0 is complete before it is moved to the position.
         vs.ins(op::kRcp, {dst(kTemp, 0, kX), replicate(src(kInput, 0), 0)})
             .ins(kOpRsq, {dst(kTemp, 0, kY), replicate(src(kInput, 0), 1)})
             .ins(kOpExp, {dst(kTemp, 0, kZ), replicate(src(kInput, 0), 2)})
             .ins(kOpLog, {dst(kTemp, 0, kW), replicate(src(kInput, 0), 3)})
             .ins(kOpExpp, {dst(kTemp, 1), replicate(src(kInput, 0), 0)})
             .ins(kOpLogp, {dst(kTemp, 2), replicate(src(kInput, 0), 1)})
             .ins(kOpLit, {dst(kTemp, 3), src(kInput, 1)})
             .ins(kOpDst, {dst(kTemp, 4), src(kInput, 1), src(kInput, 2)})
             .ins(kOpFrc, {dst(kTemp, 5, kXy), src(kInput, 0)})
             .ins(op::kMov, {oPos(), src(kTemp, 0)})
             .ins(op::kMov, {dst(kTexcoordOut, 0), src(kTemp, 1)})
             .ins(op::kMov, {dst(kTexcoordOut, 1), src(kTemp, 2)})
             .ins(op::kMov, {dst(kTexcoordOut, 2), src(kTemp, 3)})
             .ins(op::kMov, {dst(kTexcoordOut, 3), src(kTemp, 4)})
             .ins(op::kMov, {dst(kTexcoordOut, 4, kXy), src(kTemp, 5)});
       }},
      {"Matrices",
       [](ShaderTokens& vs) {
         // The second digit of the opcode's name is the number of rows, and the write mask has one
         // component for each: m4x3 writes xyz from c0 to c2, m3x2 writes xy from c12 and c13. The
         // constant ranges do not overlap.
         vs.ins(kOpM4x3, {dst(kTemp, 0, kXyz), src(kInput, 0), src(kConst, 0)})
             .ins(kOpM3x4, {dst(kTemp, 1), src(kInput, 1), src(kConst, 4)})
             .ins(kOpM3x3, {dst(kTemp, 2, kXyz), src(kInput, 1), src(kConst, 8)})
             .ins(kOpM3x2, {dst(kTemp, 3, kXy), src(kInput, 1), src(kConst, 12)})
             .ins(op::kMov, {oPos(), src(kInput, 0)})
             .ins(op::kMov, {dst(kTexcoordOut, 0, kXyz), src(kTemp, 0)})
             .ins(op::kMov, {dst(kTexcoordOut, 1), src(kTemp, 1)})
             .ins(op::kMov, {dst(kTexcoordOut, 2, kXyz), src(kTemp, 2)})
             .ins(op::kMov, {dst(kTexcoordOut, 7, kXy), src(kTemp, 3)});
       }},
      {"RelativeAndPointSize",
       [](ShaderTokens& vs) {
         // a0.x is loaded first because the position and the matrix read constants relative to it.
         // The matrix uses bases 20 to 23, the last of which a later test looks for.
         vs.ins(op::kMov, {dst(kAddress, 0, kX), replicate(src(kInput, 1), 0)})
             .ins(op::kMov, {oPos(), src(kConst, 10).relative()})
             .ins(op::kM4x4, {dst(kTexcoordOut, 0), src(kInput, 0), src(kConst, 20).relative()})
             .ins(op::kMov, {dst(kRasterOut, kRasterPointSize), replicate(src(kInput, 2), 0)})
             .ins(op::kMov, {dst(kColorOut, 1), src(kInput, 1).modifier(kNegate)});
       }},
  };
  return programs;
}

std::shared_ptr<const Module> import_program(const ProgramCase& program) {
  ShaderTokens vs(kVs11);
  program.write(vs);
  vs.end();
  const VertexImportResult result = import_vs(vs);
  // This expectation does not stop the test, so the module may come back null and callers assert
  // on it before use.
  EXPECT_TRUE(result.status.ok) << program.name << ": " << result.status.reason;
  return result.module;
}

std::shared_ptr<const Module> import_named(const std::string& name) {
  for (const ProgramCase& program : program_set())
    if (name == program.name) return import_program(program);
  // A misspelt name is recorded as a failure and gives null, which the caller's assertion then
  // catches.
  ADD_FAILURE() << "no program " << name;
  return nullptr;
}

void expect_compiles(const std::string& source, const std::string& what) {
  const GlslCompile compiled = compile_glsl(source, GlslStage::Vertex);
  // The whole source is printed with the compiler's log, because the text is generated and cannot
  // be looked up elsewhere.
  EXPECT_TRUE(compiled.ok) << what << "\n" << compiled.log << "\n" << source;
}

// The compile check itself must be able to fail.
TEST(VertexGlslCompile, RefusesABrokenProgram) {
  const GlslCompile compiled =
      compile_glsl("#version 450\nvoid main(){gl_Position=undeclared;}\n", GlslStage::Vertex);
  EXPECT_FALSE(compiled.ok);
  EXPECT_TRUE(contains(compiled.log, "undeclared")) << compiled.log;
  // The same shader with a valid expression must pass; otherwise a compiler that refuses
  // everything would satisfy the checks above.
  EXPECT_TRUE(compile_glsl("#version 450\nvoid main(){gl_Position=vec4(0.0);}\n", GlslStage::Vertex).ok);
}

// The fixture holds no state; it is there to carry the program as the test's parameter.
class VertexProgramSet : public ::testing::TestWithParam<ProgramCase> {};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ProgramCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

TEST_P(VertexProgramSet, CompilesAndIsByteIdenticalForEqualInput) {
  // The program is imported twice so that the two modules are separate objects; text that depended
  // on an address or on leftover state would differ between them.
  const std::shared_ptr<const Module> first = import_program(GetParam());
  const std::shared_ptr<const Module> second = import_program(GetParam());
  ASSERT_TRUE(first && second);
  const SemanticVertex96Program a = emit_semantic_vertex96_glsl(*first, options_with(), false);
  const SemanticVertex96Program b = emit_semantic_vertex96_glsl(*second, options_with(), false);
  ASSERT_TRUE(a.status.ok) << a.status.reason;
  ASSERT_TRUE(b.status.ok) << b.status.reason;
  EXPECT_EQ(a.source, b.source);
  EXPECT_EQ(a.operation_count, first->operations.size());
  expect_compiles(a.source, GetParam().name);

  // With user clip planes the shader redeclares gl_PerVertex.
  SemanticVertex96Options clipped = options_with();
  clipped.user_clip = 1;
  // A set other than 0 shows that the number reaches both blocks: the clip block at binding 1 and
  // the constants at binding 2.
  clipped.descriptor_set = 3;
  const SemanticVertex96Program with_clip = emit_semantic_vertex96_glsl(*first, clipped, false);
  ASSERT_TRUE(with_clip.status.ok) << with_clip.status.reason;
  EXPECT_TRUE(contains(with_clip.source,
                       "layout(set=3,binding=1,std140) uniform VorlaUserClip {layout(offset=2112) vec4 planes[6];"
                       "uvec4 mask;} user_clip;\nout gl_PerVertex {vec4 gl_Position;float gl_PointSize;"
                       "float gl_ClipDistance[6];};\n"));
  EXPECT_TRUE(contains(with_clip.source, "layout(set=3,binding=2,std140) uniform VorlaVertexConstants"));
  expect_compiles(with_clip.source, std::string(GetParam().name) + " with user clip planes");
}

// The last argument turns each case into a readable test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Programs, VertexProgramSet, ::testing::ValuesIn(program_set()),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

TEST(SemanticVertex96, InterfaceOfTheProgram) {
  const std::shared_ptr<const Module> module = import_named("Transform");
  ASSERT_TRUE(module);
  // 0x000F offers exactly v0 to v3, the attributes Transform reads, so this is the smallest mask
  // that is accepted.
  const SemanticVertex96Program program = emit_semantic_vertex96_glsl(*module, options_with(0x000F), false);
  ASSERT_TRUE(program.status.ok) << program.status.reason;
  EXPECT_EQ(program.input_mask, 0x000F);
  // Colour 0 is written in full and colour 1 not at all. Likewise below, texture coordinate 0 has
  // xy alone, as its move was masked.
  EXPECT_EQ(program.color_export_masks, (std::array<uint8_t, 2>{kXyzw, 0}));
  EXPECT_EQ(program.texcoord_export_masks, (std::array<uint8_t, 8>{kXy, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(program.fog_written);
  EXPECT_FALSE(program.point_size_written);
  EXPECT_EQ(program.relative_addressing, 0);
  EXPECT_EQ(program.creator_argument, 0u);
  const std::string& text = program.source;
  // A result of 0 from rfind at position 0 means the text starts with this piece, so the order of
  // the header is fixed too. In std140 the 96 constants take 1536 bytes, which puts
  // clip_scale_bias at offset 1536, point_size at 1552 and depth_range at 1568.
  EXPECT_EQ(text.rfind("#version 450\nlayout(location=0) in vec4 v0;\nlayout(location=1) in vec4 v1;\n"
                       "layout(location=2) in vec4 v2;\nlayout(location=3) in vec4 v3;\n"
                       "layout(set=0,binding=2,std140) uniform VorlaVertexConstants {vec4 c[96];vec4 clip_scale_bias;"
                       "vec4 point_size;vec4 depth_range;} u;\n",
                       0),
            0u);
  // Attributes the program does not read are not declared.
  EXPECT_FALSE(contains(text, "in vec4 v4;"));
  EXPECT_TRUE(contains(text, "v[3]=v3;\n"));
  // The normal output is declared even though no normal register was chosen here.
  EXPECT_TRUE(contains(text, "layout(location=12) out vec3 authored_normal;\n"));
  // The output array follows a fixed order: position at 0, colours at 1 and 2, texture coordinates
  // from 3, fog at 11 and point size at 12. Texture coordinate 7 is therefore at 3 + 7 = 10.
  EXPECT_TRUE(contains(text, "vec4 oPos=vorla_output[0];\n"));
  EXPECT_TRUE(contains(text, "vorla_color0=vorla_output[1];vorla_color1=vorla_output[2];\n"));
  EXPECT_TRUE(contains(text, "vorla_texcoord[7]=vorla_output[10];\n"));
  EXPECT_TRUE(contains(text, "vorla_fog=vorla_output[11].x;\n"));
  EXPECT_FALSE(contains(text, "gl_ClipDistance"));
  // Colours are quantised to 8 bits, ties to even; fog is clamped only.
  EXPECT_TRUE(contains(text, "vorla_output[1]=roundEven(clamp(vorla_output[1],0.0,1.0)*255.0)/255.0;\n"));
  EXPECT_TRUE(contains(text, "vorla_output[11]=clamp(vorla_output[11],0.0,1.0);\n"));
  // The position must keep values outside 0 to 1; clamping it like fog would squash the geometry.
  EXPECT_FALSE(contains(text, "vorla_output[0]=clamp"));
  // The point size starts from the renderer's value and is clamped either way.
  EXPECT_TRUE(contains(text, "vorla_output[12]=vec4(u.point_size.x);\n"));
  // The y and z components of point_size are the lower and upper limits; x is the starting value
  // used when the program writes none.
  EXPECT_TRUE(contains(text, "gl_PointSize=clamp(vorla_output[12].x,u.point_size.y,u.point_size.z);\n"));
  // The three-component dot product reads xyz of both operands and changes r[0].x alone; the other
  // components keep their earlier values.
  EXPECT_TRUE(contains(text, "precise vec4 value=vec4(dot(a.xyz,b.xyz));\nr[0].x=value.x;\n"));
  // Transform defines no constants of its own, so the lookup needs no switch; the hand-written
  // module below has one.
  EXPECT_FALSE(contains(text, "switch(index)"));
  // The text has to end with the closing brace of a function, which a cut-off source would most
  // likely lack.
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

TEST(SemanticVertex96, NumericPoliciesOfTheImport) {
  const std::shared_ptr<const Module> module = import_named("RelativeAndPointSize");
  ASSERT_TRUE(module);
  const SemanticVertex96Program program = emit_semantic_vertex96_glsl(*module, options_with(), false);
  ASSERT_TRUE(program.status.ok) << program.status.reason;
  const std::string& text = program.source;
  EXPECT_TRUE(
      contains(text, "float vorla_rcp(float value){return value==0.0?uintBitsToFloat(0x7f7fffffu):1.0/value;}\n"));
  // Zero gives the largest finite float, 0x7f7fffff, and not infinity. The absolute value makes
  // negative input usable, since inversesqrt is undefined there: -4 gives 0.5.
  EXPECT_TRUE(contains(
      text, "float vorla_rsq(float value){return value==0.0?uintBitsToFloat(0x7f7fffffu):inversesqrt(abs(value));}\n"));
  // Zero gives the most negative finite float here. Negative input is taken by magnitude, so -8
  // gives 3.
  EXPECT_TRUE(contains(
      text, "float vorla_log(float value){return value==0.0?-uintBitsToFloat(0x7f7fffffu):log2(abs(value));}\n"));
  // NaN and infinities go to the lower bound, and so does an address outside it.
  EXPECT_TRUE(contains(text,
                       "int vorla_address(float value){if(isnan(value))return -65536;if(isinf(value))return "
                       "value>0.0?-65536:-65536;\nif(value<float(-65536) || value>float(65536))return -65536;\n"
                       "if(value<=float(-65536))return -65536;if(value>=float(65536))return 65536;"
                       "return int(floor(value));}\n"));
  // Both tests are needed: pow is undefined for a negative base, and a surface facing away from
  // the light, with x not above 0, gets no highlight.
  EXPECT_TRUE(contains(text, "float specular=value.x>0.0 && value.y>0.0?pow(value.y,power):0.0;"));
  // An index such as -1 or 96 reads as zero, so the array of 96 constants is never indexed out of
  // range.
  EXPECT_TRUE(contains(text, "if(index<0 || index>=96)return vec4(0.0);\nreturn u.c[index];}\n"));
  // The address is computed from v1.x through the helper above, so NaN and out-of-range values are
  // dealt with before a0 is used as an index.
  EXPECT_TRUE(contains(text, "{\nvec4 a=v[1].xxxx;\na0=vorla_address(a.x);\n}\n"));
  EXPECT_TRUE(contains(text, "vec4 a=vorla_relative_constant(10,a0).xyzw;\n"));
  // The fourth matrix row is base 20 + 3, read relative to the same a0 as the first.
  EXPECT_TRUE(contains(text, "vec4 m3=vorla_relative_constant(23,a0).xyzw;\n"));
  // The sign is applied after the swizzle, to the whole selected vector.
  EXPECT_TRUE(contains(text, "vec4 a=(-v[1].xyzw);\n"));
  // Point size is a scalar export, so x alone of slot 12 is written, although the source
  // replicates v2.x to all components.
  EXPECT_TRUE(contains(text, "vorla_output[12].x=value.x;\n"));
  EXPECT_TRUE(program.point_size_written);
  EXPECT_EQ(program.relative_addressing, 1);
}

TEST(SemanticVertex96, OtherPolicyBytesChangeTheHelpers) {
  const std::shared_ptr<const Module> imported = import_named("ScalarAndLighting");
  ASSERT_TRUE(imported);
  // The imported module is const and shared, so the policy fields are changed on a copy.
  Module module = *imported;
  // With these flags at zero the helpers lose their tests for zero, and `precise` disappears from
  // the text.
  module.numeric_flags = {0, 0, 0, 0, 0};
  // The lowest int needs the form (-2147483647-1): GLSL reads a minus sign as an operator on
  // 2147483648, which does not fit an int.
  module.address_min = INT32_MIN;
  module.address_max = 100;
  // With these modes the expected text sends NaN to the upper bound 100, positive infinity to 0
  // and negative infinity to the lower bound.
  module.numeric_modes = {1, 2, 0, 1};
  const SemanticVertex96Program program = emit_semantic_vertex96_glsl(module, options_with(), false);
  ASSERT_TRUE(program.status.ok) << program.status.reason;
  const std::string& text = program.source;
  EXPECT_TRUE(contains(text, "float vorla_rcp(float value){return 1.0/value;}\n"));
  EXPECT_TRUE(contains(text, "float vorla_log(float value){return log2(abs(value));}\n"));
  EXPECT_TRUE(contains(text,
                       "if(isnan(value))return 100;if(isinf(value))return value>0.0?0:(-2147483647-1);\n"
                       "if(value<=float((-2147483647-1)))return (-2147483647-1);"));
  // The early return for values outside the bounds is gone, so such values go straight on to the
  // comparisons with each bound.
  EXPECT_FALSE(contains(text, "|| value>float("));
  // The highlight now depends on x alone, so y is raised to at least 0 before pow, where a
  // negative base would be undefined.
  EXPECT_TRUE(contains(text, "float specular=value.x>0.0?pow(max(value.y,0.0),power):0.0;"));
  EXPECT_FALSE(contains(text, "precise "));
  expect_compiles(text, "policies off, lowest address bound");
}

TEST(SemanticVertex96, AuthoredNormal) {
  const std::shared_ptr<const Module> module = import_named("Transform");
  ASSERT_TRUE(module);
  SemanticVertex96Options options = options_with();
  options.normal_register = 3;
  // The basis takes three constants in a row, so 93 is the highest base that fits: it uses c93,
  // c94 and c95.
  options.normal_constant_base = 93;
  const SemanticVertex96Program program = emit_semantic_vertex96_glsl(*module, options, false);
  ASSERT_TRUE(program.status.ok) << program.status.reason;
  // The normal is set to zero first and replaced only if the determinant is finite and larger than
  // 1e-12 in magnitude, because the inverse of a singular matrix is undefined. An all-zero basis
  // thus leaves the normal at zero.
  EXPECT_TRUE(contains(program.source,
                       "authored_normal=vec3(0.0);\nmat3 normalBasis=mat3(u.c[93].xyz,u.c[94].xyz,"
                       "u.c[95].xyz);float normalDet=determinant(normalBasis);\nif(!isnan(normalDet) "
                       "&& !isinf(normalDet) && abs(normalDet)>1.e-12)authored_normal="
                       "inverse(normalBasis)*v3.xyz;\n}\n"));
  expect_compiles(program.source, "authored normal");

  // A register and base pair that switches the normal off without making the emitter refuse the
  // program.
  struct Off {
    uint32_t reg;
    uint32_t base;
  };
  // Base 94 would need c96, which is outside the array; register 16 is past v15; and the largest
  // 32-bit value checks that a huge register number is also treated as none.
  for (const Off off : {Off{3, 94}, Off{16, 0}, Off{0xFFFFFFFF, 10}}) {
    options.normal_register = off.reg;
    options.normal_constant_base = off.base;
    const SemanticVertex96Program without = emit_semantic_vertex96_glsl(*module, options, false);
    ASSERT_TRUE(without.status.ok) << off.reg << "/" << off.base;
    EXPECT_FALSE(contains(without.source, "normalBasis")) << off.reg << "/" << off.base;
  }

  // Register 5 is in range, but Transform does not read it. Unlike the pairs above, this is
  // refused and not quietly dropped.
  options.normal_register = 5;
  options.normal_constant_base = 0;
  const SemanticVertex96Program unread = emit_semantic_vertex96_glsl(*module, options, false);
  EXPECT_FALSE(unread.status.ok);
  EXPECT_STREQ(unread.status.reason, "normal semantic requires a used attribute");
  EXPECT_EQ(unread.status.code, DecodeReason::UnsupportedDeclaration);
}

// A module written by hand: position from a two-column matrix, one defined
// constant, no colour, texture, fog or point size output.
Module hand_description() {
  Module description;
  description.stage = ir::shader::kStageVertex;
  // With no temporaries the emitter still declares r[1], because GLSL has no arrays of length
  // zero, and its clearing loop runs no times.
  description.temporary_count = 0;
  description.uniform_rows = 96;
  description.address_count = 0;
  description.inputs = {InputRecord{0, kXy, kInputGeneric, 0, 0, 0, 1}};
  description.outputs = {OutputRecord{kOutputPosition, 0, kXyzw, kInitZero, kSaturateNone}};
  // The bits of 1.0, 0.0, a NaN and negative zero. NaN has no decimal form in GLSL, so the emitter
  // has to pass the bits through unchanged.
  description.literals = {ir::shader::Literal{0x3F800000u, 0u, 0xFFFFFFFFu, 0x80000000u}};
  // Constant 5 takes its value from literal 0. The matrix below reads c4 and c5, so its second row
  // meets this definition.
  description.uniform_overrides = {ConstantDefinition{5, 0}};
  ShaderOperation matrix;
  // Gives a value to the fields not set below; it has to run first, or it would overwrite them.
  init_shader_operation(matrix);
  matrix.opcode = static_cast<uint8_t>(OperationKind::Matrix);
  matrix.dest_storage = kDestinationOutput;
  matrix.dest_index = 0;
  matrix.dest_mask = kXy;
  matrix.operands[0].storage = kOperandInput;
  matrix.operands[1].storage = kOperandUniform;
  // The first row; the second follows at 4 + 1 = 5.
  matrix.operands[1].index = 4;
  matrix.arity = 2;
  // Two rows give two result components, which matches the mask xy; two columns mean that each dot
  // product uses xy of both operands.
  matrix.matrix_rows = 2;
  matrix.matrix_columns = 2;
  description.operations = {matrix};
  return description;
}

std::shared_ptr<const Module> build(const Module& description) {
  // The builder checks the description and returns a shared module; on failure the message is
  // printed and callers assert that the pointer is set.
  const ir::shader::ShaderModuleBuild built = ir::shader::build_shader_module(description, {4096, 1048576});
  EXPECT_TRUE(built.module) << built.diagnostic.message;
  return built.module;
}

TEST(SemanticVertex96, HandWrittenModuleWithoutOptionalOutputs) {
  const std::shared_ptr<const Module> module = build(hand_description());
  ASSERT_TRUE(module);
  const SemanticVertex96Program program = emit_semantic_vertex96_glsl(*module, options_with(0x0001), false);
  ASSERT_TRUE(program.status.ok) << program.status.reason;
  const std::string& text = program.source;
  // Each row becomes one dot product. The two components without a row are filled with 0.0 and
  // then masked out by the .xy write.
  EXPECT_TRUE(contains(text,
                       "vec4 m0=vorla_constant(4).xyzw;\nvec4 m1=vorla_constant(5).xyzw;\n"
                       "vec4 value=vec4(dot(a.xy,m0.xy),dot(a.xy,m1.xy),0.0,0.0);\n"
                       "vorla_output[0].xy=value.xy;\n"));
  // The defined constant is returned before the uniform array is read, so the renderer's c[5] has
  // no effect. 0x3F800000 appears as 1065353216.
  EXPECT_TRUE(contains(text,
                       "switch(index){\ncase 5:return uintBitsToFloat(uvec4(1065353216u,0u,4294967295u,"
                       "2147483648u));\n}\nreturn u.c[index];}\n"));
  EXPECT_TRUE(contains(text, "vec4 r[1];for(int n=0;n<0;++n)r[n]=vec4(0.0);\n"));
  // Without a point size output the renderer's value is used directly, but the limits still apply.
  EXPECT_TRUE(contains(text, "gl_PointSize=clamp(u.point_size.x,u.point_size.y,u.point_size.z);\n"));
  // An unwritten diffuse colour is opaque white, every other output zero.
  EXPECT_TRUE(contains(text, "vorla_color0=vec4(1.0);vorla_color1=vec4(0.0);\n"));
  EXPECT_TRUE(contains(text, "vorla_texcoord[0]=vec4(0.0);\n"));
  // The stand-alone vec4(0.0) takes the place of an output slot the module lacks, so the .x after
  // it works for both cases.
  EXPECT_TRUE(contains(text, "vorla_fog=vec4(0.0).x;\n"));
  EXPECT_EQ(program.input_mask, 0x0001);
  EXPECT_FALSE(program.fog_written);
  expect_compiles(text, "hand-written module");

  // Nothing written as position: oPos reads zero.
  Module no_position = *module;
  // The copy's single output becomes a colour but keeps its place in the list, so colour 0 is read
  // from vorla_output[0]: the slot follows the list and not the role.
  no_position.outputs[0].role = kOutputColor;
  const SemanticVertex96Program zero = emit_semantic_vertex96_glsl(no_position, options_with(), false);
  ASSERT_TRUE(zero.status.ok);
  EXPECT_TRUE(contains(zero.source, "vec4 oPos=vec4(0.0);\n"));
  EXPECT_TRUE(contains(zero.source, "vorla_color0=vorla_output[0];"));
  expect_compiles(zero.source, "module without position");
}

TEST(SemanticVertex96, Refusals) {
  Module description = hand_description();
  // One row more than the 96 of the ABI. The builder accepts it, so the refusal below comes from
  // the emitter.
  description.uniform_rows = 97;
  const std::shared_ptr<const Module> wide = build(description);
  ASSERT_TRUE(wide);
  const SemanticVertex96Program too_wide = emit_semantic_vertex96_glsl(*wide, options_with(), false);
  EXPECT_FALSE(too_wide.status.ok);
  EXPECT_STREQ(too_wide.status.reason, "module uniform extent exceeds selected96 ABI");
  EXPECT_EQ(too_wide.status.code, DecodeReason::UnsupportedDeclaration);
  EXPECT_EQ(too_wide.status.offset, 0u);
  // A refusal carries no partial text.
  EXPECT_TRUE(too_wide.source.empty());

  const std::shared_ptr<const Module> transform = import_named("Transform");
  ASSERT_TRUE(transform);
  // 0x000D is binary 1101: v1 is missing from the layout although Transform reads it for the
  // colour.
  const SemanticVertex96Program missing = emit_semantic_vertex96_glsl(*transform, options_with(0x000D), false);
  EXPECT_FALSE(missing.status.ok);
  EXPECT_STREQ(missing.status.reason, "semantic attribute absent from selected input layout");

  Module unknown_kind = *transform;
  // Operation 1 is the plain move to colour 0. Changing its kind on a copy skips the builder and
  // leads straight to the lowering's refusal.
  unknown_kind.operations[1].opcode = static_cast<uint8_t>(OperationKind::Dot2);
  const SemanticVertex96Program no_emission = emit_semantic_vertex96_glsl(unknown_kind, options_with(), false);
  EXPECT_FALSE(no_emission.status.ok);
  EXPECT_STREQ(no_emission.status.reason, "sealed operation has no selected vector emission");
  EXPECT_EQ(no_emission.status.code, DecodeReason::UnsupportedDeclaration);
  // The count is reported even when the program is refused.
  EXPECT_EQ(no_emission.operation_count, transform->operations.size());

  Module fragment = *transform;
  // The stage is checked by the lowering itself, which is called directly here without the emitter
  // around it.
  fragment.stage = ir::shader::kStageFragment;
  const SemanticVertexLowering lowered = lower_semantic_vertex_body(fragment, kSemanticVertexByteLimit, false);
  EXPECT_FALSE(lowered.status.ok);
  EXPECT_STREQ(lowered.status.reason, "fragment module cannot enter the selected vertex ABI");
}

TEST(SemanticVertexLowering, ByteLimitCoversPreludeAndBody) {
  const std::shared_ptr<const Module> module = import_named("ScalarAndLighting");
  ASSERT_TRUE(module);
  const SemanticVertexLowering full = lower_semantic_vertex_body(*module, kSemanticVertexByteLimit, false);
  ASSERT_TRUE(full.status.ok);
  // The limit applies to both parts together, so the exact total has to be measured first.
  const size_t total = full.prelude.size() + full.body.size();
  // The limit is inclusive: a source of exactly this size passes and its text is unchanged.
  const SemanticVertexLowering exact = lower_semantic_vertex_body(*module, total, false);
  EXPECT_TRUE(exact.status.ok);
  EXPECT_EQ(exact.prelude + exact.body, full.prelude + full.body);
  // One byte too few cuts at the very end; the second limit leaves room for the prelude and ten
  // bytes of body, so the refusal comes early in the body.
  for (const size_t limit : {total - 1, full.prelude.size() + 10}) {
    const SemanticVertexLowering cut = lower_semantic_vertex_body(*module, limit, false);
    EXPECT_FALSE(cut.status.ok) << limit;
    EXPECT_STREQ(cut.status.reason, "semantic vertex source exceeds selected byte limit");
    EXPECT_EQ(cut.status.code, DecodeReason::UnsupportedDeclaration);
  }
}

// The longest programs the import admits can outgrow the source budget; the
// lowering's refusal reaches the emitter's caller unchanged.
TEST(SemanticVertex96, LongestProgramsMeetTheSourceBudget) {
  ShaderTokens vs(kVs11);
  // a0 is set first because each matrix below reads its four rows relative to it.
  vs.ins(op::kMov, {dst(kAddress, 0, kX), replicate(src(kInput, 1), 0)});
  // With the first and last moves this makes 4094 + 2 = 4096 operations. Each matrix expands into
  // several lines of text, so the source outgrows its limit although the import accepts the
  // program.
  for (int i = 0; i < 4094; ++i) vs.ins(op::kM4x4, {dst(kTexcoordOut, 0), src(kInput, 0), src(kConst, 20).relative()});
  vs.ins(op::kMov, {oPos(), src(kInput, 0)}).end();
  const VertexImportResult imported = import_vs(vs);
  ASSERT_TRUE(imported.status.ok) << imported.status.reason;
  ASSERT_EQ(imported.module->operations.size(), 4096u);
  const SemanticVertex96Program program = emit_semantic_vertex96_glsl(*imported.module, options_with(), false);
  EXPECT_FALSE(program.status.ok);
  EXPECT_EQ(program.status.code, DecodeReason::UnsupportedDeclaration);
  EXPECT_STREQ(program.status.reason, "semantic vertex source exceeds selected byte limit");
  EXPECT_TRUE(program.source.empty());
  // The count is still the module's full one, although the source is empty.
  EXPECT_EQ(program.operation_count, 4096u);
}

TEST(SemanticVertexExports, WrittenAndDefinedTables) {
  const std::shared_ptr<const Module> module = import_named("Transform");
  ASSERT_TRUE(module);
  // `written` covers what instructions store, `defined` below also what initialisation fills.
  // Colour 1 is 0 in the first and xyzw in the second.
  const VertexExportSummary written = vertex_exports_written(*module);
  EXPECT_EQ(written.position_mask, kXyzw);
  EXPECT_EQ(written.color_masks, (std::array<uint8_t, 2>{kXyzw, 0}));
  EXPECT_EQ(written.texcoord_masks[0], kXy);
  EXPECT_EQ(written.fog_mask, kX);
  EXPECT_EQ(written.point_size_mask, 0);
  // The dot product reads three components, so w of v3 is not counted although the operand's
  // swizzle names it.
  EXPECT_EQ(written.input_masks[3], kXyz);
  EXPECT_EQ(written.input_masks[4], 0);
  // Every output of an imported module is initialised, so all are defined.
  const VertexExportSummary defined = vertex_exports_defined(*module);
  EXPECT_EQ(defined.color_masks, (std::array<uint8_t, 2>{kXyzw, kXyzw}));
  EXPECT_EQ(defined.texcoord_masks[7], kXyzw);
  // Point size is a scalar, so even when it is defined it has x alone.
  EXPECT_EQ(defined.point_size_mask, kX);
  EXPECT_EQ(summarize_vertex_exports(*module, kExportsDefined), defined);

  // Texture coordinate 7 is at output index 10, which is also its slot in the GLSL array; there is
  // no coordinate 8, and the lookup says so with a marker value.
  EXPECT_EQ(find_module_output(*module, kOutputTexcoord, 7), 10);
  EXPECT_EQ(find_module_output(*module, kOutputTexcoord, 8), kNoModuleOutput);
  EXPECT_EQ(semantic_output_ref(*module, kOutputFog, 0), "vorla_output[11]");
  // A vertex module has no depth output, so the reference turns into a zero vector that can be
  // used in an expression as it is.
  EXPECT_EQ(semantic_output_ref(*module, kOutputDepth, 0), "vec4(0.0)");
}

TEST(GlslText, NumbersAreExactDecimalsWithoutLocale) {
  // The lowest value is written as a sum because its digits alone do not fit an int literal; the
  // next higher values need no such form.
  EXPECT_EQ(glsl_int_literal(INT32_MIN), "(-2147483647-1)");
  EXPECT_EQ(glsl_int_literal(INT32_MAX), "2147483647");
  EXPECT_EQ(glsl_int_literal(-65536), "-65536");
  EXPECT_EQ(glsl_int_literal(0), "0");
  EXPECT_EQ(glsl_uvec4_literal({0x7F7FFFFFu, 0u, 0x80000000u, 0xFFFFFFFFu}),
            "uintBitsToFloat(uvec4(2139095039u,0u,2147483648u,4294967295u))");
  // Bits 0 to 3 stand for x, y, z and w, so 0xB, binary 1011, gives x, y and w.
  EXPECT_EQ(write_mask_letters(0xB), "xyw");
  EXPECT_EQ(write_mask_letters(0x4), "z");
  GlslText text;
  // No grouping marks may appear in 1234567, and the 16-bit zero must come out as a digit; it runs
  // directly into the 64-bit maximum that follows.
  text << "c[" << uint32_t{1234567} << "]" << uint16_t{0} << uint64_t{UINT64_MAX};
  EXPECT_EQ(text.str(), "c[1234567]018446744073709551615");
}

#if !defined(_WIN32)
TEST(SemanticVertex96, LogsOneLinePerOutcome) {
  const std::shared_ptr<const Module> module = import_named("Transform");
  ASSERT_TRUE(module);
  // The debug line of a successful emission is recorded only at a high enough log level.
  ASSERT_TRUE(set_log_level_no_save(4));
  // Lines left by earlier tests would upset the count of three below.
  clear_host_log_lines();
  const SemanticVertex96Program ok = emit_semantic_vertex96_glsl(*module, options_with(), true);
  // The last argument turns logging on; the other tests pass false and stay silent.
  emit_semantic_vertex96_glsl(*module, options_with(0x0001), true);
  Module fragment = *module;
  fragment.stage = ir::shader::kStageFragment;
  emit_semantic_vertex96_glsl(fragment, options_with(), true);
  const std::vector<std::string> lines = host_log_lines();
  // The level is lowered before the assertions, since a failed ASSERT leaves the test at once and
  // would skip it.
  set_log_level_no_save(2);
  ASSERT_EQ(lines.size(), 3u);
  // The inputs are those the program reads, 000f, and not the ffff that the options offered.
  EXPECT_EQ(lines[0], "[DEBUG] semantic vertex96: operations=5 inputs=000f bytes=" + std::to_string(ok.source.size()));
  EXPECT_EQ(lines[1], "[ERROR] semantic vertex96: semantic attribute absent from selected input layout");
  // The lowering logs this refusal itself and the emitter adds no second line, which is why three
  // calls give three lines.
  EXPECT_EQ(lines[2], "[ERROR] semantic vertex lowering: fragment module cannot enter the selected vertex ABI");
}
#endif

}  // namespace
}  // namespace vorla::shader
