// Texel blocks whose CRC-32 is chosen: the CRC is linear over messages of one
// length, so four bytes solved for over GF(2) move any content to any CRC.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/artwork/pack/archive_index.h"

namespace vorla::artwork::test {

// Rewrites bytes [at, at + 4) of `bytes` so that its CRC-32 is `target`.
inline bool forge_crc(std::vector<uint8_t>& bytes, size_t at, uint32_t target) {
  auto crc = [&] { return asset_pack::zip_crc32(bytes.data(), bytes.size()); };
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = 0;
  const uint32_t base = crc();
  // What flipping each of the 32 bits does to the CRC.
  std::array<uint32_t, 32> effect{};
  for (int bit = 0; bit < 32; ++bit) {
    bytes[at + bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
    effect[bit] = crc() ^ base;
    bytes[at + bit / 8] = 0;
  }
  // Gaussian elimination: rows are (effect, chosen bits).
  std::array<std::pair<uint32_t, uint32_t>, 32> rows{};
  for (int bit = 0; bit < 32; ++bit) rows[bit] = {effect[bit], 1u << bit};
  for (int column = 31, next = 0; column >= 0; --column) {
    int pivot = -1;
    for (int r = next; r < 32 && pivot < 0; ++r)
      if (rows[r].first >> column & 1) pivot = r;
    if (pivot < 0) return false;
    std::swap(rows[pivot], rows[next]);
    for (int r = 0; r < 32; ++r)
      if (r != next && (rows[r].first >> column & 1)) {
        rows[r].first ^= rows[next].first;
        rows[r].second ^= rows[next].second;
      }
    ++next;
  }
  // Reduced: row i is exactly the flip of CRC bit 31 - i.
  const uint32_t want = base ^ target;
  uint32_t chosen = 0;
  for (int i = 0; i < 32; ++i)
    if (want >> (31 - i) & 1) chosen ^= rows[i].second;
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(chosen >> (8 * i));
  return crc() == target;
}

}  // namespace vorla::artwork::test
