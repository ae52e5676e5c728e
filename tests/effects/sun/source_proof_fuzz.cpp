// Feeds arbitrary keys and byte spans through the source-proof cache. The
// spans are exact-size heap copies, so any read past them is caught by the
// address sanitiser; the cache must never read outside what it is given.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/effects/sun/source_proof_cache.h"
#include "tests/effects/sun/fuzz_reader.h"

namespace {

using vorla::vk::sun::SourceProofBytes;
using vorla::vk::sun::SourceProofKey;
using vorla::vk::sun::SunSourceProofCache;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorla::testing::FuzzReader in(data, size);
  const uint8_t round_count = in.take<uint8_t>() % 4 + 1;
  SunSourceProofCache cache(in.take<uint8_t>() % 4, in.take<uint16_t>() * 64u);
  std::vector<uint8_t> vertices = in.bytes(in.take<uint8_t>() * 4u);
  std::vector<uint8_t> indices = in.bytes(in.take<uint8_t>() * 2u);
  for (uint8_t round = 0; round < round_count; ++round) {
    SourceProofKey key;
    key.session = key.source = key.vertex_generation = key.vertex_identity_a = key.vertex_identity_b = 1;
    key.index_generation = key.index_identity_a = key.index_identity_b = 1;
    key.source = in.take<uint8_t>() % 3 + 1;
    // The sizes mostly agree with the spans so that proofs run; sometimes not.
    const uint8_t size_skew = in.take<uint8_t>();
    key.vertex_bytes = vertices.size() + (size_skew & 1);
    key.index_bytes = indices.size() + (size_skew & 2);
    key.stride = in.take<uint16_t>() % 300;
    key.vertex_start = in.take<uint16_t>();
    key.position_offset = in.take<uint8_t>();
    key.uv_offset = in.take<uint8_t>();
    key.first_index = in.take<uint16_t>();
    key.index_count = in.take<uint16_t>();
    key.base_vertex = in.take<int32_t>();
    key.topology = in.take<uint8_t>() % 2 + 4;
    key.mode = in.take<uint8_t>() % 2;
    key.has_uv = in.take<uint8_t>() % 2;
    const std::vector<uint8_t> vertex_copy = vertices;
    const std::vector<uint8_t> index_copy = indices;
    const SourceProofBytes bytes{vertex_copy.data(), static_cast<uint32_t>(vertex_copy.size()), index_copy.data(),
                                 static_cast<uint32_t>(index_copy.size())};
    (void)cache.get(key, bytes);
    vorla::vk::sun::SourceProofSummary summary;
    (void)cache.prove_source(key, bytes, summary, nullptr);
  }
  return 0;
}
