#include "runtime/entry/startup_movies/x86_jump.h"

#include <algorithm>
#include <cstring>

namespace vorla {
namespace {

constexpr uint32_t kRelativeLength = 5;

// Opcode and displacement of a five-byte relative transfer at `site`.
std::optional<X86Code> encode_relative(uint8_t opcode, uintptr_t site, uintptr_t target) {
  const uintptr_t next = site + kRelativeLength;
  const auto displacement = static_cast<uint32_t>(target - next);
  // Sign-extending the displacement must give the target back; in a 32-bit
  // process the addition wraps and every target is reachable.
  const uintptr_t reached = next + static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(displacement)));
  if (reached != target) return std::nullopt;
  X86Code code;
  code.bytes[0] = opcode;
  std::memcpy(code.bytes.data() + 1, &displacement, 4);  // x86 is little-endian
  code.length = kRelativeLength;
  return code;
}

}  // namespace

std::optional<X86Code> encode_call_rel32(uintptr_t site, uintptr_t target) {
  return encode_relative(0xE8, site, target);
}

std::optional<X86Code> encode_jump_rel32(uintptr_t site, uintptr_t target, uint32_t length) {
  if (length < kRelativeLength || length > X86Code{}.bytes.size()) return std::nullopt;
  std::optional<X86Code> code = encode_relative(0xE9, site, target);
  if (!code) return std::nullopt;
  std::fill(code->bytes.begin() + kRelativeLength, code->bytes.begin() + length, uint8_t{0x90});
  code->length = length;
  return code;
}

std::optional<std::array<uint8_t, 6>> encode_jump_rel32_padded(uintptr_t site, uintptr_t target) {
  const std::optional<X86Code> code = encode_jump_rel32(site, target, 6);
  if (!code) return std::nullopt;
  std::array<uint8_t, 6> bytes;
  std::copy_n(code->bytes.begin(), bytes.size(), bytes.begin());
  return bytes;
}

std::optional<std::array<uint8_t, 6>> encode_load_byte_and_return(uintptr_t absolute) {
  const auto address = static_cast<uint32_t>(absolute);
  if (address != absolute) return std::nullopt;  // beyond a 32-bit absolute operand
  std::array<uint8_t, 6> bytes{0xA0, 0, 0, 0, 0, 0xC3};
  std::memcpy(bytes.data() + 1, &address, 4);
  return bytes;
}

}  // namespace vorla
