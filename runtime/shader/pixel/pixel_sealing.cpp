/*
 * Turns a Direct3D 8 pixel shader program into a validated fragment module. The source import runs
 * first, and a program it refuses is never lowered; its summary then decides which outputs,
 * samplers and constant overrides are declared. Declarations come before lowering, because
 * sampling operations narrow the sampler records already present. Each instruction becomes zero or
 * more operations over one flat set of temporaries, and a parallel list keeps the token offset
 * behind each operation. The module builder checks the finished description, and that list turns
 * its complaint about an operation back into a place in the source program.
 */
#include "runtime/shader/pixel/pixel_sealing.h"

#include <exception>
#include <optional>

#include "runtime/core/log.h"
#include "runtime/shader/module_description.h"
#include "runtime/shader/pixel/pixel_registers.h"
#if defined(VORLA_TEST_SEAMS)
#include "runtime/shader/pixel/pixel_sealing_testing.h"
#endif

namespace vorla::shader {
namespace {

using namespace pixel;
using namespace sealed;

#if defined(VORLA_TEST_SEAMS)
// Null leaves the description as lowered; otherwise run() hands it over for changes just before
// the module is built.
PixelDescriptionHook description_hook = nullptr;
#endif

constexpr ModuleLimits kFragmentLimits{ir::shader::kMaxFragmentOperations, ir::shader::kMaxOwnedBytes};
// Positions in the description's output list, not register numbers: colour is pushed first, and
// depth second when the program writes it.
constexpr uint16_t kColorOutput = 0;
constexpr uint16_t kDepthOutput = 1;
constexpr uint32_t kOne = 0x3F800000;  // 1.0f

constexpr std::array<uint8_t, 4> kIdentity{0, 1, 2, 3};
// Reads one component into all four slots, as when a scalar held in x feeds a y or z destination.
constexpr std::array<uint8_t, 4> replicate(uint8_t c) { return {c, c, c, c}; }

// Negate, scale exponent and bias (in halves) of each source modifier:
// value = ±(x · 2^scale + bias / 2). The projective divides change nothing
// here: the sampling operation divides.
struct ModifierTransform {
  uint8_t negate;
  int8_t scale;
  int8_t bias;
};
// Indexed by the kMod values 0 to 10, so the row order must follow them. Two rows traced: _bx2
// turns 0.75 into 0.75 · 2 - 2/2 = 0.5; complement turns 0.25 into -(0.25 - 2/2) = 0.75, which is
// 1 - x.
constexpr std::array<ModifierTransform, 11> kModifierTransforms = {{
    {0, 0, 0},   // none
    {1, 0, 0},   // negate
    {0, 0, -1},  // _bias
    {1, 0, -1},  // negated _bias
    {0, 1, -2},  // _bx2
    {1, 1, -2},  // negated _bx2
    {1, 0, -2},  // complement
    {0, 1, 0},   // _x2
    {1, 1, 0},   // negated _x2
    {0, 0, 0},   // _dz
    {0, 0, 0},   // _dw
}};

// Starts from the canonical operand, so the fields not set here (negate flag, scale, bias) hold
// their neutral values unless a caller changes them.
OperationOperand register_operand(uint8_t storage, uint16_t index, std::array<uint8_t, 4> swizzle = kIdentity) {
  OperationOperand operand = canonical_operand();
  operand.storage = storage;
  operand.index = index;
  operand.swizzle = swizzle;
  return operand;
}

// Register rN of the program is temporary N. The texture registers of PS 1.1-1.3 and the scratch
// registers have indices of their own in the same numbering.
OperationOperand temporary(uint16_t index, std::array<uint8_t, 4> swizzle = kIdentity) {
  return register_operand(kOperandTemporary, index, swizzle);
}

// The colour inputs v0 and v1 take indices 0 and 1, so coordinate sets are shifted to start at
// kFirstCoordinateInput.
OperationOperand coordinate(unsigned set) {
  return register_operand(kOperandInput, static_cast<uint16_t>(kFirstCoordinateInput + set));
}

// Serves one program and one run() call: a successful run moves the token offsets out. It keeps
// references to the program, options and summary, which must outlive it.
class PixelSealing {
 public:
  PixelSealing(const DecodedShaderProgram& program, const PixelImportOptions& options,
               const PixelSourceSummary& summary, bool log)
      : program_(program), options_(options), summary_(summary), ps14_(program.minor_version == 4), log_(log) {}
  // Also runs while an exception from run() unwinds, so a half-filled description is released on
  // that path too.
  ~PixelSealing() { destroy_shader_import_state(description_); }

  PixelSealResult run();

 private:
  void init_pixel_description();
  void lower_pixel_program();
  size_t lower_arithmetic_at(size_t index);
  ShaderOperation lower_pixel_arithmetic(const DecodedInstruction& instruction) const;
  OperationOperand lower_pixel_source(const DecodedParameter& source, bool texture_as_input) const;
  OperationOperand pixel_register_operand(uint8_t register_type, uint16_t number, bool texture_as_input) const;
  OperationOperand pixel_literal_operand(const ir::shader::Literal& words);
  void append_pixel_operation(const ShaderOperation& operation, uint32_t token_offset);
  void append_pixel_move(uint8_t storage, uint16_t index, uint8_t mask, const OperationOperand& operand,
                         uint32_t token_offset);
  void append_pixel_sample(uint16_t destination, uint8_t sampler, const OperationOperand& coordinate_operand,
                           uint8_t projection_mode, uint8_t projection_component, uint8_t admitted_kinds,
                           uint32_t token_offset, std::optional<OperationOperand> offset = std::nullopt);
  void append_kind(OperationKind kind, uint16_t destination, uint8_t mask,
                   std::initializer_list<OperationOperand> operands, uint32_t token_offset);
  void lower_legacy_texture(const DecodedInstruction& instruction);
  void lower_ps14_texture(const DecodedInstruction& instruction);
  PixelSealResult refusal_from(const ir::shader::ModuleDiagnostic& diagnostic) const;

  const DecodedShaderProgram& program_;
  const PixelImportOptions& options_;
  const PixelSourceSummary& summary_;
  const bool ps14_;
  const bool log_;
  ModuleDescription description_;
  // Entry i is the source offset of operation i in the description; the two lists must grow
  // together.
  std::vector<uint32_t> token_offsets_;
  // Rows of the current texture matrix already computed by pad instructions. The instruction that
  // ends the matrix sets it back to zero.
  unsigned matrix_pads_ = 0;
};

// Must run before any instruction is lowered: append_pixel_sample looks up the sampler records
// made here and cannot add a missing one.
void PixelSealing::init_pixel_description() {
  ModuleDescription& d = description_;
  d.stage = ir::shader::kStageFragment;
  d.temporary_count = kTemporaryCount;
  d.uniform_rows = kUniformExtent;
  d.address_count = 0;
  d.temporaries_defined = 0;
  // Zero guards of rcp, rsq and log off; precise results; the LIT variant 0.
  d.numeric_flags = {0, 0, 0, 1, 0};
  d.address_min = -65536;
  d.address_max = 65536;
  // Clamp-only; NaN answers zero, +infinity the upper bound, -infinity the lower.
  d.numeric_modes = {1, 0, 2, 1};
  d.fragment_finish = {0, 0};
  // Both colours and all eight coordinate sets are declared whether the program reads them or not,
  // which keeps input indices the same for every program.
  for (uint8_t n = 0; n < 2; ++n) d.inputs.push_back(InputRecord{n, kMaskXyzw, kInputColor, n, 1, 1, 1});
  for (uint8_t n = 0; n < 8; ++n)
    d.inputs.push_back(
        InputRecord{static_cast<uint16_t>(kFirstCoordinateInput + n), kMaskXyzw, kInputTexcoord, n, 0, 0, 1});
  // The order fixes kColorOutput and kDepthOutput. A texdepth operation refers to output 1, so
  // that record has to exist whenever one is lowered.
  d.outputs.push_back(OutputRecord{kOutputColor, 0, kMaskXyzw, kInitNone, kSaturateNone});
  if (summary_.depth_written) d.outputs.push_back(OutputRecord{kOutputDepth, 0, kMaskX, kInitNone, kSaturateNone});
  // Constants written by def instructions reach the module here alone, since the lowering loop
  // skips def. Each override ties a constant register to a literal; with the option set, none is
  // recorded.
  if (!options_.omit_constant_definitions) {
    for (uint16_t c = 0; c < 8; ++c) {
      if (!summary_.constants[c].defined) continue;
      const OperationOperand literal = pixel_literal_operand(summary_.constants[c].words);
      d.uniform_overrides.push_back(ConstantDefinition{c, literal.index});
    }
  }
  for (uint8_t n = 0; n < 8; ++n) {
    const uint8_t bit = static_cast<uint8_t>(1u << n);
    // A sampler starts with all three kind bits (7) and loses those that its sampling operations
    // do not admit. One that appears in the signed mask alone still gets a record.
    if ((summary_.samplers_used | summary_.signed_samplers) & bit)
      d.samplers.push_back(SamplerRecord{n, 7, static_cast<uint8_t>((summary_.signed_samplers & bit) ? 1 : 0)});
  }
}

// Returns the existing index when an equal literal is already stored, so repeated zeros share one
// entry. Operands hold indices rather than pointers, and literals are never removed, so earlier
// operands stay valid as the list grows.
OperationOperand PixelSealing::pixel_literal_operand(const ir::shader::Literal& words) {
  std::vector<ir::shader::Literal>& literals = description_.literals;
  for (size_t i = 0; i < literals.size(); ++i)
    if (literals[i] == words) return register_operand(kOperandLiteral, static_cast<uint16_t>(i));
  literals.push_back(words);
  return register_operand(kOperandLiteral, static_cast<uint16_t>(literals.size() - 1));
}

// Texture registers mean two things. In PS 1.4 texture instructions tN is an interpolated input;
// in PS 1.1-1.3 it is a register that instructions write and read back, so it lives in temporary
// kFirstLegacyTexture + N, apart from rN.
OperationOperand PixelSealing::pixel_register_operand(uint8_t register_type, uint16_t number,
                                                      bool texture_as_input) const {
  switch (register_type) {
    case kRegTemporary: return temporary(number);
    case kRegInput: return register_operand(kOperandInput, number);
    case kRegConstant: return register_operand(kOperandUniform, number);
    default:
      if (texture_as_input) return coordinate(number);
      return temporary(static_cast<uint16_t>(kFirstLegacyTexture + number));
  }
}

OperationOperand PixelSealing::lower_pixel_source(const DecodedParameter& source, bool texture_as_input) const {
  OperationOperand operand = pixel_register_operand(source.register_type, source.register_number, texture_as_input);
  for (unsigned c = 0; c < 4; ++c) operand.swizzle[c] = source.swizzle(c) & 3;
  // A modifier outside the table falls back to the "none" row, which keeps the index in bounds.
  // For _dz and _dw the row is neutral, so the caller must look at the modifier itself to learn
  // that a divide is wanted.
  const ModifierTransform& transform = kModifierTransforms[source.modifier() < 11 ? source.modifier() : 0];
  operand.flag = transform.negate;
  operand.affine_a = transform.scale;
  operand.affine_b = transform.bias;
  return operand;
}

// Every operation is added through here. Pushing to the description directly would shift the
// offsets and make refusals point at the wrong instruction.
void PixelSealing::append_pixel_operation(const ShaderOperation& operation, uint32_t token_offset) {
  description_.operations.push_back(operation);
  token_offsets_.push_back(token_offset);
}

// Sets neither opcode nor operand count: it relies on init_shader_operation to prepare a
// one-operand move. Components outside the mask keep their old value.
void PixelSealing::append_pixel_move(uint8_t storage, uint16_t index, uint8_t mask, const OperationOperand& operand,
                                     uint32_t token_offset) {
  ShaderOperation move;
  init_shader_operation(move);
  move.dest_storage = storage;
  move.dest_index = index;
  move.dest_mask = mask;
  move.operands[0] = operand;
  append_pixel_operation(move, token_offset);
}

// The list length becomes the operand count, so the operands must be given in the order the
// operation kind reads them.
void PixelSealing::append_kind(OperationKind kind, uint16_t destination, uint8_t mask,
                               std::initializer_list<OperationOperand> operands, uint32_t token_offset) {
  ShaderOperation operation;
  init_shader_operation(operation);
  operation.opcode = static_cast<uint8_t>(kind);
  operation.dest_index = destination;
  operation.dest_mask = mask;
  uint8_t k = 0;
  for (const OperationOperand& operand : operands) operation.operands[k++] = operand;
  operation.arity = k;
  append_pixel_operation(operation, token_offset);
}

void PixelSealing::append_pixel_sample(uint16_t destination, uint8_t sampler,
                                       const OperationOperand& coordinate_operand, uint8_t projection_mode,
                                       uint8_t projection_component, uint8_t admitted_kinds, uint32_t token_offset,
                                       std::optional<OperationOperand> offset) {
  ShaderOperation sample;
  init_shader_operation(sample);
  sample.opcode = static_cast<uint8_t>(OperationKind::Sample);
  sample.dest_index = destination;
  sample.operands[0] = coordinate_operand;
  sample.sampler_slot = sampler;
  sample.projection = projection_mode;
  sample.projection_component = projection_component;
  if (offset) {
    sample.operands[1] = *offset;
    sample.planar_offset = 1;
    sample.arity = 2;
  }
  // Kinds are intersected over all samples of the slot: a sampler read once with 7 and once with
  // kSamplerTwoDimensional ends as two-dimensional only. The binding must suit every read.
  for (SamplerRecord& record : description_.samplers)
    if (record.slot == sampler) record.shapes &= admitted_kinds;
  append_pixel_operation(sample, token_offset);
}

// Builds the operation without appending it, because a co-issued pair still has to redirect the
// destination. The import has admitted the opcode, so what reaches the default case is bem.
ShaderOperation PixelSealing::lower_pixel_arithmetic(const DecodedInstruction& instruction) const {
  ShaderOperation operation;
  init_shader_operation(operation);
  switch (instruction.opcode) {
    case kOpMov: operation.opcode = static_cast<uint8_t>(OperationKind::Move); break;
    case kOpAdd: operation.opcode = static_cast<uint8_t>(OperationKind::Add); break;
    case kOpSub: operation.opcode = static_cast<uint8_t>(OperationKind::Subtract); break;
    case kOpMul: operation.opcode = static_cast<uint8_t>(OperationKind::Multiply); break;
    case kOpMad: operation.opcode = static_cast<uint8_t>(OperationKind::MultiplyAdd); break;
    case kOpDp3: operation.opcode = static_cast<uint8_t>(OperationKind::Dot3); break;
    case kOpDp4: operation.opcode = static_cast<uint8_t>(OperationKind::Dot4); break;
    case kOpLrp: operation.opcode = static_cast<uint8_t>(OperationKind::Interpolate); break;
    case kOpCnd: operation.opcode = static_cast<uint8_t>(OperationKind::Select); break;
    case kOpCmp:
      operation.opcode = static_cast<uint8_t>(OperationKind::Select);
      // cnd and cmp share Select and differ in the test: cnd keeps the predicate set by the
      // initialisation, cmp compares with zero.
      operation.selection_predicate = kSelectAgainstZero;
      break;
    default: operation.opcode = static_cast<uint8_t>(OperationKind::BumpOffset); break;  // bem
  }
  const DecodedParameter& dst = instruction.destination;
  // A texture register as destination (PS 1.1-1.3) needs the same shift as in
  // pixel_register_operand, or a write to t0 would land in r0.
  operation.dest_index =
      static_cast<uint16_t>(dst.register_number + (dst.register_type == kRegTexture ? kFirstLegacyTexture : 0));
  operation.dest_mask = dst.write_mask();
  operation.result_scale = dst.shift();
  operation.result_clamp = dst.saturate() ? 1 : 0;
  for (unsigned k = 0; k < instruction.source_count; ++k)
    operation.operands[k] = lower_pixel_source(instruction.sources[k], false);
  operation.arity = instruction.source_count;
  // Before ps.1.4, Direct3D 8 hardware answers a co-issued cnd that writes
  // colour with its first choice whatever the condition, and programs are
  // drawn that way on it.
  if (instruction.opcode == kOpCnd && instruction.coissue && !ps14_ && dst.write_mask() != kMaskW) {
    operation.opcode = static_cast<uint8_t>(OperationKind::Move);
    // Operand 0 held the condition and operand 1 the first choice. The choice moves into the place
    // a move reads, and the two freed slots return to canonical form. This has to follow the loop
    // that fills the operands.
    operation.operands[0] = operation.operands[1];
    operation.operands[1] = canonical_operand();
    operation.operands[2] = canonical_operand();
    operation.arity = 1;
  }
  // The matrix is no source parameter in the program: the destination register number selects it,
  // so bem r2 reads the matrix at kBumpMatrixUniform + 2. It joins the two decoded sources as a
  // third operand.
  if (instruction.opcode == kOpBem) {
    operation.operands[2] =
        register_operand(kOperandUniform, static_cast<uint16_t>(kBumpMatrixUniform + dst.register_number));
    operation.arity = 3;
  }
  return operation;
}

// Returns how many instructions it consumed, 1 or 2, so the caller steps over the second half of a
// pair. The co-issue flag sits on that second half, hence the look ahead; the last instruction has
// nothing after it and stands alone.
size_t PixelSealing::lower_arithmetic_at(size_t index) {
  const DecodedInstruction& first = program_.instructions[index];
  const bool paired = index + 1 < program_.instructions.size() && program_.instructions[index + 1].coissue != 0;
  if (!paired) {
    append_pixel_operation(lower_pixel_arithmetic(first), first.token_offset);
    return 1;
  }
  // Both halves compute into scratch registers before either destination
  // changes, so a pair that swaps components reads the old values.
  const DecodedInstruction& second = program_.instructions[index + 1];
  // For example, with r0.rgb = r1 paired with r0.a = r0.b, writing r0 at once would give the
  // second half the new blue.
  ShaderOperation a = lower_pixel_arithmetic(first);
  ShaderOperation b = lower_pixel_arithmetic(second);
  // The copies keep the true destination index and mask, which the final moves need after a and b
  // are redirected.
  const ShaderOperation real_a = a;
  const ShaderOperation real_b = b;
  // Only the index changes. Mask, scale and clamp still apply to the scratch write, so the moves
  // below copy finished values and must not scale or clamp again.
  a.dest_index = kCoissueFirst;
  b.dest_index = kCoissueSecond;
  append_pixel_operation(a, first.token_offset);
  append_pixel_operation(b, second.token_offset);
  append_pixel_move(kDestinationTemporary, real_a.dest_index, real_a.dest_mask, temporary(kCoissueFirst),
                    first.token_offset);
  append_pixel_move(kDestinationTemporary, real_b.dest_index, real_b.dest_mask, temporary(kCoissueSecond),
                    second.token_offset);
  return 2;
}

// Lowers the texture instructions of PS 1.1-1.3. The destination number N serves as stage, sampler
// and coordinate set at once, and the result goes to the temporary standing for tN.
void PixelSealing::lower_legacy_texture(const DecodedInstruction& instruction) {
  const uint32_t at = instruction.token_offset;
  const uint8_t stage = static_cast<uint8_t>(instruction.destination.register_number);
  const uint16_t tn = static_cast<uint16_t>(kFirstLegacyTexture + stage);
  const OperationOperand uv = coordinate(stage);
  const OperationOperand source =
      instruction.source_count != 0 ? lower_pixel_source(instruction.sources[0], false) : canonical_operand();
  switch (instruction.opcode) {
    case kOpTex: append_pixel_sample(tn, stage, uv, kProjectionFromSignature, 3, 7, at); break;
    case kOpTexcoord: {
      ShaderOperation move;
      init_shader_operation(move);
      move.dest_index = tn;
      move.operands[0] = uv;
      // texcoord delivers the coordinates as a colour, limited to 0 to 1: 1.5 arrives as 1 and
      // -0.25 as 0.
      move.result_clamp = 1;
      append_pixel_operation(move, at);
      break;
    }
    case kOpTexreg2ar:
    case kOpTexreg2gb: {
      OperationOperand swizzled = source;
      // texreg2ar takes u from alpha and v from red, texreg2gb u from green and v from blue. With
      // red 0.3 and alpha 0.7, texreg2ar samples at (0.7, 0.3). The last two slots are filler, as
      // only two-dimensional textures are admitted.
      swizzled.swizzle =
          instruction.opcode == kOpTexreg2ar ? std::array<uint8_t, 4>{3, 0, 0, 0} : std::array<uint8_t, 4>{1, 2, 0, 0};
      append_pixel_sample(tn, stage, swizzled, kProjectionNone, 3, kSamplerTwoDimensional, at);
      break;
    }
    case kOpTexbem:
    case kOpTexbeml: {
      // BumpOffset adds the transformed bump value to its first operand. A zero there leaves the
      // bare offset, which goes to the sample as a separate operand beside the coordinates, whose
      // projection is still open.
      const OperationOperand zero = pixel_literal_operand({0, 0, 0, 0});
      append_kind(OperationKind::BumpOffset, kBumpOffset, kMaskXy,
                  {zero, source, register_operand(kOperandUniform, static_cast<uint16_t>(kBumpMatrixUniform + stage))},
                  at);
      append_pixel_sample(tn, stage, uv, kProjectionFromSignature, 3, kSamplerTwoDimensional, at,
                          temporary(kBumpOffset));
      // texbeml also scales the sampled colour by a luminance made from the source's blue
      // component and the x and y of the stage's luminance constant. It must follow the sample,
      // because it multiplies tN in place.
      if (instruction.opcode == kOpTexbeml) {
        OperationOperand luminance_z = source;
        luminance_z.swizzle = replicate(2);
        const uint16_t luminance = static_cast<uint16_t>(kBumpLuminanceUniform + stage);
        append_kind(OperationKind::BumpLuminance, kScratch, kMaskXyzw,
                    {luminance_z, register_operand(kOperandUniform, luminance, replicate(0)),
                     register_operand(kOperandUniform, luminance, replicate(1))},
                    at);
        append_kind(OperationKind::Multiply, tn, kMaskXyzw, {temporary(tn), temporary(kScratch)}, at);
      }
      break;
    }
    case kOpTexm3x2pad:
    case kOpTexm3x3pad:
      // Each pad stores one dot product in x of its own register: the first in kMatrixPad, the
      // second in kMatrixPad + 1. The instruction that ends the sequence reads them back by those
      // numbers.
      append_kind(OperationKind::Dot3, static_cast<uint16_t>(kMatrixPad + matrix_pads_), kMaskX, {uv, source}, at);
      ++matrix_pads_;
      break;
    case kOpTexm3x2tex:
      // The pad's row gives u and this instruction's row gives v. They sit in different registers,
      // so two masked moves gather them in the scratch register before sampling.
      append_kind(OperationKind::Dot3, kMatrixFinal, kMaskX, {uv, source}, at);
      append_pixel_move(kDestinationTemporary, kScratch, kMaskX, temporary(kMatrixPad, replicate(0)), at);
      append_pixel_move(kDestinationTemporary, kScratch, kMaskY, temporary(kMatrixFinal, replicate(0)), at);
      append_pixel_sample(tn, stage, temporary(kScratch), kProjectionNone, 3, kSamplerTwoDimensional, at);
      // Without this reset the next matrix would store its first row one register too far, and its
      // end would read a stale one.
      matrix_pads_ = 0;
      break;
    case kOpTexm3x3:
      append_kind(OperationKind::Dot3, kMatrixFinal, kMaskX, {uv, source}, at);
      // The literal (0, 0, 0, 1) goes in first to give alpha its 1; the three moves then replace
      // x, y and z. In the opposite order the literal would wipe out the rows.
      append_pixel_move(kDestinationTemporary, tn, instruction.destination.write_mask(),
                        pixel_literal_operand({0, 0, 0, kOne}), at);
      append_pixel_move(kDestinationTemporary, tn, kMaskX, temporary(kMatrixPad, replicate(0)), at);
      append_pixel_move(kDestinationTemporary, tn, kMaskY, temporary(kMatrixPad + 1, replicate(0)), at);
      append_pixel_move(kDestinationTemporary, tn, kMaskZ, temporary(kMatrixFinal, replicate(0)), at);
      matrix_pads_ = 0;
      break;
    default:  // texdp3
      append_kind(OperationKind::Dot3, tn, instruction.destination.write_mask(), {uv, source}, at);
      break;
  }
}

// Lowers texld and texcrd of PS 1.4. The destination number picks the register and the sampler,
// while the coordinates come from the source: texld r2, t0 samples sampler 2 at coordinate set 0.
void PixelSealing::lower_ps14_texture(const DecodedInstruction& instruction) {
  const uint32_t at = instruction.token_offset;
  const uint8_t stage = static_cast<uint8_t>(instruction.destination.register_number);
  const DecodedParameter& parameter = instruction.sources[0];
  const OperationOperand source = lower_pixel_source(parameter, true);
  const bool divide = parameter.modifier() == kModDivideZ || parameter.modifier() == kModDivideW;
  const uint8_t component = parameter.modifier() == kModDivideZ ? 2 : 3;
  // The third coordinate comes from w when the swizzle is .xyw. Such an undivided read admits
  // two-dimensional and cube textures but not the third kind; a divided read admits
  // two-dimensional only.
  const bool xyw = parameter.swizzle(2) == 3;
  if (instruction.opcode == kOpTex) {
    if (divide)
      append_pixel_sample(stage, stage, source, kProjectionExplicit, component, kSamplerTwoDimensional, at);
    else
      append_pixel_sample(stage, stage, source, kProjectionNone, 3, xyw ? kSamplerTwoDimensional | kSamplerCube : 7,
                          at);
    return;
  }
  // From here on the instruction is texcrd, which touches no sampler. With a divide modifier it
  // needs the Project operation, since the operand's own transform leaves the divide out.
  if (divide) {
    ShaderOperation project;
    init_shader_operation(project);
    project.opcode = static_cast<uint8_t>(OperationKind::Project);
    project.dest_index = stage;
    project.operands[0] = source;
    project.projection = kProjectionExplicit;
    project.projection_component = component;
    append_pixel_operation(project, at);
    return;
  }
  append_pixel_move(kDestinationTemporary, stage, kMaskXyz, source, at);
  // Gives w a definite zero, as the move above covers x, y and z only.
  append_pixel_move(kDestinationTemporary, stage, kMaskW, pixel_literal_operand({0, 0, 0, 0}), at);
}

// Walks the instructions in program order. Arithmetic may consume two at a time and so advances
// the index itself; the other paths advance by one.
void PixelSealing::lower_pixel_program() {
  const std::vector<DecodedInstruction>& instructions = program_.instructions;
  for (size_t index = 0; index < instructions.size();) {
    const DecodedInstruction& instruction = instructions[index];
    const uint16_t opcode = instruction.opcode;
    // These yield no operations. The values of def come from the import summary, and the phase
    // marker has already been judged by the import.
    if (opcode == kOpNop || opcode == kOpDef || opcode == kPhaseOpcode) {
      ++index;
      continue;
    }
    const PixelOpcodeRow* row = pixel_opcode_row(opcode);
    if (row != nullptr && row->opcode_class == PixelOpcodeClass::Arithmetic) {
      index += lower_arithmetic_at(index);
      continue;
    }
    if (opcode == kOpTexkill) {
      const DecodedParameter& dst = instruction.destination;
      ShaderOperation kill;
      init_shader_operation(kill);
      kill.opcode = static_cast<uint8_t>(OperationKind::TextureKill);
      // A texture register here means the interpolated coordinates of that set, not the temporary
      // that stands for tN elsewhere in PS 1.1-1.3. A temporary register is tested by its own
      // value.
      kill.operands[0] =
          dst.register_type == kRegTexture ? coordinate(dst.register_number) : temporary(dst.register_number);
      append_pixel_operation(kill, instruction.token_offset);
    } else if (opcode == kOpTexdepth) {
      ShaderOperation depth;
      init_shader_operation(depth);
      depth.opcode = static_cast<uint8_t>(OperationKind::DepthRatio);
      depth.dest_storage = kDestinationOutput;
      depth.dest_index = kDepthOutput;
      depth.dest_mask = kMaskX;
      // texdepth works on r5, the one register Direct3D allows it.
      depth.operands[0] = temporary(5);
      append_pixel_operation(depth, instruction.token_offset);
    } else if (ps14_) {
      lower_ps14_texture(instruction);
    } else {
      lower_legacy_texture(instruction);
    }
    ++index;
  }
  // Pixel shaders 1.x return their colour in r0, so one last move copies it to the output. It has
  // no instruction of its own and borrows the offset of the last one, or 0 for an empty program.
  const uint32_t last = instructions.empty() ? 0 : instructions.back().token_offset;
  append_pixel_move(kDestinationOutput, kColorOutput, kMaskXyzw, temporary(0), last);
}

// Maps the builder's operation index to a token offset. If a program opens with a co-issued pair,
// operations 0 to 3 carry the offsets of first, second, first and second half, so operation 2
// points at the first half. A negative or too large index, as for a complaint about the whole
// module, gives offset 0.
PixelSealResult PixelSealing::refusal_from(const ir::shader::ModuleDiagnostic& diagnostic) const {
  const bool located = diagnostic.operation >= 0 && static_cast<size_t>(diagnostic.operation) < token_offsets_.size();
  const uint32_t offset = located ? token_offsets_[static_cast<size_t>(diagnostic.operation)] : 0;
  if (log_) {
    log_message(LogLevel::Error, "pixel semantic sealing refused: operation=%u offset=%zu reason=%s",
                static_cast<unsigned>(diagnostic.operation), static_cast<size_t>(offset), diagnostic.message);
  }
  PixelSealResult result;
  result.status = DecodeStatus::failure(module_failure_reason(diagnostic.code), offset, 0, diagnostic.message);
  return result;
}

PixelSealResult PixelSealing::run() {
  init_pixel_description();
  lower_pixel_program();
#if defined(VORLA_TEST_SEAMS)
  if (description_hook) description_hook(description_);
#endif
  ir::shader::ShaderModuleBuild built = ir::shader::build_shader_module(description_, kFragmentLimits);
  // Success takes both a module and a zero code. The refusal reads token_offsets_, so they may be
  // moved out only after this check.
  if (!built.module || built.diagnostic.code != 0) return refusal_from(built.diagnostic);
  PixelSealResult result;
  result.module = std::move(built.module);
  result.summary = summary_;
  result.operation_token_offsets = std::move(token_offsets_);
  return result;
}

}  // namespace

// The import reports its own refusals and throws nothing, so it stays outside the try block.
// Lowering and building allocate; an exception from them becomes an OutOfMemory status, since none
// may leave a noexcept function.
PixelSealResult seal_pixel_semantics(const DecodedShaderProgram& program, const PixelImportOptions& options,
                                     bool log) noexcept {
  const PixelImportResult imported = import_pixel_source(program, options, log);
  if (!imported.status.ok) {
    PixelSealResult result;
    result.status = imported.status;
    return result;
  }
  try {
    return PixelSealing(program, options, imported.summary, log).run();
  } catch (const std::exception&) {
    PixelSealResult result;
    result.status = DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "allocation failed importing pixel source");
    return result;
  }
}

#if defined(VORLA_TEST_SEAMS)
// The hook stays in force for later calls until it is replaced; passing null turns it off.
void set_pixel_description_hook_for_testing(PixelDescriptionHook hook) { description_hook = hook; }
#endif

}  // namespace vorla::shader
