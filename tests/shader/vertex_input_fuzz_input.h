#pragma once
// The input of the vertex input fuzz target, shared with the writer of its
// seeds: a flexible vertex format code, a declaration's tokens, a draw over
// the game's vertex streams and the streams' bytes, in that order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorla::shader::fuzz {

inline constexpr size_t kMostTokens = 64;
inline constexpr size_t kMostVertices = 32;

struct VertexInputFuzzCase {
  uint32_t fvf = 0;
  std::vector<uint32_t> tokens;  // at most kMostTokens
  uint8_t first = 0;             // the sequential draw's first vertex
  uint8_t count = 0;             // vertices drawn, at most kMostVertices
  uint8_t index_base = 0;        // the indexed draw's base vertex
  std::array<uint8_t, 16> strides{};
  std::array<uint8_t, 16> bases{};  // each stream's start in the bytes
  std::vector<uint8_t> indices;      // at most kMostVertices
  std::vector<uint8_t> bytes;        // every stream reads these

  std::vector<uint8_t> encode() const {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &fvf, 4);
    out.push_back(static_cast<uint8_t>(tokens.size()));
    for (const uint32_t token : tokens)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(token >> (8 * i)));
    out.insert(out.end(), {first, count, index_base, static_cast<uint8_t>(indices.size())});
    out.insert(out.end(), strides.begin(), strides.end());
    out.insert(out.end(), bases.begin(), bases.end());
    out.insert(out.end(), indices.begin(), indices.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  }

  // Any bytes decode: a field past the end reads 0, and counts are cut to
  // their limits.
  static VertexInputFuzzCase decode(const uint8_t* data, size_t size) {
    size_t at = 0;
    const auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    VertexInputFuzzCase c;
    for (int i = 0; i < 4; ++i) c.fvf |= uint32_t{byte()} << (8 * i);
    c.tokens.resize(byte() % (kMostTokens + 1));
    for (uint32_t& token : c.tokens)
      for (int i = 0; i < 4; ++i) token |= uint32_t{byte()} << (8 * i);
    c.first = byte();
    c.count = static_cast<uint8_t>(byte() % (kMostVertices + 1));
    c.index_base = byte();
    c.indices.resize(byte() % (kMostVertices + 1));
    for (uint8_t& stride : c.strides) stride = byte();
    for (uint8_t& base : c.bases) base = byte();
    for (uint8_t& index : c.indices) index = byte();
    if (at < size) c.bytes.assign(data + at, data + size);
    return c;
  }
};

}  // namespace vorla::shader::fuzz
