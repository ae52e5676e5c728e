// Preparation of model 2/3 programs: the semantic rules, structured control
// flow, subroutine calls and their budgets, and the pixel 1.x path.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/shader/model23/prepared_program.h"
#include "runtime/shader/token_decoder.h"
#include "tests/shader/token_builder.h"

#if !defined(_WIN32)
#include "runtime/core/log.h"
#include "runtime/core/log_host_sink.h"
#endif

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

namespace op23 {
inline constexpr uint16_t kCallnz = 26, kRet = 28, kElse = 42, kEndif = 43, kBreak = 44, kTexld = 66, kTexldl = 95,
                          kSub = 3;
}  // namespace op23

constexpr uint32_t kXy = 3, kXyz = 7;
constexpr uint16_t kSlt = 12;
constexpr uint32_t kUsagePosition = 0, kUsageTexcoord = 5;

Prepared23Result prepare(const ShaderTokens& tokens) { return prepare_program23(tokens.data(), tokens.size(), false); }

// vs_3_0 declaring v0 and the position output o0.
ShaderTokens vs3() {
  // The stream is returned without its end token, so the caller can append a body and must finish
  // with end(). The two declarations take instruction indexes 0 and 1.
  ShaderTokens program(vs(3, 0));
  program.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kTexcoordOut, 0)});
  return program;
}

// These helpers append one instruction and return the same builder by reference, so a call can be
// chained or its result ignored.
ShaderTokens& if_b0(ShaderTokens& t) { return t.ins2(op::kIf, {src(kConstBool, 0)}); }
ShaderTokens& endif(ShaderTokens& t) { return t.ins2(op23::kEndif, {}); }
ShaderTokens& ret(ShaderTokens& t) { return t.ins2(op23::kRet, {}); }
ShaderTokens& label(ShaderTokens& t, uint32_t n) { return t.ins2(op::kLabel, {src(kLabel, n)}); }
ShaderTokens& call(ShaderTokens& t, uint32_t n) { return t.ins2(op::kCall, {src(kLabel, n)}); }
// Reads all of v0 and writes all of o0, which is where the 0xF masks in ControlRecordsAndFunctions
// come from.
ShaderTokens& write_position(ShaderTokens& t) { return t.ins2(op::kMov, {dst(kTexcoordOut, 0), src(kInput, 0)}); }

// A chain main -> l1 -> l2 ... -> l`depth`.
ShaderTokens call_chain(unsigned depth) {
  // The depth counts calls, not functions: a depth of 4 means main and four subroutines. Each
  // label calls the next higher one, which is defined later, so the chain does not break the rule
  // against backward calls.
  ShaderTokens t = vs3();
  write_position(t);
  call(t, 1);
  ret(t);
  for (unsigned n = 1; n <= depth; ++n) {
    label(t, n);
    // The last label makes no call; its target would not exist.
    if (n < depth) call(t, n + 1);
    ret(t);
  }
  return t.end();
}

ShaderTokens nested_ifs(unsigned depth) {
  ShaderTokens t = vs3();
  // All blocks are opened before any is closed, so the write sits at the full depth. The table
  // uses 64 as the deepest accepted nesting and 65 as the first refused.
  for (unsigned n = 0; n < depth; ++n) if_b0(t);
  write_position(t);
  for (unsigned n = 0; n < depth; ++n) endif(t);
  return t.end();
}

struct AnalysisCase {
  const char* name;
  // A builder and not a finished stream, so the tokens are made only when the row runs.
  std::function<ShaderTokens()> program;
  DecodeReason code;  // None: accepted
  const char* reason;
};

const std::vector<AnalysisCase>& analysis_cases() {
  // Limits are tested in pairs, with the last accepted value next to the first refused one. Most
  // other rows break a single rule and keep the rest of the program valid, since preparation
  // reports one reason and an earlier fault would hide the intended one.
  static const std::vector<AnalysisCase> cases = {
      {"Nesting64", [] { return nested_ifs(64); }, DecodeReason::None, ""},
      {"Nesting65", [] { return nested_ifs(65); }, DecodeReason::ControlFlowLimit,
       "structured nesting exceeds compiler budget"},
      {"CallDepth4", [] { return call_chain(4); }, DecodeReason::None, ""},
      {"CallDepth5", [] { return call_chain(5); }, DecodeReason::ControlFlowLimit,
       "transitive shader call/control depth exceeds compiler budget"},
      {"BackwardCall",
       [] {
         ShaderTokens t = vs3();
         write_position(t);
         call(t, 1);
         ret(t);
         label(t, 1);
         ret(t);
         label(t, 2);
         // Label 1 is already defined above this call. There is no cycle, but a callee has to come
         // after its caller, so the call is refused.
         call(t, 1);
         ret(t);
         return t.end();
       },
       DecodeReason::InvalidControlFlow, "backward or recursive shader call"},
      {"RecursiveCall",
       [] {
         ShaderTokens t = vs3();
         write_position(t);
         call(t, 1);
         ret(t);
         label(t, 1);
         // A function that calls itself falls under the same rule, because its target does not lie
         // after the caller.
         call(t, 1);
         ret(t);
         return t.end();
       },
       DecodeReason::InvalidControlFlow, "backward or recursive shader call"},
      {"ElseElse",
       [] {
         ShaderTokens t = vs3();
         if_b0(t);
         write_position(t);
         // The first ELSE takes the only place the IF has for one, so the second finds no IF still
         // waiting.
         t.ins2(op23::kElse, {}).ins2(op23::kElse, {});
         endif(t);
         return t.end();
       },
       DecodeReason::InvalidControlFlow, "ELSE requires one unmatched IF"},
      {"EndifClosesLoop",
       [] {
         ShaderTokens t = vs3();
         t.ins2(op::kLoop, {loop_counter(), src(kConstInt, 0)});
         write_position(t);
         // The innermost open block is the loop, which only an ENDLOOP can close.
         endif(t);
         return t.end();
       },
       DecodeReason::InvalidControlFlow, "control-flow blocks straddle or mismatch"},
      {"UnclosedBlock",
       [] {
         ShaderTokens t = vs3();
         if_b0(t);
         write_position(t);
         // The stream ends while the IF is still open.
         return t.end();
       },
       DecodeReason::InvalidControlFlow, "control-flow block is not closed"},
      {"BreakOutsideLoop",
       [] {
         ShaderTokens t = vs3();
         write_position(t);
         t.ins2(op23::kBreak, {});
         return t.end();
       },
       DecodeReason::InvalidControlFlow, "BREAK is outside a loop or REP"},
      {"SubroutineWithoutRet",
       [] {
         ShaderTokens t = vs3();
         write_position(t);
         // Main is completed here so that the label is well placed. Only the subroutine is left
         // without its RET, which is an error there though not in main.
         ret(t);
         label(t, 1);
         t.ins2(op::kMov, {dst(kTemp, 0), src(kInput, 0)});
         return t.end();
       },
       DecodeReason::InvalidControlFlow, "subroutine has no RET"},
      {"MisplacedLabel",
       [] {
         ShaderTokens t = vs3();
         write_position(t);
         // The label comes before main's RET, so main is not yet complete when the new function
         // starts.
         label(t, 1);
         ret(t);
         return t.end();
       },
       DecodeReason::InvalidControlFlow, "label must follow a completed function"},
      {"CentroidConflict",
       [] {
         ShaderTokens t(ps(3, 0));
         // The masks 0x3 and 0xC do not overlap, but both belong to v0. The two halves of one
         // register must agree on centroid, and only the second asks for it.
         t.ins2(op::kDcl, {dcl_usage(kUsageTexcoord), dst(kInput, 0, kXy)})
             .ins2(op::kDcl, {dcl_usage(kUsageTexcoord, 1), dst(kInput, 0, 0xC).centroid()})
             .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kInput, 0)});
         return t.end();
       },
       DecodeReason::InvalidDeclaration, "packed pixel input declarations disagree on centroid interpolation"},
      {"PackedDisjointMasks",
       [] {
         ShaderTokens t(ps(3, 0));
         // The same packing as in CentroidConflict without the modifier, which shows that sharing
         // a register is accepted in itself.
         t.ins2(op::kDcl, {dcl_usage(kUsageTexcoord), dst(kInput, 0, kXy)})
             .ins2(op::kDcl, {dcl_usage(kUsageTexcoord, 1), dst(kInput, 0, 0xC)})
             .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kInput, 0)});
         return t.end();
       },
       DecodeReason::None, ""},
      {"DefTwice",
       [] {
         ShaderTokens t(ps(2, 0));
         // Both definitions hold the same values. Repeating the register is enough for a refusal,
         // whatever the contents.
         t.ins2(op::kDef, {dst(kConst, 5), 0, 0, 0, 0})
             .ins2(op::kDef, {dst(kConst, 5), 0, 0, 0, 0})
             .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kConst, 5)});
         return t.end();
       },
       DecodeReason::InvalidOperand, "float constant defined twice"},
      {"DefAfterCode",
       [] {
         ShaderTokens t(ps(2, 0));
         // The definition is valid in itself and is refused only because the mov stands before it.
         t.ins2(op::kMov, {dst(kPixelColorOut, 0), src(kConst, 5)}).ins2(op::kDef, {dst(kConst, 5), 0, 0, 0, 0});
         return t.end();
       },
       DecodeReason::InvalidOperand, "constant definitions must precede executable code"},
      {"TexldlInModel2",
       [] {
         ShaderTokens t(ps(2, 1));
         // Sampler and coordinate are both declared, so the opcode is the only thing left to
         // object to. The minor version of 1 does not unlock it.
         t.ins2(op::kDcl, {dcl_texture(2), dst(kSampler, 0)})
             .ins2(op::kDcl, {0x80000000u, dst(kTexture, 0)})
             .ins2(op23::kTexldl, {dst(kTemp, 0), src(kTexture, 0), src(kSampler, 0)})
             .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kTemp, 0)});
         return t.end();
       },
       DecodeReason::UnsupportedOpcode, "instruction requires shader model 3"},
      {"LoopInPs2x",
       [] {
         ShaderTokens t(ps(2, 1));
         // Compare LoopInVs2x: the same loop is accepted in a vertex shader of this version, so
         // the rule depends on the stage as well as on the model.
         t.ins2(op::kLoop, {loop_counter(), src(kConstInt, 0)})
             .ins2(op::kEndLoop, {})
             .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kConst, 0)});
         return t.end();
       },
       DecodeReason::UnsupportedOpcode, "instruction requires shader model 3"},
      {"LoopInVs2x",
       [] {
         ShaderTokens t(vs(2, 1));
         t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
             .ins2(op::kLoop, {loop_counter(), src(kConstInt, 0)})
             .ins2(op::kEndLoop, {})
             .ins2(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)});
         return t.end();
       },
       DecodeReason::None, ""},
      {"UndeclaredInputRead",
       [] {
         ShaderTokens t(vs(2, 0));
         // Only v0.xy is declared, while the mov reads four components, so z and w are undeclared.
         // Reads are checked per component, not per register.
         t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0, kXy)})
             .ins2(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)});
         return t.end();
       },
       DecodeReason::InvalidDeclaration, "read of undeclared input components"},
      {"UndeclaredSampler",
       [] {
         ShaderTokens t(ps(2, 0));
         // The coordinate register is declared so that the missing declaration of s1 is the only
         // fault.
         t.ins2(op::kDcl, {0x80000000u, dst(kTexture, 0)})
             .ins2(op23::kTexld, {dst(kTemp, 0), src(kTexture, 0), src(kSampler, 1)})
             .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kTemp, 0)});
         return t.end();
       },
       DecodeReason::InvalidDeclaration, "sample uses an undeclared sampler"},
      {"VertexInstructionInPixelShader",
       [] {
         ShaderTokens t(ps(2, 0));
         t.ins2(kSlt, {dst(kTemp, 0), src(kConst, 0), src(kConst, 1)});
         return t.end();
       },
       DecodeReason::UnsupportedOpcode, "vertex instruction in pixel shader"},
      {"MatrixDestinationMask",
       [] {
         ShaderTokens t(vs(2, 0));
         // m4x4 produces four components and the mask xyz keeps three. The mask cannot be used to
         // drop part of a matrix result.
         t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
             .ins2(op::kM4x4, {dst(kRasterOut, 0, kXyz), src(kInput, 0), src(kConst, 0)});
         return t.end();
       },
       DecodeReason::InvalidOperand, "matrix destination mask must match result size"},
  };
  return cases;
}

TEST(Program23Analysis, RulesAndBudgets) {
  for (const AnalysisCase& c : analysis_cases()) {
    SCOPED_TRACE(c.name);
    const ShaderTokens tokens = c.program();
    const DecodedShaderProgram decoded =
        decode_shader_program(tokens.data(), tokens.size(), false, DecodeMode::Analysis);
    EXPECT_TRUE(decoded.status.ok) << decoded.status.reason;
    // A row that does not decode is already reported, and its later checks would say nothing more.
    if (!decoded.status.ok) continue;
    const Prepared23Result result = prepare(tokens);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_STREQ(result.status.reason, c.reason);
  }
}

TEST(Program23Analysis, FailureTokenIsTheOpcode) {
  ShaderTokens t = vs3();
  write_position(t);
  // Placed right after a mov, this label starts a function before main has ended, which is the
  // failure to be located.
  label(t, 1);
  ret(t);
  t.end();
  const Prepared23Result result = prepare(t);
  ASSERT_FALSE(result.status.ok);
  // 0x1E is 30, the label opcode. The status gives the opcode without the length bits, while the
  // offset is an index into the token stream; there the low 16 bits have to be masked out before
  // comparing.
  EXPECT_EQ(result.status.token, 0x1Eu);
  EXPECT_EQ(t.tokens()[result.status.offset] & 0xFFFF, 0x1Eu);
}

TEST(Program23Analysis, ControlRecordsAndFunctions) {
  ShaderTokens t = vs3();
  // The numbers on the right are instruction indexes. The two declarations from vs3() take 0 and
  // 1, and the checks below use these indexes, so inserting an instruction shifts them all.
  write_position(t);                                       // 2
  if_b0(t);                                                // 3
  t.ins2(op::kLoop, {loop_counter(), src(kConstInt, 1)});  // 4
  t.ins2(op23::kBreak, {});                                // 5
  t.ins2(op::kEndLoop, {});                                // 6
  t.ins2(op23::kElse, {});                                 // 7
  call(t, 3);                                              // 8
  endif(t);                                                // 9
  ret(t);                                                  // 10
  label(t, 3);                                             // 11
  t.ins2(op::kMov, {dst(kTemp, 0), src(kConst, 2)});       // 12
  ret(t);                                                  // 13
  t.end();
  const Prepared23Result result = prepare(t);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  const std::vector<ControlRecord23>& c = result.prepared.control;
  ASSERT_EQ(c.size(), 14u);
  // The IF at 3 points to its ENDIF as partner and to the ELSE as alternative. The ELSE also names
  // the ENDIF, and the ENDIF points back to the IF.
  EXPECT_EQ(c[3].partner, 9);
  EXPECT_EQ(c[3].alternative, 7);
  EXPECT_EQ(c[7].partner, 9);
  EXPECT_EQ(c[9].partner, 3);
  EXPECT_EQ(c[4].partner, 6);
  // The BREAK leaves the loop that starts at 4 and continues after its ENDLOOP: 6 + 1 = 7. Its
  // depth of 2 counts the IF and the loop around it.
  EXPECT_EQ(c[5].target, 7);
  EXPECT_EQ(c[5].loop, 4);
  EXPECT_EQ(c[5].depth, 2);
  // A call targets the first instruction after the label, here 11 + 1 = 12, not the label itself.
  EXPECT_EQ(c[8].target, 12);
  // Functions are numbered in order of appearance, so the body of label 3 belongs to function 1.
  EXPECT_EQ(c[12].function, 1);
  const std::vector<FunctionRecord23>& f = result.prepared.functions;
  ASSERT_EQ(f.size(), 2u);
  // The end is one past the RET: main returns at 10 and ends at 11, and the subroutine returns at
  // 13 and ends at 14.
  EXPECT_EQ(f[0].end, 11);
  // Main reaches one level of calls, and its deepest block is the loop inside the IF, which makes
  // the control depth 2.
  EXPECT_EQ(f[0].call_depth, 1);
  EXPECT_EQ(f[0].control_depth, 2);
  EXPECT_EQ(f[1].first, 12);
  EXPECT_EQ(f[1].end, 14);
  EXPECT_EQ(f[1].label, 3);
  // Register c2 is read only in the subroutine, so the summary covers the whole program and not
  // just main.
  EXPECT_TRUE(result.prepared.interface.float_constants_read.test(2));
  EXPECT_EQ(result.prepared.interface.input_read[0], 0xF);
  EXPECT_EQ(result.prepared.interface.output_written[0], 0xF);
  // This is a bit mask, not a count: reading i1 sets 1 << 1 = 2.
  EXPECT_EQ(result.prepared.interface.integer_constants_read, 2);
}

TEST(Program23Analysis, MainWithoutRetEndsAtTheLastInstruction) {
  ShaderTokens t = vs3();
  write_position(t).end();
  const Prepared23Result result = prepare(t);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  // With no RET, main runs to the end of the instructions. The end token is not one of them, so
  // two declarations and a mov give 3.
  EXPECT_EQ(result.prepared.functions.at(0).end, result.prepared.program.instructions.size());
}

TEST(Program23Analysis, Pixel1xTakesTheImportSummary) {
  ShaderTokens p(ps1(1));
  // Model 1 has no sampler declarations, and the tex instruction names only t0. The sampler, its
  // type and the coordinate components below are all derived from that one instruction.
  p.ins(op::kDef, {dst(kConst, 2), 1, 2, 3, 4})
      .ins(op::kTex, {dst(kTexture, 0)})
      .ins(op::kMad, {dst(kTemp, 0), src(kTexture, 0), src(kConst, 2), src(kInput, 0)})
      .end();
  const Prepared23Result result = prepare(p);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  const Program23Interface& io = result.prepared.interface;
  EXPECT_EQ(io.samplers_read, 1);
  // The type defaults to 2D, which reads two coordinate components, hence the 0x3 that follows.
  EXPECT_EQ(io.sampler_types[0], kSamplerType2d);
  EXPECT_EQ(io.texture_read[0], 0x3);
  EXPECT_EQ(io.input_read[0], 0xF);
  EXPECT_EQ(io.pixel_color_written[0], 0xF);
  EXPECT_EQ(io.texld_used, 1);
  EXPECT_TRUE(io.float_constants_read.test(2));
  ASSERT_EQ(result.prepared.definitions.size(), 1u);
  // The definition keeps the raw words, so 1 to 4 come back as the same bit patterns without
  // conversion to float.
  EXPECT_EQ(result.prepared.definitions[0].words, (std::array<uint32_t, 4>{1, 2, 3, 4}));

  // Bit 0 of the second argument makes sampler 0 a cube. A cube lookup needs xyz, so the
  // coordinate mask grows from 0x3 to 0x7.
  const Specialized23Interface cube = specialize_program23_samplers(result.prepared, 1, 0, 0);
  ASSERT_TRUE(cube.status.ok) << cube.status.reason;
  EXPECT_EQ(cube.interface.sampler_types[0], kSamplerTypeCube);
  EXPECT_EQ(cube.interface.texture_read[0], 0x7);
}

TEST(Program23Analysis, DepthSpecialisationOfModel2Samplers) {
  ShaderTokens t(ps(2, 0));
  // A 2D and a cube sampler share the coordinate t0, so its read mask is the union of both needs:
  // 0x3 | 0x7 = 0x7.
  t.ins2(op::kDcl, {dcl_texture(2), dst(kSampler, 0)})
      .ins2(op::kDcl, {dcl_texture(3), dst(kSampler, 1)})
      .ins2(op::kDcl, {0x80000000u, dst(kTexture, 0)})
      .ins2(op23::kTexld, {dst(kTemp, 0), src(kTexture, 0), src(kSampler, 0)})
      .ins2(op23::kTexld, {dst(kTemp, 1), src(kTexture, 0), src(kSampler, 1)})
      .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kTemp, 0)})
      .end();
  const Prepared23Result result = prepare(t);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_EQ(result.prepared.interface.texture_read[0], 0x7);  // a cube reads xyz
  // The last argument is the depth mask. A value of 1 picks s0, which is 2D and accepted, while 2
  // picks s1, the cube, and is refused.
  const Specialized23Interface depth = specialize_program23_samplers(result.prepared, 0, 0, 1);
  ASSERT_TRUE(depth.status.ok) << depth.status.reason;
  const Specialized23Interface cube_depth = specialize_program23_samplers(result.prepared, 0, 0, 2);
  EXPECT_EQ(cube_depth.status.code, DecodeReason::UnsupportedDeclaration);
  EXPECT_STREQ(cube_depth.status.reason, "depth sampling requires a 2D sampler");
  ShaderTokens vs20(vs(2, 0));
  vs20.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)}).ins2(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)});
  const Prepared23Result vertex = prepare(vs20.end());
  ASSERT_TRUE(vertex.status.ok) << vertex.status.reason;
  // All masks are zero and the call is still refused, so it is the vertex stage that is rejected
  // and not a sampler choice. The prepared program itself is valid, as the assertion above
  // confirms.
  EXPECT_EQ(specialize_program23_samplers(vertex.prepared, 0, 0, 0).status.code, DecodeReason::UnsupportedVersion);
}

}  // namespace
}  // namespace vorla::shader
