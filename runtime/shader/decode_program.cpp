// Shader programs: the version token, then frames until END. Model 1 (VS 1.1,
// PS 1.1-1.4) instructions are decoded here; models 2 and 3 by the model 2/3
// instruction decoder.

#include <new>

#include "runtime/core/log.h"
#include "runtime/shader/instruction_decoding.h"
#include "runtime/shader/opcode_tables.h"
#include "runtime/shader/token_decoder.h"

namespace vorla::shader {
namespace {

using namespace register_types;

// Returns an exclusive limit on register numbers, so 0 refuses the type altogether. Analysis mode
// widens only the vertex constants, from 96 to 256.
uint32_t model1_register_count(const ShaderVersion& version, DecodeMode mode, uint32_t type) {
  if (version.stage == kStageVertex) {
    switch (type) {
      case kTemp: return 12;
      case kInput: return 16;
      case kConst: return mode == DecodeMode::Analysis ? 256 : 96;
      case kAddress: return 1;
      case 4: return 3;  // oPos, oFog, oPts
      case 5: return 2;  // oD
      case 6: return 8;  // oT
      default: return 0;
    }
  }
  const bool ps14 = version.minor == 4;
  switch (type) {
    case kTemp: return ps14 ? 6 : 2;
    case kInput: return 2;
    case kConst: return 8;
    case kAddress: return ps14 ? 6 : 4;
    default: return 0;
  }
}

// Decodes one program and is then spent: run() moves program_ out on success, and phase_seen_ is
// never reset.
class ProgramDecoder {
 public:
  ProgramDecoder(const uint32_t* tokens, size_t count, bool log, DecodeMode mode)
      : tokens_(tokens), count_(count), log_(log), mode_(mode) {}

  DecodedShaderProgram run() {
    // The empty test must come before token 0 is read. The token limit also keeps every later
    // index small enough for the casts to uint32_t to lose nothing.
    if (count_ == 0) return refused(DecodeReason::EmptyInput, 0, 0, "version token missing");
    if (count_ > kMaxDecodeTokens) return refused(DecodeReason::TokenLimit, 0, 0, "input exceeds decoder token budget");
    if (!parse_shader_version(tokens_[0], version_)) {
      return refused(DecodeReason::UnsupportedVersion, 0, tokens_[0],
                     "expected VS 1.1, PS 1.1-1.4, or VS/PS 2.0/2.x/3.0");
    }
    // The level is looked up once per program, not for every instruction.
    trace_ = log_ && log_level_enabled(LogLevel::Trace);
    DecodedShaderProgram& out = program_;
    out.stage = version_.stage;
    out.major_version = version_.major;
    out.minor_version = version_.minor;
    out.mode = mode_;
    size_t index = 1;
    while (index < count_) {
      const uint32_t token = tokens_[index];
      // Framing sees only the current token and cannot know how many tokens remain, so each path
      // below compares the length with the supplied span itself.
      const Frame frame = frame_program_token(version_.token, token, mode_);
      if (!frame.status.ok) return refused(frame.status.code, index, frame.status.token, frame.status.reason);
      const size_t left = count_ - index;
      if (frame.kind == FrameKind::End) {
        // END must be the last supplied token: with 10 tokens it is accepted only at index 9.
        if (index + 1 != count_) {
          return refused(DecodeReason::TrailingTokens, index + 1, tokens_[index + 1], "tokens follow shader END");
        }
        // The stream is copied only once it has been accepted as a whole, so refused input never
        // costs this allocation.
        out.tokens.assign(tokens_, tokens_ + count_);
        if (log_) {
          log_message(LogLevel::Debug,
                      "shader decoded stage=%s version=%u.%u tokens=%zu instructions=%zu comments=%zu "
                      "validation=structural",
                      out.stage == kStagePixel ? "pixel" : "vertex", static_cast<unsigned>(out.major_version),
                      static_cast<unsigned>(out.minor_version), count_, out.instructions.size(),
                      out.comments.size());
        }
        return std::move(program_);
      }
      if (frame.kind == FrameKind::Comment) {
        // Both counts include the comment token, so taking one from each compares payload with
        // payload.
        if (frame.words - 1 > left - 1) {
          return refused(DecodeReason::Truncated, index, token, "comment payload exceeds supplied token span");
        }
        // A comment frame of 5 words is recorded with a payload of 4. Comments stay out of the
        // instruction list, so one standing between two coissued instructions does not separate
        // them.
        out.comments.push_back(CommentSpan{static_cast<uint32_t>(index), frame.words - 1});
        index += frame.words;
        continue;
      }
      DecodedInstruction instruction{};
      DecodeStatus status;
      uint32_t words = frame.words;
      if (version_.major >= 2) {
        // The model 2/3 decoder reads up to `words` tokens through a bare pointer, so the span has
        // to be proved first.
        if (words > left) {
          return refused(DecodeReason::Truncated, index, token, "instruction operands exceed supplied token span");
        }
        status = decode_model23_instruction(tokens_ + index, words, static_cast<uint32_t>(index), version_,
                                            instruction);
      } else if (version_.stage == kStageVertex && mode_ == DecodeMode::Analysis &&
                 (token & 0xFFFF) == opcode::kDcl) {
        // This form has a fixed size of three words, and the two after the instruction token are
        // read just below.
        if (left < 3) return refused(DecodeReason::Truncated, index, token, "VS1 declaration is truncated");
        // The VS 1.1 dcl carries the declaration and destination tokens of
        // the VS 2.0 form; only its instruction token differs.
        const uint32_t as_vs20[3] = {0x0200001Fu, tokens_[index + 1], tokens_[index + 2]};
        // The token and the separate fields must agree: framing reads the token, while register
        // limits are chosen from stage and major version.
        const ShaderVersion vs20{0xFFFE0200u, kStageVertex, 2, 0};
        status = decode_model23_instruction(as_vs20, 3, static_cast<uint32_t>(index), vs20, instruction);
        // Replaces the framed length so that the index moves past exactly the words that were
        // decoded.
        words = 3;
      } else {
        // No span check is needed here, because decode_model1 makes its own before reading
        // operands.
        status = decode_model1(index, words, instruction);
      }
      if (!status.ok) return refused(status.code, status.offset, status.token, status.reason);
      // Tested before the append, so exactly 4096 instructions are accepted and the next one is
      // refused.
      if (out.instructions.size() >= kMaxDecodedInstructions) {
        return refused(DecodeReason::InstructionLimit, index, token, "decoded instruction count exceeds safety budget");
      }
      if (trace_) log_instruction(instruction);
      out.instructions.push_back(instruction);
      index += words;
    }
    // Reached only when the tokens run out without END, hence an offset one past the last token.
    return refused(DecodeReason::MissingEnd, count_, 0, "shader END is missing inside supplied token span");
  }

  // Builds a fresh result instead of returning program_, so a caller gets no half-decoded
  // instructions, and stage and version keep their defaults. It is public because the
  // out-of-memory handler calls it on a decoder that has not run.
  DecodedShaderProgram refused(DecodeReason code, size_t offset, uint32_t token, const char* reason) {
    if (log_) {
      log_message(LogLevel::Error, "shader decode kind=%s code=%s offset=%zu token=%08x reason=%s", "program",
                  decode_reason_name(code), offset, token, reason);
    }
    DecodedShaderProgram result;
    result.status = DecodeStatus::failure(code, static_cast<uint32_t>(offset), token, reason);
    return result;
  }

 private:
  DecodeStatus fail(DecodeReason code, size_t offset, uint32_t token, const char* reason) const {
    return DecodeStatus::failure(code, static_cast<uint32_t>(offset), token, reason);
  }

  // Model 1 lines report coissue and later models report predication, since each flag is set only
  // by its own decoder.
  void log_instruction(const DecodedInstruction& instruction) const {
    if (version_.major >= 2) {
      log_message(LogLevel::Trace, "shader instruction offset=%zu opcode=%s sources=%u words=%u predicated=%u",
                  static_cast<size_t>(instruction.token_offset), shader_opcode_name(instruction.opcode),
                  static_cast<unsigned>(instruction.source_count), static_cast<unsigned>(instruction.word_count),
                  static_cast<unsigned>(instruction.predicated));
    } else {
      log_message(LogLevel::Trace, "shader instruction offset=%zu opcode=%s sources=%u words=%u coissue=%u",
                  static_cast<size_t>(instruction.token_offset), shader_opcode_name(instruction.opcode),
                  static_cast<unsigned>(instruction.source_count), static_cast<unsigned>(instruction.word_count),
                  static_cast<unsigned>(instruction.coissue));
    }
  }

  // Works from the framed length n: operand counts are derived from it, then the words are read in
  // stream order. It also looks back at instructions already stored, so calls must follow program
  // order.
  DecodeStatus decode_model1(size_t index, uint32_t n, DecodedInstruction& ins) {
    const uint32_t token = tokens_[index];
    const uint16_t op = static_cast<uint16_t>(token & 0xFFFF);
    ins.opcode = op;
    ins.token_offset = static_cast<uint32_t>(index);
    ins.coissue = (token >> 30) & 1;
    const bool pixel = version_.stage == kStagePixel;
    // Bit 30 pairs this instruction with the one before it. A partner that is itself coissued is
    // refused, so a pair cannot grow into a chain: after an add and a coissued mov, another
    // coissued mov fails.
    if (ins.coissue) {
      const auto& held = program_.instructions;
      if (!pixel || held.empty() || held.back().coissue || op == opcode::kDef || op == kPhaseOpcode) {
        return fail(DecodeReason::UnsupportedModifier, index, token,
                    "coissue requires a preceding instruction in PS 1.1 through 1.4");
      }
    } else if (op == kPhaseOpcode) {
      if (phase_seen_) return fail(DecodeReason::InvalidPhase, index, token, "PS 1.4 contains more than one phase marker");
      phase_seen_ = true;
    }
    const bool has_destination = op != opcode::kNop && op != kPhaseOpcode;
    ins.has_destination = has_destination;
    // What remains of n after the instruction word, the destination and DEF's four literals is
    // sources. An add with n = 4 has 4 - 1 - 1 = 2, and a DEF with n = 6 has 6 - 1 - 1 - 4 = 0.
    ins.source_count = static_cast<uint8_t>(n - 1 - (has_destination ? 1 : 0) - (op == opcode::kDef ? 4 : 0));
    // Must stay ahead of the operand reads below, which index tokens_ without further checks.
    if (n > count_ - index) {
      return fail(DecodeReason::Truncated, index, token, "instruction operands exceed supplied token span");
    }
    ins.word_count = static_cast<uint8_t>(n);
    if (has_destination) {
      if (DecodeStatus status = destination(index + 1, op, ins.destination); !status.ok) return status;
    }
    // Sources start at index + 2 because the destination occupies index + 1.
    for (uint8_t k = 0; k < ins.source_count; ++k) {
      if (DecodeStatus status = source(index + 2 + k, ins.sources[k]); !status.ok) return status;
    }
    if (op == opcode::kDef) {
      // The literal words are kept as raw bits, without conversion to float.
      for (size_t w = 0; w < 4; ++w) ins.literal[w] = tokens_[index + 2 + w];
      ins.literal_count = 4;
    }
    return DecodeStatus{};
  }

  DecodeStatus destination(size_t p, uint16_t op, DecodedParameter& d) const {
    const uint32_t t = tokens_[p];
    if (!(t & 0x80000000u)) return fail(DecodeReason::InvalidOperand, p, t, "destination parameter marker missing");
    // The mask covers bits 11 to 15, which include the relative flag in bit 13, so a model 1
    // destination can never be relatively addressed.
    if (t & 0x0000F800u) return fail(DecodeReason::ReservedBits, p, t, "destination reserved/address bits are nonzero");
    const uint32_t type = (t >> 28) & 7;
    const uint32_t number = t & 0x7FF;
    if (number >= model1_register_count(version_, mode_, type)) {
      return fail(DecodeReason::InvalidRegister, p, t, "destination register exceeds model 1 limits");
    }
    const uint8_t mask = (t >> 16) & 0xF;
    if (mask == 0) return fail(DecodeReason::InvalidOperand, p, t, "destination write mask is empty");
    const uint32_t modifier = (t >> 20) & 0xF;
    if (modifier > 1) return fail(DecodeReason::UnsupportedModifier, p, t, "destination modifier is not model 1 saturation");
    const uint32_t shift = (t >> 24) & 0xF;
    int8_t scale = 0;
    if (version_.stage == kStageVertex) {
      if (modifier != 0 || shift != 0) {
        return fail(DecodeReason::UnsupportedModifier, p, t, "vertex 1.1 destination scaling/saturation unsupported");
      }
      if (type == kInput) return fail(DecodeReason::InvalidRegister, p, t, "vertex input registers are read-only");
      // a0 has only an x component in this model, so the mask must be exactly 1.
      if (type == kAddress && (op != opcode::kMov || mask != 0x1)) {
        return fail(DecodeReason::InvalidOperand, p, t, "a0.x may only be written by MOV");
      }
    } else {
      // The shift is a signed four-bit count: 1, 2 and 3 multiply by 2, 4 and 8, while 15, 14 and
      // 13 divide by the same amounts. Factors of 8, and dividing by 4, need PS 1.4.
      const bool admitted = shift == 0 || shift == 1 || shift == 2 || shift == 15 ||
                            (version_.minor == 4 && (shift == 3 || shift == 13 || shift == 14));
      if (!admitted) {
        return fail(DecodeReason::UnsupportedModifier, p, t, "pixel destination scale is unavailable in this version");
      }
      // Sign-extends four bits: 15 becomes -1 and 13 becomes -3. The result is stored as a byte
      // below, and shift() turns it back into a signed value.
      scale = static_cast<int8_t>(shift >= 8 ? static_cast<int>(shift) - 16 : static_cast<int>(shift));
      if (type == kInput) return fail(DecodeReason::InvalidRegister, p, t, "pixel color input registers are read-only");
    }
    // Ties DEF and constant registers together in both directions: DEF writes nothing else, and
    // nothing else writes a constant.
    if (op == opcode::kDef) {
      if (type != kConst || mask != 0xF || modifier != 0 || shift != 0) {
        return fail(DecodeReason::InvalidOperand, p, t, "DEF requires an unmodified full constant destination");
      }
    } else if (type == kConst) {
      return fail(DecodeReason::InvalidRegister, p, t, "only DEF may write a constant register");
    }
    d.register_type = static_cast<uint8_t>(type);
    d.register_number = static_cast<uint16_t>(number);
    d.components = {mask, static_cast<uint8_t>(modifier), static_cast<uint8_t>(scale), 0};
    return DecodeStatus{};
  }

  DecodeStatus source(size_t p, DecodedParameter& s) const {
    const uint32_t t = tokens_[p];
    if (!(t & 0x80000000u)) return fail(DecodeReason::InvalidOperand, p, t, "source parameter marker missing");
    // Unlike the destination mask, this one leaves out bit 13, so the relative flag reaches the
    // stage checks below.
    if (t & 0x0000D800u) return fail(DecodeReason::ReservedBits, p, t, "source reserved bits are nonzero");
    const uint32_t type = (t >> 28) & 7;
    const uint32_t number = t & 0x7FF;
    if (number >= model1_register_count(version_, mode_, type)) {
      return fail(DecodeReason::InvalidRegister, p, t, "source register exceeds model 1 limits");
    }
    const bool relative = t & (1u << 13);
    const uint32_t modifier = (t >> 24) & 0xF;
    if (version_.stage == kStageVertex) {
      // The register limits also admit a0 and the output registers, which a vertex shader cannot
      // read as sources, so the type is narrowed here.
      if (type != kTemp && type != kInput && type != kConst) {
        return fail(DecodeReason::InvalidRegister, p, t, "vertex source must be temporary, input or constant");
      }
      if (modifier > 1) {
        return fail(DecodeReason::UnsupportedModifier, p, t, "vertex 1.1 source supports only no modifier or negate");
      }
      if (relative && type != kConst) {
        return fail(DecodeReason::InvalidOperand, p, t, "relative a0.x addressing requires a vertex constant");
      }
    } else {
      if (relative) return fail(DecodeReason::InvalidOperand, p, t, "pixel 1.x has no relative addressing");
      // PS 1.1 to 1.3 accept modifiers 0 to 6, and PS 1.4 accepts 0 to 10.
      if (modifier > 10 || (version_.minor < 4 && modifier > 6)) {
        return fail(DecodeReason::UnsupportedModifier, p, t, "source modifier is unavailable in this pixel version");
      }
    }
    s.register_type = static_cast<uint8_t>(type);
    s.register_number = static_cast<uint16_t>(number);
    // Model 1 has no separate address word: the flag alone means a0.x is added to the register
    // number, so relative_address stays unset.
    s.relative = relative;
    s.fifth = static_cast<uint8_t>(modifier);
    for (unsigned c = 0; c < 4; ++c) s.components[c] = static_cast<uint8_t>((t >> (16 + 2 * c)) & 3);
    return DecodeStatus{};
  }

  // Borrowed from the caller; it must stay valid until run() returns.
  const uint32_t* tokens_;
  size_t count_;
  bool log_;
  bool trace_ = false;
  DecodeMode mode_;
  ShaderVersion version_{};
  // Lives in the decoder because a second phase marker can come many instructions after the first.
  bool phase_seen_ = false;
  DecodedShaderProgram program_;
};

}  // namespace

// Failures, including running out of memory, come back in the result's status, so callers must
// test it before reading anything else.
DecodedShaderProgram decode_shader_program(const uint32_t* tokens, size_t count, bool log,
                                           DecodeMode mode) noexcept {
  try {
    return ProgramDecoder(tokens, count, log, mode).run();
  } catch (const std::bad_alloc&) {
    // The decoder and what it held are gone; a refusal allocates nothing.
    return ProgramDecoder(tokens, count, log, mode)
        .refused(DecodeReason::OutOfMemory, 0, 0, "allocation failed while decoding shader");
  }
}

}  // namespace vorla::shader
