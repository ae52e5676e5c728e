/*
 * Renders integers, constant words and component masks as GLSL source, using stack buffers large
 * enough that std::to_chars cannot run out of room.
 */
#include "runtime/shader/glsl/glsl_text.h"

#include <charconv>

namespace vorla::shader {

GlslText& GlslText::operator<<(uint64_t value) {
  // The largest uint64_t has 20 digits. to_chars writes no terminator, so the end pointer sets the
  // length.
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text_.append(digits, end.ptr);
  return *this;
}

std::string glsl_decimal(uint64_t value) {
  GlslText text;
  text << value;
  return text.release();
}

std::string glsl_int_literal(int32_t value) {
  if (value == INT32_MIN) return "(-2147483647-1)";
  char digits[16];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, end.ptr);
}

std::string glsl_uvec4_literal(const ir::shader::Literal& words) {
  GlslText text;
  text << "uintBitsToFloat(uvec4(";
  for (size_t k = 0; k < words.size(); ++k) {
    if (k != 0) text << ',';
    // The u suffix keeps words above 2147483647 valid; 1.0 appears as 1065353216u.
    text << words[k] << 'u';
  }
  text << "))";
  return text.release();
}

// Bits above 3 are ignored: 0b1010 gives "yw", and 0 gives an empty string.
std::string write_mask_letters(uint8_t mask) {
  std::string letters;
  for (unsigned k = 0; k < 4; ++k)
    if (mask & (1u << k)) letters.push_back("xyzw"[k]);
  return letters;
}

}  // namespace vorla::shader
