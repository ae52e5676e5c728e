/*
 * Turns a decoded VS 1.0 or 1.1 program into a sealed shader module and refuses programs that
 * break the rules checked here. VertexImport::run checks the version and environment, fills in a
 * fixed interface, then takes the instructions in order: check, append one operation, record what
 * was written. Recording comes last because sources are checked against what earlier instructions
 * wrote. After the loop the position must be complete, and the inputs that were read are listed
 * before build_shader_module seals the description. A refused instruction is thrown with its token
 * offset and leaves import_vertex_shader as a failed status.
 */
#include "runtime/shader/vertex/vertex_import.h"

#include <array>
#include <new>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/shader/module_description.h"

namespace vorla::shader {
namespace {

// Register types of vertex shader 1.1 parameters.
constexpr uint8_t kRegTemporary = 0;
constexpr uint8_t kRegInput = 1;
constexpr uint8_t kRegConstant = 2;
constexpr uint8_t kRegAddress = 3;
constexpr uint8_t kRegRasterizer = 4;
constexpr uint8_t kRegColorOut = 5;
constexpr uint8_t kRegTexcoordOut = 6;

// Register numbers within the rasterizer output type.
constexpr uint8_t kRasterPosition = 0;
constexpr uint8_t kRasterFog = 1;
constexpr uint8_t kRasterPointSize = 2;

// Opcodes that get special treatment below; the values must agree with the rows of kOpcodeRows.
constexpr uint16_t kOpNop = 0;
constexpr uint16_t kOpMov = 1;
constexpr uint16_t kOpSub = 3;
constexpr uint16_t kOpDp3 = 8;
constexpr uint16_t kOpDp4 = 9;
constexpr uint16_t kOpLit = 16;
constexpr uint16_t kOpDst = 17;
constexpr uint16_t kOpFrc = 19;
constexpr uint16_t kOpDcl = 31;
constexpr uint16_t kOpDef = 81;

constexpr uint8_t kModifierNone = 0;
constexpr uint8_t kModifierNegate = 1;

// Bit j stands for component j, and the same bits also mark swizzle slots in the read masks.
constexpr uint8_t kMaskX = 1;
constexpr uint8_t kMaskY = 2;
constexpr uint8_t kMaskZ = 4;
constexpr uint8_t kMaskW = 8;
constexpr uint8_t kMaskXyzw = 0xF;

constexpr unsigned kTemporaryCount = 12;
constexpr unsigned kInputCount = 16;
constexpr unsigned kConstantCount = 96;
constexpr size_t kInstructionBudget = 4096;
constexpr ModuleLimits kVertexLimits{4096, 1048576};

// Output record positions of every vertex module.
constexpr uint16_t kOutPosition = 0;
// Colours take positions 1 and 2, texture coordinates 3 to 10. Operations name outputs by position
// alone, so these values must follow the push order in start_description.
constexpr uint16_t kOutFirstColor = 1;
constexpr uint16_t kOutFirstTexcoord = 3;
constexpr uint16_t kOutFog = 11;
constexpr uint16_t kOutPointSize = 12;
constexpr size_t kOutputRecordCount = 13;

struct OpcodeRow {
  uint16_t opcode;
  VertexOperationDescriptor descriptor;
};

// Sets the last field, known, which is how import_instruction tells a listed opcode from the
// default descriptor.
constexpr VertexOperationDescriptor row(uint8_t kind, uint8_t operands, bool scalar = false) {
  return VertexOperationDescriptor{kind, operands, 0, 0, scalar, true};
}
// All matrix opcodes share kind 20 and differ only in shape. A non-zero row count is also what
// is_matrix tests.
constexpr VertexOperationDescriptor matrix(uint8_t rows, uint8_t columns) {
  return VertexOperationDescriptor{20, 2, rows, columns, false, true};
}

// Opcode and kind are separate numberings: mul is opcode 5 but kind 3. The rows for nop, dcl and
// def carry a placeholder kind that never reaches an operation, because import_instruction returns
// or refuses first.
constexpr std::array<OpcodeRow, 28> kOpcodeRows = {{
    {0, row(0, 0)},          // nop
    {31, row(0, 0)},         // dcl
    {81, row(0, 0)},         // def
    {1, row(0, 1)},          // mov
    {2, row(1, 2)},          // add
    {3, row(2, 2)},          // sub
    {5, row(3, 2)},          // mul
    {4, row(4, 3)},          // mad
    {10, row(5, 2)},         // min
    {11, row(6, 2)},         // max
    {12, row(7, 2)},         // slt
    {13, row(8, 2)},         // sge
    {8, row(9, 2)},          // dp3
    {9, row(10, 2)},         // dp4
    {6, row(11, 1, true)},   // rcp
    {7, row(12, 1, true)},   // rsq
    {14, row(13, 1, true)},  // exp
    {15, row(14, 1, true)},  // log
    {19, row(15, 1)},        // frc
    {16, row(16, 1)},        // lit
    {17, row(17, 2)},        // dst
    {78, row(18, 1, true)},  // expp
    {79, row(19, 1, true)},  // logp
    {20, matrix(4, 4)},      // m4x4
    {21, matrix(3, 4)},      // m4x3
    {22, matrix(4, 3)},      // m3x4
    {23, matrix(3, 3)},      // m3x3
    {24, matrix(2, 3)},      // m3x2
}};

bool is_matrix(const VertexOperationDescriptor& d) { return d.matrix_rows != 0; }

// A count of 3 gives 0b111, the mask for x, y and z.
uint8_t first_components(unsigned count) { return static_cast<uint8_t>((1u << count) - 1); }

// Thrown inside the import and caught at its boundary; carries static text.
struct InstructionRefusal {
  DecodeStatus status;
};

// For refusals that concern the whole program, so offset and token are reported as zero.
VertexImportResult refused(DecodeReason code, const char* reason) {
  VertexImportResult result;
  result.status = DecodeStatus::failure(code, 0, 0, reason);
  return result;
}

[[noreturn]] void refuse_at(const DecodedInstruction& instruction, DecodeReason code, const char* reason) {
  throw InstructionRefusal{DecodeStatus::failure(code, instruction.token_offset, instruction.opcode, reason)};
}

const char* const kAbiName = "separate96";

// Good for one run, which moves the result out of the object. The program and options are held by
// reference and must outlive it.
class VertexImport {
 public:
  VertexImport(const DecodedShaderProgram& program, const VertexImportOptions& options)
      : program_(program), options_(options) {}
  // Covers the exits that leave the description filled, including exceptions. After a build, run
  // has already made this call, so it then happens a second time.
  ~VertexImport() { destroy_shader_import_state(description_); }

  VertexImportResult run();

 private:
  void start_description();
  void import_instruction(const DecodedInstruction& instruction);
  void check_destination(const DecodedInstruction& instruction) const;
  void check_matrix(const DecodedInstruction& instruction, const VertexOperationDescriptor& d) const;
  void check_source(const DecodedInstruction& instruction, const VertexOperationDescriptor& d, unsigned k);
  ShaderOperation build_operation(const DecodedInstruction& instruction, const VertexOperationDescriptor& d) const;
  void record_write(const DecodedInstruction& instruction);
  void finish_inputs();

  const DecodedShaderProgram& program_;
  const VertexImportOptions& options_;
  ModuleDescription description_;
  VertexImportResult result_;
  // Set by a MOV to a0.x; relative constant reads are refused until then.
  bool a0_written_ = false;
  // Components written so far for each temporary, in program order.
  std::array<uint8_t, kTemporaryCount> temporaries_written_{};
  // Gathered over all oPos writes, since the position may be written in pieces.
  uint8_t position_written_ = 0;
  // Union of the components read from each input; zero keeps the input out of the module's
  // interface.
  std::array<uint8_t, kInputCount> input_reads_{};
};

// Declares the same registers and 13 outputs for every program, whether or not it uses them, so
// output positions stay constant.
void VertexImport::start_description() {
  description_.stage = ir::shader::kStageVertex;
  description_.temporary_count = kTemporaryCount;
  description_.uniform_rows = options_.float_constant_count;
  description_.address_count = 1;
  description_.temporaries_defined = options_.initialisation;
  description_.numeric_flags = options_.numeric_policy;
  description_.address_min = options_.address_lower;
  description_.address_max = options_.address_upper;
  // The lowering picks these modes by position, so their order is part of the contract.
  description_.numeric_modes = {options_.address_clamp_only, options_.address_nan, options_.address_positive_infinity,
                                options_.address_negative_infinity};
  description_.fragment_finish = {0, 0};
  description_.outputs.reserve(kOutputRecordCount);
  // From here on the push order defines the output positions and must match the kOut constants.
  description_.outputs.push_back(OutputRecord{kOutputPosition, 0, kMaskXyzw, kInitZero, kSaturateNone});
  for (uint8_t n = 0; n < 2; ++n)
    description_.outputs.push_back(OutputRecord{kOutputColor, n, kMaskXyzw, kInitZero, options_.color_saturation});
  for (uint8_t n = 0; n < 8; ++n)
    description_.outputs.push_back(OutputRecord{kOutputTexcoord, n, kMaskXyzw, kInitZero, kSaturateNone});
  // Fog and point size carry only x. Fog is clamped after the last operation, and point size
  // starts from the renderer's value instead of zero.
  description_.outputs.push_back(OutputRecord{kOutputFog, 0, kMaskX, kInitZero, kSaturateClamp});
  description_.outputs.push_back(OutputRecord{kOutputPointSize, 0, kMaskX, kInitPointSize, kSaturateNone});
}

// Must run before build_operation and record_write, which use the register number as an index or
// offset without checking it again.
void VertexImport::check_destination(const DecodedInstruction& instruction) const {
  const DecodedParameter& dst = instruction.destination;
  switch (dst.register_type) {
    case kRegTemporary:
      if (dst.register_number >= kTemporaryCount)
        refuse_at(instruction, DecodeReason::InvalidRegister, "temporary destination exceeds r11");
      break;
    case kRegRasterizer:
      if (dst.register_number > kRasterPointSize)
        refuse_at(instruction, DecodeReason::InvalidRegister, "raster output index is invalid");
      // Fog and point size accept .x or no mask at all, which decodes as xyzw; build_operation
      // then narrows the store to x.
      if (dst.register_number != kRasterPosition && dst.write_mask() != kMaskX && dst.write_mask() != kMaskXyzw)
        refuse_at(instruction, DecodeReason::InvalidOperand, "scalar raster output requires x or default mask");
      break;
    case kRegColorOut:
      if (dst.register_number >= 2) refuse_at(instruction, DecodeReason::InvalidRegister, "color output exceeds oD1");
      break;
    case kRegTexcoordOut:
      if (dst.register_number >= 8) refuse_at(instruction, DecodeReason::InvalidRegister, "texture output exceeds oT7");
      break;
    case kRegAddress:
      if (instruction.opcode != kOpMov || dst.register_number != 0 || dst.write_mask() != kMaskX)
        refuse_at(instruction, DecodeReason::InvalidOperand, "only MOV may write a0.x");
      break;
    default:
      // Inputs and constants end up here: both are read-only to the shader.
      refuse_at(instruction, DecodeReason::InvalidRegister, "destination register is not writable");
  }
}

void VertexImport::check_matrix(const DecodedInstruction& instruction, const VertexOperationDescriptor& d) const {
  const DecodedParameter& dst = instruction.destination;
  // The mask must name exactly the rows produced, so m4x3 needs xyz, not xyzw.
  if (dst.write_mask() != first_components(d.matrix_rows))
    refuse_at(instruction, DecodeReason::InvalidOperand, "matrix destination requires its complete result mask");
  const DecodedParameter& rows = instruction.sources[1];
  const bool identity = rows.swizzle(0) == 0 && rows.swizzle(1) == 1 && rows.swizzle(2) == 2 && rows.swizzle(3) == 3;
  if (rows.modifier() != kModifierNone || !identity)
    refuse_at(instruction, DecodeReason::UnsupportedModifier, "matrix rows cannot be swizzled or negated");
  const DecodedParameter& vector = instruction.sources[0];
  // A Direct3D matrix instruction stands for a series of dot products, so overwriting a register
  // it still reads would change the later rows.
  if (dst.register_type == vector.register_type && dst.register_number == vector.register_number)
    refuse_at(instruction, DecodeReason::InvalidOperand, "matrix destination aliases its vector source");
  // With three rows from r4, a destination of r4, r5 or r6 is refused and r7 is accepted.
  if (dst.register_type == rows.register_type && dst.register_number >= rows.register_number &&
      dst.register_number < uint32_t{rows.register_number} + d.matrix_rows)
    refuse_at(instruction, DecodeReason::InvalidOperand, "matrix destination aliases a matrix row");
}

// Besides checking, this records input reads and relative addressing, which is why it is not
// const.
void VertexImport::check_source(const DecodedInstruction& instruction, const VertexOperationDescriptor& d, unsigned k) {
  const DecodedParameter& source = instruction.sources[k];
  if (source.modifier() != kModifierNone && source.modifier() != kModifierNegate)
    refuse_at(instruction, DecodeReason::UnsupportedModifier, "VS sources support only identity and negate");
  const bool relative = source.relative != 0;
  // Only constants can be indexed, and only after an earlier instruction has loaded a0.x.
  if (relative && (source.register_type != kRegConstant || !a0_written_))
    refuse_at(instruction, DecodeReason::InvalidOperand, "relative constant requires initialized a0.x");
  if (d.scalar) {
    const bool identity =
        source.swizzle(0) == 0 && source.swizzle(1) == 1 && source.swizzle(2) == 2 && source.swizzle(3) == 3;
    const bool replicate = source.swizzle(0) == source.swizzle(1) && source.swizzle(1) == source.swizzle(2) &&
                           source.swizzle(2) == source.swizzle(3);
    // Both accepted forms leave the wanted component in the last slot, which is the one scalar
    // operations read.
    if (!identity && !replicate)
      refuse_at(instruction, DecodeReason::InvalidOperand, "scalar instruction requires replicate or default swizzle");
  }
  const uint8_t slots = vertex_source_read_mask(instruction, d, k);
  uint8_t components = 0;
  // Translates slots into register components: slots x and y under the swizzle zwxy read z and w.
  for (unsigned j = 0; j < 4; ++j)
    if (slots & (1u << j)) components |= static_cast<uint8_t>(1u << (source.swizzle(j) & 3));
  // The matrix operand covers consecutive registers, so each of them has to pass the checks below.
  const unsigned span = (is_matrix(d) && k == 1) ? d.matrix_rows : 1;
  switch (source.register_type) {
    case kRegTemporary:
      for (unsigned r = 0; r < span; ++r) {
        const unsigned number = source.register_number + r;
        if (number >= kTemporaryCount)
          refuse_at(instruction, DecodeReason::InvalidRegister, "temporary source exceeds r11");
        // With x and y written, a read of y and z leaves z uncovered and is refused.
        if ((components & ~temporaries_written_[number]) != 0)
          refuse_at(instruction, DecodeReason::InvalidOperand, "temporary source component read before write");
      }
      break;
    case kRegInput:
      for (unsigned r = 0; r < span; ++r) {
        const unsigned number = source.register_number + r;
        // Being within v0 to v15 is not enough; the vertex declaration must also supply the
        // register.
        if (number >= kInputCount || (options_.declared_input_mask & (1u << number)) == 0)
          refuse_at(instruction, DecodeReason::InvalidRegister, "input source is absent from declaration");
        // An operand that reads no component is replaced by a uniform read,
        // so it does not make the input part of the interface.
        if (components != 0) {
          input_reads_[number] |= components;
          result_.input_mask = static_cast<uint16_t>(result_.input_mask | (1u << number));
        }
      }
      break;
    case kRegConstant:
      // Four matrix rows from c92 end at c95 and pass; from c93 they would need c96 and are
      // refused. For a relative read only the base is checked here.
      if (source.register_number >= kConstantCount ||
          (!relative && uint32_t{source.register_number} + span > kConstantCount))
        refuse_at(instruction, DecodeReason::InvalidRegister, "constant source exceeds source bank");
      // The effective address of a relative read is bounded when it runs.
      if (relative) result_.relative_addressing = 1;
      break;
    default:
      refuse_at(instruction, DecodeReason::InvalidRegister, "source file is not readable by VS 1.1");
  }
}

// Relies on the checks having passed: the default branches take whatever remains to be a texture
// coordinate or a constant.
ShaderOperation VertexImport::build_operation(const DecodedInstruction& instruction,
                                              const VertexOperationDescriptor& d) const {
  ShaderOperation operation;
  init_shader_operation(operation);
  const DecodedParameter& dst = instruction.destination;
  // A MOV into a0 becomes its own kind, because the value must be converted to a bounded integer.
  operation.opcode = dst.register_type == kRegAddress ? static_cast<uint8_t>(OperationKind::AddressLoad) : d.kind;
  operation.dest_mask = dst.write_mask();
  switch (dst.register_type) {
    case kRegTemporary:
      operation.dest_storage = kDestinationTemporary;
      operation.dest_index = dst.register_number;
      break;
    case kRegAddress:
      operation.dest_storage = kDestinationAddress;
      operation.dest_index = 0;
      break;
    case kRegRasterizer:
      operation.dest_storage = kDestinationOutput;
      if (dst.register_number == kRasterPosition) {
        operation.dest_index = kOutPosition;
      } else {
        operation.dest_index = dst.register_number == kRasterFog ? kOutFog : kOutPointSize;
        operation.dest_mask = kMaskX;
      }
      break;
    case kRegColorOut:
      operation.dest_storage = kDestinationOutput;
      operation.dest_index = static_cast<uint16_t>(kOutFirstColor + dst.register_number);
      break;
    default:
      operation.dest_storage = kDestinationOutput;
      // oT7 becomes position 10.
      operation.dest_index = static_cast<uint16_t>(kOutFirstTexcoord + dst.register_number);
      break;
  }
  for (unsigned k = 0; k < d.operand_count; ++k) {
    const DecodedParameter& source = instruction.sources[k];
    OperationOperand operand = canonical_operand();
    // An operand that contributes nothing is swapped for a plain read of constant 0. For example,
    // dst with mask x reads neither source, since its x is the constant 1.0.
    if (vertex_source_read_mask(instruction, d, k) == 0) {
      operand.storage = kOperandUniform;
      operand.index = 0;
    } else {
      switch (source.register_type) {
        case kRegTemporary:
          operand.storage = kOperandTemporary;
          break;
        case kRegInput:
          operand.storage = kOperandInput;
          break;
        default:
          operand.storage = kOperandUniform;
          break;
      }
      operand.index = source.register_number;
      operand.swizzle = {static_cast<uint8_t>(source.swizzle(0) & 3), static_cast<uint8_t>(source.swizzle(1) & 3),
                         static_cast<uint8_t>(source.swizzle(2) & 3), static_cast<uint8_t>(source.swizzle(3) & 3)};
      // The module's scalar operations read x; Direct3D's read the last slot.
      if (d.scalar) operand.swizzle.fill(operand.swizzle[3]);
      operand.flag = source.modifier() == kModifierNegate ? 1 : 0;
      // Zero names the sole address register, so an absolute read needs the separate value
      // kNoAddressRegister.
      operand.relative = source.relative ? 0 : kNoAddressRegister;
    }
    operation.operands[k] = operand;
  }
  operation.arity = d.operand_count;
  operation.matrix_rows = d.matrix_rows;
  operation.matrix_columns = d.matrix_columns;
  return operation;
}

// Must follow check_source for the same instruction; otherwise a temporary's first write would
// seem to satisfy that instruction's own read of it.
void VertexImport::record_write(const DecodedInstruction& instruction) {
  const DecodedParameter& dst = instruction.destination;
  const uint8_t mask = dst.write_mask();
  switch (dst.register_type) {
    case kRegTemporary:
      temporaries_written_[dst.register_number] |= mask;
      break;
    case kRegAddress:
      a0_written_ = true;
      break;
    case kRegRasterizer:
      if (dst.register_number == kRasterPosition)
        position_written_ |= mask;
      else if (dst.register_number == kRasterFog)
        result_.fog_written |= (mask & kMaskX) ? 1 : 0;
      else
        result_.point_size_written |= (mask & kMaskX) ? 1 : 0;
      break;
    case kRegColorOut:
      result_.color_output_masks[dst.register_number] |= mask;
      break;
    default:
      result_.texcoord_output_masks[dst.register_number] |= mask;
      break;
  }
}

void VertexImport::import_instruction(const DecodedInstruction& instruction) {
  const VertexOperationDescriptor d = vertex_operation_descriptor(instruction.opcode);
  if (!d.known) refuse_at(instruction, DecodeReason::UnsupportedOpcode, "opcode has no VS 1.1 semantic import");
  const bool nop = instruction.opcode == kOpNop;
  // The last test refuses a nop that has a destination and any other instruction that lacks one.
  if (instruction.coissue || instruction.predicated || instruction.source_count != d.operand_count ||
      (instruction.has_destination != 0) == nop)
    refuse_at(instruction, DecodeReason::InvalidOperand, "IR instruction shape is invalid");
  if (nop) return;
  const DecodedParameter& dst = instruction.destination;
  // Refuses result modifiers, an empty mask and relative destinations, none of which
  // build_operation carries into the operation.
  if (dst.write_mask() == 0 || dst.write_mask() > kMaskXyzw || dst.saturate() || dst.shift() != 0 ||
      dst.partial_precision() || dst.centroid() || dst.relative != 0 || dst.relative_address.present != 0)
    refuse_at(instruction, DecodeReason::UnsupportedModifier, "VS destination mask/modifier is invalid");
  if (instruction.opcode == kOpDcl)
    refuse_at(instruction, DecodeReason::UnsupportedOpcode, "D3D8 vertex declaration is separate from shader code");
  if (instruction.has_declaration)
    refuse_at(instruction, DecodeReason::InvalidDeclaration,
              "semantic declaration attached to an executable instruction");
  // Both opcodes have table rows, so they pass the known test and have to be refused by name.
  if (instruction.opcode == kOpSub || instruction.opcode == kOpDef)
    refuse_at(instruction, DecodeReason::UnsupportedOpcode, "opcode is not admitted by D3D8 vertex shader creation");
  if (instruction.opcode == kOpFrc && dst.write_mask() != kMaskY && dst.write_mask() != (kMaskX | kMaskY))
    refuse_at(instruction, DecodeReason::InvalidOperand, "VS 1.1 FRC requires .y or .xy mask");
  // Destination first, then sources, then the build, so a refused instruction adds no operation.
  check_destination(instruction);
  if (is_matrix(d)) check_matrix(instruction, d);
  for (unsigned k = 0; k < d.operand_count; ++k) check_source(instruction, d, k);
  description_.operations.push_back(build_operation(instruction, d));
  // Kept parallel to the operations, so that run can trace a build diagnostic back to its token.
  result_.operation_token_offsets.push_back(instruction.token_offset);
  record_write(instruction);
  ++result_.executable_instruction_count;
}

// Lists inputs in ascending register order, whatever order the program read them in.
void VertexImport::finish_inputs() {
  for (uint16_t n = 0; n < kInputCount; ++n) {
    if (input_reads_[n] == 0) continue;
    description_.inputs.push_back(InputRecord{n, input_reads_[n], kInputGeneric, 0, 0, 0, 1});
  }
}

VertexImportResult VertexImport::run() {
  // Minor versions 0 and 1 both pass.
  if (program_.stage != kStageVertex || program_.major_version != 1 || program_.minor_version > 1)
    return refused(DecodeReason::UnsupportedVersion, "semantic vertex import requires VS 1.1");
  if (options_.abi_kind != 0 || options_.float_constant_count != kConstantCount || program_.mode != DecodeMode::Device)
    return refused(DecodeReason::InvalidOperand,
                   "vertex import environment contradicts source declaration/constant ABI");
  // Checked before the loop, so an overlong program costs no import work.
  if (program_.instructions.size() > kInstructionBudget)
    return refused(DecodeReason::InstructionLimit, "vertex import instruction safety budget exceeded");
  start_description();
  result_.decoded_instruction_count = static_cast<uint32_t>(program_.instructions.size());
  // Only refusals are caught here; allocation failures pass on to import_vertex_shader.
  try {
    for (const DecodedInstruction& instruction : program_.instructions) import_instruction(instruction);
  } catch (const InstructionRefusal& refusal) {
    // A fresh result drops the masks and offsets gathered before the refusal.
    VertexImportResult result;
    result.status = refusal.status;
    return result;
  }
  // Can be judged only after the loop: oPos.xyz followed by oPos.w is complete, either one alone
  // is refused.
  if (position_written_ != kMaskXyzw)
    return refused(DecodeReason::InvalidOperand, "VS must write all four oPos components");
  finish_inputs();
  ir::shader::ShaderModuleBuild built = ir::shader::build_shader_module(description_, kVertexLimits);
  // Nothing below reads the description, so it is released on the failure path as well.
  destroy_shader_import_state(description_);
  if (!built.module) {
    const ir::shader::ModuleDiagnostic& diagnostic = built.diagnostic;
    // A negative or out-of-range operation index points to no instruction, and the offset is then
    // reported as 0.
    const bool located =
        diagnostic.operation >= 0 && static_cast<size_t>(diagnostic.operation) < result_.operation_token_offsets.size();
    VertexImportResult result;
    result.status =
        DecodeStatus::failure(module_failure_reason(diagnostic.code),
                              located ? result_.operation_token_offsets[static_cast<size_t>(diagnostic.operation)] : 0,
                              0, diagnostic.message);
    return result;
  }
  result_.module = std::move(built.module);
  // A member is not moved implicitly on return, so the move has to be spelled out.
  return std::move(result_);
}

}  // namespace

// The remaining options keep the defaults of their struct.
VertexImportOptions init_vertex_import_options(uint16_t declared_input_mask) noexcept {
  VertexImportOptions options;
  options.declared_input_mask = declared_input_mask;
  return options;
}

// An unlisted opcode yields a default descriptor, so callers must test known before using the
// other fields.
VertexOperationDescriptor vertex_operation_descriptor(uint16_t opcode) noexcept {
  for (const OpcodeRow& r : kOpcodeRows)
    if (r.opcode == opcode) return r.descriptor;
  return VertexOperationDescriptor{};
}

// Tells which swizzle slots of a source affect the result. check_source and build_operation both
// rely on it, so they agree on which operands count as unread.
uint8_t vertex_source_read_mask(const DecodedInstruction& instruction, const VertexOperationDescriptor& d,
                                unsigned source) noexcept {
  const DecodedParameter& dst = instruction.destination;
  uint8_t written = dst.write_mask();
  // Fog and point size keep only x, so a componentwise operation with the default mask reads just
  // the x slot.
  if (dst.register_type == kRegRasterizer && dst.register_number != kRasterPosition) written = kMaskX;
  // A scalar operation reads the last swizzle slot: its replicated component,
  // or w under the default swizzle. An address load takes x.
  if (d.scalar) return kMaskW;
  if (dst.register_type == kRegAddress) return kMaskX;
  // Holds for the vector and the rows alike: a three-column matrix reads xyz of both.
  if (is_matrix(d)) return first_components(d.matrix_columns);
  switch (instruction.opcode) {
    case kOpDp3:
      return kMaskX | kMaskY | kMaskZ;
    case kOpDp4:
      return kMaskXyzw;
    case kOpLit:
      // Specular in z needs x, y and w, and diffuse in y needs only x. The x and w results are the
      // constant 1.0, so a mask of those alone reads nothing.
      if (written & kMaskZ) return kMaskX | kMaskY | kMaskW;
      if (written & kMaskY) return kMaskX;
      return 0;
    case kOpDst:
      // The result is 1.0, a.y*b.y, a.z, b.w. A mask of yz therefore reads y and z of the first
      // source but only y of the second.
      return static_cast<uint8_t>(written & (source == 0 ? (kMaskY | kMaskZ) : (kMaskY | kMaskW)));
    default:
      return written;
  }
}

// Nothing may escape a noexcept function, so the allocation errors that run lets through are
// turned into a status here.
VertexImportResult import_vertex_shader(const DecodedShaderProgram& program, const VertexImportOptions& options,
                                        bool log) noexcept {
  VertexImportResult result;
  try {
    result = VertexImport(program, options).run();
  } catch (const std::bad_alloc&) {
    // Starts again from an empty result, so that only the failure is reported.
    result = VertexImportResult{};
    result.status =
        DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "allocation failed while importing vertex shader");
  } catch (const std::length_error&) {
    result = VertexImportResult{};
    result.status =
        DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "allocation failed while importing vertex shader");
  }
  if (!log) return result;
  if (!result.status.ok) {
    log_message(LogLevel::Error, "vertex shader import code=%s offset=%zu token=%08x reason=%s",
                decode_reason_name(result.status.code), static_cast<size_t>(result.status.offset),
                static_cast<unsigned>(result.status.token), result.status.reason);
  } else {
    // The module can be dereferenced here because run reports success only after a module was
    // built.
    log_message(LogLevel::Debug,
                "vertex shader imported instructions=%u operations=%zu inputs=%04x relative=%u bytes=%llu "
                "source_abi=%s",
                static_cast<unsigned>(result.executable_instruction_count), result.module->operations.size(),
                static_cast<unsigned>(result.input_mask), static_cast<unsigned>(result.relative_addressing),
                static_cast<unsigned long long>(result.module->owned_bytes), kAbiName);
  }
  return result;
}

}  // namespace vorla::shader
