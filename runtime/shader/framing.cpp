/*
 * Turns the first token of a shader or declaration frame into a Frame holding its kind and its
 * length in tokens, that first token included. A program token is routed by its version: model 2/3
 * carries the length in the token itself, while for model 1 it is worked out from the opcode
 * table. Both routes settle END and comments first, since those patterns must not reach the opcode
 * lookup. A token that cannot be framed comes back with a failed status and a length of 0, so a
 * caller has to check the status before it advances. No state is kept between calls.
 */
#include "runtime/shader/framing.h"

#include "runtime/shader/opcode_tables.h"

namespace vorla::shader {
namespace {

constexpr uint32_t kVertexPrefix = 0xFFFE0000;
constexpr uint32_t kPixelPrefix = 0xFFFF0000;

// Tests prefix and major only. A token such as 0xFFFF0209 therefore goes to the model 2/3 route,
// where parse_shader_version refuses its minor.
bool is_model23_version(uint32_t token) {
  const uint32_t prefix = token & 0xFFFF0000;
  const uint32_t major = (token >> 8) & 0xFF;
  return (prefix == kVertexPrefix || prefix == kPixelPrefix) && (major == 2 || major == 3);
}

// The kind keeps its default, Instruction, so only the status tells a refusal from a real frame.
Frame refuse(DecodeReason code, uint32_t token, const char* reason) {
  Frame frame;
  frame.status = DecodeStatus::failure(code, 0, token, reason);
  return frame;
}

Frame frame_of(FrameKind kind, uint32_t words) {
  Frame frame;
  frame.kind = kind;
  frame.words = words;
  return frame;
}

// END and comments frame alike in every model.
bool frame_end_or_comment(uint32_t token, Frame& frame) {
  if (token == kEndToken) {
    frame = frame_of(FrameKind::End, 1);
    return true;
  }
  // The low half marks a comment and bits 16 to 30 count its payload: 0x0003FFFE gives 3 + 1 = 4
  // words. A refused comment also returns true, because the token is settled and must not go on to
  // the opcode lookup.
  if ((token & 0xFFFF) == 0xFFFE) {
    if (token & 0x80000000u) {
      frame = refuse(DecodeReason::ReservedBits, token, "comment high bit is reserved");
    } else {
      frame = frame_of(FrameKind::Comment, ((token >> 16) & 0x7FFF) + 1);
    }
    return true;
  }
  return false;
}

Frame frame_model23_token(uint32_t version, uint32_t token) {
  ShaderVersion parsed;
  // frame_program_token has already checked the major; the parse adds the minor, so 3.1 stops
  // here.
  if (!parse_shader_version(version, parsed) || parsed.major < 2) {
    return refuse(DecodeReason::UnsupportedVersion, token, "expected VS/PS 2.0, 2.x or 3.0");
  }
  Frame frame;
  if (frame_end_or_comment(token, frame)) return frame;
  const uint16_t op = static_cast<uint16_t>(token & 0xFFFF);
  if (find_model23_opcode(op) == nullptr) {
    return refuse(DecodeReason::UnsupportedOpcode, token, "opcode unavailable in model 2/3");
  }
  // Bits 29 to 31 must be clear. Bit 28, the predication flag of Direct3D 9, is let through.
  if (token & 0xE0000000u) {
    return refuse(DecodeReason::ReservedBits, token, "model 2/3 instruction high bits are reserved");
  }
  const uint32_t control = (token >> 16) & 0xFF;
  if (op == opcode::kIfc || op == opcode::kBreakc || op == opcode::kSetp) {
    if (control < 1 || control > 6) {
      return refuse(DecodeReason::InvalidOperand, token,
                    "comparison control must be GT/EQ/GE/LT/NE/LE");
    }
  } else if (op == opcode::kTex) {
    if (control > 2) {
      return refuse(DecodeReason::InvalidOperand, token,
                    "texture control must be ordinary/projected/biased");
    }
  } else if (control != 0) {
    return refuse(DecodeReason::ReservedBits, token, "opcode has no instruction controls");
  }
  // Bits 24 to 27 count the tokens after the first: 0x03000002 gives 3 + 1 = 4 words.
  return frame_of(FrameKind::Instruction, ((token >> 24) & 0xF) + 1);
}

}  // namespace

// Writes version only on success; after false the caller's variable still holds its former value.
bool parse_shader_version(uint32_t token, ShaderVersion& version) noexcept {
  const uint32_t prefix = token & 0xFFFF0000;
  const uint8_t major = static_cast<uint8_t>(token >> 8);
  const uint8_t minor = static_cast<uint8_t>(token);
  bool known = false;
  if (prefix == kVertexPrefix) {
    // Direct3D 8 takes vertex shader 1.0 with the rules of 1.1.
    known = (major == 1 && minor <= 1) || (major == 2 && minor <= 1) || (major == 3 && minor == 0);
  } else if (prefix == kPixelPrefix) {
    known = (major == 1 && minor >= 1 && minor <= 4) || (major == 2 && minor <= 1) ||
            (major == 3 && minor == 0);
  }
  if (!known) return false;
  version = ShaderVersion{token, prefix == kVertexPrefix ? kStageVertex : kStagePixel, major, minor};
  return true;
}

Frame frame_program_token(uint32_t version, uint32_t token, DecodeMode mode) noexcept {
  // Taking models 2 and 3 out first leaves only major 1 for the rest, which is why the tests below
  // compare the minor alone.
  if (is_model23_version(version)) return frame_model23_token(version, token);
  ShaderVersion parsed;
  if (!parse_shader_version(version, parsed)) {
    return refuse(DecodeReason::UnsupportedVersion, token,
                  "expected VS 1.1, PS 1.1-1.4, or VS/PS 2.0/3.0");
  }
  Frame frame;
  if (frame_end_or_comment(token, frame)) return frame;
  const uint16_t op = static_cast<uint16_t>(token & 0xFFFF);
  const bool vertex = parsed.stage == kStageVertex;
  // Only analysis admits DCL in a model-1 vertex shader. The token must equal the bare opcode, so
  // it carries no length, and the 3 words are the opcode, the usage and the destination.
  if (vertex && mode == DecodeMode::Analysis && op == opcode::kDcl) {
    if (token != opcode::kDcl) {
      return refuse(DecodeReason::ReservedBits, token, "VS1 DCL instruction control bits are reserved");
    }
    return frame_of(FrameKind::Instruction, 3);
  }
  const Model1Opcode* row = find_model1_opcode(op);
  // A pixel_min of 0 marks an opcode that pixel shaders lack; otherwise pixel_min and pixel_max
  // bound the minor inclusively.
  const bool admitted =
      row != nullptr && (vertex ? row->vertex
                                : row->pixel_min != 0 && parsed.minor >= row->pixel_min &&
                                      parsed.minor <= row->pixel_max);
  if (!admitted) {
    return refuse(DecodeReason::UnsupportedOpcode, token,
                  "opcode unavailable in the selected model-1 instruction set");
  }
  // Only bit 30, co-issue, may be set above the opcode.
  if (token & 0xBFFF0000u) {
    return refuse(DecodeReason::ReservedBits, token,
                  "model 1 instruction control/length/predicate bits are reserved");
  }
  const bool has_destination = op != opcode::kNop && op != kPhaseOpcode;
  uint32_t sources = row->sources;
  // Pixel 1.4 gives these two opcodes one source whatever the table says, so they span 1 + 1 + 1 =
  // 3 words.
  if (!vertex && parsed.minor == 4 && (op == opcode::kTexcoord || op == opcode::kTex)) sources = 1;
  // DEF adds four constant words. An ordinary opcode with two sources takes 1 + 0 + 1 + 2 = 4.
  const uint32_t words = 1 + (op == opcode::kDef ? 4 : 0) + (has_destination ? 1 : 0) + sources;
  return frame_of(FrameKind::Instruction, words);
}

Frame frame_declaration_token(uint32_t token) noexcept {
  // The end marker and the zero token must be matched before the kind: their top three bits read 7
  // and 0, which the switch refuses as invalid.
  if (token == 0xFFFFFFFFu) return frame_of(FrameKind::End, 1);
  if (token == 0) return frame_of(FrameKind::Instruction, 1);
  const uint32_t kind = token >> 29;
  switch (kind) {
    case 1:
    case 2:
      return frame_of(FrameKind::Instruction, 1);
    case 4:
      // Bits 25 to 28 count groups of four constant words: 0x84000000 has kind 4 and count 2, so
      // it spans 1 + 4 * 2 = 9 words.
      return frame_of(FrameKind::Instruction, 1 + 4 * ((token >> 25) & 0xF));
    case 3:
    case 5:
      return refuse(DecodeReason::UnsupportedDeclaration, token,
                    "declaration token has no supported framing");
    default:
      return refuse(DecodeReason::InvalidDeclaration, token,
                    "declaration token has no supported framing");
  }
}

}  // namespace vorla::shader
