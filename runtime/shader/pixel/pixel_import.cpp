/*
 * Validates a decoded PS 1.1 to 1.4 program and summarises what it uses: coordinates, colours,
 * samplers, defined constants, bump and depth. import_pixel_source builds one PixelImport, which
 * checks the program and options as a whole, then walks the instructions in order and tracks which
 * register components hold a value. Each instruction is checked against the state left by those
 * before it, and its own writes are recorded afterwards. The first violation throws a Refusal,
 * which the entry point turns into a failed status with a fresh summary.
 */
#include "runtime/shader/pixel/pixel_import.h"

#include <array>
#include <bit>
#include <new>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/shader/pixel/pixel_registers.h"

namespace vorla::shader {
namespace {

using namespace pixel;

// Bounds the walk; a program of exactly 4096 instructions is still accepted.
constexpr size_t kInstructionLimit = 4096;

// Each row holds opcode, source count, lowest and highest PS 1.x minor version, and class. Dp4,
// for example, takes 2 sources in 1.2 to 1.4. An opcode the decoder knows but that has no row
// here, such as texm3x3spec, is refused by walk as unsupported. The scan is linear, so the order
// of rows does not matter.
constexpr std::array<PixelOpcodeRow, 25> kPixelOpcodes = {{
    {kOpNop, 0, 1, 4, PixelOpcodeClass::Other},          {kOpMov, 1, 1, 4, PixelOpcodeClass::Arithmetic},
    {kOpAdd, 2, 1, 4, PixelOpcodeClass::Arithmetic},     {kOpSub, 2, 1, 4, PixelOpcodeClass::Arithmetic},
    {kOpMad, 3, 1, 4, PixelOpcodeClass::Arithmetic},     {kOpMul, 2, 1, 4, PixelOpcodeClass::Arithmetic},
    {kOpDp3, 2, 1, 4, PixelOpcodeClass::Arithmetic},     {kOpDp4, 2, 2, 4, PixelOpcodeClass::Arithmetic},
    {kOpLrp, 3, 1, 4, PixelOpcodeClass::Arithmetic},     {kOpTexcoord, 0, 1, 4, PixelOpcodeClass::Texture},
    {kOpTexkill, 0, 1, 4, PixelOpcodeClass::Texture},    {kOpTex, 0, 1, 4, PixelOpcodeClass::Texture},
    {kOpTexbem, 1, 1, 3, PixelOpcodeClass::Texture},     {kOpTexbeml, 1, 1, 3, PixelOpcodeClass::Texture},
    {kOpTexreg2ar, 1, 1, 3, PixelOpcodeClass::Texture},  {kOpTexreg2gb, 1, 1, 3, PixelOpcodeClass::Texture},
    {kOpTexm3x2pad, 1, 1, 3, PixelOpcodeClass::Texture}, {kOpTexm3x2tex, 1, 1, 3, PixelOpcodeClass::Texture},
    {kOpTexm3x3pad, 1, 1, 3, PixelOpcodeClass::Texture}, {kOpCnd, 3, 1, 4, PixelOpcodeClass::Arithmetic},
    {kOpDef, 0, 1, 4, PixelOpcodeClass::Other},          {kOpTexdp3, 1, 2, 3, PixelOpcodeClass::Texture},
    {kOpTexm3x3, 1, 2, 3, PixelOpcodeClass::Texture},    {kOpTexdepth, 0, 4, 4, PixelOpcodeClass::Texture},
    {kOpCmp, 3, 2, 4, PixelOpcodeClass::Arithmetic},
}};
// This row and the next stand outside the array; pixel_opcode_row tests for their opcodes before
// it scans.
constexpr PixelOpcodeRow kBemRow{kOpBem, 2, 4, 4, PixelOpcodeClass::Arithmetic};
constexpr PixelOpcodeRow kPhaseRow{kPhaseOpcode, 0, 4, 4, PixelOpcodeClass::Other};

// None has two uses: an iterator that has not been read yet, and a PS 1.4 texture swizzle that is
// neither of the two permitted forms.
enum class Selector : uint8_t { None, Xyz, Xyw };

// Thrown inside the walk and caught at the import's boundary; static text.
struct Refusal {
  DecodeStatus status;
};

// For faults of the whole program, which have no instruction to point at; offset and token are
// reported as 0.
[[noreturn]] void refuse(DecodeReason code, const char* reason) {
  throw Refusal{DecodeStatus::failure(code, 0, 0, reason)};
}

[[noreturn]] void refuse_at(const DecodedInstruction& instruction, DecodeReason code, const char* reason) {
  throw Refusal{DecodeStatus::failure(code, instruction.token_offset, instruction.opcode, reason)};
}

[[noreturn]] void refuse_operand(const DecodedInstruction& instruction, const char* reason) {
  refuse_at(instruction, DecodeReason::InvalidOperand, reason);
}

// Relative addressing is left out of the comparison because check_pixel_source has already refused
// it by the time import_legacy_matrix compares two rows.
bool same_parameter(const DecodedParameter& a, const DecodedParameter& b) {
  return a.register_type == b.register_type && a.register_number == b.register_number && a.components == b.components &&
         a.fifth == b.fifth;
}

bool is_matrix_opcode(uint16_t opcode) {
  return opcode == kOpTexm3x2pad || opcode == kOpTexm3x3pad || opcode == kOpTexm3x2tex || opcode == kOpTexm3x3;
}

// Serves a single run: the tracking state starts empty and is never reset. It keeps references to
// the program and the options, so both must outlive it. The check functions also record reads in
// the summary as they go, which is harmless on failure because a refusal discards the summary.
class PixelImport {
 public:
  PixelImport(const DecodedShaderProgram& program, const PixelImportOptions& options)
      : program_(program), options_(options), minor_(program.minor_version), ps14_(program.minor_version == 4) {}

  PixelSourceSummary run();

 private:
  void check_environment();
  void walk();
  void import_instruction(size_t index);
  void import_phase(size_t index);
  void import_def(const DecodedInstruction& instruction);
  size_t import_arithmetic(size_t index);
  void record_arithmetic_write(const DecodedInstruction& instruction);
  const char* check_pixel_arithmetic(const DecodedInstruction& instruction, bool paired);
  const char* check_pixel_source(const DecodedParameter& source, uint8_t slots, bool texture_addressing, bool bump);
  void import_texture(const DecodedInstruction& instruction);
  void import_texkill(const DecodedInstruction& instruction);
  void import_texdepth(const DecodedInstruction& instruction);
  void import_legacy_texture(const DecodedInstruction& instruction);
  void import_legacy_matrix(const DecodedInstruction& instruction, unsigned stage);
  void import_ps14_texture(const DecodedInstruction& instruction);
  void check_source_or_refuse(const DecodedInstruction& instruction, const DecodedParameter& source, uint8_t slots,
                              bool texture_addressing, bool bump);
  void read_coordinate(unsigned set, uint8_t components);
  void use_sampler(const DecodedInstruction& instruction, unsigned stage);
  bool row_admits(const PixelOpcodeRow* row) const {
    return row != nullptr && minor_ >= row->minor_min && minor_ <= row->minor_max;
  }
  // The table gives the PS 1.1 to 1.3 shape, where tex t0 names its coordinate through the
  // destination and has 0 sources. PS 1.4 writes texld r0, t0 with an explicit source, hence one
  // more for these two opcodes.
  uint8_t row_sources(const PixelOpcodeRow& row) const {
    const bool extra = ps14_ && (row.opcode == kOpTexcoord || row.opcode == kOpTex);
    return static_cast<uint8_t>(row.sources + (extra ? 1 : 0));
  }

  const DecodedShaderProgram& program_;
  const PixelImportOptions& options_;
  const uint8_t minor_;
  const bool ps14_;
  PixelSourceSummary summary_{};

  // One component mask per temporary r0 to r5, with x in bit 0 and w in bit 3. A read is valid
  // only if its components are all set here, and PHASE removes the w bits.
  std::array<uint8_t, 6> temporaries_written_{};
  // Copy of the written masks taken at PHASE; it tells phase 1 results from values written later.
  std::array<uint8_t, 6> temporaries_at_phase_{};
  // Components of t0 to t3 that hold a readable value. Matrix PAD rows and TEXKILL use up a
  // register without setting anything here.
  std::array<uint8_t, 4> texture_initialised_{};
  // Components a bump instruction has used as its source. Ordinary reads of them are refused until
  // an arithmetic write clears the bits.
  std::array<uint8_t, 4> texture_consumed_{};
  std::array<bool, 4> texture_declared_{};
  // The selector each PS 1.4 iterator was first read with. It is kept across PHASE, so the two
  // phases must agree.
  std::array<Selector, 6> iterator_selector_{};
  // True from the start when the shader has no PHASE; check_environment makes it false when there
  // is one, and import_phase sets it again.
  bool final_phase_ = true;
  // Closes the section where DEF is allowed and is a precondition for PHASE. NOP and DEF do not
  // set it.
  bool executable_seen_ = false;
  // Blocks texture instructions after arithmetic; cleared at PHASE so that the second phase can
  // begin with texture lookups.
  bool arithmetic_seen_ = false;
  bool bem_seen_ = false;
  bool texdepth_seen_ = false;
  bool r5_unavailable_ = false;
  // The open texture matrix: rows expected, pads seen, first row, shared source.
  uint8_t matrix_rows_ = 0;
  // Counts the PAD rows accepted so far; matrix_rows_ being 0 means that no matrix is open.
  uint8_t matrix_pads_ = 0;
  uint16_t matrix_first_ = 0;
  DecodedParameter matrix_source_{};
};

// Has to run before the walk, which relies on the version range, on the phase count and on
// final_phase_ being set here.
void PixelImport::check_environment() {
  if (program_.stage != kStagePixel || program_.major_version != 1 || minor_ < 1 || minor_ > 4)
    refuse(DecodeReason::UnsupportedVersion, "Source import requires PS 1.1 through 1.4");
  if (program_.instructions.size() > kInstructionLimit)
    refuse(DecodeReason::InstructionLimit, "pixel instruction safety limit exceeded");
  // Only the legacy path reads the projection components, so PS 1.4 shaders skip this range check.
  if (!ps14_) {
    for (unsigned n = 0; n < 8; ++n)
      if ((options_.projected_mask & (1u << n)) && options_.projection_components[n] > 3)
        refuse(DecodeReason::InvalidOperand, "projected texture denominator component exceeds xyzw");
  }
  // A stage may have only one sampler kind. The later tests treat the cube and depth masks
  // separately and would be ambiguous if they overlapped.
  if (options_.cube_mask & options_.depth_mask)
    refuse(DecodeReason::UnsupportedOpcode, "depth samplers require individual 2D bindings");
  if (options_.cube_mask & options_.projected_mask)
    refuse(DecodeReason::UnsupportedOpcode, "projected PS1 cube lookup is not integrated");
  unsigned phases = 0;
  for (const DecodedInstruction& instruction : program_.instructions)
    if (instruction.opcode == kPhaseOpcode) ++phases;
  // After this check at most one PHASE exists, and only in PS 1.4, so import_phase need not test
  // the version.
  if (phases > 1 || (phases == 1 && !ps14_)) refuse(DecodeReason::InvalidPhase, "invalid phase count/version");
  summary_.phase_present = phases == 1 ? 1 : 0;
  final_phase_ = phases == 0;
}

// Components accumulate over all reads of a set. In PS 1.4, a 2D texld from t0 adds xy (3) and a
// later texcrd from t0 adds xyz (7), leaving 7.
void PixelImport::read_coordinate(unsigned set, uint8_t components) {
  summary_.coordinates_read |= static_cast<uint8_t>(1u << set);
  summary_.coordinate_components[set] |= components;
}

const char* PixelImport::check_pixel_source(const DecodedParameter& source, uint8_t slots, bool texture_addressing,
                                            bool bump) {
  if (source.relative != 0 || source.relative_address.present != 0) return "pixel shader has no relative addressing";
  for (unsigned c = 0; c < 4; ++c)
    if (source.swizzle(c) > 3) return "invalid source swizzle";
  const uint8_t modifier = source.modifier();
  // This comparison and the one against kModComplement below rely on the numeric order of the
  // modifier codes.
  if (modifier > kModDivideW) return "unknown source modifier";
  if ((modifier == kModDivideZ || modifier == kModDivideW) && !texture_addressing)
    return "projective divide is valid only on PS1.4 texture addressing";
  if (!ps14_ && modifier > kModComplement) return "source modifier requires PS1.4";
  const uint8_t components = swizzled_components(source, slots);
  const uint16_t number = source.register_number;
  switch (source.register_type) {
    case kRegTemporary:
      if (number >= (ps14_ ? 6u : 2u)) return "temporary source out of range";
      if (number == 5 && r5_unavailable_) return "r5 is unavailable after TEXDEPTH";
      // The mask holds only writes by earlier instructions, so an instruction can't satisfy its
      // own read. After PHASE the w bit is gone, and reading r1.a then fails even if phase 1 wrote
      // it.
      if ((components & ~temporaries_written_[number]) != 0)
        return "temporary source component read before write or after PHASE loss";
      return nullptr;
    case kRegInput:
      if (number >= 2) return "pixel color source out of range";
      // A shader without PHASE counts as being in its final phase throughout and may read colours
      // anywhere.
      if (ps14_ && !final_phase_) return "PS1.4 color input is unavailable in phase 1";
      summary_.colors_read |= static_cast<uint8_t>(1u << number);
      summary_.color_components[number] |= components;
      return nullptr;
    case kRegConstant:
      // Whether a DEF supplied the constant is not checked; a shader may read one that it does not
      // define itself.
      if (number >= 8) return "pixel constant source out of range";
      // Direct3D 8 validates a modified constant up to PS 1.3 and refuses it
      // in PS 1.4.
      if (ps14_ && modifier != kModNone) return "PS1.x source modifiers cannot be applied to constants";
      return nullptr;
    case kRegTexture:
      if (number >= (ps14_ ? 6u : 4u)) return "texture register source out of range";
      // In PS 1.4 a t register is an interpolated coordinate, so availability comes from the
      // options and the read is recorded. Before 1.4 it holds the result of a texture instruction,
      // so the tracking masks decide.
      if (ps14_) {
        if (!texture_addressing) return "PS1.4 texture iterator cannot be read by arithmetic";
        if ((options_.available_coordinates & (1u << number)) == 0) return "texture coordinate input is unavailable";
        read_coordinate(number, components);
        return nullptr;
      }
      if ((components & ~texture_initialised_[number]) != 0)
        return "legacy texture source component read before initialization";
      // Another bump instruction may read the same source again; anything else must wait for an
      // arithmetic write to it.
      if ((components & texture_consumed_[number]) != 0 && !bump)
        return "consumed bump components must be overwritten before ordinary reads";
      return nullptr;
    default: return "register file is not readable by PS1.x";
  }
}

void PixelImport::check_source_or_refuse(const DecodedInstruction& instruction, const DecodedParameter& source,
                                         uint8_t slots, bool texture_addressing, bool bump) {
  if (const char* message = check_pixel_source(source, slots, texture_addressing, bump))
    refuse_operand(instruction, message);
}

// Checks one instruction or one half of a pair without recording its writes. The opcode, version
// and shape tests matter for the second half of a pair, which walk never visits.
const char* PixelImport::check_pixel_arithmetic(const DecodedInstruction& instruction, bool paired) {
  const PixelOpcodeRow* row = pixel_opcode_row(instruction.opcode);
  if (!row_admits(row) || row->opcode_class != PixelOpcodeClass::Arithmetic)
    return "not an arithmetic instruction in this shader version";
  if (!instruction.has_destination || instruction.source_count != row->sources)
    return "malformed arithmetic instruction shape";
  const DecodedParameter& dst = instruction.destination;
  const bool temporary = dst.register_type == kRegTemporary && dst.register_number < (ps14_ ? 6u : 2u);
  const bool legacy_texture = !ps14_ && dst.register_type == kRegTexture && dst.register_number < 4;
  if (!temporary && !legacy_texture)
    return "arithmetic destination must be an in-range temporary or legacy texture register";
  if (dst.register_type == kRegTemporary && dst.register_number == 5 && r5_unavailable_)
    return "r5 cannot be written after TEXDEPTH";
  if (dst.write_mask() == 0 || dst.write_mask() > kMaskXyzw) return "empty or invalid arithmetic write mask";
  // The shift is a power-of-two exponent: PS 1.4 allows -3 to 3 (_d8 to _x8), earlier versions -1
  // to 2 (_d2 to _x4).
  const int shift = dst.shift();
  if (shift < (ps14_ ? -3 : -1) || shift > (ps14_ ? 3 : 2)) return "result scale unavailable in this version";
  const DecodedParameter& first = instruction.sources[0];
  // Before PS 1.4 the condition can only be r0.a, so all four swizzle slots must select component
  // 3.
  if (instruction.opcode == kOpCnd && !ps14_) {
    const bool alpha = first.swizzle(0) == 3 && first.swizzle(1) == 3 && first.swizzle(2) == 3 && first.swizzle(3) == 3;
    if (first.register_type != kRegTemporary || first.register_number != 0 || !alpha || first.modifier() != kModNone)
      return "legacy CND condition must be unmodified r0.a";
  }
  if (instruction.opcode == kOpBem) {
    // A shader without PHASE is in its final phase from the start, so BEM is refused there too.
    if (final_phase_ || bem_seen_ || dst.write_mask() != kMaskXy || paired || instruction.coissue)
      return "BEM requires one phase-1 .rg instruction";
    if (instruction.sources[1].register_type != kRegTemporary) return "BEM second source must be a temporary register";
  }
  if (instruction.opcode == kOpCmp && !ps14_) {
    for (unsigned k = 0; k < instruction.source_count; ++k) {
      const DecodedParameter& source = instruction.sources[k];
      // Registers are compared without regard to components, so cmp r0, r1, r0, c0 is refused even
      // if the components differ.
      if (source.register_type == dst.register_type && source.register_number == dst.register_number)
        return "legacy CMP destination cannot alias its sources";
    }
  }
  // A componentwise operation reads just the components it writes; a dot product reads a fixed
  // set. Thus dp3 r0.a, r1, r1 needs r1.rgb, although it writes only alpha.
  uint8_t slots = dst.write_mask();
  if (instruction.opcode == kOpDp3) slots = kMaskXyz;
  if (instruction.opcode == kOpDp4) slots = kMaskXyzw;
  if (instruction.opcode == kOpBem) slots = kMaskXy;
  for (unsigned k = 0; k < instruction.source_count; ++k)
    if (const char* message = check_pixel_source(instruction.sources[k], slots, false, false)) return message;
  return nullptr;
}

// Overwriting a t register also lifts its consumed mark, but only for the components written: an
// .rgb write leaves alpha unreadable after a bump.
void PixelImport::record_arithmetic_write(const DecodedInstruction& instruction) {
  const DecodedParameter& dst = instruction.destination;
  const uint8_t mask = dst.write_mask();
  if (dst.register_type == kRegTemporary) {
    temporaries_written_[dst.register_number] |= mask;
  } else {
    texture_initialised_[dst.register_number] |= mask;
    texture_consumed_[dst.register_number] &= static_cast<uint8_t>(~mask);
  }
}

// Handles one instruction or a coissued pair and returns how many entries it used, 1 or 2, by
// which walk advances. The coissue flag sits on the second instruction, so pairing is found by
// looking one entry ahead.
size_t PixelImport::import_arithmetic(size_t index) {
  const DecodedInstruction& instruction = program_.instructions[index];
  if (matrix_rows_ != 0) refuse_operand(instruction, "unfinished texture matrix sequence");
  const bool paired = index + 1 < program_.instructions.size() && program_.instructions[index + 1].coissue != 0;
  if (const char* message = check_pixel_arithmetic(instruction, paired)) refuse_operand(instruction, message);
  size_t consumed = 1;
  if (paired) {
    const DecodedInstruction& partner = program_.instructions[index + 1];
    // Direct3D 8 takes the colour and alpha halves in either order.
    const uint8_t first_mask = instruction.destination.write_mask();
    // A partner without a destination gets mask 0, which matches neither order and is refused.
    const uint8_t second_mask = partner.has_destination ? partner.destination.write_mask() : 0;
    const bool colour_then_alpha = first_mask == kMaskXyz && second_mask == kMaskW;
    const bool alpha_then_colour = first_mask == kMaskW && second_mask == kMaskXyz;
    if (!colour_then_alpha && !alpha_then_colour)
      refuse_operand(instruction, "coissue requires RGB then alpha arithmetic instructions");
    // Both halves read before either writes.
    if (const char* message = check_pixel_arithmetic(partner, true)) refuse_operand(partner, message);
    ++summary_.coissued_pair_count;
    consumed = 2;
  }
  // Writes are recorded only after both halves are checked. With mov r1.rgb, t0 paired with mov
  // r1.a, r1.b, the second half needs an r1.b from an earlier instruction. A pair adds 2 to the
  // executable count and 1 to the pair count.
  for (size_t k = 0; k < consumed; ++k) {
    const DecodedInstruction& half = program_.instructions[index + k];
    record_arithmetic_write(half);
    ++summary_.executable_instruction_count;
    if (half.opcode == kOpBem) {
      bem_seen_ = true;
      summary_.bump_used = 1;
    }
  }
  arithmetic_seen_ = true;
  return consumed;
}

// The sampler number equals the destination stage; no instruction names a sampler by itself.
void PixelImport::use_sampler(const DecodedInstruction& instruction, unsigned stage) {
  if ((options_.available_samplers & (1u << stage)) == 0)
    refuse_operand(instruction, "texture instruction requires an unavailable 2D sampler");
  summary_.samplers_used |= static_cast<uint8_t>(1u << stage);
}

// The register to test is encoded as the destination but is read, not written, so nothing becomes
// initialised. A t register records a coordinate read of xyz; an r register, PS 1.4 only, is
// checked as an ordinary source whose xyz must be written.
void PixelImport::import_texkill(const DecodedInstruction& instruction) {
  const DecodedParameter& dst = instruction.destination;
  if (dst.register_type == kRegTexture) {
    const unsigned set = dst.register_number;
    if (set >= (ps14_ ? 6u : 4u) || (options_.available_coordinates & (1u << set)) == 0)
      refuse_at(instruction, DecodeReason::InvalidRegister, "TEXKILL coordinate unavailable");
    read_coordinate(set, kMaskXyz);
  } else {
    if (!ps14_ || dst.register_type != kRegTemporary)
      refuse_at(instruction, DecodeReason::InvalidRegister, "TEXKILL register file invalid");
    check_source_or_refuse(instruction, as_source(dst), kMaskXyz, true, false);
  }
  summary_.texture_kill_used = 1;
}

// Takes depth from r5.rg and then locks r5 for the rest of the shader. Values from phase 1
// qualify, since PHASE strips only alpha: after texcrd r5.rgb the mask is 7 on both sides of the
// marker, and the two bits needed are present.
void PixelImport::import_texdepth(const DecodedInstruction& instruction) {
  const DecodedParameter& dst = instruction.destination;
  const bool r5 = dst.register_type == kRegTemporary && dst.register_number == 5;
  if (!ps14_ || !summary_.phase_present || !final_phase_ || !r5 || texdepth_seen_ ||
      (temporaries_written_[5] & kMaskXy) != kMaskXy)
    refuse_operand(instruction, "TEXDEPTH requires initialized r5.rg in phase 2 after PHASE");
  texdepth_seen_ = true;
  r5_unavailable_ = true;
  summary_.depth_written = 1;
}

// Tracks a matrix sequence row by row. For texm3x3pad t1, texm3x3pad t2, texm3x3 t3, all reading
// t0, the first opens with 3 rows, 1 pad and first stage 1. The second must be stage 1 + 1 and
// brings the pads to 2. The last must be stage 1 + 2 with 3 - 1 pads, and it closes the matrix.
void PixelImport::import_legacy_matrix(const DecodedInstruction& instruction, unsigned stage) {
  const uint16_t opcode = instruction.opcode;
  const DecodedParameter& source = instruction.sources[0];
  const bool pad = opcode == kOpTexm3x2pad || opcode == kOpTexm3x3pad;
  const uint8_t rows = (opcode == kOpTexm3x2pad || opcode == kOpTexm3x2tex) ? 2 : 3;
  if (matrix_rows_ == 0) {
    if (!pad) refuse_operand(instruction, "texture matrix final instruction has no PAD prefix");
    matrix_rows_ = rows;
    matrix_pads_ = 1;
    matrix_first_ = static_cast<uint16_t>(stage);
    matrix_source_ = source;
    return;
  }
  // One row is reserved for the final instruction, so a 3-row matrix takes two PADs and a 2-row
  // matrix one.
  if (pad && (rows != matrix_rows_ || matrix_pads_ >= matrix_rows_ - 1))
    refuse_operand(instruction, "invalid number/type of texture matrix PAD rows");
  if (stage != uint32_t{matrix_first_} + matrix_pads_ || !same_parameter(source, matrix_source_))
    refuse_operand(instruction, "texture matrix rows require consecutive destinations and identical sources");
  if (pad) {
    ++matrix_pads_;
    return;
  }
  if (matrix_pads_ != matrix_rows_ - 1 || rows != matrix_rows_)
    refuse_operand(instruction, "texture matrix final opcode disagrees with PAD sequence");
  // Only texm3x2tex looks up a texture; texm3x3 leaves its result in the register and needs no
  // sampler.
  if (opcode == kOpTexm3x2tex) use_sampler(instruction, stage);
  // Just the final row's register becomes readable; the PAD registers stay uninitialised.
  texture_initialised_[stage] = kMaskXyzw;
  matrix_rows_ = 0;
  matrix_pads_ = 0;
}

// Handles the PS 1.1 to 1.3 texture instructions other than TEXKILL. The destination number
// selects the coordinate set, the sampler and the result register together. Checks run from stage
// and source rules to coordinates, and the result is marked readable last, or by
// import_legacy_matrix for matrix rows.
void PixelImport::import_legacy_texture(const DecodedInstruction& instruction) {
  const uint16_t opcode = instruction.opcode;
  const DecodedParameter& dst = instruction.destination;
  if (dst.register_type != kRegTexture || dst.register_number >= 4 || dst.write_mask() != kMaskXyzw)
    refuse_at(instruction, DecodeReason::InvalidRegister,
              "legacy texture instruction requires full t0..t3 destination");
  const unsigned stage = dst.register_number;
  const uint8_t bit = static_cast<uint8_t>(1u << stage);
  // Of the three opcodes let through on a depth stage, only tex samples; texcoord and texdp3 do
  // not touch the sampler.
  if ((options_.depth_mask & bit) && opcode != kOpTex && opcode != kOpTexcoord && opcode != kOpTexdp3)
    refuse_at(instruction, DecodeReason::UnsupportedOpcode, "dependent PS1 depth sampling is not integrated");
  if ((options_.cube_mask & bit) && (opcode == kOpTexbem || opcode == kOpTexbeml || opcode == kOpTexreg2ar ||
                                     opcode == kOpTexreg2gb || opcode == kOpTexm3x2tex))
    refuse_at(instruction, DecodeReason::UnsupportedOpcode,
              "two-coordinate dependent instruction cannot sample a cube");
  if (matrix_rows_ != 0 && !is_matrix_opcode(opcode))
    refuse_operand(instruction, "texture matrix instructions must be consecutive");
  const bool bump = opcode == kOpTexbem || opcode == kOpTexbeml;
  if (instruction.source_count != 0) {
    const DecodedParameter& source = instruction.sources[0];
    // Sources must have a lower number than the destination, so t0 can never be the result of a
    // dependent instruction.
    if (source.register_type != kRegTexture || source.register_number >= stage)
      refuse_at(instruction, DecodeReason::InvalidRegister,
                "dependent legacy texture source must be a preceding t register");
    if (!has_identity_swizzle(source) || (source.modifier() != kModNone && source.modifier() != kModSignedScale))
      refuse_at(instruction, DecodeReason::UnsupportedModifier,
                "legacy texture source requires identity selector and optional _bx2");
    if (source.modifier() == kModSignedScale && minor_ == 1 && !is_matrix_opcode(opcode))
      refuse_at(instruction, DecodeReason::UnsupportedModifier,
                "PS1.1 _bx2 is allowed only for texture matrix instructions");
    // The slots are the parts of the source register that the opcode uses: alpha and red for
    // texreg2ar, green and blue for texreg2gb, two for texbem. The remaining opcodes, texbeml
    // among them, need three.
    uint8_t slots = kMaskXyz;
    if (opcode == kOpTexreg2ar) slots = kMaskX | kMaskW;
    if (opcode == kOpTexreg2gb) slots = kMaskY | kMaskZ;
    if (opcode == kOpTexbem) slots = kMaskXy;
    check_source_or_refuse(instruction, source, slots, true, bump);
    if (bump) {
      const unsigned signed_stage = source.register_number;
      // The offsets are signed, so the caller has to vouch for the format of the source stage's
      // texture, either by stage or for all stages at once.
      if (!options_.signed_sources_unrestricted && (options_.signed_sources_available & (1u << signed_stage)) == 0)
        refuse_at(instruction, DecodeReason::UnsupportedOpcode,
                  "TEXBEM requires caller-verified signed bump texture data");
      summary_.signed_samplers |= static_cast<uint8_t>(1u << signed_stage);
      summary_.bump_used = 1;
      // Set after the source check above; done earlier, it would make no difference to this bump
      // read but would already hide the register from others.
      texture_consumed_[signed_stage] = kMaskXyzw;
    }
  }
  const bool cube_or_depth = ((options_.cube_mask | options_.depth_mask) & bit) != 0;
  // Components read from this stage's own interpolated coordinate. The preset xyz serves texdp3
  // and the matrix rows; texreg2ar and texreg2gb take their address wholly from the source
  // register and read none.
  uint8_t coordinates = kMaskXyz;
  switch (opcode) {
    case kOpTex: coordinates = cube_or_depth ? kMaskXyz : kMaskXy; break;
    case kOpTexcoord: coordinates = kMaskXyzw; break;
    case kOpTexbem:
    case kOpTexbeml: coordinates = kMaskXy; break;
    case kOpTexreg2ar:
    case kOpTexreg2gb: coordinates = 0; break;
    default: break;
  }
  // Projection also needs the denominator. With component 3, a 2D lookup reads 3 | 8 = 11, that is
  // x, y and w.
  if ((opcode == kOpTex || bump) && (options_.projected_mask & bit))
    coordinates |= static_cast<uint8_t>(1u << (options_.projection_components[stage] & 3));
  if (coordinates != 0) {
    if ((options_.available_coordinates & bit) == 0)
      refuse_at(instruction, DecodeReason::InvalidRegister, "legacy texture coordinate input unavailable");
    read_coordinate(stage, coordinates);
  }
  if (is_matrix_opcode(opcode)) {
    import_legacy_matrix(instruction, stage);
    return;
  }
  if (opcode != kOpTexcoord && opcode != kOpTexdp3) use_sampler(instruction, stage);
  texture_initialised_[stage] = kMaskXyzw;
}

// Handles texld and texcrd of PS 1.4. The destination number still selects the sampler, but the
// address comes from an explicit source: an iterator t0 to t5, or for texld in the second phase a
// temporary computed in the first.
void PixelImport::import_ps14_texture(const DecodedInstruction& instruction) {
  const bool texld = instruction.opcode == kOpTex;
  const DecodedParameter& dst = instruction.destination;
  if (dst.register_type != kRegTemporary || dst.register_number >= 6)
    refuse_at(instruction, DecodeReason::InvalidRegister, "PS1.4 texture destination requires r0..r5");
  const unsigned stage = dst.register_number;
  const uint8_t bit = static_cast<uint8_t>(1u << stage);
  const DecodedParameter& source = instruction.sources[0];
  const bool iterator = source.register_type == kRegTexture && source.register_number < 6;
  const bool dependent = texld && final_phase_ && source.register_type == kRegTemporary;
  if (!iterator && !dependent)
    refuse_at(instruction, DecodeReason::InvalidRegister, "dependent texture source is unavailable in this phase");
  // Recognises just xyzw and xyww. Any other arrangement becomes None and is refused.
  const Selector selector =
      has_identity_swizzle(source) ? Selector::Xyz
      : (source.swizzle(0) == 0 && source.swizzle(1) == 1 && source.swizzle(2) == 3 && source.swizzle(3) == 3)
          ? Selector::Xyw
          : Selector::None;
  if (selector == Selector::None)
    refuse_at(instruction, DecodeReason::UnsupportedModifier, "PS1.4 texture selector must be xyz/default or xyw");
  const uint8_t modifier = source.modifier();
  if (modifier != kModNone && modifier != kModDivideZ && modifier != kModDivideW)
    refuse_at(instruction, DecodeReason::UnsupportedModifier,
              "PS1.4 texture modifier must be projective divide or none");
  const bool divide = modifier != kModNone;
  if (texld && (options_.depth_mask & bit) && (divide || selector == Selector::Xyw))
    refuse_at(instruction, DecodeReason::UnsupportedModifier, "PS1.4 projected depth lookup is not integrated");
  if (texld && (options_.cube_mask & bit) && divide)
    refuse_at(instruction, DecodeReason::UnsupportedModifier, "projected PS1.4 cube lookup is not integrated");
  // The two divides exclude each other by source kind: _dw belongs to an iterator read as xyw, _dz
  // to a temporary read as xyz by texld.
  if (modifier == kModDivideW && (!iterator || selector != Selector::Xyw))
    refuse_operand(instruction, "_dw requires tN.xyw");
  if (modifier == kModDivideZ && (!texld || iterator || selector != Selector::Xyz))
    refuse_operand(instruction, "_dz requires dependent texld rN.xyz");
  if (!iterator) {
    if (selector != Selector::Xyz) refuse_operand(instruction, "dependent texld requires xyz selector");
    // Looks at the snapshot, not the current masks. If r1 is first written in phase 2, a texld
    // reading r1 there is refused although r1 holds a value. All of xyz is required, even for a 2D
    // lookup.
    if (source.register_number >= 6 || (temporaries_at_phase_[source.register_number] & kMaskXyz) != kMaskXyz ||
        !summary_.phase_present)
      refuse_operand(instruction, "dependent texld requires XYZ initialized in the previous phase");
  }
  const bool cube_or_depth = ((options_.cube_mask | options_.depth_mask) & bit) != 0;
  // texcrd and cube or depth lookups use three slots, a 2D lookup two. A divide adds its
  // denominator: _dz makes it xyz, _dw makes it x, y and w.
  uint8_t slots = (!texld || cube_or_depth) ? kMaskXyz : kMaskXy;
  if (modifier == kModDivideZ) slots = kMaskXyz;
  if (modifier == kModDivideW) slots = kMaskXy | kMaskW;
  check_source_or_refuse(instruction, source, slots, true, false);
  if (iterator) {
    Selector& kept = iterator_selector_[source.register_number];
    if (kept != Selector::None && kept != selector)
      refuse_operand(instruction, "inconsistent xyz/xyw selection for the same iterator");
    kept = selector;
  }
  if (texld) {
    if (dst.write_mask() != kMaskXyzw || (options_.available_samplers & bit) == 0)
      refuse_operand(instruction, "TEXLD needs full destination and a bound sampler");
    summary_.samplers_used |= bit;
    temporaries_written_[stage] |= kMaskXyzw;
    return;
  }
  // Neither accepted mask includes alpha, so reading the alpha of a register written only by
  // texcrd is refused later.
  const uint8_t mask = dst.write_mask();
  if (mask != kMaskXyz && !(mask == kMaskXy && divide))
    refuse_operand(instruction, "TEXCRD mask must match its defined rg/rgb result");
  temporaries_written_[stage] |= mask;
}

// Applies the rules common to texture instructions of all versions, then dispatches. TEXKILL and
// TEXDEPTH leave early because their destination is really an input and does not fit the
// version-specific handlers.
void PixelImport::import_texture(const DecodedInstruction& instruction) {
  const DecodedParameter& dst = instruction.destination;
  if (dst.saturate() || dst.shift() != 0)
    refuse_at(instruction, DecodeReason::UnsupportedModifier,
              "texture instruction result modifiers are unsupported/invalid");
  if (arithmetic_seen_) refuse_operand(instruction, "texture addressing must precede arithmetic within its phase");
  // Each stage runs one texture instruction, texkill among them.
  if (!ps14_ && dst.register_type == kRegTexture && dst.register_number < 4) {
    // TEXKILL marks its register too, so texkill t1 followed by tex t1 is refused.
    if (texture_declared_[dst.register_number])
      refuse_operand(instruction, "legacy texture register declared more than once");
    texture_declared_[dst.register_number] = true;
  }
  if (dst.register_type == kRegTemporary && dst.register_number == 5 && r5_unavailable_)
    refuse_operand(instruction, "r5 cannot be read or written after TEXDEPTH");
  switch (instruction.opcode) {
    case kOpTexkill: import_texkill(instruction); return;
    case kOpTexdepth: import_texdepth(instruction); return;
    default: break;
  }
  if (ps14_)
    import_ps14_texture(instruction);
  else
    import_legacy_texture(instruction);
}

void PixelImport::import_phase(size_t index) {
  const DecodedInstruction& instruction = program_.instructions[index];
  if (!executable_seen_ || index + 1 >= program_.instructions.size() || final_phase_)
    refuse_at(instruction, DecodeReason::InvalidPhase, "PHASE requires executable code before and after it");
  // Phase 2 keeps adding to the written masks, so without this copy a dependent read could not be
  // told from a read of a phase 2 result.
  temporaries_at_phase_ = temporaries_written_;
  // Alpha written in phase 1 does not survive the marker.
  for (uint8_t& mask : temporaries_written_) mask &= kMaskXyz;
  final_phase_ = true;
  arithmetic_seen_ = false;
}

// Each constant may be defined once, before the first executable instruction. The register test
// stands ahead of the lookup in the condition, so an out-of-range number never indexes the array.
void PixelImport::import_def(const DecodedInstruction& instruction) {
  const DecodedParameter& dst = instruction.destination;
  const bool constant = dst.register_type == kRegConstant && dst.register_number < 8;
  if (executable_seen_ || !constant || dst.write_mask() != kMaskXyzw || dst.saturate() || dst.shift() != 0 ||
      summary_.constants[dst.register_number].defined)
    refuse_operand(instruction, "DEF requires one unmodified full constant before executable instructions");
  DefinedConstant& defined = summary_.constants[dst.register_number];
  for (size_t k = 0; k < defined.words.size(); ++k) {
    // The literal's bits are read as a float, clamped and stored as bits again, so the summary may
    // differ from the words in the program.
    defined.words[k] = std::bit_cast<uint32_t>(clamp_pixel_constant(std::bit_cast<float>(instruction.literal[k])));
  }
  defined.defined = 1;
}

// Common checks come first and each handler relies on them: the opcode has a row for this version,
// the source count matches and a needed destination exists. That is why handlers read sources[0]
// without testing the count.
void PixelImport::walk() {
  const std::vector<DecodedInstruction>& instructions = program_.instructions;
  for (size_t index = 0; index < instructions.size();) {
    const DecodedInstruction& instruction = instructions[index];
    const PixelOpcodeRow* row = pixel_opcode_row(instruction.opcode);
    if (row == nullptr)
      refuse_at(instruction, DecodeReason::UnsupportedOpcode,
                "opcode requires unsupported texture dimensionality or unimplemented depth/matrix semantics");
    if (!row_admits(row))
      refuse_at(instruction, DecodeReason::UnsupportedOpcode, "opcode unavailable in this PS version");
    // The second half of a pair is consumed with the first.
    if (instruction.coissue) refuse_operand(instruction, "orphan or invalid coissue instruction");
    // NOP and PHASE must have no destination and every other opcode must have one; the comparison
    // below refuses both mismatches at once.
    const bool bare = instruction.opcode == kOpNop || instruction.opcode == kPhaseOpcode;
    if (instruction.source_count != row_sources(*row) || (instruction.has_destination != 0) == bare)
      refuse_operand(instruction, "malformed instruction operand count/destination");
    if (instruction.opcode == kOpNop) {
      ++index;
      continue;
    }
    if (instruction.opcode == kPhaseOpcode) {
      import_phase(index);
      ++index;
      continue;
    }
    const uint8_t mask = instruction.destination.write_mask();
    if (mask == 0 || mask > kMaskXyzw) refuse_operand(instruction, "invalid destination mask");
    if (instruction.opcode == kOpDef) {
      import_def(instruction);
      ++index;
      continue;
    }
    // Set after the NOP, PHASE and DEF branches have left, so none of them ends the section where
    // DEF is allowed.
    executable_seen_ = true;
    if (row->opcode_class == PixelOpcodeClass::Arithmetic) {
      index += import_arithmetic(index);
      continue;
    }
    import_texture(instruction);
    ++summary_.executable_instruction_count;
    ++index;
  }
}

// The two checks after the walk need the final state: a matrix may still be open, and r0 is the
// shader's output. With PHASE, an r0.a written only in phase 1 has been dropped and must be
// written again.
PixelSourceSummary PixelImport::run() {
  check_environment();
  summary_.instruction_count = static_cast<uint32_t>(program_.instructions.size());
  walk();
  if (matrix_rows_ != 0) refuse(DecodeReason::InvalidOperand, "unfinished texture matrix at shader END");
  if (temporaries_written_[0] != kMaskXyzw)
    refuse(DecodeReason::InvalidOperand, "shader must define all four r0 output channels");
  return summary_;
}

}  // namespace

void init_pixel_import_options(PixelImportOptions& options) noexcept { options = PixelImportOptions{}; }

// Finds a row regardless of shader version; callers test the version range with row_admits. The
// result points into constant tables and is null for an opcode without a row.
const PixelOpcodeRow* pixel_opcode_row(uint16_t opcode) noexcept {
  if (opcode == kOpBem) return &kBemRow;
  if (opcode == kPhaseOpcode) return &kPhaseRow;
  for (const PixelOpcodeRow& row : kPixelOpcodes)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

// The boundary where exceptions end. Refusal does not derive from std::exception and so needs its
// own handler; in a noexcept function an uncaught one would terminate the program. Both handlers
// start from a fresh result, so a failure never carries a partly filled summary.
PixelImportResult import_pixel_source(const DecodedShaderProgram& program, const PixelImportOptions& options,
                                      bool log) noexcept {
  PixelImportResult result;
  try {
    result.summary = PixelImport(program, options).run();
  } catch (const Refusal& refusal) {
    result = PixelImportResult{};
    result.status = refusal.status;
  } catch (const std::exception&) {
    result = PixelImportResult{};
    result.status = DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "allocation failed importing pixel source");
  }
  if (log && !result.status.ok) {
    log_message(LogLevel::Error, "pixel source import code=%s offset=%zu token=%08x reason=%s",
                decode_reason_name(result.status.code), static_cast<size_t>(result.status.offset),
                static_cast<unsigned>(result.status.token), result.status.reason);
  }
  return result;
}

}  // namespace vorla::shader
