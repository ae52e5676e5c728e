// The rules of a program description and of the shader token sources it
// carries: each stage comes as tokens or as a validated module, and every
// mask, register and constant row it names must exist.

#include "runtime/ir/record_rule_support.h"
#include "runtime/ir/record_rules.h"
#include "runtime/ir/shader/module.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;

constexpr std::uint8_t kProgramKindCount = 5;
constexpr std::uint32_t kMinShaderTokens = 2;  // version token and end token
constexpr std::uint32_t kMaxShaderTokens = 65536;
constexpr std::uint32_t kVertexVersionPrefix = 0xFFFE;
constexpr std::uint32_t kFragmentVersionPrefix = 0xFFFF;
constexpr std::uint32_t kEndToken = 0x0000FFFF;
constexpr std::uint8_t kSchemaFixedPixel = 3;
constexpr std::uint8_t kSchemaModulePixel = 4;
constexpr std::uint16_t kFixedPixelUniformRows = 24;
constexpr std::uint16_t kModulePixelUniformRows = 256;
constexpr std::uint32_t kLargestProjectedComponent = 3;
constexpr std::uint8_t kLargestReceiverOutputPolicy = 2;
constexpr std::int32_t kNoReceiverNormal = -1;
constexpr std::uint32_t kInputRegisterCount = 16;
// Constant rows of the token dialects when no module says otherwise.
constexpr std::uint32_t kModel1ConstantRows = 96;
constexpr std::uint32_t kModel2And3ConstantRows = 256;
constexpr std::uint32_t kAuthoredNormalRows = 3;

bool has_stage(const ShaderSource& source, const std::shared_ptr<const shader::Module>& module) {
  return source.token_count != 0 || module != nullptr;
}

// Kinds 3 and 4 share the default: they need at least one stage but not both. Larger kinds would
// pass here too, so validate_program_description refuses them beforehand.
bool kind_matches_stages(std::uint8_t kind, bool vertex, bool fragment) {
  switch (kind) {
    case 0: return !vertex && !fragment;
    case 1: return vertex && !fragment;
    case 2: return !vertex && fragment;
    default: return vertex || fragment;
  }
}

CommandVerdict check_fragment_schema(const ProgramDescription& description) {
  const shader::Module* fragment = description.fragment_module.get();
  if (fragment == nullptr) {
    // Without a module the schema must be 3, whether the fragment stage comes as tokens or is
    // absent.
    if (description.parameter_schema != kSchemaFixedPixel)
      return refuse(kInconsistentForm, "Non-module fragment requires canonical unused parameter schema");
    return accept();
  }
  if (description.parameter_schema != kSchemaFixedPixel && description.parameter_schema != kSchemaModulePixel)
    return refuse(kInconsistentForm, "Fragment parameter schema has no admitted module layout");
  const std::uint16_t rows =
      description.parameter_schema == kSchemaFixedPixel ? kFixedPixelUniformRows : kModulePixelUniformRows;
  // A module may use fewer rows than its layout offers. One with 100 uniform rows is refused under
  // schema 3, which has 24, and accepted under schema 4, which has 256.
  if (fragment->uniform_rows > rows)
    return refuse(kInconsistentForm, "Fragment logical uniforms exceed the explicit parameter layout");
  return accept();
}

CommandVerdict check_samplers(const ProgramDescription& description) {
  // Joining the four masks lets one test find a stray bit in any of them, but the refusal does not
  // tell which mask held it.
  if (((description.cube_sampler_mask | description.comparison_sampler_mask | description.sampler_mask |
        description.sampler_mask2) &
       ~kSamplerSlotMask) != 0)
    return refuse(kOutOfRange, "Program sampler specialization exceeds twenty slots");
  // Without a module the overlap is let through, and derive_program_flags then settles it in
  // favour of comparison.
  if (description.fragment_module != nullptr &&
      (description.cube_sampler_mask & description.comparison_sampler_mask) != 0)
    return refuse(kOutOfRange, "Fragment sampler cannot be both cube and comparison");
  // A component matters only where its stage's bit is set, so unused entries may hold any value.
  // The refusal carries the stage as its index.
  for (std::uint32_t stage = 0; stage < 8; ++stage) {
    if ((description.projected_mask & (1u << stage)) != 0 &&
        description.projected_components[stage] > kLargestProjectedComponent)
      return refuse(kOutOfRange, "Invalid projected-coordinate component", static_cast<std::int32_t>(stage));
  }
  return accept();
}

bool input_register_available(const ProgramDescription& description, std::uint32_t reg) {
  // The range test has to come first, because shifting by 32 or more is undefined.
  return reg < kInputRegisterCount && (description.input_register_mask & (1u << reg)) != 0;
}

CommandVerdict check_normals(const ProgramDescription& description) {
  if (description.receiver_output_policy > kLargestReceiverOutputPolicy)
    return refuse(kOutOfRange, "Invalid receiver output policy");
  const std::int32_t receiver = description.receiver_normal_register;
  if (receiver != kNoReceiverNormal) {
    // A declared normal may go without a register, but a register may not be named without the
    // declaration.
    if (description.receiver_normal_declared == 0)
      return refuse(kOutOfRange, "Undeclared receiver normal names an input register");
    if (receiver < 0 || !input_register_available(description, static_cast<std::uint32_t>(receiver)))
      return refuse(kOutOfRange, "Receiver normal input is unavailable");
  }
  const std::uint16_t authored = description.authored_normal_register;
  // The sentinel is also the largest legal value: anything above it is refused, and the sentinel
  // itself ends the check before the matrix bounds, which concern only an authored normal.
  if (authored > kNoAuthoredNormalRegister) return refuse(kOutOfRange, "Invalid authored-normal input");
  if (authored == kNoAuthoredNormalRegister) return accept();
  if (!input_register_available(description, authored))
    return refuse(kOutOfRange, "Authored-normal input is unavailable");
  // A vertex module states its own bank size and takes precedence; otherwise the bank has 256 rows
  // for the model 2 and 3 dialect and 96 for the rest.
  std::uint32_t bank = kModel1ConstantRows;
  if (description.vertex_module != nullptr) bank = description.vertex_module->uniform_rows;
  else if (shader_dialect_of(description.vertex_source.dialect) == kShaderDialectModel2And3)
    bank = kModel2And3ConstantRows;
  // The matrix takes three rows starting at the base. Testing the bank size first keeps the
  // unsigned subtraction from wrapping on a bank of fewer than three rows. With 96 rows, base 93
  // fits in rows 93 to 95 and base 94 is refused.
  if (bank < kAuthoredNormalRows || bank - kAuthoredNormalRows < description.authored_normal_base)
    return refuse(kEmptyOrUnfit, "Authored-normal matrix exceeds constant bank");
  return accept();
}

}  // namespace

CommandVerdict validate_shader_source(const ShaderSource& source, std::uint32_t slot_stage) {
  // An absent source passes whatever its dialect says; whether the stage may be absent is settled
  // later by kind_matches_stages.
  if (source.token_count == 0) return accept();
  const std::uint32_t dialect = shader_dialect_of(source.dialect);
  if ((dialect != kShaderDialectModel1 && dialect != kShaderDialectModel2And3) ||
      shader_stage_of(source.dialect) != slot_stage)
    return refuse(kInconsistentForm, "Shader dialect/stage does not match its slot");
  // The minimum of two also makes the first and last token reads below distinct and in bounds.
  if (source.token_count < kMinShaderTokens || source.token_count > kMaxShaderTokens)
    return refuse(kEmptyOrUnfit, "Shader source exceeds framing/token bounds");
  if (source.tokens == nullptr) return refuse(kEmptyOrUnfit, rules::kMissingSpan);
  const std::uint32_t prefix = slot_stage == kShaderStageVertex ? kVertexVersionPrefix : kFragmentVersionPrefix;
  // The top half of the first token names the stage: 0xFFFE0300 shifts down to 0xFFFE, which fits
  // the vertex slot and is refused in the fragment slot.
  if ((source.tokens[0] >> 16) != prefix || source.tokens[source.token_count - 1] != kEndToken)
    return refuse(kInconsistentForm, "Shader source stage or terminal token disagrees");
  return accept();
}

// Stops at the first refusal, so the order of the tests decides which verdict a description that
// breaks several rules gets.
CommandVerdict validate_program_description(const ProgramDescription& description,
                                            const CommandValidationContext& context) {
  if (description.program_kind >= kProgramKindCount) return refuse(kOutOfRange, "Invalid program service kind");
  CommandVerdict verdict = validate_shader_source(description.vertex_source, kShaderStageVertex);
  if (!verdict.accepted()) return verdict;
  verdict = validate_shader_source(description.fragment_source, kShaderStageFragment);
  if (!verdict.accepted()) return verdict;
  // Together with the fragment test below, this leaves each stage at most one form, so has_stage
  // can later treat tokens and module alike.
  if (description.vertex_source.token_count != 0 && description.vertex_module != nullptr)
    return refuse(kInconsistentForm, "Program has two executable vertex representations");
  if (description.fragment_source.token_count != 0 && description.fragment_module != nullptr)
    return refuse(kInconsistentForm, "Program has two executable fragment representations");
  if ((description.vertex_module != nullptr && description.vertex_module->stage != shader::kStageVertex) ||
      (description.fragment_module != nullptr && description.fragment_module->stage != shader::kStageFragment))
    return refuse(kInconsistentForm, "Semantic module stage does not match its program slot");
  // Runs after the stage test so that the row limit is applied to a module known to be a fragment
  // one.
  verdict = check_fragment_schema(description);
  if (!verdict.accepted()) return verdict;
  if (!kind_matches_stages(description.program_kind,
                           has_stage(description.vertex_source, description.vertex_module),
                           has_stage(description.fragment_source, description.fragment_module)))
    return refuse(kInconsistentForm, "Program kind and shader source stages disagree");
  verdict = validate_service_resource_ref(description.input_layout, context, ResourceKind::InputLayout, true);
  if (!verdict.accepted()) return verdict;
  verdict = check_samplers(description);
  if (!verdict.accepted()) return verdict;
  return check_normals(description);
}

}  // namespace vorla::ir
