// Lowering of model 2/3 operands, expressions, texture sampling and
// instructions with their structured control flow.

#include <string>

#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/model23/glsl23_emitter.h"
#include "runtime/shader/model23/model23_tokens.h"

namespace vorla::shader {
namespace {

using namespace model23;

// Writes all four letters even when they repeat, so a replicated x becomes "xxxx". Masking with 3
// keeps the index inside the letter table.
std::string swizzle_letters(const DecodedParameter& p) {
  std::string letters;
  for (unsigned c = 0; c < 4; ++c) letters.push_back(kComponentLetters[p.swizzle(c) & 3]);
  return letters;
}

}  // namespace

// The suffix starts with " + " so that it can follow a decimal register number directly: constant
// 5 indexed by a0.x becomes "read_c(5 + a0.x)". Without relative addressing it is empty and the
// number stands alone.
std::string Glsl23Emitter::relative_suffix(const RelativeAddress& address) const {
  if (!address.present) return "";
  if (address.register_type == kRegLoop) return " + aL";
  return std::string(" + a0.") + kComponentLetters[address.component & 3];
}

// Builds the operand inside out: register read, then swizzle, then modifier. register_offset moves
// to a following register, which the matrix instructions use to read their rows. An unlisted
// register type gives an empty string.
std::string Glsl23Emitter::source_expression(const DecodedParameter& operand, uint32_t register_offset) const {
  const uint32_t n = operand.register_number + register_offset;
  const std::string suffix = relative_suffix(operand.relative_address);
  std::string base;
  switch (operand.register_type) {
    case kRegTemp: base = "r[" + glsl_decimal(n) + "]"; break;
    case kRegInput: base = "read_v(" + glsl_decimal(n) + suffix + ")"; break;
    case kRegConst: base = "read_c(" + glsl_decimal(n) + suffix + ")"; break;
    // The further constant banks continue one flat index in steps of 2048, so register 10 of the
    // second bank is read as constant 2058.
    case kRegConstBank2: base = "read_c(" + glsl_decimal(n + 2048) + suffix + ")"; break;
    case kRegConstBank3: base = "read_c(" + glsl_decimal(n + 4096) + suffix + ")"; break;
    case kRegConstBank4: base = "read_c(" + glsl_decimal(n + 6144) + suffix + ")"; break;
    case kRegAddressOrTexture: base = "t[" + glsl_decimal(n) + "]"; break;
    case kRegMisc:
      // Register 0 is the fragment position after a scale and offset from the uniforms. Other
      // numbers give the facing sign, 1 or -1, multiplied by u.raster.x.
      base = n == 0 ? "vec4(gl_FragCoord.xy*u.pixel_position.xy+u.pixel_position.zw,0.0,0.0)"
                    : "vec4((gl_FrontFacing ? 1.0 : -1.0)*u.raster.x)";
      break;
    default: return "";
  }
  // The parentheses make the swizzle apply to the whole base expression, and callers can append a
  // further swizzle such as ".x" to the result.
  std::string text = "(" + base + ")." + swizzle_letters(operand);
  // Modifiers wrap the swizzled value, and the absolute value is taken before the negation, so -3
  // under the combined modifier stays -3.
  switch (operand.modifier()) {
    case kModNegate: return "(-" + text + ")";
    case kModAbs: return "abs(" + text + ")";
    case kModAbsNegate: return "(-abs(" + text + "))";
    default: return text;
  }
}

// Names the variable to write, without a component mask; lower_instruction adds that. An empty
// string means the register type cannot be written and makes lower_instruction refuse the
// instruction.
std::string Glsl23Emitter::destination_expression(const DecodedParameter& destination) const {
  const uint32_t n = destination.register_number;
  switch (destination.register_type) {
    case kRegTemp: return "r[" + glsl_decimal(n) + "]";
    case kRegAddressOrTexture: return "a0";
    // Raster output 1 lives in the varying array as slot 10, while position and point size have
    // variables of their own.
    case kRegRasterOut: return n == 0 ? "position_out" : (n == 1 ? "o[10]" : "point_out");
    case kRegAttributeOut: return "o[" + glsl_decimal(n) + "]";
    // Below model 3 the output number is shifted past slots 0 and 1, which attribute outputs 0 and
    // 1 use: output 3 becomes o[5]. Model 3 numbers the slots directly.
    case kRegOutput: return "o[" + glsl_decimal(major() == 3 ? n : n + 2) + "]";
    case kRegColorOut: return "color_out[" + glsl_decimal(n) + "]";
    case kRegDepthOut: return "depth_out";
    case kRegPredicate: return "p0";
    default: return "";
  }
}

// Yields a single bool for branches or a bvec4 for per-component predication. A boolean constant
// is scalar in either case, so vector_form matters only for p0.
std::string Glsl23Emitter::condition_expression(const DecodedParameter& operand, bool vector_form) const {
  std::string text;
  if (operand.register_type == kRegConstBool) {
    text = "read_b(" + glsl_decimal(operand.register_number) + ")";
    return operand.modifier() == kModNot ? "(!" + text + ")" : text;
  }
  text = vector_form ? "p0." + swizzle_letters(operand) : std::string("p0.") + kComponentLetters[operand.swizzle(0) & 3];
  // GLSL's "!" takes only a scalar bool, so the vector form needs the not() function.
  if (operand.modifier() == kModNot) return vector_form ? "not(" + text + ")" : "(!" + text + ")";
  return text;
}

// The instruction's control value indexes both tables: 3 gives greaterThanEqual in vector form and
// ">=" in scalar form. The vector form compares each component for setp; the scalar form compares
// only x, for ifc and breakc.
std::string Glsl23Emitter::comparison_expression(const DecodedInstruction& instruction, bool vector_form) const {
  static constexpr const char* kVector[7] = {"",         "greaterThan", "equal",        "greaterThanEqual",
                                             "lessThan", "notEqual",    "lessThanEqual"};
  static constexpr const char* kScalar[7] = {"", ">", "==", ">=", "<", "!=", "<="};
  const unsigned control = instruction.control <= 6 ? instruction.control : 0;
  const std::string a = source_expression(instruction.sources[0]);
  const std::string b = source_expression(instruction.sources[1]);
  if (vector_form) return std::string(kVector[control]) + "(" + a + "," + b + ")";
  return "(" + a + ".x " + kScalar[control] + " " + b + ".x)";
}

// Builds one sampling call for the given sampler name and finished coordinate. With the sampler's
// residency bit set, it returns a conditional that picks a rescaled call or the plain one at run
// time. It is called a second time with another name for mixed-sign samplers.
std::string Glsl23Emitter::sample_expression(const DecodedInstruction& instruction, const std::string& name,
                                             const std::string& coordinate) const {
  // Source 1 is the sampler register; masking with 15 keeps it within the sixteen sampler kinds
  // and mask bits.
  const uint16_t n = instruction.sources[1].register_number & 15;
  const bool planar = prepared_.interface.sampler_types[n] == kSamplerType2d;
  const std::string g = planar ? ".xy" : ".xyz";
  const std::string s0 = source_expression(instruction.sources[0]);
  // Only texldd uses d1 and d2. For other opcodes the bare swizzle is a filler that never reaches
  // the output.
  const std::string d1 = instruction.source_count > 2 ? source_expression(instruction.sources[2]) + g : g;
  const std::string d2 = instruction.source_count > 3 ? source_expression(instruction.sources[3]) + g : g;
  // On texld a control value of 2 selects bias, taken from w of the coordinate operand.
  const bool bias = instruction.opcode == kOpTexld && instruction.control == 2;
  std::string call;
  if (instruction.opcode == kOpTexldd)
    call = "textureGrad(" + name + "," + coordinate + "," + d1 + "," + d2 + ")";
  else if (instruction.opcode == kOpTexldl)
    call = "textureLod(" + name + "," + coordinate + "," + s0 + ".w)";
  else if (bias)
    call = "texture(" + name + "," + coordinate + "," + s0 + ".w)";
  else
    call = "texture(" + name + "," + coordinate + ")";
  if ((options_->resident_sampler_mask & (1u << n)) == 0) return call;
  const std::string u = "u.residency[" + glsl_decimal(n) + "]";
  // Two-dimensional samplers scale x and y separately; the others use one factor for all three
  // axes.
  const std::string k = planar ? u + ".geometry.xy" : "vec3(" + u + ".geometry.x)";
  std::string scaled;
  if (instruction.opcode == kOpTexldl) {
    scaled = "textureLod(" + name + "," + coordinate + "," + s0 + ".w-" + u + ".geometry.z)";
  } else if (instruction.opcode == kOpTexldd) {
    scaled = "textureGrad(" + name + "," + coordinate + ",(" + d1 + ")*" + k + ",(" + d2 + ")*" + k + ")";
  } else {
    // A level bias turns into a gradient factor, since doubling the gradients moves one mip level.
    // The clamp covers the sum of geometry.w and the bias: with geometry.w 1, bias 2 and control.x
    // 2, the sum 3 is clamped to 2, leaving exp2(2-1)=2 instead of 4. Unclamped, geometry.w
    // cancels out.
    const std::string b = bias ? "*exp2(clamp(" + u + ".geometry.w+" + s0 + ".w,-" + u + ".control.x," + u +
                                     ".control.x)-" + u + ".geometry.w)"
                               : "";
    // Explicit derivatives replace the implicit ones here because textureGrad is the form that
    // accepts scaled gradients.
    scaled = "textureGrad(" + name + "," + coordinate + ",dFdx(" + coordinate + ")*" + k + b + ",dFdy(" + coordinate +
             ")*" + k + b + ")";
  }
  return "(" + u + ".control.y>0.5?" + scaled + ":" + call + ")";
}

// Returns the right-hand side only; lower_instruction adds saturation, type and write mask. The
// sums and products carry no outer parentheses, which works because the caller uses the text as an
// initializer or a function argument. An empty string means the opcode has no expression.
std::string Glsl23Emitter::instruction_expression(const DecodedInstruction& ins) const {
  const std::string s0 = ins.source_count > 0 ? source_expression(ins.sources[0]) : "";
  const std::string s1 = ins.source_count > 1 ? source_expression(ins.sources[1]) : "";
  const std::string s2 = ins.source_count > 2 ? source_expression(ins.sources[2]) : "";
  switch (ins.opcode) {
    case kOpMov:
    case kOpMova: return s0;
    case kOpAdd: return s0 + "+" + s1;
    case kOpSub: return s0 + "-" + s1;
    case kOpMad: return s0 + "*" + s1 + "+" + s2;
    case kOpMul: return s0 + "*" + s1;
    case kOpRcp: return "vec4(1.0/" + s0 + ".x)";
    case kOpRsq: return "vec4(inversesqrt(abs(" + s0 + ".x)))";
    case kOpDp3: return "vec4(dot(" + s0 + ".xyz," + s1 + ".xyz))";
    case kOpDp4: return "vec4(dot(" + s0 + "," + s1 + "))";
    case kOpMin: return "min(" + s0 + "," + s1 + ")";
    case kOpMax: return "max(" + s0 + "," + s1 + ")";
    // Converting the bvec4 to vec4 turns true into 1.0 and false into 0.0.
    case kOpSlt: return "vec4(lessThan(" + s0 + "," + s1 + "))";
    case kOpSge: return "vec4(greaterThanEqual(" + s0 + "," + s1 + "))";
    case kOpExp:
    case kOpExpp: return "vec4(exp2(" + s0 + ".x))";
    case kOpLog:
    case kOpLogp: return "vec4(log2(abs(" + s0 + ".x)))";
    case kOpLit: return "lighting(" + s0 + ")";
    case kOpDst: return "vec4(1.0," + s0 + ".y*" + s1 + ".y," + s0 + ".z," + s1 + ".w)";
    // Source 0 is the weight of source 1: weight 0.25 between 8 and 4 gives 0.25*(8-4)+4=5.
    case kOpLrp: return s0 + "*(" + s1 + "-" + s2 + ")+" + s2;
    case kOpFrc: return "fract(" + s0 + ")";
    case kOpM4x4:
    case kOpM4x3:
    case kOpM3x4:
    case kOpM3x3:
    case kOpM3x2: {
      // In the opcode name the first digit is the vector width and the second the row count, so
      // m3x2 takes two three-component dot products.
      const unsigned rows = ins.opcode == kOpM4x4 || ins.opcode == kOpM3x4 ? 4 : (ins.opcode == kOpM3x2 ? 2 : 3);
      const std::string swizzle = ins.opcode == kOpM4x4 || ins.opcode == kOpM4x3 ? "" : ".xyz";
      std::string text = "vec4(";
      for (unsigned k = 0; k < 4; ++k) {
        if (k) text += ",";
        // Row k comes from the register k places after source 1. An m4x3 with c8 uses c8, c9 and
        // c10, and the unused w component becomes 0.0.
        text += k < rows ? "dot(" + s0 + swizzle + "," + source_expression(ins.sources[1], k) + swizzle + ")" : "0.0";
      }
      return text + ")";
    }
    case kOpPow: return "vec4(pow(abs(" + s0 + ".x)," + s1 + ".x))";
    case kOpCrs: return "vec4(cross(" + s0 + ".xyz," + s1 + ".xyz),0.0)";
    case kOpSgn: return "sign(" + s0 + ")";
    case kOpAbs: return "abs(" + s0 + ")";
    case kOpNrm: return "vec4(normalize(" + s0 + ".xyz),0.0)";
    case kOpSincos: return "vec4(cos(" + s0 + ".x),sin(" + s0 + ".x),0.0,0.0)";
    case kOpTexld:
    case kOpTexldd:
    case kOpTexldl: {
      const uint16_t n = ins.sources[1].register_number & 15;
      const bool shadow = pixel() && (options_->shadow_sampler_mask & (1u << n));
      const bool planar = prepared_.interface.sampler_types[n] == kSamplerType2d;
      // A shadow lookup on a two-dimensional sampler keeps z as the depth reference to compare
      // against.
      std::string coordinate = s0 + (planar && !shadow ? ".xy" : ".xyz");
      // Control value 1 is the projected form. The division covers each selected component, so a
      // shadow reference is divided by w too.
      if (ins.opcode == kOpTexld && ins.control == 1) coordinate = "(" + coordinate + "/" + s0 + ".w)";
      const std::string name = "s" + glsl_decimal(n);
      std::string value = sample_expression(ins, name, coordinate);
      if (options_->mixed_sign_sampler_mask & (1u << n))
        value = "vec4(" + value + ".xy," + sample_expression(ins, "mixed_s" + glsl_decimal(n), coordinate) + ".z,1.0)";
      if (shadow)
        value =
            options_->soft_shadow ? "vec4(vorla_soft_shadow(" + name + "," + coordinate + "))" : "vec4(" + value + ")";
      // The sampler operand's own swizzle reorders the sampled result, not the coordinate.
      return value + "." + swizzle_letters(ins.sources[1]);
    }
    // With a boolean selector mix picks without blending: source 1 where source 0 is at least
    // zero, zero included, and source 2 elsewhere.
    case kOpCmp: return "mix(" + s2 + "," + s1 + ",greaterThanEqual(" + s0 + ",vec4(0.0)))";
    case kOpDp2add: return "vec4(dot(" + s0 + ".xy," + s1 + ".xy)+" + s2 + ".x)";
    case kOpDsx: return "dFdx(" + s0 + ")";
    case kOpDsy: return "dFdy(" + s0 + ")";
    default: return "";
  }
}

// Appends the statements for one instruction. Flow control and texkill return from the first
// switch; the rest compute a value and store it under the write mask. False means fail has
// recorded a refusal, possibly after earlier instructions already added text.
bool Glsl23Emitter::lower_instruction(size_t index) {
  const DecodedInstruction& ins = prepared_.program.instructions[index];
  const ControlRecord23& control = prepared_.control[index];
  const std::string i = glsl_decimal(index);
  switch (ins.opcode) {
    case kOpNop:
    case kOpLabel:
    case kOpDcl:
    case kOpDefb:
    case kOpDefi:
    case kOpDef: return true;
    case kOpCall:
      // The control record's target is an instruction index, and the record found there holds the
      // number of the GLSL function.
      append("function_" + glsl_decimal(prepared_.control[control.target].function) + "(aL);\n");
      return true;
    case kOpCallnz:
      append("if(" + condition_expression(ins.sources[1], false) + ") function_" +
             glsl_decimal(prepared_.control[control.target].function) + "(aL);\n");
      return true;
    case kOpLoop:
    case kOpRep: {
      // A loop names aL in source 0 and its integer constant in source 1; a rep has only the
      // constant.
      const uint16_t integer = ins.sources[ins.opcode == kOpLoop ? 1 : 0].register_number;
      // Local names carry the instruction index so that nested loops do not collide. The outer
      // brace holds the saved aL, and the iteration count is limited to 0 through 255.
      append("{ ivec4 control_" + i + "=read_i(" + glsl_decimal(integer) + "); int saved_" + i +
             "=aL;\nfor(int iteration_" + i + "=0; iteration_" + i + "<clamp(control_" + i + ".x,0,255); ++iteration_" +
             i + ") {\n");
      // Control values (4, 2, 3) run aL through 2, 5, 8 and 11. A rep leaves aL untouched.
      if (ins.opcode == kOpLoop) append("aL=control_" + i + ".y+iteration_" + i + "*control_" + i + ".z;\n");
      return true;
    }
    case kOpRet: append("return;\n"); return true;
    case kOpEndloop:
    // The partner is the index of the opening instruction, which names the right saved_ variable.
    // The restore sits after the for body, so a break reaches it as well.
    case kOpEndrep: append("} aL=saved_" + glsl_decimal(control.partner) + "; }\n"); return true;
    case kOpIf: append("if(" + condition_expression(ins.sources[0], false) + ") {\n"); return true;
    case kOpIfc: append("if(" + comparison_expression(ins, false) + ") {\n"); return true;
    case kOpElse: append("} else {\n"); return true;
    case kOpEndif: append("}\n"); return true;
    case kOpBreak: append("break;\n"); return true;
    case kOpBreakc: append("if(" + comparison_expression(ins, false) + ") break;\n"); return true;
    case kOpBreakp: append("if(" + condition_expression(ins.sources[0], false) + ") break;\n"); return true;
    case kOpTexkill: {
      // The tested register is stored as the destination, so a copy with an identity swizzle is
      // made to read it as a source. Any negative x, y or z discards the fragment; w is ignored.
      DecodedParameter read = ins.destination;
      read.components = {0, 1, 2, 3};
      read.fifth = 0;
      append("if(any(lessThan(" + source_expression(read) + ".xyz,vec3(0.0)))) discard;\n");
      return true;
    }
    default: break;
  }
  if (!ins.has_destination)
    return fail(index, DecodeReason::UnsupportedOpcode, "instruction has no supported lowering");
  const DecodedParameter& d = ins.destination;
  const std::string destination = destination_expression(d);
  if (destination.empty())
    return fail(index, DecodeReason::InvalidRegister, "unsupported destination in GLSL lowering");
  std::string expression = ins.opcode == kOpSetp ? comparison_expression(ins, true) : instruction_expression(ins);
  if (expression.empty()) return fail(index, DecodeReason::UnsupportedOpcode, "instruction has no GLSL expression");
  // Saturation has to wrap the float expression before the address conversion below changes its
  // type.
  if (d.saturate()) expression = "saturate_result(" + expression + ")";
  std::string type = "vec4";
  if (ins.opcode == kOpSetp) {
    type = "bvec4";
  } else if (!pixel() && d.register_type == kRegAddressOrTexture) {
    type = "ivec4";
    expression = "address_result(" + expression + ")";
  }
  // The full result goes into a local first, so a register that is both source and destination is
  // read completely before any component is overwritten.
  append("{ " + type + " value=" + expression + ";\n");
  // The predicate is copied too, so a predicated setp tests the old p0 while writing the new one.
  if (ins.predicated) append("bvec4 predicate=" + condition_expression(ins.predicate, true) + ";\n");
  std::string target = destination;
  const bool relative = d.relative_address.present != 0;
  if (relative) {
    // An index computed at run time is checked against the twelve output slots; a write outside 0
    // to 11 is dropped.
    append("int destination_index=" + glsl_decimal(d.register_number) + relative_suffix(d.relative_address) +
           "; if(destination_index>=0 && destination_index<12) {\n");
    target = "o[destination_index]";
  }
  uint8_t mask = d.write_mask();
  // Depth, fog and point size are scalars, so only x is written whatever mask the instruction
  // carries.
  if (d.register_type == kRegDepthOut || (d.register_type == kRegRasterOut && d.register_number != 0)) mask = 1;
  if (ins.predicated) {
    for (unsigned c = 0; c < 4; ++c)
      if (mask & (1u << c))
        append(std::string("if(predicate.") + kComponentLetters[c] + ") " + target + "." + kComponentLetters[c] + "=value." +
               kComponentLetters[c] + ";\n");
  } else {
    const std::string letters = write_mask_letters(mask);
    append(target + "." + letters + "=value." + letters + ";\n");
  }
  if (relative) append("}\n");
  // Closing the block ends the scope of value, predicate and destination_index, which lets the
  // next instruction declare the same names.
  append("}\n");
  return true;
}

}  // namespace vorla::shader
