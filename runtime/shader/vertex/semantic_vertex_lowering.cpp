/*
 * Turns a sealed vertex module into two pieces of GLSL text: helper functions that go before main,
 * and the statements that run the operations in module order. The prelude is written first,
 * because its size counts against the byte limit while the body grows. Each operation becomes a
 * brace scope that loads its operands into locals and then either sets a0 or stores one masked
 * value in a temporary or an output. Refusals are thrown as a static reason and become a failed
 * status at the noexcept entry point, so a caller never receives partial text.
 */
#include "runtime/shader/vertex/semantic_vertex_lowering.h"

#include <array>
#include <exception>
#include <string_view>

#include "runtime/core/log.h"
#include "runtime/shader/module_description.h"
#include "runtime/shader/glsl/glsl_text.h"

namespace vorla::shader {
namespace {

// These two kinds take their own paths in write_operation; the expression table below has no entry
// for them.
constexpr uint8_t kMatrixKind = static_cast<uint8_t>(OperationKind::Matrix);
constexpr uint8_t kAddressLoadKind = static_cast<uint8_t>(OperationKind::AddressLoad);

// Indexed by operation kind, so the order must match the kind numbers in the importer's opcode
// table, from 0 for mov to 19 for logp. Scalar results are spread over a vec4 so that one masked
// store serves every entry.
constexpr std::array<const char*, 20> kOperationExpressions = {
    "a",                            // mov
    "a+b",                          // add
    "a-b",                          // sub
    "a*b",                          // mul
    "a*b+c",                        // mad
    "min(a,b)",                     // min
    "max(a,b)",                     // max
    "vec4(lessThan(a,b))",          // slt
    "vec4(greaterThanEqual(a,b))",  // sge
    "vec4(dot(a.xyz,b.xyz))",       // dp3
    "vec4(dot(a,b))",               // dp4
    "vec4(vorla_rcp(a.x))",         // rcp
    "vec4(vorla_rsq(a.x))",         // rsq
    "vec4(exp2(a.x))",              // exp
    "vec4(vorla_log(a.x))",         // log
    "fract(a)",                     // frc
    "vorla_lit(a)",                 // lit
    "vec4(1.0,a.y*b.y,a.z,b.w)",    // dst
    "vorla_expp(a.x)",              // expp
    "vorla_logp(a.x)",              // logp
};

constexpr const char* kOperandNames[3] = {"a", "b", "c"};

// In vorla_logp, 8.0 splits by frexp into mantissa 0.5 and exponent 4, which gives 3.0, 1.0 and
// log2 3.0. Zero returns early because log2 of zero is undefined in GLSL.
constexpr std::string_view kPartialExponentAndLogarithm =
    "\nvec4 vorla_expp(float value) { return vec4(exp2(floor(value)), fract(value), exp2(value), 1.0); }\n"
    "vec4 vorla_logp(float value) {\n"
    "    float magnitude=abs(value);\n"
    "    if(magnitude==0.0) return vec4(-uintBitsToFloat(0x7f7fffffu),1.0,-uintBitsToFloat(0x7f7fffffu),1.0);\n"
    "    int exponent;\n"
    "    float mantissa=frexp(magnitude,exponent);\n"
    "    return vec4(float(exponent-1),mantissa*2.0,log2(magnitude),1.0);\n"
    "}\n";

// Positions in the module's numeric_flags.
constexpr uint8_t kGuardRcp = 0;
constexpr uint8_t kGuardRsq = 1;
constexpr uint8_t kGuardLog = 2;
constexpr uint8_t kPrecise = 3;
constexpr uint8_t kLitVariant = 4;

// Positions in the module's numeric_modes, in the order the importer fills them.
constexpr uint8_t kClampOnly = 0;
constexpr uint8_t kAnswerNan = 1;
constexpr uint8_t kAnswerPositiveInfinity = 2;
constexpr uint8_t kAnswerNegativeInfinity = 3;

// A refusal with static text, caught where the lowering returns.
struct LoweringRefusal {
  const char* reason;
};

std::string swizzle_letters(const std::array<uint8_t, 4>& swizzle) {
  std::string letters(4, 'x');
  for (size_t k = 0; k < 4; ++k) letters[k] = "xyzw"[swizzle[k] & 3];
  return letters;
}

// Direct and relative uniform reads both end in vorla_constant, so its range check and the defined
// constants apply to either.
void write_prelude(const ir::shader::Module& m, GlslText& out) {
  const uint16_t extent = m.uniform_rows;
  out << "vec4 vorla_constant(int index){if(index<0 || index>=" << extent << ")return vec4(0.0);\n";
  if (!m.uniform_overrides.empty()) {
    out << "switch(index){\n";
    // An overridden row returns its literal before the uniform block is reached, so a value
    // uploaded for that row has no effect.
    for (const ir::shader::UniformOverride& defined : m.uniform_overrides) {
      // A defined constant naming no literal has nothing to return.
      if (defined.literal >= m.literals.size())
        throw LoweringRefusal{"sealed operation has no selected vector emission"};
      out << "case " << defined.row << ":return " << glsl_uvec4_literal(m.literals[defined.literal]) << ";\n";
    }
    out << "}\n";
  }
  // The address is compared before it is added to the base. With 96 rows and base 90, addresses
  // -90 to 5 are read and 6 yields zero.
  out << "return u.c[index];}\n"
      << "vec4 vorla_relative_constant(int base,int address){if(address < -base || address >= " << extent
      << "-base)return vec4(0.0);return vorla_constant(base+address);}\n";

  const std::string lower = glsl_int_literal(m.address_min);
  const std::string upper = glsl_int_literal(m.address_max);
  // NaN and infinity must be answered first: NaN fails the comparisons that follow and would reach
  // int(), where its result is undefined.
  out << "int vorla_address(float value){if(isnan(value))return "
      << address_special_value(m, m.numeric_modes[kAnswerNan]) << ";if(isinf(value))return value>0.0?"
      << address_special_value(m, m.numeric_modes[kAnswerPositiveInfinity]) << ":"
      << address_special_value(m, m.numeric_modes[kAnswerNegativeInfinity]) << ";\n";
  // Without clamp-only, an out-of-range address is an error that lands on
  // the lower bound rather than on the nearest bound.
  if (m.numeric_modes[kClampOnly] == 0)
    out << "if(value<float(" << lower << ") || value>float(" << upper << "))return " << lower << ";\n";
  // Rounding is downward, not toward zero: -1.5 becomes -2 when the bounds leave room for it.
  out << "if(value<=float(" << lower << "))return " << lower << ";if(value>=float(" << upper << "))return " << upper
      << ";return int(floor(value));}\n";

  // Negative zero also equals 0.0, so a guarded reciprocal gives the positive maximum for it.
  out << "float vorla_rcp(float value){return "
      << zero_guarded_expression(m.numeric_flags[kGuardRcp], "1.0/value", false) << ";}\n";
  // The absolute value keeps inversesqrt defined for a negative argument.
  out << "float vorla_rsq(float value){return "
      << zero_guarded_expression(m.numeric_flags[kGuardRsq], "inversesqrt(abs(value))", false) << ";}\n";
  // Guarded with the negative maximum, since the logarithm falls toward minus infinity near zero.
  out << "float vorla_log(float value){return "
      << zero_guarded_expression(m.numeric_flags[kGuardLog], "log2(abs(value))", true) << ";}\n";
  out << kPartialExponentAndLogarithm;
  out << "vec4 vorla_lit(vec4 value){float power=clamp(value.w,-127.9961,127.9961);float "
         "diffuse=value.x>0.0?value.x:0.0;"
         "float specular=";
  // The variants differ when x is positive and y is not: the first yields zero without calling
  // pow, the other calls pow with a base of zero.
  if (m.numeric_flags[kLitVariant] == 1)
    out << "value.x>0.0 && value.y>0.0?pow(value.y,power):0.0;";
  else
    out << "value.x>0.0?pow(max(value.y,0.0),power):0.0;";
  out << "return vec4(1.0,diffuse,specular,1.0);}\n";
}

void check_limit(size_t prelude, size_t body, size_t limit) {
  if (prelude + body > limit) throw LoweringRefusal{"semantic vertex source exceeds selected byte limit"};
}

// An operand naming a literal the module lacks has no expression.
std::string operand_expression(const ir::shader::Operand& operand, uint32_t row, const ir::shader::Module& m) {
  std::string text = semantic_vertex_operand(operand, row, m);
  if (text.empty()) throw LoweringRefusal{"sealed operation has no selected vector emission"};
  return text;
}

// The braces let each operation declare a, b, c and value anew. Operands are copied before the
// store, so a destination may also be a source: moving r0.yx into r0.xy reads both old values.
void write_operation(const ir::shader::Module& m, const ir::shader::Operation& op, GlslText& out) {
  out << "{\n";
  for (unsigned k = 0; k < op.arity && k < 3; ++k) {
    // The second matrix operand names only the first row. Three rows starting at c4 load m0, m1
    // and m2 from c4, c5 and c6.
    if (op.opcode == kMatrixKind && k == 1) {
      for (uint32_t r = 0; r < op.matrix_rows; ++r)
        out << "vec4 m" << r << "=" << operand_expression(op.operands[1], r, m) << ";\n";
    } else {
      out << "vec4 " << kOperandNames[k] << "=" << operand_expression(op.operands[k], 0, m) << ";\n";
    }
  }
  // Returns before the value lookup, since a0 is a plain int with no mask or expression.
  if (op.opcode == kAddressLoadKind) {
    out << "a0=vorla_address(a.x);\n}\n";
    return;
  }
  std::string value;
  if (op.opcode == kMatrixKind) {
    const char* columns = op.matrix_columns == 2 ? ".xy" : op.matrix_columns == 3 ? ".xyz" : "";
    GlslText terms;
    terms << "vec4(";
    // Rows the matrix lacks become 0.0 to fill the vec4. The importer demands a mask of exactly
    // the real rows, so for its modules the filler is not stored.
    for (uint32_t r = 0; r < 4; ++r) {
      if (r != 0) terms << ',';
      if (r < op.matrix_rows)
        terms << "dot(a" << columns << ",m" << r << columns << ")";
      else
        terms << "0.0";
    }
    terms << ")";
    value = terms.release();
  } else {
    value = semantic_vertex_op_expression(op.opcode);
  }
  // An empty expression is how the table reports a kind it does not cover.
  if (value.empty()) throw LoweringRefusal{"sealed operation has no selected vector emission"};
  // In GLSL, precise stops the compiler from fusing or reordering the arithmetic, which could
  // otherwise give slightly different results for the same math in two shaders.
  out << (m.numeric_flags[kPrecise] == 1 ? "precise vec4 value=" : "vec4 value=") << value << ";\n";
  // The same letters on both sides keep each component in its place and leave the unmasked ones at
  // their earlier value.
  const std::string letters = write_mask_letters(op.dest_mask);
  out << (op.dest_storage == kDestinationTemporary ? "r" : "vorla_output") << "[" << op.dest_index << "]." << letters
      << "=value." << letters << ";\n}\n";
}

void write_body(const ir::shader::Module& m, size_t prelude_size, size_t limit, GlslText& out) {
  const uint16_t temporaries = m.temporary_count;
  // GLSL has no zero-length arrays, so at least one register is declared, while the clearing loop
  // still uses the real count.
  out << "vec4 r[" << (temporaries > 0 ? temporaries : uint16_t{1}) << "];for(int n=0;n<" << temporaries
      << ";++n)r[n]=vec4(0.0);\nint a0=0;\nvec4 vorla_output[" << static_cast<uint64_t>(m.outputs.size()) << "];\n";
  // Outputs get a start value before the operations run, so a component that no operation writes
  // is still defined.
  for (size_t i = 0; i < m.outputs.size(); ++i)
    out << "vorla_output[" << static_cast<uint64_t>(i)
        << "]=" << (m.outputs[i].value_policy == kInitPointSize ? "vec4(u.point_size.x)" : "vec4(0.0)") << ";\n";
  for (const ir::shader::Operation& op : m.operations) {
    write_operation(m, op, out);
    // Checked after each operation so that an oversized module stops early instead of being
    // written out in full.
    check_limit(prelude_size, out.size(), limit);
  }
  // Saturation has to follow the last operation, because several operations may write one output
  // piece by piece.
  for (size_t i = 0; i < m.outputs.size(); ++i) {
    const uint8_t saturation = m.outputs[i].mode;
    if (saturation == kSaturateNone) continue;
    // When quantized, 0.5 scales to 127.5, rounds to the even 128 and is stored as 128/255.
    GlslText ref;
    ref << "vorla_output[" << static_cast<uint64_t>(i) << "]";
    out << ref.str() << "=";
    // Direct3D hands colours to the rasterizer as 8-bit values.
    if (saturation == kSaturateClampQuantize)
      out << "roundEven(clamp(" << ref.str() << ",0.0,1.0)*255.0)/255.0";
    else
      out << "clamp(" << ref.str() << ",0.0,1.0)";
    out << ";\n";
  }
  // Covers the saturation lines, and a module without operations.
  check_limit(prelude_size, out.size(), limit);
}

SemanticVertexLowering lowering_refused(const char* reason, bool log) {
  if (log) log_message(LogLevel::Error, "semantic vertex lowering: %s", reason);
  SemanticVertexLowering result;
  result.status = DecodeStatus::failure(DecodeReason::UnsupportedDeclaration, 0, 0, reason);
  return result;
}

}  // namespace

const char* semantic_vertex_op_expression(uint8_t kind) noexcept {
  return kind < kOperationExpressions.size() ? kOperationExpressions[kind] : "";
}

std::string semantic_vertex_operand(const ir::shader::Operand& operand, uint32_t row,
                                    const ir::shader::Module& module) {
  const uint32_t index = uint32_t{operand.index} + row;
  GlslText text;
  // The parentheses keep the sign with its operand in any expression, as in (-r[3].xxxx).
  if (operand.flag) text << "(-";
  switch (operand.storage) {
    case kOperandTemporary:
      text << "r[" << index << "]";
      break;
    case kOperandInput:
      text << "v[" << index << "]";
      break;
    case kOperandUniform:
      if (operand.relative != kNoAddressRegister)
        text << "vorla_relative_constant(" << index << ",a0)";
      else
        text << "vorla_constant(" << index << ")";
      break;
    default:
      // The one failing case; operand_expression turns the empty string into a refusal.
      if (index >= module.literals.size()) return std::string();
      text << glsl_uvec4_literal(module.literals[index]);
      break;
  }
  text << "." << swizzle_letters(operand.swizzle);
  if (operand.flag) text << ")";
  return text.release();
}

std::string address_special_value(const ir::shader::Module& module, uint8_t answer) {
  if (answer == 1) return glsl_int_literal(module.address_min);
  if (answer == 2) return glsl_int_literal(module.address_max);
  return "0";
}

std::string zero_guarded_expression(uint8_t guard, const char* body, bool negative) {
  if (guard != 1) return body;
  std::string text = "value==0.0?";
  if (negative) text += "-";
  text += "uintBitsToFloat(0x7f7fffffu):";
  text += body;
  return text;
}

SemanticVertexLowering lower_semantic_vertex_body(const ir::shader::Module& module, size_t byte_limit,
                                                  bool log) noexcept {
  if (module.stage != ir::shader::kStageVertex)
    return lowering_refused("fragment module cannot enter the selected vertex ABI", log);
  try {
    GlslText prelude;
    write_prelude(module, prelude);
    GlslText body;
    write_body(module, prelude.size(), byte_limit, body);
    SemanticVertexLowering result;
    result.prelude = prelude.release();
    result.body = body.release();
    return result;
  } catch (const LoweringRefusal& refusal) {
    // LoweringRefusal does not derive from std::exception, so it needs its own handler; an
    // exception that escaped would end the process.
    return lowering_refused(refusal.reason, log);
  } catch (const std::exception&) {
    return lowering_refused("semantic vertex source allocation failed", log);
  }
}

}  // namespace vorla::shader
