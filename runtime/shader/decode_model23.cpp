// One model 2/3 instruction: declaration token, destination, predicate,
// sources and literal words, each checked against its shader model.

#include <cstdint>

#include "runtime/shader/instruction_decoding.h"
#include "runtime/shader/opcode_tables.h"

namespace vorla::shader {
namespace {

// Marks a register type whose numbers have no per-model limit; in_namespace tests for it before
// comparing.
constexpr uint32_t kAny = 0xFFFFFFFFu;

using namespace register_types;

// Values of the four-bit source modifier in bits 24 to 27. source() refuses every value not listed
// here, and accepts kModNot only on boolean constants and predicates.
enum : uint8_t {
  kModNone = 0, kModNegate = 1, kModAbs = 11, kModAbsNegate = 12, kModNot = 13,
};

// Registers of a type per model, kAny for every number, 0 for a refused type.
// Columns: VS 2.x, VS 3.0, PS 2.x, PS 3.0.
struct NamespaceRow {
  uint32_t counts[4];
};
// The row index is the five-bit register type taken from the parameter word, so the order of rows
// must not change. A count is an exclusive limit: constants in PS 2.x read row 2, column 2, which
// is 32, so c31 passes and c32 is refused.
constexpr NamespaceRow kNamespace[20] = {
    {{32, 32, 32, 32}},          // temporary
    {{16, 16, 2, 10}},           // input
    {{2048, 2048, 32, 224}},     // constant
    {{1, 1, 8, 0}},              // address / texture
    {{3, 0, 0, 0}},              // rasterizer output
    {{2, 0, 0, 0}},              // colour output oD
    {{8, 12, 0, 0}},             // texture coordinate output / output o
    {{16, 16, 16, 16}},          // integer constant
    {{0, 0, 4, 4}},              // colour output oC
    {{0, 0, 1, 1}},              // depth output
    {{0, 4, 16, 16}},            // sampler
    {{kAny, kAny, 0, 0}},        // constant bank 2
    {{kAny, kAny, 0, 0}},        // constant bank 3
    {{kAny, kAny, 0, 0}},        // constant bank 4
    {{16, 16, 16, 16}},          // boolean constant
    {{1, 1, 1, 1}},              // loop counter
    {{0, 0, 0, 0}},              // half-precision temporary
    {{0, 0, 0, 2}},              // miscellaneous input
    {{kAny, kAny, kAny, kAny}},  // label
    {{1, 1, 1, 1}},              // predicate
};

bool in_namespace(const ShaderVersion& version, uint32_t type, uint32_t number) {
  // Five bits can encode types up to 31, so this guard keeps types 20 to 31 from indexing past the
  // table.
  if (type >= 20) return false;
  // PS 3.0 gives 2 + 1 = column 3. Every major version other than 3 falls into the 2.x column of
  // its stage.
  const unsigned column = (version.stage == kStagePixel ? 2 : 0) + (version.major == 3 ? 1 : 0);
  const uint32_t limit = kNamespace[type].counts[column];
  return limit == kAny || number < limit;
}

// Walks one instruction with a single cursor and writes into the caller's record as it goes, so a
// refused instruction may leave that record partly filled. The words, version and record are
// borrowed and must outlive the decoder.
class Model23Decoder {
 public:
  Model23Decoder(const uint32_t* words, uint32_t n, uint32_t base, const ShaderVersion& version,
                 DecodedInstruction& instruction)
      : w_(words), n_(n), base_(base), version_(version), ins_(instruction) {}

  DecodeStatus run() {
    if (n_ == 0) return fail_at(0, DecodeReason::Truncated, "instruction token missing");
    const Frame frame = frame_program_token(version_.token, w_[0], DecodeMode::Device);
    if (!frame.status.ok) {
      DecodeStatus status = frame.status;
      // The frame was computed from one token alone, so its offset is replaced by this
      // instruction's place in the whole stream.
      status.offset = base_;
      return status;
    }
    // The caller must pass exactly the words of one instruction, since later checks treat n_ as
    // the encoded length.
    if (frame.kind != FrameKind::Instruction || frame.words != n_) {
      return fail_at(0, DecodeReason::InvalidOperand, "expected one complete instruction frame");
    }
    const uint16_t op = static_cast<uint16_t>(w_[0] & 0xFFFF);
    const Model23Opcode& row = *find_model23_opcode(op);
    opcode_ = op;
    ins_.opcode = op;
    ins_.token_offset = base_;
    ins_.word_count = static_cast<uint8_t>(n_);
    ins_.control = static_cast<uint8_t>(w_[0] >> 16);
    // SINCOS takes one source in model 3, while its 2.x form also carries two constant operands,
    // so the table's count cannot serve both.
    ins_.source_count = (op == opcode::kSinCos && version_.major == 3) ? 1 : row.sources;
    ins_.literal_count = row.literal_words;
    cursor_ = 1;

    if (op == opcode::kDcl) {
      if (n_ == 1) return fail_at(1, DecodeReason::Truncated, "declaration token missing");
      const uint32_t d = w_[1];
      // The mask demands bit 31 set and bits 4-15 and 20-26 clear, leaving usage in bits 0-3,
      // usage index in 16-19 and texture type in 27-30. For example, 0x80010005 passes and yields
      // usage 5, index 1.
      if ((d & 0x87F0FFF0u) != 0x80000000u) {
        return fail_at(1, DecodeReason::InvalidDeclaration, "declaration marker missing or reserved bits nonzero");
      }
      ins_.declaration_usage = static_cast<uint8_t>(d & 0xF);
      ins_.declaration_usage_index = static_cast<uint8_t>((d >> 16) & 0xF);
      ins_.declaration_texture_type = static_cast<uint8_t>((d >> 27) & 0xF);
      ins_.has_declaration = 1;
      cursor_ = 2;
    }
    if (row.destination) {
      if (DecodeStatus status = destination(ins_.destination); !status.ok) return status;
      ins_.has_destination = 1;
    }
    // Bit 28 announces a predicate word, which sits between the destination and the first source.
    // It has the layout of a source, so source() reads it and the test below narrows what that
    // accepts.
    if (w_[0] & 0x10000000u) {
      // Kept because source() moves the cursor past the word that an error has to point at.
      const uint32_t position = cursor_;
      if (DecodeStatus status = source(ins_.predicate); !status.ok) return status;
      const DecodedParameter& p = ins_.predicate;
      if (p.register_type != kPredicate || p.relative_address.present ||
          (p.modifier() != kModNone && p.modifier() != kModNot)) {
        return fail_at(position, DecodeReason::InvalidOperand, "instruction predicate must be p0 or !p0");
      }
      ins_.predicated = 1;
    }
    for (uint8_t k = 0; k < ins_.source_count; ++k) {
      if (DecodeStatus status = source(ins_.sources[k]); !status.ok) return status;
    }
    // The subtraction cannot wrap: the cursor moves past a word only after that word is known to
    // exist, so it never exceeds n_.
    if (ins_.literal_count > n_ - cursor_) {
      return fail_at(cursor_, DecodeReason::Truncated, "constant definition payload missing");
    }
    for (uint8_t k = 0; k < ins_.literal_count; ++k) ins_.literal[k] = w_[cursor_++];
    // Operands must use up the encoded length exactly. An unpredicated instruction with a
    // destination, two sources and no relative addressing must have n_ equal to 4.
    if (cursor_ != n_) {
      return fail_at(cursor_, DecodeReason::InvalidOperand, "encoded length contains surplus operands");
    }
    // This waits until the destination is decoded, because the register type decides which fields
    // of the declaration word are meaningful. A sampler needs texture type 2 to 4 with zero usage
    // and index; 0x90000000 gives type 2. Other registers need texture type 0 and a usage of at
    // most 13.
    if (op == opcode::kDcl) {
      const bool sampler = ins_.destination.register_type == kSampler;
      const uint8_t texture_type = ins_.declaration_texture_type;
      const bool valid = sampler ? ins_.declaration_usage == 0 && ins_.declaration_usage_index == 0 &&
                                       texture_type >= 2 && texture_type <= 4
                                 : texture_type == 0 && ins_.declaration_usage <= 13;
      if (!valid) {
        return fail_at(1, DecodeReason::InvalidDeclaration, "invalid sampler dimension or declaration semantic");
      }
    }
    return DecodeStatus{};
  }

 private:
  // Turns a local position into a stream offset. A missing operand is reported at position n_,
  // where there is no word to read, so the token is then given as 0.
  DecodeStatus fail_at(uint32_t position, DecodeReason code, const char* reason) const {
    return DecodeStatus::failure(code, base_ + position, position < n_ ? w_[position] : 0, reason);
  }

  // The common part of every parameter; leaves the word's position in `position`.
  DecodeStatus parameter(DecodedParameter& p, uint32_t& position) {
    position = cursor_;
    if (cursor_ >= n_) {
      return fail_at(cursor_, DecodeReason::Truncated, "operand missing within encoded instruction length");
    }
    const uint32_t t = w_[cursor_];
    if (!(t & 0x80000000u)) return fail_at(cursor_, DecodeReason::InvalidOperand, "parameter marker missing");
    if (t & 0x0000C000u) return fail_at(cursor_, DecodeReason::ReservedBits, "parameter reserved bits are nonzero");
    // The type is split: bits 28-30 hold its low three bits and bits 11-12 its high two. In
    // 0xA0000800 these are 2 and 1, giving 2 + 8 = 10, the sampler row, with register number 0.
    const uint32_t type = ((t >> 28) & 0x7) | (((t >> 11) & 0x3) << 3);
    const uint32_t number = t & 0x7FF;
    if (!in_namespace(version_, type, number)) {
      return fail_at(cursor_, DecodeReason::InvalidRegister, "register outside shader-model namespace");
    }
    p.register_type = static_cast<uint8_t>(type);
    p.register_number = static_cast<uint16_t>(number);
    // Advances only past an accepted word; relative_address() relies on this to find its address
    // word next.
    ++cursor_;
    return DecodeStatus{};
  }

  DecodeStatus destination(DecodedParameter& p) {
    uint32_t position = 0;
    if (DecodeStatus status = parameter(p, position); !status.ok) return status;
    const uint32_t t = w_[position];
    const uint8_t mask = static_cast<uint8_t>((t >> 16) & 0xF);
    if (mask == 0) return fail_at(position, DecodeReason::InvalidOperand, "destination write mask is empty");
    // Covers bits 23 to 27: the model 1 result shift and the one modifier bit that has no meaning
    // here.
    if (t & 0x0F800000u) {
      return fail_at(position, DecodeReason::UnsupportedModifier, "model 2/3 destination scale or modifier is reserved");
    }
    const bool saturate = t & (1u << 20);
    const bool partial = t & (1u << 21);
    const bool centroid = t & (1u << 22);
    if ((partial || centroid) && version_.stage == kStageVertex) {
      return fail_at(position, DecodeReason::UnsupportedModifier, "partial precision and centroid are pixel modifiers");
    }
    if (centroid && opcode_ != opcode::kDcl) {
      return fail_at(position, DecodeReason::InvalidOperand, "centroid belongs to input declarations");
    }
    const bool relative = t & (1u << 13);
    // The three definitions differ only in the constant file they write. Their literals fill a
    // whole register known at decode time, so partial masks, modifiers and relative addressing are
    // refused.
    if (opcode_ == opcode::kDef || opcode_ == opcode::kDefi || opcode_ == opcode::kDefb) {
      const uint8_t wanted = opcode_ == opcode::kDef ? kConst : opcode_ == opcode::kDefi ? kConstInt : kConstBool;
      if (p.register_type != wanted || mask != 0xF || saturate || partial || centroid || relative) {
        return fail_at(position, DecodeReason::InvalidOperand,
                       "constant definition requires unmodified full constant destination");
      }
    }
    // The third slot is the shift count, which stays 0 because shift bits were refused above.
    p.components = {mask, static_cast<uint8_t>(saturate), 0, static_cast<uint8_t>(partial)};
    p.fifth = static_cast<uint8_t>(centroid);
    return relative_address(t, p);
  }

  DecodeStatus source(DecodedParameter& p) {
    uint32_t position = 0;
    if (DecodeStatus status = parameter(p, position); !status.ok) return status;
    const uint32_t t = w_[position];
    const uint8_t modifier = static_cast<uint8_t>((t >> 24) & 0xF);
    if (modifier == kModNot) {
      if (p.register_type != kConstBool && p.register_type != kPredicate) {
        return fail_at(position, DecodeReason::InvalidOperand, "logical NOT requires boolean or predicate source");
      }
    } else if (modifier != kModNone && modifier != kModNegate && modifier != kModAbs && modifier != kModAbsNegate) {
      return fail_at(position, DecodeReason::UnsupportedModifier, "source modifier unavailable in model 2/3");
    }
    p.fifth = modifier;
    // Two bits per component starting at bit 16: the identity swizzle 0xE4 unpacks to 0, 1, 2, 3.
    for (unsigned c = 0; c < 4; ++c) p.components[c] = static_cast<uint8_t>((t >> (16 + 2 * c)) & 3);
    return relative_address(t, p);
  }

  // Consumes a further word only when bit 13 of the parameter is set. It must run straight after
  // parameter() has accepted that parameter, as the address word follows immediately.
  DecodeStatus relative_address(uint32_t t, DecodedParameter& p) {
    if (!(t & (1u << 13))) return DecodeStatus{};
    const bool pixel = version_.stage == kStagePixel;
    if (pixel && version_.major < 3) {
      // The cursor already stands behind the parameter, so one step back names the word carrying
      // the flag.
      return fail_at(cursor_ - 1, DecodeReason::InvalidOperand, "pixel relative addressing requires model 3");
    }
    DecodedParameter address;
    uint32_t position = 0;
    if (DecodeStatus status = parameter(address, position); !status.ok) return status;
    const uint32_t a = w_[position];
    // Refusing bit 13 in the address word itself keeps addressing one level deep.
    const bool plain = ((a >> 24) & 0xF) == 0 && !(a & (1u << 13)) && address.register_number == 0;
    const bool loop = address.register_type == kLoop;
    const bool a0 = !pixel && address.register_type == kAddress;
    if (!plain || !(loop || a0)) {
      return fail_at(position, DecodeReason::InvalidOperand, "relative address must be unmodified a0 or aL");
    }
    const uint32_t swizzle = (a >> 16) & 0xFF;
    const uint32_t selector = swizzle & 3;
    // Multiplying by 0x55 copies the selector into all four fields: selector 2 gives 0xAA, or
    // zzzz. Any other pattern mixes components.
    const bool replicated = swizzle == selector * 0x55;
    // aL is a scalar, so only an all-zero or identity swizzle is accepted and component 0 is
    // recorded; a0 needs one replicated component.
    if (loop ? (swizzle != 0 && swizzle != 0xE4) : !replicated) {
      return fail_at(position, DecodeReason::InvalidOperand, "relative address must select one replicated component");
    }
    p.relative_address = RelativeAddress{address.register_type, 0,
                                         static_cast<uint8_t>(loop ? 0 : selector), 1};
    return DecodeStatus{};
  }

  const uint32_t* w_;
  uint32_t n_;
  // Index of the first word in the whole stream, added to each reported position.
  uint32_t base_;
  const ShaderVersion& version_;
  DecodedInstruction& ins_;
  uint16_t opcode_ = 0;
  uint32_t cursor_ = 0;
};

}  // namespace

// The record is meaningful only when the returned status is ok.
DecodeStatus decode_model23_instruction(const uint32_t* words, uint32_t n, uint32_t base,
                                        const ShaderVersion& version,
                                        DecodedInstruction& instruction) noexcept {
  return Model23Decoder(words, n, base, version, instruction).run();
}

}  // namespace vorla::shader
