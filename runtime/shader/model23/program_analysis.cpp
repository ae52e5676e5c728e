// Preparation of model 2/3 programs: the semantic rules the decoder leaves
// open, checked instruction by instruction, then the structured control
// flow and the subroutine graph.

#include <array>
#include <exception>

#include "runtime/core/log.h"
#include "runtime/shader/model23/model23_tokens.h"
#include "runtime/shader/model23/prepared_program.h"
#include "runtime/shader/pixel/pixel_import.h"
#include "runtime/shader/token_decoder.h"

namespace vorla::shader {
namespace {

using namespace model23;

// Component masks put x in bit 0 and w in bit 3, so xz would be 1 | 4 = 5. Masks of this form
// describe writes, declared components and components read, which lets a missing declaration be
// found with `read & ~declared`.
constexpr uint8_t kX = 1, kXy = 3, kXyz = 7, kXyzw = 15;
// Bounds the block stack within one function and also the nesting summed along a call path, so a
// callee's blocks count on top of those open at its call.
constexpr size_t kMaxBlocks = 64;
constexpr uint16_t kMaxCallDepth = 4;

// Thrown inside the analysis and caught at its boundary; static text.
struct Refusal {
  // Built before the throw with the offset and opcode of the offending instruction, so the
  // catching entry point can hand it out as the result's status unchanged.
  DecodeStatus status;
};

// The three refusal helpers end here and do not return, so the checks that call them need no else
// branch and later code may rely on the condition having been ruled out.
[[noreturn]] void refuse_at(const DecodedInstruction& instruction, DecodeReason code, const char* reason) {
  throw Refusal{DecodeStatus::failure(code, instruction.token_offset, instruction.opcode, reason)};
}
[[noreturn]] void refuse_operand(const DecodedInstruction& instruction, const char* reason) {
  refuse_at(instruction, DecodeReason::InvalidOperand, reason);
}
[[noreturn]] void refuse_flow(const DecodedInstruction& instruction, const char* reason) {
  refuse_at(instruction, DecodeReason::InvalidControlFlow, reason);
}

bool identity(const DecodedParameter& p) {
  return p.swizzle(0) == 0 && p.swizzle(1) == 1 && p.swizzle(2) == 2 && p.swizzle(3) == 3;
}
// True when one component feeds all four lanes, as in .yyyy. Scalar operands and predicates used
// as conditions must have this form, since a single value has to be unambiguous.
bool replicated(const DecodedParameter& p) {
  return p.swizzle(0) == p.swizzle(1) && p.swizzle(1) == p.swizzle(2) && p.swizzle(2) == p.swizzle(3);
}
bool relative(const DecodedParameter& p) { return p.relative_address.present != 0; }
bool constant_bank(uint8_t type) { return type == kRegConst || (type >= kRegConstBank2 && type <= kRegConstBank4); }
// Maps the four float constant banks onto one index range. kRegConst starts at 0 and each further
// bank adds 2048, so register 5 of kRegConstBank2 becomes 2048 + 5 = 2053. The result indexes
// bitsets of kFlatConstantCount bits, so callers compare it with that size before using it.
uint32_t flat_constant(const DecodedParameter& p) {
  const uint32_t base = p.register_type == kRegConst ? 0 : 2048u * (p.register_type - kRegConstBank2 + 1);
  return base + p.register_number;
}
// Turns the lanes an instruction consumes into the register components it touches, through the
// swizzle. With slots xy (3) and a swizzle starting .zw, lane 0 gives bit 4 and lane 1 gives bit
// 8, so the result is 12. Declarations are checked against this mask, not against the lanes.
uint8_t components_of(const DecodedParameter& p, uint8_t slots) {
  uint8_t mask = 0;
  for (unsigned c = 0; c < 4; ++c)
    if (slots & (1u << c)) mask |= static_cast<uint8_t>(1u << (p.swizzle(c) & 3));
  return mask;
}
bool is_sampling(uint16_t opcode) { return opcode == kOpTexld || opcode == kOpTexldd || opcode == kOpTexldl; }
// Relies on the matrix opcodes being consecutive from kOpM4x4 to kOpM3x2.
bool is_matrix(uint16_t opcode) { return opcode >= kOpM4x4 && opcode <= kOpM3x2; }
// Opcodes whose sources are single values. sources() demands a replicated swizzle for them and
// then counts lane x alone as read. The comparing branches IFC and BREAKC belong here because they
// compare one value with another.
bool is_scalar(uint16_t opcode) {
  switch (opcode) {
    case kOpRcp:
    case kOpRsq:
    case kOpExp:
    case kOpLog:
    case kOpPow:
    case kOpIfc:
    case kOpBreakc:
    case kOpExpp:
    case kOpLogp: return true;
    default: return false;
  }
}

// Checks one decoded program and fills the rest of the PreparedProgram23 it refers to. run() makes
// two passes: the first applies the per-instruction rules while gathering declarations,
// definitions and the interface, the second resolves blocks, labels and calls. The object keeps
// references into the prepared program, so that must outlive it, and it carries state from one
// instruction to the next, so one object serves one run.
class ProgramAnalysis {
 public:
  ProgramAnalysis(PreparedProgram23& prepared) : p_(prepared), program_(prepared.program) {}

  void run();

 private:
  bool pixel() const { return program_.stage == kStagePixel; }
  uint8_t major() const { return program_.major_version; }
  void instruction_rules(const DecodedInstruction& ins);
  void declaration(const DecodedInstruction& ins);
  void definition(const DecodedInstruction& ins);
  void destination(const DecodedInstruction& ins);
  void sources(const DecodedInstruction& ins);
  void read(const DecodedInstruction& ins, const DecodedParameter& source, uint8_t slots);
  void control_flow();
  void mark_loop_counter_use(const DecodedInstruction& ins, size_t index, FunctionRecord23& function);

  PreparedProgram23& p_;
  const DecodedShaderProgram& program_;
  Program23Interface& io_ = p_.interface;
  // Set by the first instruction that is neither a declaration nor a definition and not cleared
  // again. From then on declaration() and definition() refuse, so reads and writes are checked
  // against a finished set of declarations.
  bool executable_ = false;
  std::array<uint8_t, 16> declared_inputs_{};
  std::array<uint8_t, 12> declared_outputs_{};
  std::array<uint8_t, 8> declared_textures_{};
  // The added one keeps 0 free to mean that no declaration has been seen: 1 is declared without
  // centroid, 2 is declared with it.
  std::array<uint8_t, 16> input_centroid_{};  // 1 + centroid flag of the first declaration
  uint8_t declared_position_ = 0;
  bool declared_face_ = false;
  std::bitset<kFlatConstantCount> defined_floats_;
  uint16_t defined_integers_ = 0;
  uint16_t defined_booleans_ = 0;
};

// Validates a declaration and records it for the linkage. One register may be declared several
// times as long as the masks are disjoint, which is how several semantics are packed into it. The
// state is updated after the checks, so the overlap and semantic tests compare with earlier
// declarations and not with this one.
void ProgramAnalysis::declaration(const DecodedInstruction& ins) {
  const DecodedParameter& d = ins.destination;
  if (executable_ || relative(d) || d.saturate() || ins.predicated)
    refuse_at(ins, DecodeReason::InvalidDeclaration, "declarations must precede executable code and be unmodified");
  const uint8_t type = d.register_type;
  const uint16_t number = d.register_number;
  bool semantic = false;
  uint8_t* declared = nullptr;
  switch (type) {
    case kRegInput:
      // Vertex inputs and model 3 pixel inputs are matched by usage and index. Model 2 pixel
      // inputs are identified by register number alone, so a semantic on them is refused further
      // down.
      semantic = !pixel() || major() == 3;
      if (number < 16) declared = &declared_inputs_[number];
      break;
    case kRegAddressOrTexture:
      if (!pixel() || major() != 2)
        refuse_at(ins, DecodeReason::InvalidDeclaration, "texture input declaration requires PS2");
      if (number < 8) declared = &declared_textures_[number];
      break;
    case kRegOutput:
      if (pixel() || major() != 3)
        refuse_at(ins, DecodeReason::InvalidDeclaration, "only VS3 declares generic outputs");
      semantic = true;
      if (number < 12) declared = &declared_outputs_[number];
      break;
    case kRegSampler: {
      // A nonzero entry in sampler_types doubles as the mark that the sampler is declared. The
      // same test therefore catches duplicates here and undeclared samplers in read().
      if (number >= 16 || io_.sampler_types[number] != 0 || d.write_mask() != kXyzw || d.centroid() ||
          d.partial_precision())
        refuse_at(ins, DecodeReason::InvalidDeclaration, "sampler declaration must be unique and unmodified");
      io_.sampler_types[number] = ins.declaration_texture_type;
      // Samplers leave early because the component overlap, semantic and centroid rules below
      // apply to interpolated or linked registers.
      p_.declarations.push_back(DeclarationRecord23{type, number, ins.declaration_usage, ins.declaration_usage_index,
                                                    ins.declaration_texture_type, d.write_mask(), 0, 0});
      return;
    }
    case kRegMisc: break;
    default: refuse_at(ins, DecodeReason::InvalidDeclaration, "register cannot be declared");
  }
  const uint8_t mask = d.write_mask();
  // Position is tracked by component: after a declaration of xy (3), one of y (2) overlaps and is
  // refused, while zw (12) is accepted. The face register counts as wholly taken once declared, so
  // a second declaration overlaps whatever component it names.
  uint8_t misc_mask = type == kRegMisc ? (number == 0 ? declared_position_ : (declared_face_ ? kXyzw : 0)) : 0;
  if ((declared ? *declared : misc_mask) & mask)
    refuse_at(ins, DecodeReason::InvalidDeclaration, "declaration components overlap");
  // The comparison is limited to the same register type, so an input and an output of a model 3
  // vertex shader may carry the same usage and index.
  if (semantic) {
    for (const DeclarationRecord23& earlier : p_.declarations)
      if (earlier.register_type == type && earlier.usage == ins.declaration_usage &&
          earlier.usage_index == ins.declaration_usage_index)
        refuse_at(ins, DecodeReason::InvalidDeclaration, "semantic declared more than once in an interface");
  } else if (ins.declaration_usage != 0 || ins.declaration_usage_index != 0) {
    refuse_at(ins, DecodeReason::InvalidDeclaration,
              "legacy texture/color and miscellaneous declarations have no semantic token");
  }
  uint8_t centroid = d.centroid() ? 1 : 0;
  if (pixel() && type == kRegInput) {
    // Model 2 pixel inputs and model 3 inputs with colour usage are treated as centroid even when
    // the token lacks the flag. This happens before the comparison below, so such a declaration
    // conflicts with a non-centroid one packed into the same register.
    if (major() == 2 || ins.declaration_usage == kUsageColor) centroid = 1;
    if (number < 16) {
      // Interpolation applies to a whole register, so declarations packed into it must agree. If
      // xy stored 1 (no centroid) and zw arrives with centroid, 1 differs from 1 + 1 and the
      // program is refused.
      if (input_centroid_[number] != 0 && input_centroid_[number] != centroid + 1)
        refuse_at(ins, DecodeReason::InvalidDeclaration,
                  "packed pixel input declarations disagree on centroid interpolation");
      input_centroid_[number] = static_cast<uint8_t>(centroid + 1);
    }
  }
  if (declared) *declared |= mask;
  if (type == kRegMisc) {
    if (number == 0)
      declared_position_ |= mask;
    else
      declared_face_ = true;
  }
  p_.declarations.push_back(DeclarationRecord23{type, number, ins.declaration_usage, ins.declaration_usage_index,
                                                ins.declaration_texture_type, mask, centroid,
                                                static_cast<uint8_t>(d.partial_precision() ? 1 : 0)});
}

// Records a constant written into the shader itself. Each kind has its own set of defined
// registers, so float, integer and boolean constants of the same number do not clash, while
// defining one of them twice is refused.
void ProgramAnalysis::definition(const DecodedInstruction& ins) {
  if (executable_ || ins.predicated) refuse_operand(ins, "constant definitions must precede executable code");
  const DecodedParameter& d = ins.destination;
  if (ins.opcode == kOpDef) {
    const uint32_t flat = flat_constant(d);
    if (flat >= kFlatConstantCount || defined_floats_.test(flat)) refuse_operand(ins, "float constant defined twice");
    defined_floats_.set(flat);
  } else {
    uint16_t& defined = ins.opcode == kOpDefi ? defined_integers_ : defined_booleans_;
    // Integer and boolean registers are tracked in 16-bit sets, so the number is reduced to 0..15
    // before the shift.
    const uint16_t bit = static_cast<uint16_t>(1u << (d.register_number & 15));
    if (defined & bit) refuse_operand(ins, "integer/boolean constant defined twice");
    if (ins.opcode == kOpDefb && ins.literal[0] >= 2) refuse_operand(ins, "boolean definition is not zero or one");
    defined |= bit;
  }
  p_.definitions.push_back(ConstantDefinition23{d.register_type, d.register_number, ins.literal});
}

// Checks that the opcode may write this register and adds the mask to what the program writes.
// Masks are accumulated with OR, so separate writes to x and to yzw of one output together count
// as xyzw. Branches inside the shader are not considered: a conditional write counts as a write.
void ProgramAnalysis::destination(const DecodedInstruction& ins) {
  const DecodedParameter& d = ins.destination;
  const uint8_t mask = d.write_mask();
  const bool rel = relative(d);
  if (rel) {
    if (pixel() || major() != 3 || d.register_type != kRegOutput)
      refuse_operand(ins, "relative destinations require VS3 outputs");
    io_.relative_outputs = 1;
  }
  const uint16_t n = d.register_number;
  switch (d.register_type) {
    case kRegTemp:
      if (n < 32) io_.temporaries_used |= 1u << n;
      break;
    case kRegAddressOrTexture:
      // The address register is written by MOVA, or by a plain MOV in model 1. In a pixel shader
      // the same register type means a texture coordinate, which is read-only, so the stage test
      // comes first.
      if (pixel() || !(ins.opcode == kOpMova || (ins.opcode == kOpMov && major() == 1)))
        refuse_operand(ins, "address destination requires MOVA or VS1 MOV");
      break;
    case kRegRasterOut:
      if (n == 0)
        io_.position_written |= mask;
      else if (n == 1)
        io_.fog_written |= mask;
      else
        io_.point_size_written |= mask;
      break;
    case kRegAttributeOut: io_.color_written[n & 1] |= mask; break;
    case kRegOutput:
      if (n < 12) {
        // For a relative destination the register written is known only at run time, so the
        // declaration check is skipped. The base register is still recorded as written, and
        // relative_outputs tells the reader of the interface that others may be too.
        if (major() == 3 && !rel && (mask & ~declared_outputs_[n]) != 0)
          refuse_at(ins, DecodeReason::InvalidDeclaration, "write to undeclared output components");
        io_.output_written[n] |= mask;
      }
      break;
    case kRegColorOut: io_.pixel_color_written[n & 3] |= mask; break;
    case kRegDepthOut: io_.depth_written = 1; break;
    case kRegPredicate:
      if (ins.opcode != kOpSetp) refuse_operand(ins, "only SETP writes predicate registers");
      break;
    default: refuse_operand(ins, "instruction writes a read-only register");
  }
}

// Records that the given lanes of one source are read, after checking the register is declared and
// may be addressed this way. `slots` are instruction lanes; the swizzle is applied here, so
// callers must not apply it first.
void ProgramAnalysis::read(const DecodedInstruction& ins, const DecodedParameter& s, uint8_t slots) {
  const bool rel = relative(s);
  if (rel) {
    if (s.register_type == kRegInput && major() == 3) {
      io_.relative_inputs = 1;
    } else if (constant_bank(s.register_type) && !pixel()) {
      io_.relative_constants = 1;
    } else {
      refuse_operand(ins, "relative source requires vertex constants or model 3 inputs");
    }
  }
  const uint8_t components = components_of(s, slots);
  const uint16_t n = s.register_number;
  switch (s.register_type) {
    case kRegTemp:
      if (n < 32) io_.temporaries_used |= 1u << n;
      return;
    case kRegInput:
      // A relatively addressed input is reported through relative_inputs alone. Its register is
      // not known until run time, so neither the declaration check nor input_read can name it.
      if (!rel) {
        if (n >= 16 || (components & ~declared_inputs_[n]) != 0)
          refuse_at(ins, DecodeReason::InvalidDeclaration, "read of undeclared input components");
        io_.input_read[n] |= components;
      }
      return;
    case kRegConst:
    case kRegConstBank2:
    case 12:
    case kRegConstBank4:
      // For a relative read this marks just the base register. Whoever sizes the constant range
      // must look at relative_constants as well as at this set.
      if (flat_constant(s) < kFlatConstantCount) io_.float_constants_read.set(flat_constant(s));
      return;
    case kRegAddressOrTexture:
      if (!pixel()) refuse_operand(ins, "address register is not an arithmetic source");
      if (n >= 8 || (components & ~declared_textures_[n]) != 0)
        refuse_at(ins, DecodeReason::InvalidDeclaration, "read of undeclared texture-coordinate components");
      io_.texture_read[n] |= components;
      return;
    case kRegConstInt: io_.integer_constants_read |= static_cast<uint16_t>(1u << (n & 15)); return;
    case kRegConstBool: io_.boolean_constants_read |= static_cast<uint16_t>(1u << (n & 15)); return;
    case kRegSampler:
      if (n >= 16 || io_.sampler_types[n] == 0)
        refuse_at(ins, DecodeReason::InvalidDeclaration, "sample uses an undeclared sampler");
      io_.samplers_read |= static_cast<uint16_t>(1u << n);
      return;
    // The operand roles of these registers are checked in sources(), and they leave no trace in
    // the interface.
    case kRegLoop:
    case kRegLabel:
    case kRegPredicate: return;
    case kRegMisc:
      if (n == 0) {
        if ((components & ~declared_position_) != 0 || declared_position_ == 0)
          refuse_at(
              ins, DecodeReason::InvalidDeclaration,
              declared_position_ == 0 ? "miscellaneous input is undeclared" : "read of undeclared position components");
        io_.position_read |= components;
      } else {
        if (!declared_face_) refuse_at(ins, DecodeReason::InvalidDeclaration, "miscellaneous input is undeclared");
        // The face register holds one value, so it is recorded as x whatever the swizzle says.
        io_.face_read |= kX;
      }
      return;
    default: refuse_operand(ins, "write-only register used as source");
  }
}

// Gives each operand slot its role, checks the register type, modifier and swizzle that role
// allows, and works out which lanes the opcode consumes before passing them to read(). Operands
// with a special role are handled first and leave through `continue`; what remains is an ordinary
// value.
void ProgramAnalysis::sources(const DecodedInstruction& ins) {
  const uint16_t op = ins.opcode;
  // Instructions without a destination, such as a comparing branch, get x as a stand-by so the
  // lane rules below have a mask to start from.
  const uint8_t written = ins.has_destination ? ins.destination.write_mask() : kX;
  for (unsigned k = 0; k < ins.source_count; ++k) {
    const DecodedParameter& s = ins.sources[k];
    const uint8_t type = s.register_type;
    const bool modified = s.modifier() != kModNone;
    // Roles of the operand slots.
    if (op == kOpCall || op == kOpLabel || (op == kOpCallnz && k == 0)) {
      if (type != kRegLabel || modified || relative(s) || !identity(s))
        refuse_operand(ins, "source register has the wrong instruction role");
      continue;
    }
    if (op == kOpIf || (op == kOpCallnz && k == 1) || op == kOpBreakp) {
      // IF and CALLNZ accept a boolean constant or one predicate component, while BREAKP accepts
      // just the predicate. A predicate has four components, so its swizzle must pick one for the
      // branch to have a single condition.
      const bool predicate = type == kRegPredicate && replicated(s);
      const bool boolean = type == kRegConstBool && op != kOpBreakp;
      if ((!predicate && !boolean) || relative(s))
        refuse_operand(ins, "source register has the wrong instruction role");
      if (modified && s.modifier() != kModNot)
        refuse_operand(ins, "boolean/predicate source supports only logical negation");
      read(ins, s, kX);
      continue;
    }
    if (op == kOpLoop || op == kOpRep) {
      // LOOP has two operands, the loop counter register and then the integer constant with its
      // parameters. REP has the integer constant alone.
      const bool counter = op == kOpLoop && k == 0;
      if (type != (counter ? kRegLoop : kRegConstInt) || modified || relative(s))
        refuse_operand(ins, "source register has the wrong instruction role");
      read(ins, s, counter ? kX : (op == kOpRep ? kX : kXyz));
      continue;
    }
    if (is_sampling(op) && k == 1) {
      if (type != kRegSampler || modified || relative(s)) refuse_operand(ins, "texture source must name a sampler");
      read(ins, s, kX);
      continue;
    }
    // SGN's second and third sources are scratch space, not values. They are still recorded as
    // used temporaries, because an emitter that allocates registers from that mask must provide
    // them.
    if (op == kOpSgn && k >= 1) {
      if (type != kRegTemp || modified || !identity(s) || relative(s))
        refuse_operand(ins, "SGN scratch operands must be unmodified temporaries");
      if (s.register_number < 32) io_.temporaries_used |= 1u << s.register_number;
      continue;
    }
    // Registers that work as conditions, loop counts, samplers or labels have been dealt with
    // above, so finding one here means it sits in the wrong slot.
    const bool readable = type == kRegTemp || type == kRegInput || constant_bank(type) ||
                          (pixel() && (type == kRegAddressOrTexture || type == kRegMisc));
    if (!readable) refuse_operand(ins, "source register has the wrong instruction role");
    if (type == kRegMisc && s.register_number == 1 && op != kOpIfc && op != kOpBreakc && op != kOpCmp && op != kOpSetp)
      refuse_operand(ins, "vFace requires comparison or conditional selection");
    // The components read, by opcode.
    uint8_t slots = written;
    if (is_scalar(op)) {
      if (!replicated(s) && type != kRegConstBool && type != kRegLoop && type != kRegMisc)
        refuse_operand(ins, "scalar instruction requires replicated source swizzle");
      slots = kX;
    } else if (op == kOpDp3 || op == kOpCrs || op == kOpNrm) {
      slots = kXyz;
    } else if (op == kOpDp4) {
      slots = kXyzw;
    } else if (op == kOpLit) {
      // LIT uses x, y and w and ignores z, giving 1 | 2 | 8 = 11.
      slots = kX | 2 | 8;
    } else if (op == kOpDst) {
      // DST takes y and z from the first source (mask 6) and y and w from the second (mask 10),
      // and just those its write mask asks for. With a write mask of xw (9), the first source
      // reads 9 & 6 = 0 and the second reads 9 & 10 = 8, that is w.
      slots = static_cast<uint8_t>(written & (k == 0 ? 6 : 10));
    } else if (op == kOpSincos && k == 0) {
      if (!replicated(s)) refuse_operand(ins, "SINCOS angle must be scalar");
      slots = kX;
    } else if (op == kOpSincos) {
      // The further SINCOS operands are constant vectors of which all four components count as
      // read.
      slots = kXyzw;
    } else if (op == kOpDp2add) {
      slots = k < 2 ? kXy : kX;
    }
    if (is_sampling(op) && k != 1) {
      // The coordinate is slot 0 and the sampler slot 1, so the sampler has to be looked up ahead
      // of its own turn in the loop to know how many coordinates are needed.
      if (ins.source_count < 2 || ins.sources[1].register_type != kRegSampler)
        refuse_operand(ins, "texture source must name a sampler");
      const uint16_t sampler = ins.sources[1].register_number;
      if (sampler >= 16 || io_.sampler_types[sampler] == 0)
        refuse_at(ins, DecodeReason::InvalidDeclaration, "sample uses an undeclared sampler");
      if (k == 0) {
        // A 2D sampler needs xy and the other types xyz. An explicit LOD, or TEXLD with a nonzero
        // control field, also takes w: a 2D projected lookup reads 3 | 8 = 11. A depth comparison
        // would need z too, which specialize_program23_samplers() adds later.
        slots = io_.sampler_types[sampler] == kSamplerType2d ? kXy : kXyz;
        if (op == kOpTexldl || (op == kOpTexld && ins.control != 0)) slots |= 8;
      }
    }
    if (is_matrix(op) && k <= 1) {
      const uint8_t rows = op == kOpM4x4 || op == kOpM3x4 ? 4 : (op == kOpM3x2 ? 2 : 3);
      const uint8_t row_mask = op == kOpM4x4 || op == kOpM4x3 ? kXyzw : kXyz;
      // Each row yields one result component, so the write mask must be the low `rows` bits: 15
      // for four rows, 7 for three and 3 for two.
      if (k == 0 && written != static_cast<uint8_t>((1u << rows) - 1))
        refuse_operand(ins, "matrix destination mask must match result size");
      if (k == 1) {
        // The second operand names the first of several consecutive registers. Each row is read in
        // full, so a swizzle or modifier has no meaning on it.
        if (!identity(s) || modified || !(type == kRegTemp || constant_bank(type)))
          refuse_operand(ins, "matrix rows require unswizzled constants or temporaries");
        uint32_t bank = 32;
        if (type == kRegTemp)
          bank = major() == 1 ? 12 : 32;
        else if (pixel())
          bank = major() == 3 ? 224 : 32;
        else
          bank = major() == 1 ? 256 : 2048;
        // The sum is made in 32 bits, so a large register number cannot wrap. In a model 1 vertex
        // shader with 256 constants, M4x4 at c252 gives 256 and fits, while c253 gives 257 and is
        // refused.
        if (uint32_t{s.register_number} + rows > bank) refuse_operand(ins, "matrix rows exceed register bank");
        // Each row goes through read() as an operand of its own, so all rows enter the interface:
        // M4x3 at c10 marks c10, c11 and c12. The copy keeps the relative address of the original.
        DecodedParameter row = s;
        for (uint8_t r = 0; r < rows; ++r) {
          row.register_number = static_cast<uint16_t>(s.register_number + r);
          read(ins, row, row_mask);
        }
        continue;
      }
      // Slot 0 is the vector being multiplied; it needs as many components as a row has, whatever
      // the write mask.
      slots = row_mask;
    }
    read(ins, s, slots);
  }
  if (op == kOpSgn && ins.source_count >= 3 && ins.sources[1].register_number == ins.sources[2].register_number)
    refuse_operand(ins, "SGN scratch registers must differ");
}

// First pass over one instruction: sends declarations and definitions to their handlers, refuses
// opcodes foreign to the stage or model, and then checks the operands. Labels, calls and block
// markers also pass through here for their operand types; their nesting is left to control_flow().
void ProgramAnalysis::instruction_rules(const DecodedInstruction& ins) {
  const uint16_t op = ins.opcode;
  if (op == kOpDcl) {
    declaration(ins);
    return;
  }
  if (op == kOpDef || op == kOpDefi || op == kOpDefb) {
    definition(ins);
    return;
  }
  executable_ = true;
  if (pixel()) {
    switch (op) {
      case kOpSlt:
      case kOpSge:
      case kOpLit:
      case kOpDst:
      case kOpSgn:
      case kOpMova:
      case kOpExpp:
      case kOpLogp: refuse_at(ins, DecodeReason::UnsupportedOpcode, "vertex instruction in pixel shader");
      default: break;
    }
  } else {
    switch (op) {
      case kOpTexkill:
      case kOpTexld:
      case kOpCmp:
      case kOpDp2add:
      case kOpDsx:
      case kOpDsy:
      case kOpTexldd: refuse_at(ins, DecodeReason::UnsupportedOpcode, "pixel instruction in vertex shader");
      default: break;
    }
  }
  if (major() < 3 && (op == kOpTexldl || (pixel() && (op == kOpLoop || op == kOpEndloop))))
    refuse_at(ins, DecodeReason::UnsupportedOpcode, "instruction requires shader model 3");
  if (ins.predicated) {
    // Predication masks a register write, so an instruction without a destination has nothing to
    // mask. TEXKILL is named separately because its operand is decoded in the destination slot.
    if (!ins.has_destination || op == kOpTexkill) refuse_operand(ins, "instruction cannot be predicated");
    io_.predication_used = 1;
  }
  if (op == kOpMova && !(ins.destination.register_type == kRegAddressOrTexture && !pixel()))
    refuse_operand(ins, "MOVA requires address destination");
  if (op == kOpSetp && ins.destination.register_type != kRegPredicate)
    refuse_operand(ins, "SETP requires predicate destination");
  if (op == kOpTexkill) {
    const DecodedParameter& d = ins.destination;
    const uint8_t type = d.register_type;
    if (!(type == kRegTemp || type == kRegInput || type == kRegAddressOrTexture) || relative(d) || d.saturate() ||
        d.partial_precision())
      refuse_operand(ins, "TEXKILL requires an unmodified readable vector");
    // TEXKILL's operand sits in the destination slot but is read, so it is rebuilt as an
    // unswizzled source and checked as one. Passing it to destination() would refuse input
    // registers and record a write that does not happen.
    DecodedParameter as_read;
    as_read.register_type = type;
    as_read.register_number = d.register_number;
    as_read.components = {0, 1, 2, 3};
    read(ins, as_read, kXyz);
    io_.texkill_used = 1;
    return;
  }
  if (ins.has_destination) destination(ins);
  sources(ins);
  if (op == kOpDsx || op == kOpDsy) io_.derivatives_used = 1;
  if (op == kOpTexld) io_.texld_used = 1;
  if (op == kOpTexldd) io_.texldd_used = 1;
}

// Notes the first instruction of a function that addresses through the loop counter with no LOOP
// around it. That is not yet an error: the function may be called from inside a LOOP, which
// control_flow() settles once the call graph is known.
void ProgramAnalysis::mark_loop_counter_use(const DecodedInstruction& ins, size_t index, FunctionRecord23& function) {
  bool uses =
      ins.has_destination && relative(ins.destination) && ins.destination.relative_address.register_type == kRegLoop;
  for (unsigned k = 0; k < ins.source_count; ++k)
    uses = uses || (relative(ins.sources[k]) && ins.sources[k].relative_address.register_type == kRegLoop);
  if (uses && !function.loop_counter_outside_loop) {
    function.loop_counter_outside_loop = 1;
    function.first_outside_loop = static_cast<uint16_t>(index);
  }
}

// Second pass, in three steps. The first matches blocks and splits the program into functions, the
// second resolves call and break targets, and the third sums depths along the call graph. The
// order matters: targets need every label and closing instruction, and the sums need calls already
// proved to go forward.
void ProgramAnalysis::control_flow() {
  const std::vector<DecodedInstruction>& instructions = program_.instructions;
  const size_t count = instructions.size();
  p_.control.assign(count, ControlRecord23{});
  // Function 0 is the main program. Its `end` of 0 stands for no RET seen yet and is replaced
  // after the pass if it stays so.
  p_.functions.assign(1, FunctionRecord23{0, 0, kNoIndex23, 0, 0, 0, kNoIndex23});
  // Maps a label number to its index in functions, with kNoIndex23 for labels not defined.
  std::array<uint16_t, 2048> labels;
  labels.fill(kNoIndex23);
  std::array<uint16_t, kMaxBlocks> blocks{};
  std::array<bool, kMaxBlocks> has_else{};
  size_t open = 0;
  bool ended = false;  // the current function has seen its ret
  for (size_t i = 0; i < count; ++i) {
    const DecodedInstruction& ins = instructions[i];
    const uint16_t op = ins.opcode;
    if (op == kOpLabel) {
      // Functions follow one another without overlap, so a label is accepted only after the
      // previous function has returned. This also means a main program with subroutines must end
      // in RET.
      if (open != 0 || !ended) refuse_flow(ins, "label must follow a completed function");
      const uint16_t label = ins.sources[0].register_number;
      if (label >= labels.size() || labels[label] != kNoIndex23) refuse_flow(ins, "duplicate subroutine label");
      labels[label] = static_cast<uint16_t>(p_.functions.size());
      // The body starts after the label instruction, so a label at index 8 gives first = 9.
      p_.functions.push_back(FunctionRecord23{static_cast<uint16_t>(i + 1), 0, label, 0, 0, 0, kNoIndex23});
      ended = false;
    } else if (ended) {
      refuse_flow(ins, "instructions follow RET without a new label");
    }
    const uint16_t f = static_cast<uint16_t>(p_.functions.size() - 1);
    // Taken after the possible push_back above, which may move the vector's elements and would
    // leave an earlier reference dangling.
    FunctionRecord23& function = p_.functions[f];
    ControlRecord23& record = p_.control[i];
    record.function = f;
    record.depth = static_cast<uint16_t>(open);
    // Walks from the innermost open block outwards and keeps the first match of each kind. In a
    // REP inside a LOOP, loop_or_rep names the REP and loop names the LOOP, because a break leaves
    // the REP while aL belongs to the LOOP. The stack is not yet changed for this instruction, so
    // a closer still counts its own block as open.
    for (size_t b = open; b-- > 0;) {
      const uint16_t opener = instructions[blocks[b]].opcode;
      if ((opener == kOpLoop || opener == kOpRep) && record.loop_or_rep == kNoIndex23) record.loop_or_rep = blocks[b];
      if (opener == kOpLoop && record.loop == kNoIndex23) record.loop = blocks[b];
    }
    if (record.loop == kNoIndex23) mark_loop_counter_use(ins, i, function);
    switch (op) {
      case kOpLoop:
      case kOpRep:
      case kOpIf:
      case kOpIfc:
        if (open == kMaxBlocks)
          refuse_at(ins, DecodeReason::ControlFlowLimit, "structured nesting exceeds compiler budget");
        has_else[open] = false;
        blocks[open++] = static_cast<uint16_t>(i);
        if (function.control_depth < open) function.control_depth = static_cast<uint16_t>(open);
        break;
      case kOpEndloop:
      case kOpEndrep:
      case kOpEndif: {
        if (open == 0) refuse_flow(ins, "block end has no opener");
        const uint16_t opener = blocks[open - 1];
        const uint16_t kind = instructions[opener].opcode;
        const bool matches = (op == kOpEndif && (kind == kOpIf || kind == kOpIfc)) ||
                             (op == kOpEndloop && kind == kOpLoop) || (op == kOpEndrep && kind == kOpRep);
        if (!matches) refuse_flow(ins, "control-flow blocks straddle or mismatch");
        // After the decrement `open` is the index of the block just closed, which the has_else
        // lookup below depends on.
        --open;
        p_.control[opener].partner = static_cast<uint16_t>(i);
        record.partner = opener;
        if (op == kOpEndif) {
          // With IF at 3, ELSE at 6 and ENDIF at 9, record 3 gets partner 9 and alternative 6, and
          // record 6 gets partner 9. Without the ELSE, record 3 has 9 in both fields, so a false
          // condition can go to `alternative` in either case.
          if (has_else[open])
            p_.control[p_.control[opener].alternative].partner = static_cast<uint16_t>(i);
          else
            p_.control[opener].alternative = static_cast<uint16_t>(i);
        }
        break;
      }
      case kOpElse: {
        if (open == 0 || has_else[open - 1] ||
            (instructions[blocks[open - 1]].opcode != kOpIf && instructions[blocks[open - 1]].opcode != kOpIfc))
          refuse_flow(ins, "ELSE requires one unmatched IF");
        has_else[open - 1] = true;
        p_.control[blocks[open - 1]].alternative = static_cast<uint16_t>(i);
        break;
      }
      case kOpBreak:
      case kOpBreakc:
      case kOpBreakp:
        // Just the placement is checked here. The target must wait for the second step, because
        // the closing instruction has not been reached.
        if (record.loop_or_rep == kNoIndex23) refuse_flow(ins, "BREAK is outside a loop or REP");
        break;
      case kOpRet:
        if (open != 0) refuse_flow(ins, "RET cannot leave unclosed control-flow blocks");
        // `end` is exclusive and includes the RET itself.
        function.end = static_cast<uint16_t>(i + 1);
        ended = true;
        break;
      default: break;
    }
  }
  if (open != 0) refuse_flow(instructions[blocks[open - 1]], "control-flow block is not closed");
  // Blames the label instruction, which lies one before the function's first body instruction.
  if (p_.functions.size() > 1 && !ended)
    refuse_flow(instructions[p_.functions.back().first - 1], "subroutine has no RET");
  if (p_.functions[0].end == 0) p_.functions[0].end = static_cast<uint16_t>(count);
  // Calls and breaks.
  for (size_t i = 0; i < count; ++i) {
    const DecodedInstruction& ins = instructions[i];
    ControlRecord23& record = p_.control[i];
    if (ins.opcode == kOpCall || ins.opcode == kOpCallnz) {
      const uint16_t label = ins.sources[0].register_number;
      if (label >= labels.size() || labels[label] == kNoIndex23) refuse_flow(ins, "call refers to an undefined label");
      const uint16_t first = p_.functions[labels[label]].first;
      // Requiring the callee to start after the call rules out direct and mutual recursion without
      // a graph search. It also guarantees that a callee has a higher function index than its
      // caller, which the depth step below uses.
      if (first <= i) refuse_flow(ins, "backward or recursive shader call");
      record.target = first;
    } else if (ins.opcode == kOpBreak || ins.opcode == kOpBreakc || ins.opcode == kOpBreakp) {
      // The innermost LOOP or REP is known to be closed by now, so its partner is set. With the
      // closing instruction at 9 the target is 10, which may equal the instruction count when
      // nothing follows.
      record.target = static_cast<uint16_t>(p_.control[record.loop_or_rep].partner + 1);
    }
  }
  // Depths: callees lie after their callers, so they are complete first.
  for (size_t f = p_.functions.size(); f-- > 0;) {
    FunctionRecord23& function = p_.functions[f];
    for (size_t i = function.first; i < function.end; ++i) {
      const DecodedInstruction& ins = instructions[i];
      if (ins.opcode != kOpCall && ins.opcode != kOpCallnz) continue;
      const FunctionRecord23& callee = p_.functions[labels[ins.sources[0].register_number]];
      const ControlRecord23& record = p_.control[i];
      function.call_depth = std::max<uint16_t>(function.call_depth, static_cast<uint16_t>(callee.call_depth + 1));
      // Blocks open at the call are added to the callee's own depth. A call at depth 2 to a
      // function nesting 3 deep gives 5, and the function keeps the larger of that and its own
      // value.
      function.control_depth =
          std::max<uint16_t>(function.control_depth, static_cast<uint16_t>(callee.control_depth + record.depth));
      // A callee that needs a loop counter from outside passes that need to its caller unless the
      // call itself lies in a LOOP. first_outside_loop then names the call, so the message points
      // into the caller.
      if (callee.loop_counter_outside_loop && record.loop == kNoIndex23 && !function.loop_counter_outside_loop) {
        function.loop_counter_outside_loop = 1;
        function.first_outside_loop = static_cast<uint16_t>(i);
      }
    }
    // Applied to each function and not just to main, so a subroutine over the budget is refused
    // even if nothing calls it.
    if (function.call_depth > kMaxCallDepth || function.control_depth > kMaxBlocks)
      refuse_at(instructions[function.first < count ? function.first : 0], DecodeReason::ControlFlowLimit,
                "transitive shader call/control depth exceeds compiler budget");
  }
  const FunctionRecord23& main_function = p_.functions[0];
  // If the need reaches main, some call path gets to the use of aL without passing a LOOP. A
  // subroutine that is not called does not propagate, so its use of aL alone does not refuse the
  // program.
  if (main_function.loop_counter_outside_loop)
    refuse_flow(instructions[main_function.first_outside_loop], "aL is read along a call path without a LOOP context");
}

void ProgramAnalysis::run() {
  // This pass must come first: it confirms that the operands of labels and calls are label
  // registers, whose numbers control_flow() uses directly to index its label table.
  for (const DecodedInstruction& ins : program_.instructions) instruction_rules(ins);
  control_flow();
}

// Starts from a fresh result, so a half-filled program does not travel with the refusal.
Prepared23Result refused(const DecodeStatus& status) {
  Prepared23Result result;
  result.status = status;
  return result;
}

// Shared by preparation and sampler specialization, so both import a pixel shader 1.x under the
// same rules and differ only in the sampler masks.
PixelImportOptions model23_pixel_options() {
  PixelImportOptions options;
  init_pixel_import_options(options);
  options.signed_sources_unrestricted = 1;
  options.omit_constant_definitions = 0;
  return options;
}

// Translates the importer's findings into the interface used for models 2 and 3: colours become
// input registers 0 and 1, and the eight coordinate sets become texture registers.
void fill_from_pixel_summary(const PixelSourceSummary& summary, Program23Interface& io) {
  for (unsigned n = 0; n < 2; ++n) io.input_read[n] = summary.color_components[n];
  for (unsigned n = 0; n < 8; ++n) io.texture_read[n] = summary.coordinate_components[n];
  io.samplers_read = summary.samplers_used;
  io.texld_used = summary.samplers_used != 0 ? 1 : 0;
  io.depth_written = summary.depth_written;
  io.texkill_used = summary.texture_kill_used;
  io.bump_stage_mask = summary.signed_samplers;
  io.bump_used = summary.bump_used;
}

// Decodes and then takes one of two routes. Pixel shaders 1.x get their interface from the source
// import and skip ProgramAnalysis, so their control, functions and declarations stay empty; other
// programs go through the analysis. Failures of the decoder and importer are returned as a status,
// those of the analysis are thrown.
Prepared23Result prepare(const uint32_t* words, size_t count) {
  Prepared23Result result;
  PreparedProgram23& prepared = result.prepared;
  prepared.program = decode_shader_program(words, count, false, DecodeMode::Analysis);
  DecodedShaderProgram& program = prepared.program;
  if (!program.status.ok) return refused(program.status);
  if (program.major_version == 1) {
    for (DecodedInstruction& ins : program.instructions)
      for (unsigned k = 0; k < ins.source_count; ++k) {
        DecodedParameter& s = ins.sources[k];
        if (!s.relative) continue;
        // relative() looks at relative_address, not at the older flag. Model 1 operands that carry
        // the flag get an address register record here, so the analysis sees them as relative like
        // those of later models.
        s.relative_address = RelativeAddress{kRegAddressOrTexture, 0, 0, 1};
      }
  }
  if (program.stage == kStagePixel && program.major_version == 1) {
    const PixelImportResult imported = import_pixel_source(program, model23_pixel_options(), false);
    if (!imported.status.ok) return refused(imported.status);
    Program23Interface& io = prepared.interface;
    fill_from_pixel_summary(imported.summary, io);
    // Set unconditionally, so colour output 0 counts as fully written for each pixel shader 1.x
    // that imports successfully.
    io.pixel_color_written[0] = kXyzw;
    for (unsigned n = 0; n < 8; ++n)
      if (imported.summary.samplers_used & (1u << n)) io.sampler_types[n] = kSamplerType2d;
    for (uint16_t c = 0; c < 8; ++c)
      if (imported.summary.constants[c].defined)
        prepared.definitions.push_back(ConstantDefinition23{kRegConst, c, imported.summary.constants[c].words});
    // The constants read are gathered here from the decoded operands, since read() does not run on
    // this route.
    for (const DecodedInstruction& ins : program.instructions)
      for (unsigned k = 0; k < ins.source_count; ++k)
        if (ins.sources[k].register_type == kRegConst && ins.sources[k].register_number < kFlatConstantCount)
          io.float_constants_read.set(ins.sources[k].register_number);
    return result;
  }
  ProgramAnalysis(prepared).run();
  return result;
}

}  // namespace

// The boundary where refusals and allocation failures become a status, as the function is
// noexcept. Refusal does not derive from std::exception and so needs its own handler.
Prepared23Result prepare_program23(const uint32_t* words, size_t count, bool log) noexcept {
  Prepared23Result result;
  try {
    result = prepare(words, count);
  } catch (const Refusal& refusal) {
    result = refused(refusal.status);
  } catch (const std::exception&) {
    result = refused(DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "shader analysis allocation failed"));
  }
  if (!log) return result;
  if (!result.status.ok) {
    log_message(LogLevel::Error, "shader prepare23 code=%s offset=%zu token=%08x reason=%s",
                decode_reason_name(result.status.code), static_cast<size_t>(result.status.offset),
                static_cast<unsigned>(result.status.token), result.status.reason);
  } else if (!(result.prepared.program.stage == kStagePixel && result.prepared.program.major_version == 1)) {
    const FunctionRecord23& main_function = result.prepared.functions.front();
    log_message(LogLevel::Debug,
                "shader prepared23 stage=%s instructions=%zu functions=%zu declarations=%zu call_depth=%u "
                "control_depth=%u",
                result.prepared.program.stage == kStagePixel ? "pixel" : "vertex",
                result.prepared.program.instructions.size(), result.prepared.functions.size(),
                result.prepared.declarations.size(), static_cast<unsigned>(main_function.call_depth),
                static_cast<unsigned>(main_function.control_depth));
  }
  return result;
}

// Works on a copy of the interface and leaves the prepared program as it was, so one program can
// be specialized repeatedly with different masks. Check the status before using the copy, because
// a refusal can come after some registers have already been extended.
Specialized23Interface specialize_program23_samplers(const PreparedProgram23& prepared, uint8_t cube_mask,
                                                     uint8_t projected_mask, uint16_t depth_mask) noexcept {
  Specialized23Interface result;
  result.interface = prepared.interface;
  const DecodedShaderProgram& program = prepared.program;
  if (program.stage != kStagePixel) {
    result.status =
        DecodeStatus::failure(DecodeReason::UnsupportedVersion, 0, 0, "sampler specialization requires a pixel shader");
    return result;
  }
  try {
    // The sampler kinds change which coordinates a 1.x shader reads, so the import is repeated
    // with the masks. Its component masks replace the earlier ones instead of being merged with
    // them.
    if (program.major_version == 1) {
      PixelImportOptions options = model23_pixel_options();
      options.cube_mask = cube_mask;
      options.projected_mask = projected_mask;
      options.depth_mask = static_cast<uint8_t>(depth_mask);
      const PixelImportResult imported = import_pixel_source(program, options, false);
      if (!imported.status.ok) {
        result.status = imported.status;
        return result;
      }
      for (unsigned n = 0; n < 2; ++n) result.interface.input_read[n] = imported.summary.color_components[n];
      for (unsigned n = 0; n < 8; ++n) result.interface.texture_read[n] = imported.summary.coordinate_components[n];
      for (unsigned n = 0; n < 8; ++n)
        if (imported.summary.samplers_used & (1u << n))
          result.interface.sampler_types[n] = (cube_mask & (1u << n)) ? kSamplerTypeCube : kSamplerType2d;
      return result;
    }
    // Models 2 and 3 declare their sampler types, so the cube and projection masks play no part
    // here. Only the extra coordinate needed by depth comparison is added.
    for (const DecodedInstruction& ins : program.instructions) {
      if (!is_sampling(ins.opcode) || ins.source_count < 2) continue;
      const uint16_t sampler = ins.sources[1].register_number;
      // Samplers outside the depth mask keep what preparation recorded. The range test comes first
      // so that the shift stays within the 16 sampler bits.
      if (sampler >= 16 || (depth_mask & (1u << sampler)) == 0) continue;
      if (ins.opcode == kOpTexldl)
        throw Refusal{DecodeStatus::failure(DecodeReason::UnsupportedOpcode, ins.token_offset, ins.opcode,
                                            "explicit LOD depth sampling is unsupported")};
      if (result.interface.sampler_types[sampler] != kSamplerType2d)
        throw Refusal{DecodeStatus::failure(DecodeReason::UnsupportedDeclaration, ins.token_offset, ins.opcode,
                                            "depth sampling requires a 2D sampler")};
      // The compare reference is the coordinate's z.
      const DecodedParameter& coordinate = ins.sources[0];
      // Preparation recorded only xy for a plain 2D lookup, so the component feeding lane z must
      // be added. It goes through the swizzle: .xyzw adds z (4), while .xyww adds w (8).
      // Coordinates from temporaries need no change, as those are tracked by whole register.
      const uint8_t z = static_cast<uint8_t>(1u << (coordinate.swizzle(2) & 3));
      if (coordinate.register_type == kRegInput && coordinate.register_number < 16)
        result.interface.input_read[coordinate.register_number] |= z;
      if (coordinate.register_type == kRegAddressOrTexture && coordinate.register_number < 8)
        result.interface.texture_read[coordinate.register_number] |= z;
    }
  } catch (const Refusal& refusal) {
    result.status = refusal.status;
  } catch (const std::exception&) {
    result.status = DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "shader analysis allocation failed");
  }
  return result;
}

}  // namespace vorla::shader
