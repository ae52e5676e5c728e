// Bytes whose CRC-32 (the reflected 0xEDB88320 form) is chosen: four bytes
// of the message set so that the whole has the CRC a game texture has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorla::artwork::test {

// The reflected CRC-32 table.
inline std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// One step back: the register before a byte, from the register after it.
inline uint32_t crc_step_back(const std::array<uint32_t, 256>& table, uint32_t after, uint8_t byte) {
  uint32_t index = 0;
  while ((table[index] >> 24) != (after >> 24)) ++index;
  return ((after ^ table[index]) << 8) | (index ^ byte);
}

// Sets the four bytes at `at` so that the CRC-32 of `bytes` is `target`:
// four bytes w taken from register r give what four zero bytes give from
// r ^ w, so w is the register that four zero bytes take to the needed one,
// xored with the register before them.
inline void force_crc(std::vector<uint8_t>& bytes, size_t at, uint32_t target) {
  const std::array<uint32_t, 256> table = crc_table();
  uint32_t before = 0xFFFFFFFF;
  for (size_t i = 0; i < at; ++i) before = table[(before ^ bytes[i]) & 0xFF] ^ (before >> 8);
  uint32_t needed = ~target;
  for (size_t i = bytes.size(); i-- > at + 4;) needed = crc_step_back(table, needed, bytes[i]);
  for (int i = 0; i < 4; ++i) needed = crc_step_back(table, needed, 0);
  const uint32_t word = needed ^ before;
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace vorla::artwork::test
