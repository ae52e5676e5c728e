// Vertex shader 1.1 import: the creation rules it enforces with the offset of
// the offending instruction, and the module and interface it produces.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include "runtime/core/log.h"
#include "runtime/core/log_host_sink.h"
#endif
#include "runtime/shader/module_description.h"
#include "tests/shader/vertex/vertex_test_shaders.h"

namespace vorla::shader {
namespace {

using namespace vorla::shader::testing;

// Writes a program; returns the token offset of the instruction the import
// must refuse (0 when the refusal has no instruction).
using Writer = std::function<uint32_t(ShaderTokens&)>;

// Taken just before an instruction is appended, the current size is that instruction's token
// offset. The version token occupies offset 0, so the first instruction sits at 1.
uint32_t mark(const ShaderTokens& vs) { return static_cast<uint32_t>(vs.size()); }

// One program that breaks a single creation rule, with the exact refusal it must produce. The
// offset is not stored here: the writer returns it, since it depends on the tokens written before
// the offender.
struct RefusalCase {
  const char* name;
  Writer write;
  DecodeReason code;
  const char* reason;
  uint16_t opcode;  // the token of the refusal; 0 for program-wide ones
  // The default declares all sixteen inputs, so a case is not refused for a missing declaration
  // unless it narrows this mask itself.
  uint16_t declared_inputs = 0xFFFF;
  // Rules the decoder already enforces are reached by altering its output.
  std::function<void(DecodedInstruction&)> alter_last = nullptr;
};

// The test framework finds this by its name and prints the case name; otherwise a failing
// parameter would be dumped as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RefusalCase>& refusal_cases() {
  // Built on the first call, so the table exists when the suite is instantiated during static
  // initialisation, whatever the order of other globals.
  static const std::vector<RefusalCase> cases = {
      {"PositionWNeverWritten",
       [](ShaderTokens& vs) {
         // The xyz mask leaves w unwritten. That can be known only once the whole program has been
         // seen, so the refusal names no instruction and the offset is 0.
         vs.ins(op::kMov, {oPos(kXyz), src(kInput, 0)});
         return 0u;
       },
       DecodeReason::InvalidOperand, "VS must write all four oPos components", 0},
      {"FogWrittenThroughY",
       [](ShaderTokens& vs) {
         vs.ins(op::kMov, {oPos(), src(kInput, 0)});
         const uint32_t at = mark(vs);
         // The position is fully written beforehand, which leaves the y mask on a scalar output as
         // the one broken rule.
         vs.ins(op::kMov, {dst(kRasterOut, kRasterFog, kY), src(kInput, 0)});
         return at;
       },
       DecodeReason::InvalidOperand, "scalar raster output requires x or default mask", op::kMov},
      {"RelativeReadBeforeA0",
       [](ShaderTokens& vs) {
         const uint32_t at = mark(vs);
         vs.ins(op::kMov, {oPos(), src(kConst, 4).relative()});
         return at;
       },
       DecodeReason::InvalidOperand, "relative constant requires initialized a0.x", op::kMov},
      {"MatrixDestinationIsItsVector",
       [](ShaderTokens& vs) {
         // Register 0 is written first; otherwise the matrix would be refused for reading an
         // unwritten temporary instead of for aliasing.
         vs.ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)});
         const uint32_t at = mark(vs);
         vs.ins(op::kM4x4, {dst(kTemp, 0), src(kTemp, 0), src(kConst, 0)});
         return at;
       },
       DecodeReason::InvalidOperand, "matrix destination aliases its vector source", op::kM4x4},
      {"MatrixDestinationIsOneOfItsRows",
       [](ShaderTokens& vs) {
         vs.ins(op::kMov, {oPos(), src(kInput, 0)});
         vs.ins(op::kMov, {dst(kTemp, 0), src(kInput, 1)});
         vs.ins(op::kMov, {dst(kTemp, 1), src(kInput, 1)});
         vs.ins(op::kMov, {dst(kTemp, 2), src(kInput, 1)});
         const uint32_t at = mark(vs);
         // The operand names only temporary 0, but a 3x3 matrix reads three consecutive rows, 0 to
         // 2. Destination 1 is the middle row, so a comparison with the named register alone would
         // miss the overlap.
         vs.ins(kOpM3x3, {dst(kTemp, 1, kXyz), src(kInput, 0), src(kTemp, 0)});
         return at;
       },
       DecodeReason::InvalidOperand, "matrix destination aliases a matrix row", kOpM3x3},
      {"MatrixMissingARowOfItsMask",
       [](ShaderTokens& vs) {
         const uint32_t at = mark(vs);
         // A 4x3 matrix yields three results and needs the xyz mask, while xy drops the third.
         // Position is never written here either, so the refusal of an instruction has to come
         // before the program-wide position rule.
         vs.ins(kOpM4x3, {dst(kTemp, 0, kXy), src(kInput, 0), src(kConst, 0)});
         return at;
       },
       DecodeReason::InvalidOperand, "matrix destination requires its complete result mask", kOpM4x3},
      {"MatrixRowsNegated",
       [](ShaderTokens& vs) {
         const uint32_t at = mark(vs);
         vs.ins(op::kM4x4, {oPos(), src(kInput, 0), src(kConst, 0).modifier(kNegate)});
         return at;
       },
       DecodeReason::UnsupportedModifier, "matrix rows cannot be swizzled or negated", op::kM4x4},
      {"ReciprocalOfTwoComponents",
       [](ShaderTokens& vs) {
         vs.ins(op::kMov, {oPos(), src(kInput, 0)});
         const uint32_t at = mark(vs);
         // The swizzle x, x, y, y is neither one repeated component nor the identity, so it does
         // not say which single value the scalar instruction should take.
         vs.ins(op::kRcp, {dst(kTemp, 0, kX), swz(src(kInput, 0), 0, 0, 1, 1)});
         return at;
       },
       DecodeReason::InvalidOperand, "scalar instruction requires replicate or default swizzle", op::kRcp},
      {"TemporaryComponentReadBeforeWrite",
       [](ShaderTokens& vs) {
         // Only x of temporary 2 is written, then y is read. Tracking writes per register instead
         // of per component would let this through.
         vs.ins(op::kMov, {dst(kTemp, 2, kX), src(kInput, 0)});
         const uint32_t at = mark(vs);
         vs.ins(op::kMov, {oPos(), replicate(src(kTemp, 2), 1)});
         return at;
       },
       DecodeReason::InvalidOperand, "temporary source component read before write", op::kMov},
      {"UndeclaredInput",
       [](ShaderTokens& vs) {
         vs.ins(op::kMov, {oPos(), src(kInput, 0)});
         const uint32_t at = mark(vs);
         // The case declares mask 0x0001, that is input 0 alone, so the first move is legal and
         // the read of input 5 is the offender.
         vs.ins(op::kMov, {dst(kColorOut, 0), src(kInput, 5)});
         return at;
       },
       DecodeReason::InvalidRegister, "input source is absent from declaration", op::kMov, 0x0001},
      {"FractionOfAllComponents",
       [](ShaderTokens& vs) {
         vs.ins(op::kMov, {oPos(), src(kInput, 0)});
         const uint32_t at = mark(vs);
         vs.ins(kOpFrc, {dst(kTemp, 0), src(kInput, 0)});
         return at;
       },
       DecodeReason::InvalidOperand, "VS 1.1 FRC requires .y or .xy mask", kOpFrc},
      {"SubtractIsNotAdmitted",
       [](ShaderTokens& vs) {
         const uint32_t at = mark(vs);
         vs.ins(kOpSub, {oPos(), src(kInput, 0), src(kInput, 1)});
         return at;
       },
       DecodeReason::UnsupportedOpcode, "opcode is not admitted by D3D8 vertex shader creation", kOpSub},
      {"MatrixRowsPastTheBank",
       [](ShaderTokens& vs) {
         const uint32_t at = mark(vs);
         // Four rows starting at constant 95 would reach 98, while the bank ends at 95. The base
         // index is in range by itself, so the check has to include the row count.
         vs.ins(op::kM4x4, {oPos(), src(kInput, 0), src(kConst, 95)});
         return at;
       },
       DecodeReason::InvalidRegister, "constant source exceeds source bank", op::kM4x4},
      {"AddressWrittenByAdd",
       [](ShaderTokens& vs) {
         const uint32_t at = mark(vs);
         // Written as a legal add to a temporary so that it decodes; the alteration below then
         // turns its destination into the address register.
         vs.ins(op::kAdd, {dst(kTemp, 0, kX), src(kInput, 0), src(kInput, 0)});
         return at;
       },
       DecodeReason::InvalidOperand, "only MOV may write a0.x", op::kAdd, 0xFFFF,
       [](DecodedInstruction& add) { add.destination.register_type = kAddress; }},
      {"TemporaryBeyondR11",
       [](ShaderTokens& vs) {
         const uint32_t at = mark(vs);
         // Register 11 is the highest one the import accepts, and the alteration moves it to 12,
         // the first one beyond.
         vs.ins(op::kMov, {dst(kTemp, 11), src(kInput, 0)});
         return at;
       },
       DecodeReason::InvalidRegister, "temporary destination exceeds r11", op::kMov, 0xFFFF,
       [](DecodedInstruction& mov) { mov.destination.register_number = 12; }},
      {"SaturatedDestination",
       [](ShaderTokens& vs) {
         const uint32_t at = mark(vs);
         vs.ins(op::kMov, {oPos(), src(kInput, 0)});
         return at;
       },
       DecodeReason::UnsupportedModifier, "VS destination mask/modifier is invalid", op::kMov, 0xFFFF,
       [](DecodedInstruction& mov) { mov.destination.components[1] = 1; }},
  };
  return cases;
}

class VertexImportRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each program must decode cleanly first, which proves that the refusal comes from the import and
// not from the decoder. The whole status is compared, and a refused import must hand back no
// module.
TEST_P(VertexImportRefusal, ReportsReasonAndOffendingInstruction) {
  const RefusalCase& c = GetParam();
  ShaderTokens vs(kVs11);
  const uint32_t offset = c.write(vs);
  vs.end();
  DecodedShaderProgram program = decode_vs(vs);
  ASSERT_TRUE(program.status.ok) << program.status.reason;
  // The alteration is applied to the last decoded instruction, so a case that uses it must write
  // its offending instruction last.
  if (c.alter_last) c.alter_last(program.instructions.back());
  const VertexImportResult result = import_vertex_shader(program, init_vertex_import_options(c.declared_inputs), false);
  EXPECT_FALSE(result.status.ok);
  EXPECT_EQ(result.status.code, c.code);
  EXPECT_STREQ(result.status.reason, c.reason);
  EXPECT_EQ(result.status.offset, offset);
  EXPECT_EQ(result.status.token, c.opcode);
  EXPECT_EQ(result.module, nullptr);
}

// Case names become part of the test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Rules, VertexImportRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Returns the first match as a reference into the module, which must therefore outlive it. If
// nothing matches, the failure is recorded and a static default operation is returned, so the
// caller's remaining checks still have a valid object to read.
const ShaderOperation& only_operation_writing(const ir::shader::Module& module, uint8_t storage, uint16_t index) {
  for (const ShaderOperation& operation : module.operations)
    if (operation.dest_storage == storage && operation.dest_index == index) return operation;
  ADD_FAILURE() << "no operation writes " << int{storage} << ":" << index;
  static const ShaderOperation none{};
  return none;
}

TEST(VertexImport, BuildsTheSeparate96ModuleAndInterface) {
  ShaderTokens vs(kVs11);
  vs.ins(op::kM4x4, {oPos(), src(kInput, 0), src(kConst, 0)})
      .ins(op::kMov, {dst(kColorOut, 1, kXy), src(kInput, 3).modifier(kNegate)})
      .ins(op::kNop, {})
      .ins(op::kMov, {dst(kTexcoordOut, 7, kZw), src(kInput, 3)})
      .end();
  const VertexImportResult result = import_vs(vs);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  const ir::shader::Module& m = *result.module;
  EXPECT_EQ(m.stage, ir::shader::kStageVertex);
  EXPECT_EQ(m.temporary_count, 12);
  EXPECT_EQ(m.uniform_rows, 96);
  EXPECT_EQ(m.address_count, 1);
  // The program writes no temporary, so none is marked as defined even though all twelve are
  // available.
  EXPECT_EQ(m.temporaries_defined, 0);
  EXPECT_EQ(m.numeric_flags, (std::array<uint8_t, 5>{1, 1, 1, 1, 1}));
  EXPECT_EQ(m.address_min, -65536);
  EXPECT_EQ(m.address_max, 65536);
  EXPECT_EQ(m.numeric_modes, (std::array<uint8_t, 4>{0, 1, 1, 1}));

  // The full list is expected although the program writes only three outputs; the others rely on
  // their initial values. The position in this list is the destination index of the operations: 0
  // is position, 1 and 2 colors, 3 to 10 texture coordinates, 11 fog and 12 point size.
  const std::vector<OutputRecord> outputs = {
      {kOutputPosition, 0, 15, kInitZero, kSaturateNone},
      {kOutputColor, 0, 15, kInitZero, 2},
      {kOutputColor, 1, 15, kInitZero, 2},
      {kOutputTexcoord, 0, 15, kInitZero, 0},
      {kOutputTexcoord, 1, 15, kInitZero, 0},
      {kOutputTexcoord, 2, 15, kInitZero, 0},
      {kOutputTexcoord, 3, 15, kInitZero, 0},
      {kOutputTexcoord, 4, 15, kInitZero, 0},
      {kOutputTexcoord, 5, 15, kInitZero, 0},
      {kOutputTexcoord, 6, 15, kInitZero, 0},
      {kOutputTexcoord, 7, 15, kInitZero, 0},
      {kOutputFog, 0, 1, kInitZero, kSaturateClamp},
      {kOutputPointSize, 0, 1, kInitPointSize, kSaturateNone},
  };
  EXPECT_EQ(m.outputs, outputs);
  // Only inputs that are read get a record. The mask of input 3 is the union of two reads, xy for
  // the color and zw for the texture coordinate, which gives 15.
  const std::vector<InputRecord> inputs = {{0, 15, kInputGeneric, 0, 0, 0, 1}, {3, 15, kInputGeneric, 0, 0, 0, 1}};
  EXPECT_EQ(m.inputs, inputs);

  // Bits 0 and 3, for the two inputs read.
  EXPECT_EQ(result.input_mask, 0x0009);
  // These masks tell what the program really wrote, unlike the output records above, which give
  // the full width of every color and texture coordinate.
  EXPECT_EQ(result.color_output_masks, (std::array<uint8_t, 2>{0, kXy}));
  EXPECT_EQ(result.texcoord_output_masks, (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, kZw}));
  // The nop is counted as decoded but produces no operation, hence three against four.
  EXPECT_EQ(result.executable_instruction_count, 3u);
  EXPECT_EQ(result.decoded_instruction_count, 4u);
  // The matrix instruction at 1 takes four tokens, an opcode and three operands, so the move
  // starts at 5. That move takes three, the nop sits at 8, and the last move starts at 9.
  EXPECT_EQ(result.operation_token_offsets, (std::vector<uint32_t>{1, 5, 9}));

  const ShaderOperation& matrix = only_operation_writing(m, kDestinationOutput, 0);
  EXPECT_EQ(matrix.opcode, static_cast<uint8_t>(OperationKind::Matrix));
  EXPECT_EQ(matrix.matrix_rows, 4);
  EXPECT_EQ(matrix.matrix_columns, 4);
  EXPECT_EQ(matrix.operands[1].storage, kOperandUniform);
  // Color output 1 has flat index 2, after position and color 0.
  const ShaderOperation& color = only_operation_writing(m, kDestinationOutput, 2);
  EXPECT_EQ(color.dest_mask, kXy);
  EXPECT_EQ(color.operands[0].storage, kOperandInput);
  EXPECT_EQ(color.operands[0].index, 3);
  EXPECT_EQ(color.operands[0].flag, 1);
  EXPECT_EQ(only_operation_writing(m, kDestinationOutput, 10).dest_mask, kZw);
}

TEST(VertexImport, ScalarRasterOutputsWriteOnlyX) {
  ShaderTokens vs(kVs11);
  vs.ins(op::kMov, {oPos(), src(kInput, 0)})
      .ins(op::kMov, {dst(kRasterOut, kRasterFog), src(kInput, 1)})
      .ins(op::kMov, {dst(kRasterOut, kRasterPointSize, kX), replicate(src(kInput, 2), 2)})
      .end();
  const VertexImportResult result = import_vs(vs);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_EQ(result.fog_written, 1);
  EXPECT_EQ(result.point_size_written, 1);
  EXPECT_EQ(only_operation_writing(*result.module, kDestinationOutput, 11).dest_mask, kX);
  EXPECT_EQ(only_operation_writing(*result.module, kDestinationOutput, 12).dest_mask, kX);
  // A fog write reads only the x slot of its source, whatever its mask said.
  EXPECT_EQ(result.module->inputs[1].mask, kX);
  // The source repeats z, so the x slot that the scalar write uses fetches component z of input 2,
  // and the input record has to name z, not x.
  EXPECT_EQ(result.module->inputs[2].mask, kZ);
}

TEST(VertexImport, RelativeReadsAfterA0CarryTheAddressRegister) {
  ShaderTokens vs(kVs11);
  vs.ins(op::kMov, {dst(kAddress, 0, kX), replicate(src(kInput, 1), 0)})
      .ins(op::kM4x4, {oPos(), src(kInput, 0), src(kConst, 95).relative()})
      .end();
  const VertexImportResult result = import_vs(vs);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  EXPECT_EQ(result.relative_addressing, 1);
  const ir::shader::Module& m = *result.module;
  ASSERT_EQ(m.operations.size(), 2u);
  EXPECT_EQ(m.operations[0].opcode, static_cast<uint8_t>(OperationKind::AddressLoad));
  EXPECT_EQ(m.operations[0].dest_storage, kDestinationAddress);
  EXPECT_EQ(m.operations[1].operands[1].index, 95);
  // Zero is the index of the address register and not a false flag; an operand without relative
  // addressing carries kNoAddressRegister, as the vector operand below does.
  EXPECT_EQ(m.operations[1].operands[1].relative, 0);
  EXPECT_EQ(m.operations[1].operands[0].relative, kNoAddressRegister);
}

TEST(VertexImport, ScalarAndEmptyReads) {
  ShaderTokens vs(kVs11);
  vs.ins(op::kMov, {oPos(), src(kInput, 0)})
      .ins(op::kRcp, {dst(kTemp, 0, kX), src(kInput, 1)})
      .ins(kOpLit, {dst(kTemp, 1, kX), src(kInput, 2)})
      .ins(kOpLit, {dst(kTemp, 2, kXyzw), src(kInput, 3)})
      .end();
  const VertexImportResult result = import_vs(vs);
  ASSERT_TRUE(result.status.ok) << result.status.reason;
  const ir::shader::Module& m = *result.module;
  // rcp with the identity swizzle reads w only, as Direct3D 8 does.
  EXPECT_EQ(m.inputs[1], (InputRecord{1, kW, kInputGeneric, 0, 0, 0, 1}));
  // lit writing x reads nothing: the operand is the canonical uniform read.
  OperationOperand unread = canonical_operand();
  unread.storage = kOperandUniform;
  EXPECT_EQ(m.operations[2].operands[0], unread);
  // Input 2 is only named by the lit that reads nothing, so it gets no record and input 3 moves up
  // to position 2. The mask 0x000B likewise has bits 0, 1 and 3 but not bit 2.
  EXPECT_EQ(m.inputs[2], (InputRecord{3, kX | kY | kW, kInputGeneric, 0, 0, 0, 1}));
  EXPECT_EQ(result.input_mask, 0x000B);
}

TEST(VertexImport, PreconditionsOfTheProgramAndOptions) {
  ShaderTokens vs(kVs11);
  vs.ins(op::kMov, {oPos(), src(kInput, 0)}).end();
  // The checks below each change one field in a copy of this valid program or of its options, so
  // each refusal can be traced to that field.
  DecodedShaderProgram program = decode_vs(vs);
  ASSERT_TRUE(program.status.ok);

  VertexImportOptions wrong_bank = init_vertex_import_options(1);
  // The import works with a bank of 96 constants, so any other count in the options contradicts
  // it.
  wrong_bank.float_constant_count = 256;
  EXPECT_STREQ(import_vertex_shader(program, wrong_bank, false).status.reason,
               "vertex import environment contradicts source declaration/constant ABI");

  DecodedShaderProgram analysed = program;
  analysed.mode = DecodeMode::Analysis;
  EXPECT_EQ(import_vertex_shader(analysed, init_vertex_import_options(1), false).status.code,
            DecodeReason::InvalidOperand);

  DecodedShaderProgram newer = program;
  newer.major_version = 2;
  newer.minor_version = 0;
  const VertexImportResult version = import_vertex_shader(newer, init_vertex_import_options(1), false);
  EXPECT_EQ(version.status.code, DecodeReason::UnsupportedVersion);
  EXPECT_STREQ(version.status.reason, "semantic vertex import requires VS 1.1");

  DecodedShaderProgram long_program = program;
  // Every copied instruction is legal by itself, which leaves the count of 4097 as the reason for
  // the refusal.
  long_program.instructions.resize(4097, program.instructions[0]);
  EXPECT_EQ(import_vertex_shader(long_program, init_vertex_import_options(1), false).status.code,
            DecodeReason::InstructionLimit);
}

TEST(VertexImport, OpcodeDescriptors) {
  struct Row {
    uint16_t opcode;
    VertexOperationDescriptor expected;
  };
  // In a matrix opcode the first digit is the number of columns and the second the number of rows:
  // M3x4 gives 4 rows of 3, and M3x2 gives 2 rows of 3. Opcodes outside VS 1.1 come back all zero
  // with known false.
  const Row rows[] = {
      {op::kMad, {4, 3, 0, 0, false, true}},     {op::kRcp, {11, 1, 0, 0, true, true}},
      {kOpLogp, {19, 1, 0, 0, true, true}},      {op::kM4x4, {20, 2, 4, 4, false, true}},
      {kOpM3x4, {20, 2, 4, 3, false, true}},     {kOpM3x2, {20, 2, 2, 3, false, true}},
      {op::kSinCos, {0, 0, 0, 0, false, false}}, {op::kMova, {0, 0, 0, 0, false, false}},
  };
  for (const Row& row : rows) {
    const VertexOperationDescriptor d = vertex_operation_descriptor(row.opcode);
    SCOPED_TRACE(row.opcode);
    EXPECT_EQ(d.kind, row.expected.kind);
    EXPECT_EQ(d.operand_count, row.expected.operand_count);
    EXPECT_EQ(d.matrix_rows, row.expected.matrix_rows);
    EXPECT_EQ(d.matrix_columns, row.expected.matrix_columns);
    EXPECT_EQ(d.scalar, row.expected.scalar);
    EXPECT_EQ(d.known, row.expected.known);
  }
}

// Which swizzle slots of each source an instruction uses.
TEST(VertexImport, SourceReadMasks) {
  struct Row {
    const char* name;
    uint16_t opcode;
    uint32_t destination;
    uint8_t source0;
    uint8_t source1;
  };
  // The masks follow from the results that are written. The dst instruction takes y from both
  // sources, z from the first and w from the second, so writing only x and z leaves the second
  // unread. Dot products and matrices read whole vectors however few components they write, and
  // scalar instructions read w through the identity swizzle.
  const Row rows[] = {
      {"dst xyzw", kOpDst, dst(kTemp, 0), kY | kZ, kY | kW},
      {"dst xz", kOpDst, dst(kTemp, 0, kX | kZ), kZ, 0},
      {"lit xyzw", kOpLit, dst(kTemp, 0), kX | kY | kW, 0},
      {"lit xy", kOpLit, dst(kTemp, 0, kXy), kX, 0},
      {"lit x", kOpLit, dst(kTemp, 0, kX), 0, 0},
      {"fog xyzw", op::kAdd, dst(kRasterOut, kRasterFog), kX, kX},
      {"dp3 x", op::kDp3, dst(kTemp, 0, kX), kXyz, kXyz},
      {"dp4 w", op::kDp4, dst(kTemp, 0, kW), kXyzw, kXyzw},
      {"m3x2", kOpM3x2, dst(kTemp, 0, kXy), kXyz, kXyz},
      {"a0", op::kMov, dst(kAddress, 0, kX), kX, 0},
      {"rcp w", op::kRcp, dst(kTemp, 0, kW), kW, 0},
      {"mul zw", op::kMul, dst(kTemp, 0, kZw), kZw, kZw},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const VertexOperationDescriptor d = vertex_operation_descriptor(row.opcode);
    DecodedInstruction instruction;
    instruction.opcode = row.opcode;
    instruction.has_destination = 1;
    // The instruction is built by hand from the encoded destination token: register type in bits
    // 28 to 30, number in bits 0 to 10 and write mask in bits 16 to 19.
    instruction.destination.register_type = static_cast<uint8_t>((row.destination >> 28) & 7);
    instruction.destination.register_number = static_cast<uint16_t>(row.destination & 0x7FF);
    instruction.destination.components[0] = static_cast<uint8_t>((row.destination >> 16) & 0xF);
    instruction.source_count = d.operand_count;
    EXPECT_EQ(vertex_source_read_mask(instruction, d, 0), row.source0);
    // The second mask in the table is a mere filler for opcodes with one operand and is not
    // compared for them.
    if (d.operand_count > 1) {
      EXPECT_EQ(vertex_source_read_mask(instruction, d, 1), row.source1);
    }
  }
}

// A description the module builder refuses comes back with the builder's
// text under the import's own reason code.
TEST(VertexImport, ModuleBuilderRefusalsAreMapped) {
  ShaderTokens vs(kVs11);
  vs.ins(op::kMov, {oPos(), src(kInput, 0)}).end();
  const DecodedShaderProgram program = decode_vs(vs);
  ASSERT_TRUE(program.status.ok);

  VertexImportOptions wide_address = init_vertex_import_options(1);
  // The module accepts address bounds down to -65536, the value the default options produce, so
  // -70000 falls outside.
  wide_address.address_lower = -70000;
  const VertexImportResult bounds = import_vertex_shader(program, wide_address, false);
  EXPECT_EQ(bounds.status.code, DecodeReason::InvalidOperand);
  EXPECT_STREQ(bounds.status.reason, "Address conversion bounds exceed the exact integer domain");
  // The builder judges the module as a whole, so there is no instruction offset to report.
  EXPECT_EQ(bounds.status.offset, 0u);
  EXPECT_EQ(bounds.module, nullptr);

  VertexImportOptions bad_policy = init_vertex_import_options(1);
  bad_policy.numeric_policy[0] = 2;
  EXPECT_STREQ(import_vertex_shader(program, bad_policy, false).status.reason, "Invalid shader numeric policy");
}

#if !defined(_WIN32)
TEST(VertexImport, LogsRefusalsAndSuccess) {
  // The success line is logged at debug level, so the level is raised for it to appear. Lines left
  // by earlier tests are then cleared, because the count below must cover these two imports alone.
  ASSERT_TRUE(set_log_level_no_save(4));
  clear_host_log_lines();
  ShaderTokens good(kVs11);
  good.ins(op::kMov, {oPos(), src(kInput, 0)}).end();
  ASSERT_TRUE(import_vs(good, 1, true).status.ok);
  ShaderTokens bad(kVs11);
  bad.ins(kOpFrc, {dst(kTemp, 0), src(kInput, 0)}).end();
  ASSERT_FALSE(import_vs(bad, 1, true).status.ok);
  const std::vector<std::string> lines = host_log_lines();
  // The level is lowered again before the first assertion on the lines, since a failing assertion
  // leaves the test at once and would keep debug logging on for later tests.
  set_log_level_no_save(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[DEBUG] vertex shader imported instructions=1 operations=1 inputs=0001 relative=0 bytes="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("source_abi=separate96"), std::string::npos) << lines[0];
  // The token is the opcode of the refused instruction in hexadecimal, and offset 1 is the first
  // instruction after the version token.
  EXPECT_NE(lines[1].find("[ERROR] vertex shader import code=invalid_operand offset=1 token=00000013 reason=VS 1.1 FRC "
                          "requires .y or .xy mask"),
            std::string::npos)
      << lines[1];
}
#endif

}  // namespace
}  // namespace vorla::shader
