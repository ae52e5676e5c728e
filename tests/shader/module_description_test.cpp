// Module descriptions built from canonical operation entries, as the imports
// build them, through the IR's module builder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/shader/module_description.h"

namespace vorla::shader {
namespace {

using ir::shader::build_shader_module;
using ir::shader::ShaderModuleBuild;

// Changes just storage and index, so the remaining fields keep what canonical_operand() gave them.
// The default index 0 matches the one input register that both base descriptions declare.
OperationOperand input_operand(uint16_t input = 0) {
  OperationOperand operand = canonical_operand();
  operand.storage = kOperandInput;
  operand.index = input;
  return operand;
}

// Fills the first operand_count slots with input reads and leaves the later slots canonical, which
// the builder insists on for slots beyond the arity. The destination also stays canonical, so an
// entry that is not adjusted further writes temporary 0 with mask 0xF. The count is not checked
// against the size of the operand array.
ShaderOperation operation(OperationKind kind, uint8_t operand_count) {
  ShaderOperation entry;
  init_shader_operation(entry);
  entry.opcode = static_cast<uint8_t>(kind);
  entry.arity = operand_count;
  for (uint8_t k = 0; k < operand_count; ++k) entry.operands[k] = input_operand();
  return entry;
}

// `output` is a position in description.outputs, not the number stored in the record: the depth
// output that with_kind appends second is addressed as 1 although its record carries 0.
ShaderOperation copy_to_output(uint16_t output, uint8_t mask = 0xF) {
  ShaderOperation entry = operation(OperationKind::Move, 1);
  entry.dest_storage = kDestinationOutput;
  entry.dest_index = output;
  entry.dest_mask = mask;
  return entry;
}

// position = v0
ModuleDescription vertex_description() {
  ModuleDescription description;
  description.stage = ir::shader::kStageVertex;
  description.temporary_count = 4;
  // Uniform rows 0 to 95 can be read; the refusal test below uses index 96 as the first one
  // outside.
  description.uniform_rows = 96;
  description.inputs = {InputRecord{0, 0xF, kInputGeneric, 0, 0, 0, 1}};
  description.outputs = {OutputRecord{kOutputPosition, 0, 0xF, kInitNone, kSaturateNone}};
  description.operations = {copy_to_output(0)};
  return description;
}

// colour = t0
ModuleDescription fragment_description() {
  ModuleDescription description;
  description.stage = ir::shader::kStageFragment;
  description.temporary_count = 4;
  // Eight rows are just enough for the Matrix case of with_kind, which starts at row 4 and spans
  // four rows, 4 to 7. A smaller extent would make that kind fail here for the wrong reason.
  description.uniform_rows = 8;
  description.inputs = {InputRecord{0, 0xF, kInputTexcoord, 0, 0, 0, 1}};
  description.outputs = {OutputRecord{kOutputColor, 0, 0xF, kInitNone, kSaturateClamp}};
  description.operations = {copy_to_output(0)};
  return description;
}

// The operation limit depends on the stage, while the limit on owned bytes is the same for both.
// Tests about the limits themselves bypass this helper and pass their own ModuleLimits.
ModuleLimits limits_for(const ModuleDescription& description) {
  return ModuleLimits{description.stage == ir::shader::kStageVertex ? 4096u : 8256u, 1048576};
}

ShaderModuleBuild build(const ModuleDescription& description) {
  return build_shader_module(description, limits_for(description));
}

// The operation of `kind` written to temporary 0 ahead of the final copy,
// with whatever the kind needs around it.
ModuleDescription with_kind(ModuleDescription description, const OperationKindInfo& info) {
  // The generic entry reads input 0 in each operand and writes temporary 0, which suits the kinds
  // that fall to the default case. The description is taken by value, so adding records here
  // leaves the caller's copy alone.
  ShaderOperation entry = operation(info.kind, info.operands);
  switch (info.kind) {
    case OperationKind::Matrix:
      entry.operands[1] = canonical_operand();
      entry.operands[1].storage = kOperandUniform;
      entry.operands[1].index = 4;
      entry.matrix_rows = 4;
      entry.matrix_columns = 4;
      break;
    case OperationKind::AddressLoad:
      // The address register has to be declared before it can be a destination. A fragment
      // description is refused for this count alone, as the edge cases below show.
      description.address_count = 1;
      entry.dest_storage = kDestinationAddress;
      entry.dest_mask = 0x1;
      break;
    case OperationKind::TextureKill:
      break;  // the canonical destination
    case OperationKind::Sample:
      description.samplers.push_back(SamplerRecord{0, kSamplerTwoDimensional, 0});
      break;
    case OperationKind::DepthRatio:
      // Appended after the existing output, so depth becomes index 1 and the final copy to output
      // 0 keeps its meaning.
      description.outputs.push_back(OutputRecord{kOutputDepth, 0, 0x1, kInitNone, kSaturateNone});
      entry.dest_storage = kDestinationOutput;
      entry.dest_index = 1;
      entry.dest_mask = 0x1;
      break;
    default:
      break;
  }
  // Goes to the front so that the copy still ends the program, and so that the test can find the
  // kind under test with operations.front().
  description.operations.insert(description.operations.begin(), entry);
  return description;
}

// Runs each table entry through both stages and compares success with the flag of that stage. The
// comparison works both ways: a kind accepted where its flag is false fails just like a kind
// refused where its flag is true.
TEST(ShaderModuleDescription, EveryKindIsAcceptedExactlyInTheStagesThatAdmitIt) {
  for (const OperationKindInfo& info : kOperationKinds) {
    SCOPED_TRACE(info.name);
    // The arity known to the IR and the operand count in the import table are separate sources;
    // with_kind sizes its entry from the table, so the two have to agree.
    EXPECT_EQ(ir::shader::operation_arity(static_cast<uint8_t>(info.kind)), info.operands);
    const ShaderModuleBuild vertex = build(with_kind(vertex_description(), info));
    EXPECT_EQ(vertex.module != nullptr, info.vertex) << vertex.diagnostic.message;
    const ShaderModuleBuild fragment = build(with_kind(fragment_description(), info));
    EXPECT_EQ(fragment.module != nullptr, info.fragment) << fragment.diagnostic.message;
    if (fragment.module) {
      EXPECT_EQ(fragment.module->operations.front().opcode, static_cast<uint8_t>(info.kind));
    }
  }
}

TEST(ShaderModuleDescription, EntriesStartFromTheCanonicalOperation) {
  ShaderOperation canonical;
  init_shader_operation(canonical);
  // Starts from a default record, so a field not assigned below, such as matrix_rows or
  // planar_offset, must have its default value in the canonical entry too.
  ShaderOperation expected;
  expected.opcode = 0;
  expected.dest_storage = 0;
  expected.dest_index = 0;
  expected.dest_mask = 0xF;
  expected.arity = 1;
  expected.projection_component = 3;
  for (OperationOperand& operand : expected.operands) {
    operand.storage = 0;
    operand.index = 0;
    operand.swizzle = {0, 1, 2, 3};
    operand.relative = 0xFFFF;
  }
  EXPECT_EQ(canonical, expected);

  // A default record is not the canonical one: its mask and operand count are
  // zero, and the builder refuses it.
  ModuleDescription description = vertex_description();
  // The rest of the description is the valid vertex one, so the refusal can be put down to this
  // entry.
  description.operations.insert(description.operations.begin(), ShaderOperation{});
  EXPECT_EQ(build(description).module, nullptr);

  // Equal descriptions from the same entries build equal modules.
  const ShaderModuleBuild first = build(vertex_description());
  const ShaderModuleBuild second = build(vertex_description());
  // Stops the test here on failure, because both modules are dereferenced next.
  ASSERT_TRUE(first.module && second.module);
  EXPECT_TRUE(ir::shader::equal_shader_modules(*first.module, *second.module));
  EXPECT_EQ(first.module->hash, second.module->hash);
}

// One row of the edge table. The description is held by value, so a block can push a row, change
// its local description and push the next without touching the earlier row.
struct EdgeCase {
  std::string name;
  ModuleDescription description;
  bool accepted;
};

// Rows mostly come in neighbours that differ by one change, so a failing row points to the rule
// that moved.
TEST(ShaderModuleDescription, DescriptionEdges) {
  std::vector<EdgeCase> cases;
  {
    ModuleDescription d = fragment_description();
    ShaderOperation add = operation(OperationKind::Add, 2);
    // Writing the output directly lets the addition stand alone, without a closing copy.
    add.dest_storage = kDestinationOutput;
    d.operations = {add};
    cases.push_back({"two operands, canonical third slot", d, true});
    // An addition has no use for a third operand, yet the slot is still checked: it must equal the
    // canonical operand, and a different swizzle alone is enough for refusal in the row after.
    d.operations[0].operands[2] = input_operand();
    cases.push_back({"two operands, third slot used", d, false});
    d.operations[0].operands[2] = canonical_operand();
    d.operations[0].operands[2].swizzle = {0, 0, 0, 0};
    cases.push_back({"two operands, third slot swizzled", d, false});
  }
  {
    ModuleDescription d = fragment_description();
    // No operation uses the address register; declaring it is already enough for a refusal in this
    // stage.
    d.address_count = 1;
    cases.push_back({"fragment with an address register", d, false});
  }
  {
    ModuleDescription d = vertex_description();
    d.samplers = {SamplerRecord{0, kSamplerTwoDimensional, 0}};
    cases.push_back({"vertex with a sampler", d, false});
  }
  {
    ModuleDescription d = vertex_description();
    // Either flag on its own is refused for a vertex module, whereas the fragment row below
    // accepts both together.
    d.fragment_finish = {0, 1};
    cases.push_back({"vertex with a finish flag", d, false});
    d.fragment_finish = {1, 0};
    cases.push_back({"vertex with the fog finish flag", d, false});
  }
  {
    ModuleDescription d = fragment_description();
    d.fragment_finish = {1, 1};
    cases.push_back({"fragment with both finish flags", d, true});
  }
  {
    ModuleDescription d = vertex_description();
    d.literals.assign(256, ir::shader::Literal{0x3F800000, 0, 0, 0});
    cases.push_back({"256 literals", d, true});
    // Adds one default literal to the 256, giving the first count that is refused.
    d.literals.emplace_back();
    cases.push_back({"257 literals", d, false});
  }
  {
    ModuleDescription d = vertex_description();
    d.inputs.clear();
    for (uint16_t r = 0; r < 16; ++r) d.inputs.push_back(InputRecord{r, 0xF, kInputGeneric, 0, 0, 0, 1});
    cases.push_back({"16 inputs", d, true});
    // The loop has used registers 0 to 15, so the seventeenth record repeats register 15.
    d.inputs.push_back(InputRecord{15, 0xF, kInputGeneric, 0, 0, 0, 1});
    cases.push_back({"17 inputs", d, false});
  }
  {
    ModuleDescription d = fragment_description();
    d.samplers = {SamplerRecord{0, kSamplerTwoDimensional, 0}};
    ShaderOperation sample = operation(OperationKind::Sample, 1);
    // From here operations[0] is the sample and operations[1] the copy. The four rows walk through
    // the combinations of planar_offset and arity: 0 goes with one operand, 1 goes with two, and
    // the mixed pairs are refused.
    d.operations.insert(d.operations.begin(), sample);
    cases.push_back({"sample without offset, one operand", d, true});
    d.operations[0].planar_offset = 1;
    cases.push_back({"sample with offset, one operand", d, false});
    d.operations[0].arity = 2;
    d.operations[0].operands[1] = input_operand();
    cases.push_back({"sample with offset, two operands", d, true});
    d.operations[0].planar_offset = 0;
    cases.push_back({"sample without offset, two operands", d, false});
  }
  for (const EdgeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const ShaderModuleBuild result = build(row.description);
    EXPECT_EQ(result.module != nullptr, row.accepted) << result.diagnostic.message;
    // A refusal has to carry a nonzero code and a message, since the imports translate the code
    // into their own reason.
    if (!row.accepted) {
      EXPECT_NE(result.diagnostic.code, 0);
      EXPECT_STRNE(result.diagnostic.message, "");
    }
  }
}

// First checks the translation on bare numbers, then checks that the builder really returns codes
// that translate to the expected reasons. Codes 0 and 200 lie outside the 1 to 11 range and fall
// back to InvalidOperand.
TEST(ShaderModuleDescription, RefusalCodesTranslateToDecodeReasons) {
  const struct {
    uint8_t code;
    DecodeReason reason;
  } table[] = {{1, DecodeReason::InvalidOperand},  {2, DecodeReason::InvalidOperand},
               {3, DecodeReason::InvalidOperand},  {4, DecodeReason::InvalidRegister},
               {5, DecodeReason::InvalidOperand},  {6, DecodeReason::InvalidDeclaration},
               {7, DecodeReason::InvalidOperand},  {8, DecodeReason::InvalidOperand},
               {9, DecodeReason::InstructionLimit}, {10, DecodeReason::SourceLimit},
               {11, DecodeReason::OutOfMemory},    {0, DecodeReason::InvalidOperand},
               {200, DecodeReason::InvalidOperand}};
  for (const auto& row : table) {
    EXPECT_EQ(module_failure_reason(row.code), row.reason) << static_cast<int>(row.code);
  }

  // Refusals the imports meet, through the real builder.
  struct Refusal {
    const char* name;
    ModuleDescription description;
    ModuleLimits limits;
    DecodeReason reason;
  };
  std::vector<Refusal> refusals;
  {
    ModuleDescription d = vertex_description();
    d.operations.push_back(copy_to_output(0));
    // Two copies against a limit of one operation, with plenty of bytes left.
    refusals.push_back({"operation limit", d, ModuleLimits{1, 1048576}, DecodeReason::InstructionLimit});
  }
  {
    ModuleDescription d = vertex_description();
    // Sixty-four literals of four fields each need far more than the 64 bytes allowed, while the
    // single operation stays well below 4096, so the byte limit is what refuses.
    d.literals.assign(64, ir::shader::Literal{});
    refusals.push_back({"owned bytes", d, ModuleLimits{4096, 64}, DecodeReason::SourceLimit});
  }
  {
    ModuleDescription d = vertex_description();
    d.operations[0].operands[0] = canonical_operand();
    d.operations[0].operands[0].storage = kOperandUniform;
    d.operations[0].operands[0].index = 96;
    refusals.push_back({"constant beyond the uniform extent", d, ModuleLimits{4096, 1048576},
                        DecodeReason::InvalidRegister});
  }
  {
    ModuleDescription d = vertex_description();
    d.outputs.push_back(OutputRecord{kOutputPosition, 0, 0xF, kInitNone, kSaturateNone});
    refusals.push_back({"two position outputs", d, ModuleLimits{4096, 1048576}, DecodeReason::InvalidDeclaration});
  }
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    const ShaderModuleBuild result = build_shader_module(row.description, row.limits);
    // The diagnostic is worth comparing only after a refusal, so an accepted row ends the test.
    ASSERT_EQ(result.module, nullptr);
    EXPECT_EQ(module_failure_reason(result.diagnostic.code), row.reason)
        << static_cast<int>(result.diagnostic.code) << " " << result.diagnostic.message;
  }
}

TEST(ShaderModuleDescription, DestroyingTheImportStateReleasesEveryVector) {
  // Picks the kind by its position in kOperationKinds, so reordering that table changes what is
  // built here. The entry must remain one that a fragment module accepts.
  ModuleDescription description = with_kind(fragment_description(), kOperationKinds[29]);
  description.literals.assign(3, ir::shader::Literal{});
  description.uniform_overrides = {ConstantDefinition{0, 0}};
  const ShaderModuleBuild built = build(description);
  ASSERT_TRUE(built.module) << built.diagnostic.message;
  destroy_shader_import_state(description);
  // Capacity is compared instead of size, because a vector that was merely cleared would have size
  // 0 and still hold its storage.
  EXPECT_EQ(description.operations.capacity(), 0u);
  EXPECT_EQ(description.samplers.capacity(), 0u);
  EXPECT_EQ(description.uniform_overrides.capacity(), 0u);
  EXPECT_EQ(description.literals.capacity(), 0u);
  EXPECT_EQ(description.outputs.capacity(), 0u);
  EXPECT_EQ(description.inputs.capacity(), 0u);
  // The module keeps its own copy.
  EXPECT_EQ(built.module->operations.size(), 2u);
  EXPECT_EQ(built.module->literals.size(), 3u);
}

}  // namespace
}  // namespace vorla::shader
