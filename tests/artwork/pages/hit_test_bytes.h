#pragma once
// The game's comic control hit test as the tests lay it into fixture
// images, written out here apart from the runtime's own table so that a
// slip in either shows. The call's displacement (bytes 53 to 56) is zero.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace vorla::artwork::test {

inline constexpr char kHitTestText[] =
    "8A 81 09 07 00 00 83 EC 18 84 C0 74 7D 8B 81 A0 01 00 00 8B 91 A4 01 00 00 81 C1 5C 01 00 00 51 8D 4C "
    "24 04 89 44 24 0C 89 54 24 10 89 44 24 04 89 54 24 08 E8 00 00 00 00 D9 44 24 08 8B 4C 24 04 8B 04 24 "
    "89 4C 24 14 8B 4C 24 1C D8 19 89 44 24 10 DF E0 F6 C4 41 7A 31 D9 44 24 0C D8 59 04 DF E0 F6 C4 41 7A "
    "23 D9 01 D8 5C 24 10 DF E0 F6 C4 41 7A 16 D9 41 04 D8 5C 24 14 DF E0 F6 C4 41 7A 08 B0 01 83 C4 18 C2 "
    "04 00 32 C0 83 C4 18 C2 04 00";

inline constexpr uint32_t kCallDisplacement = 53;

inline std::vector<uint8_t> hit_test_bytes() {
  std::vector<uint8_t> bytes;
  std::istringstream text(kHitTestText);
  std::string token;
  while (text >> token) bytes.push_back(static_cast<uint8_t>(std::strtoul(token.c_str(), nullptr, 16)));
  return bytes;
}

}  // namespace vorla::artwork::test
