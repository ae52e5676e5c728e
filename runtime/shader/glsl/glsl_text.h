#pragma once
// The growing text of a generated GLSL program: fixed pieces and decimal
// integers only. Numbers never go through the C library's formatted output,
// so the text does not depend on the process locale, and shader constants are
// written as exact bit patterns, so equal inputs give byte-identical text.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/ir/shader/module.h"

namespace vorla::shader {

// A vector's component names, indexed by component.
inline constexpr const char* kComponentLetters = "xyzw";

class GlslText {
 public:
  GlslText& operator<<(std::string_view piece) {
    text_.append(piece);
    return *this;
  }
  GlslText& operator<<(const char* piece) { return *this << std::string_view(piece); }
  GlslText& operator<<(const std::string& piece) { return *this << std::string_view(piece); }
  GlslText& operator<<(char piece) {
    text_.push_back(piece);
    return *this;
  }
  // Decimal, without leading zeros.
  GlslText& operator<<(uint64_t value);
  GlslText& operator<<(uint32_t value) { return *this << uint64_t{value}; }
  GlslText& operator<<(uint16_t value) { return *this << uint64_t{value}; }
  GlslText& operator<<(uint8_t value) { return *this << uint64_t{value}; }
  GlslText& operator<<(int value) = delete;  // signed values go through glsl_int_literal

  size_t size() const { return text_.size(); }
  const std::string& str() const { return text_; }
  std::string release() { return std::move(text_); }

 private:
  std::string text_;
};

// An unsigned decimal, as GlslText writes it.
std::string glsl_decimal(uint64_t value);

// A signed decimal that GLSL parses back to the same int: the most negative
// value has no positive literal, so it is written "(-2147483647-1)".
std::string glsl_int_literal(int32_t value);

// "uintBitsToFloat(uvec4(Au,Bu,Cu,Du))": the four words bit for bit.
std::string glsl_uvec4_literal(const ir::shader::Literal& words);

// The letters of a component mask in x, y, z, w order.
std::string write_mask_letters(uint8_t mask);

}  // namespace vorla::shader
