/*
 * Checks which shader sources and program descriptions the record rules accept, and which code,
 * message and index a refusal carries. Small builders make a valid description from tokens or from
 * modules, and table rows alter a field or two of it, so the verdict can be put down to that
 * change. Both program tables are handed to expect_verdicts with two judges: one validates the
 * bare description, the other the creation command that carries it, and one expectation serves for
 * both. Token sources only borrow their words, so the streams behind them must outlive the
 * descriptions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/ir/record_rules.h"
#include "runtime/ir/shader/module.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/rule_table.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// A shader token stream of `count` tokens: the version token of its stage,
// filler, and the end token.
std::vector<std::uint32_t> token_stream(std::uint32_t stage, std::size_t count) {
  // Short counts are built on purpose: 0 gives an empty stream, and 1 gives a version token
  // without an end token. From 2 on both are present, so a vertex stream of two is 0xFFFE0101,
  // 0x0000FFFF.
  std::vector<std::uint32_t> tokens(count, 0);
  if (count > 0) tokens.front() = (stage == kShaderStageVertex ? 0xFFFE0000u : 0xFFFF0000u) | 0x0101u;
  if (count > 1) tokens.back() = 0x0000FFFFu;
  return tokens;
}

// Dialect and stage are passed apart from the tokens, so a row can pair a fragment word with
// vertex tokens. The source keeps a pointer into `tokens`, which is why the vector comes in by
// reference and must stay alive and unchanged.
ShaderSource source_of(const std::vector<std::uint32_t>& tokens, std::uint32_t dialect, std::uint32_t stage) {
  ShaderSource source;
  source.dialect = make_shader_dialect(dialect, stage);
  source.tokens = tokens.data();
  source.token_count = static_cast<std::uint32_t>(tokens.size());
  return source;
}

// Rows with more than one fault also fix the order of the checks. A fragment word and fragment
// tokens in the vertex slot are refused for the slot, not for the tokens; a single token is
// refused for its framing, although it lacks an end token too.
TEST(ShaderSourceRule, FramingTable) {
  const std::vector<std::uint32_t> vertex = token_stream(kShaderStageVertex, 2);
  const std::vector<std::uint32_t> fragment = token_stream(kShaderStageFragment, 5);
  const std::vector<std::uint32_t> one = token_stream(kShaderStageVertex, 1);
  // The length bounds are inclusive: 2 and 65,536 tokens pass, while 1 and 65,537 are refused with
  // code 11 and not the 13 used for disagreeing stages.
  const std::vector<std::uint32_t> largest = token_stream(kShaderStageVertex, 65536);
  const std::vector<std::uint32_t> too_many = token_stream(kShaderStageVertex, 65537);
  // A copy of the accepted vertex stream with its end token off by one, so the last word is the
  // only reason for refusal.
  std::vector<std::uint32_t> unterminated = vertex;
  unterminated.back() = 0x0000FFFEu;
  const char* const slot = "Shader dialect/stage does not match its slot";
  const char* const framing = "Shader source exceeds framing/token bounds";
  const char* const terminal = "Shader source stage or terminal token disagrees";
  // With no tokens the stage counts as absent and its dialect word is not judged, so even all ones
  // must pass.
  ShaderSource absent;
  absent.dialect = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    ShaderSource source;
    std::uint32_t slot_stage;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"no tokens is an absent stage whatever its word", absent, kShaderStageFragment, 0, ""},
      {"shortest vertex source", source_of(vertex, 0, 0), kShaderStageVertex, 0, ""},
      {"model 2 fragment source", source_of(fragment, 1, 1), kShaderStageFragment, 0, ""},
      {"dialect 2", source_of(vertex, 2, 0), kShaderStageVertex, 13, slot},
      {"fragment source in the vertex slot", source_of(fragment, 0, 1), kShaderStageVertex, 13, slot},
      {"vertex word in the fragment slot", source_of(fragment, 0, 0), kShaderStageFragment, 13, slot},
      {"one token", source_of(one, 0, 0), kShaderStageVertex, 11, framing},
      {"65,536 tokens", source_of(largest, 0, 0), kShaderStageVertex, 0, ""},
      {"65,537 tokens", source_of(too_many, 0, 0), kShaderStageVertex, 11, framing},
      {"fragment version token in the vertex slot", source_of(fragment, 0, 0), kShaderStageVertex, 13, terminal},
      {"vertex version token in the fragment slot", source_of(vertex, 0, 1), kShaderStageFragment, 13, terminal},
      {"no end token", source_of(unterminated, 0, 0), kShaderStageVertex, 13, terminal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_VERDICT(validate_shader_source(c.source, c.slot_stage), c.code, c.message, -1);
  }
}

// The row count has two uses below: for a fragment module it is held against the limit of the
// parameter schema, and for a vertex module it is the size of the constant bank that the
// authored-normal matrix must fit in.
std::shared_ptr<const shader::Module> module_of(std::uint8_t stage, std::uint16_t uniform_rows = 0) {
  auto module = std::make_shared<shader::Module>();
  module->stage = stage;
  module->uniform_rows = uniform_rows;
  return module;
}

// These live at namespace scope because the descriptions built from them are returned by value
// with bare pointers to the tokens. Local vectors would be gone before the rules read them.
const std::vector<std::uint32_t> kVertexTokens = token_stream(kShaderStageVertex, 4);
const std::vector<std::uint32_t> kFragmentTokens = token_stream(kShaderStageFragment, 4);

// A linked program of vertex and fragment tokens.
ProgramDescription tokens_program() {
  ProgramDescription description;
  description.program_kind = 3;
  description.vertex_source = source_of(kVertexTokens, 0, kShaderStageVertex);
  description.fragment_source = source_of(kFragmentTokens, 0, kShaderStageFragment);
  // Makes input registers 0 to 7 available. The normal rows below lean on this edge: register 3 is
  // accepted and register 8 refused.
  description.input_register_mask = 0x00FF;
  return description;
}

// A linked program of two modules.
ProgramDescription modules_program() {
  ProgramDescription description;
  description.program_kind = 4;
  description.vertex_module = module_of(shader::kStageVertex, 64);
  // 24 rows is the most that passes with the schema left at its default, so this base description
  // already sits on the limit and one more row is refused.
  description.fragment_module = module_of(shader::kStageFragment, 24);
  description.input_register_mask = 0x00FF;
  return description;
}

// A tokens program that declares its receiver normal at `input_register`.
ProgramDescription receiver_normal_at(std::int32_t input_register) {
  // Sets the declared flag together with the register, because a register without the flag is an
  // error of its own: register 3 is available in the mask, yet it is refused when undeclared.
  ProgramDescription description = tokens_program();
  description.receiver_normal_declared = 1;
  description.receiver_normal_register = input_register;
  return description;
}

// Reads the authored-normal matrix from `input_register`, from row `base` of
// the vertex stage's constant bank on.
ProgramDescription authored_normal_at(ProgramDescription description, std::uint16_t input_register,
                                      std::uint16_t base) {
  // The matrix takes three rows from `base` on, and the last must still be inside the bank. With
  // 96 rows base 93 uses 93 to 95 and fits, while 94 would need row 96; with 256 rows the last
  // good base is 253, and with a module of 64 rows it is 61.
  description.authored_normal_register = input_register;
  description.authored_normal_base = base;
  return description;
}

// A tokens program whose vertex stage is model 2, with its larger constant bank.
ProgramDescription model_2_tokens_program() {
  // Only the dialect word changes; the tokens are the same as before. The bank size therefore
  // follows the dialect word, and base 253 passes here, far beyond the 96 rows of the other
  // dialect.
  ProgramDescription description = tokens_program();
  description.vertex_source.dialect = make_shader_dialect(kShaderDialectModel2And3, kShaderStageVertex);
  return description;
}

using ProgramCase = RuleCase<ProgramDescription>;

CommandVerdict description_verdict(const ProgramDescription& description) {
  return validate_program_description(description, context());
}

// The same description as the creation that carries it.
CommandVerdict creation_verdict(const ProgramDescription& description) {
  // A creation needs a program reference of its own. The fixture supplies a usable one, so the
  // verdict depends on the description alone and can be compared with that of the bare
  // description.
  CreateProgram create;
  create.resource = ref(ResourceKind::Program);
  create.description = description;
  return validate_service_operation(operation_of(create), context());
}

// A row gives a name, a builder, the expected code and message, and the index of the offending
// element, with -1 where the verdict points at none. Since builders return a fresh description,
// one row's change cannot leak into another.
TEST(ProgramRules, StagesSchemaAndKindTable) {
  const char* const kind = "Program kind and shader source stages disagree";
  const char* const uniforms = "Fragment logical uniforms exceed the explicit parameter layout";
  const ProgramCase cases[] = {
      {"tokens", tokens_program, 0, "", -1},
      {"modules", modules_program, 0, "", -1},
      {"kind 5", [] { ProgramDescription d = tokens_program(); d.program_kind = 5; return d; }, 9,
       "Invalid program service kind", -1},
      {"bad vertex source",
       [] { ProgramDescription d = tokens_program(); d.vertex_source.dialect = make_shader_dialect(0, 1); return d; },
       13, "Shader dialect/stage does not match its slot", -1},
      {"vertex tokens and module",
       [] { ProgramDescription d = tokens_program(); d.vertex_module = module_of(shader::kStageVertex); return d; }, 13,
       "Program has two executable vertex representations", -1},
      {"fragment tokens and module",
       [] {
         // Tokens or a module may fill a stage, but not both, as nothing would say which of them
         // to run. The base description is valid, so the added module is the sole cause of the
         // refusal.
         ProgramDescription d = tokens_program();
         d.fragment_module = module_of(shader::kStageFragment);
         return d;
       },
       13, "Program has two executable fragment representations", -1},
      {"fragment module in the vertex slot",
       [] { ProgramDescription d = modules_program(); d.vertex_module = module_of(shader::kStageFragment); return d; },
       13, "Semantic module stage does not match its program slot", -1},
      {"vertex module in the fragment slot",
       [] { ProgramDescription d = modules_program(); d.fragment_module = module_of(shader::kStageVertex); return d; },
       13, "Semantic module stage does not match its program slot", -1},
      {"fragment module with schema 5",
       [] { ProgramDescription d = modules_program(); d.parameter_schema = 5; return d; }, 13,
       "Fragment parameter schema has no admitted module layout", -1},
      {"schema 3 with 25 uniform rows",
       [] { ProgramDescription d = modules_program(); d.fragment_module = module_of(shader::kStageFragment, 25); return d; },
       13, uniforms, -1},
      {"schema 4 with 256 uniform rows",
       [] {
         // The uniform limit depends on the schema: 256 rows pass under schema 4, although 25 are
         // already too many for the default one. This row and the next stand on either side of the
         // limit.
         ProgramDescription d = modules_program();
         d.parameter_schema = 4;
         d.fragment_module = module_of(shader::kStageFragment, 256);
         return d;
       },
       0, "", -1},
      {"schema 4 with 257 uniform rows",
       [] {
         ProgramDescription d = modules_program();
         d.parameter_schema = 4;
         d.fragment_module = module_of(shader::kStageFragment, 257);
         return d;
       },
       13, uniforms, -1},
      {"fragment tokens with schema 4",
       [] { ProgramDescription d = tokens_program(); d.parameter_schema = 4; return d; }, 13,
       "Non-module fragment requires canonical unused parameter schema", -1},
      {"kind 0 with no stage",
       [] { ProgramDescription d; return d; }, 0, "", -1},
      {"kind 0 with vertex tokens",
       [] {
         // Kind 0 goes with no stage at all. Resetting the fragment source leaves a vertex stage
         // alone, which is enough to be refused.
         ProgramDescription d = tokens_program();
         d.program_kind = 0;
         d.fragment_source = ShaderSource{};
         return d;
       },
       13, kind, -1},
      {"kind 1 with a vertex stage",
       [] {
         // Kind 1 accepts a vertex stage by itself, and the row after this one shows that it
         // refuses a fragment stage beside it.
         ProgramDescription d = tokens_program();
         d.program_kind = 1;
         d.fragment_source = ShaderSource{};
         return d;
       },
       0, "", -1},
      {"kind 1 with both stages", [] { ProgramDescription d = tokens_program(); d.program_kind = 1; return d; }, 13,
       kind, -1},
      {"kind 2 with a fragment module",
       [] {
         // Kind 2 is the fragment counterpart. The stage may be given as a module, so the kind
         // rule looks at which stages are present and not at how they are represented.
         ProgramDescription d = modules_program();
         d.program_kind = 2;
         d.vertex_module = nullptr;
         return d;
       },
       0, "", -1},
      {"kind 2 with a vertex stage only",
       [] {
         // The same single vertex stage that kind 1 accepts, so the refusal comes from the kind
         // and not from the source.
         ProgramDescription d = tokens_program();
         d.program_kind = 2;
         d.fragment_source = ShaderSource{};
         return d;
       },
       13, kind, -1},
      {"kind 3 with no stage", [] { ProgramDescription d; d.program_kind = 3; return d; }, 13, kind, -1},
      {"kind 4 with one vertex module",
       [] {
         // Kind 4 does not demand both stages: one vertex module is enough. The schema is written
         // out because a program without a fragment module must keep the unused value; the row
         // with fragment tokens and schema 4 shows the refusal.
         ProgramDescription d = modules_program();
         d.fragment_module = nullptr;
         d.parameter_schema = 3;
         return d;
       },
       0, "", -1},
      {"input layout of the wrong kind",
       [] { ProgramDescription d = tokens_program(); d.input_layout = ref(ResourceKind::Buffer); return d; }, 8,
       "Service resource kind does not match operation", -1},
      {"input layout named", [] { ProgramDescription d = tokens_program(); d.input_layout = ref(ResourceKind::InputLayout); return d; },
       0, "", -1},
  };
  // Both judges must give the same code, message and index for a row, so wrapping a description in
  // a creation may not change or hide its verdict.
  expect_verdicts(cases, description_verdict, creation_verdict);
}

// Sampler masks have room for slots 0 to 19, so bit 19 passes and bit 20 is refused. The higher
// bits 24 and 31 are tried on the two other sampler masks, to show that those are bounded as well.
TEST(ProgramRules, SamplersAndNormalsTable) {
  const char* const twenty = "Program sampler specialization exceeds twenty slots";
  const char* const receiver = "Receiver normal input is unavailable";
  const char* const bank = "Authored-normal matrix exceeds constant bank";
  const ProgramCase cases[] = {
      {"cube slot 20", [] { ProgramDescription d = tokens_program(); d.cube_sampler_mask = 1u << 20; return d; }, 9,
       twenty, -1},
      {"comparison slot 19", [] { ProgramDescription d = tokens_program(); d.comparison_sampler_mask = 1u << 19; return d; },
       0, "", -1},
      {"sampler mask bit 24", [] { ProgramDescription d = tokens_program(); d.sampler_mask = 1u << 24; return d; }, 9,
       twenty, -1},
      {"second sampler mask bit 31", [] { ProgramDescription d = tokens_program(); d.sampler_mask2 = 1u << 31; return d; },
       9, twenty, -1},
      {"cube and comparison slot with a fragment module",
       [] {
         // 0x9 names slots 0 and 3 and 0x8 names slot 3, so the masks differ but overlap in slot
         // 3. The rule must look for a common bit, not for equal masks.
         ProgramDescription d = modules_program();
         d.cube_sampler_mask = 0x9;
         d.comparison_sampler_mask = 0x8;
         return d;
       },
       9, "Fragment sampler cannot be both cube and comparison", -1},
      {"cube and comparison slot with fragment tokens",
       [] {
         // The same clash in slot 3 passes with fragment tokens: this rule is applied to fragment
         // modules only, so it must not be moved into the checks shared by both forms.
         ProgramDescription d = tokens_program();
         d.cube_sampler_mask = 0x8;
         d.comparison_sampler_mask = 0x8;
         return d;
       },
       0, "", -1},
      {"projected component 4 at stage 2",
       [] {
         // Bit 2 of the mask switches stage 2 on, so its component is judged. 4 is refused, and
         // the verdict names the stage, which is why the row ends in 2 instead of -1.
         ProgramDescription d = tokens_program();
         d.projected_mask = 0x04;
         d.projected_components[2] = 4;
         return d;
       },
       9, "Invalid projected-coordinate component", 2},
      {"projected component 4 outside the mask",
       [] {
         // Here 0x80 switches on stage 7 alone. The bad component at stage 2 is ignored, and the 3
         // at stage 7 is still valid, which puts the limit between 3 and 4.
         ProgramDescription d = tokens_program();
         d.projected_mask = 0x80;
         d.projected_components[2] = 4;
         d.projected_components[7] = 3;
         return d;
       },
       0, "", -1},
      {"receiver output policy 3",
       [] { ProgramDescription d = tokens_program(); d.receiver_output_policy = 3; return d; }, 9,
       "Invalid receiver output policy", -1},
      {"undeclared receiver normal",
       [] { ProgramDescription d = tokens_program(); d.receiver_normal_register = 3; return d; }, 9,
       "Undeclared receiver normal names an input register", -1},
      {"declared receiver normal in the mask", [] { return receiver_normal_at(3); }, 0, "", -1},
      {"receiver normal outside the mask", [] { return receiver_normal_at(8); }, 9, receiver, -1},
      {"receiver normal register 16",
       [] {
         // The full mask opens registers 0 to 15, so 16 is refused for lying past the last one and
         // not because a bit was left out.
         ProgramDescription d = receiver_normal_at(16);
         d.input_register_mask = 0xFFFF;
         return d;
       },
       9, receiver, -1},
      {"receiver normal register -2", [] { return receiver_normal_at(-2); }, 9, receiver, -1},
      {"authored normal 17", [] { ProgramDescription d = tokens_program(); d.authored_normal_register = 17; return d; }, 9,
       "Invalid authored-normal input", -1},
      {"authored normal outside the mask",
       [] { ProgramDescription d = tokens_program(); d.authored_normal_register = 9; return d; }, 9,
       "Authored-normal input is unavailable", -1},
      {"model 1 bank holds rows 93 to 95", [] { return authored_normal_at(tokens_program(), 5, 93); }, 0, "", -1},
      {"model 1 bank ends before row 96", [] { return authored_normal_at(tokens_program(), 5, 94); }, 11, bank, -1},
      {"model 2 bank holds rows 253 to 255", [] { return authored_normal_at(model_2_tokens_program(), 5, 253); }, 0,
       "", -1},
      {"model 2 bank ends before row 256", [] { return authored_normal_at(model_2_tokens_program(), 5, 254); }, 11,
       bank, -1},
      {"vertex module bank of 64 rows", [] { return authored_normal_at(modules_program(), 0, 61); }, 0, "", -1},
      {"vertex module bank of 2 rows",
       [] {
         // Three rows from base 0 do not fit a bank of 2. The base is as low as it can be, so a
         // check that compared only the first row with the bank would let this through.
         ProgramDescription d = authored_normal_at(modules_program(), 0, 0);
         d.vertex_module = module_of(shader::kStageVertex, 2);
         return d;
       },
       11, bank, -1},
  };
  expect_verdicts(cases, description_verdict, creation_verdict);
}

}  // namespace
}  // namespace vorla::ir
