#pragma once
// Direct3D shader token streams written as code: parameters, instructions,
// comments and declarations, so tests read like the shader they feed in.
//
//   ShaderTokens vs(kVs11);
//   vs.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).end();

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vorla::shader::testing {

inline constexpr uint32_t kVs11 = 0xFFFE0101;
inline constexpr uint32_t ps1(uint32_t minor) { return 0xFFFF0100 | minor; }
inline constexpr uint32_t vs(uint32_t major, uint32_t minor) { return 0xFFFE0000 | (major << 8) | minor; }
inline constexpr uint32_t ps(uint32_t major, uint32_t minor) { return 0xFFFF0000 | (major << 8) | minor; }

// Write masks.
inline constexpr uint32_t kX = 1, kY = 2, kZ = 4, kW = 8, kXy = 3, kZw = 12, kXyz = 7, kXyzw = 15;

// Register types.
inline constexpr uint32_t kTemp = 0;
inline constexpr uint32_t kInput = 1;
inline constexpr uint32_t kConst = 2;
inline constexpr uint32_t kAddress = 3;  // a0 in vertex programs
inline constexpr uint32_t kTexture = 3;  // t in pixel programs
inline constexpr uint32_t kRasterOut = 4;
inline constexpr uint32_t kColorOut = 5;
inline constexpr uint32_t kTexcoordOut = 6;
inline constexpr uint32_t kConstInt = 7;
inline constexpr uint32_t kPixelColorOut = 8;
inline constexpr uint32_t kDepthOut = 9;
inline constexpr uint32_t kSampler = 10;
inline constexpr uint32_t kConstBool = 14;
inline constexpr uint32_t kLoop = 15;
inline constexpr uint32_t kMiscInput = 17;
inline constexpr uint32_t kLabel = 18;
inline constexpr uint32_t kPredicate = 19;

// Source modifiers.
inline constexpr uint32_t kNegate = 1;
inline constexpr uint32_t kBias = 2;
inline constexpr uint32_t kSignedScale = 4;
inline constexpr uint32_t kComplement = 6;
inline constexpr uint32_t kTimesTwo = 7;
inline constexpr uint32_t kDivideByZ = 9;
inline constexpr uint32_t kAbsolute = 11;
inline constexpr uint32_t kNot = 13;

namespace op {
inline constexpr uint16_t kNop = 0, kMov = 1, kAdd = 2, kMad = 4, kMul = 5, kRcp = 6, kDp3 = 8, kDp4 = 9,
                          kM4x4 = 20, kCall = 25, kLoop = 27, kEndLoop = 29, kLabel = 30, kDcl = 31,
                          kSinCos = 37, kRep = 38, kEndRep = 39, kIf = 40, kIfc = 41, kEndIf = 43,
                          kBreakc = 45, kMova = 46, kDefb = 47, kDefi = 48, kTexcoord = 64, kTexkill = 65,
                          kTex = 66, kTexbem = 67, kTexm3x2depth = 84, kCnd = 80, kDef = 81,
                          kTexdepth = 87, kCmp = 88, kBem = 89, kTexldd = 93, kSetp = 94, kBreakp = 96,
                          kPhase = 0xFFFD;
}  // namespace op

// One parameter token; the builders set its fields.
struct Param {
  uint32_t bits = 0;
  constexpr operator uint32_t() const { return bits; }
  constexpr Param set(uint32_t mask, uint32_t value) const { return Param{(bits & ~mask) | value}; }
  constexpr Param mask(uint32_t write_mask) const { return set(0xF0000, (write_mask & 0xF) << 16); }
  constexpr Param swizzle(uint32_t x, uint32_t y, uint32_t z, uint32_t w) const {
    return set(0xFF0000, (x | y << 2 | z << 4 | w << 6) << 16);
  }
  constexpr Param modifier(uint32_t m) const { return set(0xF000000, (m & 0xF) << 24); }
  // Destination scale: -3 to 3, or any 4-bit field value.
  constexpr Param shift(int s) const { return set(0xF000000, (static_cast<uint32_t>(s) & 0xF) << 24); }
  constexpr Param saturate() const { return Param{bits | 1u << 20}; }
  constexpr Param partial_precision() const { return Param{bits | 1u << 21}; }
  constexpr Param centroid() const { return Param{bits | 1u << 22}; }
  constexpr Param relative() const { return Param{bits | 1u << 13}; }
  constexpr Param with_bits(uint32_t extra) const { return Param{bits | extra}; }
  constexpr Param without_bits(uint32_t removed) const { return Param{bits & ~removed}; }
};

// The register field alone: type (bits 28-30 and 11-12), number, marker bit.
inline constexpr Param reg(uint32_t type, uint32_t number) {
  return Param{0x80000000u | (type & 7) << 28 | ((type >> 3) & 3) << 11 | (number & 0x7FF)};
}
inline constexpr Param dst(uint32_t type, uint32_t number, uint32_t write_mask = 0xF) {
  return reg(type, number).mask(write_mask);
}
inline constexpr Param src(uint32_t type, uint32_t number) { return reg(type, number).swizzle(0, 1, 2, 3); }
// The relative address token of models 2 and 3: a0.<component> or aL.
inline constexpr Param a0_component(uint32_t c) { return reg(kAddress, 0).swizzle(c, c, c, c); }
inline constexpr Param loop_counter() { return reg(kLoop, 0).swizzle(0, 1, 2, 3); }
// The declaration token of dcl.
inline constexpr uint32_t dcl_usage(uint32_t usage, uint32_t index = 0) { return 0x80000000u | usage | index << 16; }
inline constexpr uint32_t dcl_texture(uint32_t texture_type) { return 0x80000000u | texture_type << 27; }

inline uint32_t float_bits(float value) {
  uint32_t bits;
  static_assert(sizeof bits == sizeof value);
  __builtin_memcpy(&bits, &value, sizeof bits);
  return bits;
}

class ShaderTokens {
 public:
  explicit ShaderTokens(uint32_t version) : tokens_{version} {}

  // A model 1 instruction: the opcode token with `flags` (bit 30 co-issue),
  // then its parameters as given.
  ShaderTokens& ins(uint32_t opcode, std::initializer_list<uint32_t> params, uint32_t flags = 0) {
    tokens_.push_back(opcode | flags);
    tokens_.insert(tokens_.end(), params);
    return *this;
  }
  ShaderTokens& coissue(uint32_t opcode, std::initializer_list<uint32_t> params) {
    return ins(opcode, params, 1u << 30);
  }
  // A model 2/3 instruction whose length field counts its parameters plus
  // `length_delta`; `control` goes into bits 16-23, bit 28 marks a predicate.
  ShaderTokens& ins2(uint32_t opcode, std::initializer_list<uint32_t> params, uint32_t control = 0,
                     bool predicated = false, int length_delta = 0) {
    const uint32_t length = static_cast<uint32_t>(static_cast<int>(params.size()) + length_delta) & 0xF;
    tokens_.push_back(opcode | control << 16 | length << 24 | (predicated ? 1u << 28 : 0));
    tokens_.insert(tokens_.end(), params);
    return *this;
  }
  ShaderTokens& comment(std::initializer_list<uint32_t> payload) {
    tokens_.push_back(0xFFFEu | static_cast<uint32_t>(payload.size()) << 16);
    tokens_.insert(tokens_.end(), payload);
    return *this;
  }
  ShaderTokens& word(uint32_t token) {
    tokens_.push_back(token);
    return *this;
  }
  ShaderTokens& end() { return word(0x0000FFFF); }
  // `count` one-word model-1 "nop" instructions.
  ShaderTokens& nops(size_t count) {
    for (size_t i = 0; i < count; ++i) tokens_.push_back(op::kNop);
    return *this;
  }

  const std::vector<uint32_t>& tokens() const { return tokens_; }
  std::vector<uint32_t>& tokens() { return tokens_; }
  const uint32_t* data() const { return tokens_.data(); }
  size_t size() const { return tokens_.size(); }

 private:
  std::vector<uint32_t> tokens_;
};

// D3D8 vertex shader declarations.
inline constexpr uint32_t kFloat1 = 0, kFloat2 = 1, kFloat3 = 2, kFloat4 = 3, kD3dColor = 4, kUbyte4 = 5,
                          kShort2 = 6, kShort4 = 7;

// The stream's words as the compiler's entry points take them.
inline std::span<const uint32_t> words(const ShaderTokens& tokens) { return tokens.tokens(); }

class DeclarationTokens {
 public:
  DeclarationTokens& stream(uint32_t s) { return word(1u << 29 | s); }
  DeclarationTokens& element(uint32_t input_register, uint32_t type) {
    return word(2u << 29 | type << 16 | input_register);
  }
  DeclarationTokens& skip(uint32_t dwords) { return word(2u << 29 | 1u << 28 | dwords << 16); }
  DeclarationTokens& nop() { return word(0); }
  // `count` constants from c`first`, each four words (x, y, z, w).
  DeclarationTokens& constants(uint32_t first, uint32_t count, uint32_t seed = 0x3F800000) {
    word(4u << 29 | count << 25 | first);
    for (uint32_t k = 0; k < 4 * count; ++k) word(seed + k);
    return *this;
  }
  DeclarationTokens& word(uint32_t token) {
    tokens_.push_back(token);
    return *this;
  }
  DeclarationTokens& end() { return word(0xFFFFFFFF); }

  const std::vector<uint32_t>& tokens() const { return tokens_; }
  const uint32_t* data() const { return tokens_.data(); }
  size_t size() const { return tokens_.size(); }

 private:
  std::vector<uint32_t> tokens_;
};

}  // namespace vorla::shader::testing
