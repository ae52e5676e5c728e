#include "runtime/entry/startup_movies/x86_jump.h"

#include <cstring>

namespace vorla {

std::optional<std::array<uint8_t, 6>> encode_jump_rel32_padded(uintptr_t site, uintptr_t target) {
  const uintptr_t next = site + 5;
  const auto displacement = static_cast<uint32_t>(target - next);
  // Sign-extending the displacement must give the target back; in a 32-bit
  // process the addition wraps and every target is reachable.
  const uintptr_t reached = next + static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(displacement)));
  if (reached != target) return std::nullopt;
  std::array<uint8_t, 6> bytes{0xE9, 0, 0, 0, 0, 0x90};
  std::memcpy(bytes.data() + 1, &displacement, 4);  // x86 is little-endian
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
