/*
 * Builds the instruction bytes for patch sites without writing them anywhere. Both branch encoders
 * share one displacement calculation, and the padded forms extend the five-byte jump, so an
 * unreachable target comes back from each of them as no result.
 */
#include "runtime/core/hooks/x86_encoding.h"

#include <algorithm>
#include <cstring>

namespace vorla {
namespace {

std::optional<NearBranch> encode_near_branch(uint8_t opcode, uintptr_t site, uintptr_t target) {
  const uintptr_t next = site + 5;
  // From site 0x1000 to target 0x1100 the next instruction is at 0x1005, giving 0xFB; to target
  // 0xF00 the difference wraps to 0xFFFFFEFB, which is -0x105.
  const auto displacement = static_cast<uint32_t>(target - next);
  // Sign-extending the displacement must give the target back; in a 32-bit
  // process the addition wraps and every target is reachable.
  const uintptr_t reached = next + static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(displacement)));
  if (reached != target) return std::nullopt;
  NearBranch bytes{opcode, 0, 0, 0, 0};
  std::memcpy(bytes.data() + 1, &displacement, 4);  // x86 is little-endian
  return bytes;
}

}  // namespace

std::optional<NearBranch> encode_call_rel32(uintptr_t site, uintptr_t target) {
  return encode_near_branch(0xE8, site, target);
}

std::optional<NearBranch> encode_jump_rel32(uintptr_t site, uintptr_t target) {
  return encode_near_branch(0xE9, site, target);
}

X86Code::X86Code(const NearBranch& branch) : length(static_cast<uint32_t>(branch.size())) {
  std::copy(branch.begin(), branch.end(), bytes.begin());
}

std::optional<X86Code> encode_jump_rel32(uintptr_t site, uintptr_t target, uint32_t length) {
  // Checked first, so that the fill below stays inside the 16-byte array.
  if (length < NearBranch{}.size() || length > X86Code{}.bytes.size()) return std::nullopt;
  const std::optional<NearBranch> jump = encode_jump_rel32(site, target);
  if (!jump) return std::nullopt;
  X86Code code(*jump);
  // For length 8, bytes 5 to 7 become nops; the bytes beyond stay zero and are not part of the
  // code.
  std::fill(code.bytes.begin() + jump->size(), code.bytes.begin() + length, uint8_t{0x90});
  code.length = length;
  return code;
}

std::optional<std::array<uint8_t, 6>> encode_jump_rel32_padded(uintptr_t site, uintptr_t target) {
  const std::optional<NearBranch> jump = encode_jump_rel32(site, target);
  if (!jump) return std::nullopt;
  std::array<uint8_t, 6> bytes{};
  std::memcpy(bytes.data(), jump->data(), jump->size());
  bytes[5] = 0x90;
  return bytes;
}

std::optional<std::array<uint8_t, 6>> encode_load_byte_and_return(uintptr_t absolute) {
  const auto address = static_cast<uint32_t>(absolute);
  if (address != absolute) return std::nullopt;  // beyond a 32-bit absolute operand
  // Address 0x00401234 gives A0 34 12 40 00 C3.
  std::array<uint8_t, 6> bytes{0xA0, 0, 0, 0, 0, 0xC3};
  std::memcpy(bytes.data() + 1, &address, 4);
  return bytes;
}

}  // namespace vorla
