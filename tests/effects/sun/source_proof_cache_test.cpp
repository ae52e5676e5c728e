/*
 * Drives SunSourceProofCache::get with a key and two byte spans, both made by one Source so that
 * they agree unless a test edits them. A request has to pass the key rules, then match its spans,
 * and is then either found in the cache or proven index by index and stored. Each outcome shows up
 * as a status, and the fetch, hit and eviction counters tell how far the request went. Records are
 * handed out as shared pointers and charged to a shared budget until the last holder lets go, so
 * whether a test keeps a result changes what later calls can store.
 */
#include "runtime/effects/sun/source_proof_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace vorla::vk::sun {
namespace {

// A source of `vertices` float3 positions (stride 12) and a 16-bit index list.
struct Source {
  // These vectors own the bytes. The key sizes and the spans both come from them.
  std::vector<uint8_t> vertex_bytes;
  std::vector<uint8_t> index_bytes;

  // The copies count 12 bytes per position, so Float3 must be three packed floats.
  Source(const std::vector<Float3>& positions, const std::vector<uint16_t>& indices)
      : vertex_bytes(positions.size() * 12), index_bytes(indices.size() * 2) {
    std::memcpy(vertex_bytes.data(), positions.data(), vertex_bytes.size());
    std::memcpy(index_bytes.data(), indices.data(), index_bytes.size());
  }

  // Returns raw pointers into the vectors, so the Source has to outlive every use of the spans.
  SourceProofBytes bytes() const {
    return {vertex_bytes.data(), static_cast<uint32_t>(vertex_bytes.size()), index_bytes.data(),
            static_cast<uint32_t>(index_bytes.size())};
  }

  // Session, source, generations and identities are all nonzero, as a valid key needs. Changing
  // only `source` gives a second key over the same bytes. Topology and index size keep their
  // defaults, a triangle list of 16-bit indices.
  SourceProofKey key(uint64_t source = 1, uint32_t mode = 0) const {
    SourceProofKey k;
    k.session = 7;
    k.source = source;
    k.vertex_generation = 3;
    k.vertex_identity_a = 11;
    k.vertex_identity_b = 12;
    k.vertex_bytes = vertex_bytes.size();
    k.index_generation = 4;
    k.index_identity_a = 21;
    k.index_identity_b = 22;
    k.index_bytes = index_bytes.size();
    k.stride = 12;
    k.index_count = static_cast<uint32_t>(index_bytes.size() / 2);
    k.mode = mode;
    return k;
  }
};

// Position i is (i % 4, i / 4, i % 3) with integer division, so position 5 is (1, 1, 2). The first
// two terms alone make every position distinct while the floats are exact.
std::vector<Float3> grid_positions(size_t count) {
  std::vector<Float3> positions;
  for (size_t i = 0; i < count; ++i) positions.push_back({float(i % 4), float(i / 4), float(i % 3)});
  return positions;
}

// Four vertices make 48 bytes and six indices 12 bytes; the limits tried in the tests below are
// counted from these sizes.
Source triangle_source() { return Source(grid_positions(4), {0, 1, 2, 2, 1, 3}); }

TEST(SunSourceProofCache, InvalidKeyReadsNothing) {
  SunSourceProofCache cache(1024, 16777216);
  const Source source = triangle_source();
  SourceProofKey key = source.key();
  key.index_generation = 0;  // the index buffer of another session
  // Spans that would fault if read: the key rules come first.
  const SourceProofBytes unreadable{reinterpret_cast<const uint8_t*>(16), 48, reinterpret_cast<const uint8_t*>(16),
                                    12};
  // The lengths 48 and 12 match the key, so the zeroed generation is the only reason left for the
  // refusal.
  const SourceProofResult result = cache.get(key, unreadable);
  EXPECT_EQ(result.status, SourceProofStatus::InvalidKey);
  EXPECT_FALSE(result.record);
  EXPECT_EQ(cache.statistics().invalid_keys, 1u);
  EXPECT_EQ(cache.statistics().index_fetches, 0u);
}

TEST(SunSourceProofCache, KeyRules) {
  const Source source = triangle_source();
  // The lambdas capture nothing, so they convert to the plain function pointer.
  struct Case {
    const char* name;
    void (*edit)(SourceProofKey&);
    bool valid;
  };
  // The unedited key has 48 vertex bytes, stride 12 and a window of 6 indices. A first index of 3
  // would end at 9, past the 6. A first index of 0xFFFFFFFF plus 6 wraps to 5 in 32 bits and would
  // look valid, so the sum needs a wider type.
  const Case cases[] = {
      {"as built", [](SourceProofKey&) {}, true},
      {"list of 10", [](SourceProofKey& k) { k.index_count = 10, k.index_bytes = 20; }, false},
      {"strip of 10",
       [](SourceProofKey& k) {
         // The same ten indices fail as a list because ten is not a multiple of three; a strip has
         // no such rule.
         k.index_count = 10;
         k.index_bytes = 20;
         k.topology = 5;
       },
       true},
      {"32-bit indices", [](SourceProofKey& k) { k.index_size = 4; }, false},
      {"stride 257", [](SourceProofKey& k) { k.stride = 257; }, false},
      {"position leaves 11 bytes", [](SourceProofKey& k) { k.position_offset = 1; }, false},
      {"uv outside the vertex",
       [](SourceProofKey& k) {
         k.has_uv = 1;
         // A coordinate is two floats, 8 bytes: from offset 5 it ends at 13, one past the stride
         // of 12.
         k.uv_offset = 5;
       },
       false},
      {"uv at the end",
       [](SourceProofKey& k) {
         k.has_uv = 1;
         // 4 + 8 is exactly the stride, the last offset that fits.
         k.uv_offset = 4;
       },
       true},
      {"window past the indices", [](SourceProofKey& k) { k.first_index = 3; }, false},
      {"window end overflows", [](SourceProofKey& k) { k.first_index = 0xFFFFFFFFu; }, false},
      {"mode 2", [](SourceProofKey& k) { k.mode = 2; }, false},
      {"start past the vertices", [](SourceProofKey& k) { k.vertex_start = 49; }, false},
      {"zero source", [](SourceProofKey& k) { k.source = 0; }, false},
  };
  for (const Case& c : cases) {
    // A fresh key for each case keeps the edits from adding up.
    SourceProofKey key = source.key();
    c.edit(key);
    EXPECT_EQ(source_proof_key_valid(key), c.valid) << c.name;
  }
}

// The key passes its own rules; it is the comparison of its 1024 bytes with the span of 1000 that
// fails. Indices 0 to 2 use only the first 36 bytes, so a range check alone would have let this
// through.
TEST(SunSourceProofCache, SpansThatDisagreeWithTheKeyAreRejected) {
  SunSourceProofCache cache(1024, 16777216);
  const Source source(grid_positions(85), {0, 1, 2});
  SourceProofKey key = source.key();
  key.vertex_bytes = 1024;
  SourceProofBytes bytes = source.bytes();
  bytes.vertex_length = 1000;
  EXPECT_EQ(cache.get(key, bytes).status, SourceProofStatus::Rejected);
  EXPECT_EQ(cache.statistics().rejections, 1u);
}

TEST(SunSourceProofCache, SecondGetIsAHitOnTheSameRecordMovedToTheFront) {
  SunSourceProofCache cache(1024, 16777216);
  const Source source = triangle_source();
  const SourceProofResult first = cache.get(source.key(1), source.bytes());
  ASSERT_EQ(first.status, SourceProofStatus::Inserted);
  ASSERT_EQ(cache.get(source.key(2), source.bytes()).status, SourceProofStatus::Inserted);
  // A hit must leave this count unchanged, which shows that the proof did not run again.
  const uint64_t fetches = cache.statistics().index_fetches;
  const SourceProofResult again = cache.get(source.key(1), source.bytes());
  EXPECT_EQ(again.status, SourceProofStatus::Hit);
  EXPECT_EQ(again.record, first.record);
  EXPECT_EQ(cache.statistics().index_fetches, fetches);
  // Key 1 is now the most recent: a third source evicts key 2.
  SunSourceProofCache small(2, 16777216);
  // These results are temporaries, so their records are released at once. A record kept here would
  // stay charged after its eviction and the third insert would end in Pressure.
  ASSERT_EQ(small.get(source.key(1), source.bytes()).status, SourceProofStatus::Inserted);
  ASSERT_EQ(small.get(source.key(2), source.bytes()).status, SourceProofStatus::Inserted);
  ASSERT_EQ(small.get(source.key(1), source.bytes()).status, SourceProofStatus::Hit);
  ASSERT_EQ(small.get(source.key(3), source.bytes()).status, SourceProofStatus::Inserted);
  // The order is now 3, 1. This hit moves 1 to the front, and the insert of 2 below finds its old
  // entry gone.
  EXPECT_EQ(small.get(source.key(1), source.bytes()).status, SourceProofStatus::Hit);
  EXPECT_EQ(small.get(source.key(2), source.bytes()).status, SourceProofStatus::Inserted);
}

TEST(SunSourceProofCache, CollidingHashesCoexist) {
  // Every key lands on the same hash, so a lookup has to compare whole keys and not trust the
  // hash.
  SunSourceProofCache cache(1024, 16777216, [](const SourceProofKey&) -> uint64_t { return 42; });
  const Source source = triangle_source();
  const SourceProofResult a = cache.get(source.key(1), source.bytes());
  const SourceProofResult b = cache.get(source.key(2), source.bytes());
  ASSERT_EQ(a.status, SourceProofStatus::Inserted);
  ASSERT_EQ(b.status, SourceProofStatus::Inserted);
  EXPECT_EQ(cache.get(source.key(1), source.bytes()).record, a.record);
  EXPECT_EQ(cache.get(source.key(2), source.bytes()).record, b.record);
  EXPECT_EQ(cache.statistics().hits, 2u);
}

TEST(SunSourceProofCache, RecordHeldAfterEvictionKeepsChargingTheBudget) {
  SunSourceProofCache cache(1, 16777216);
  const Source source = triangle_source();
  // The recorder writes into this block, which must outlive it. Its clock is a constant, so only
  // counts are checked.
  timing::SunSourceStatistics block;
  timing::SunSourceRecorder recorder(&block, [](void*) { return 1.0; }, nullptr, timing::kSunPhaseAdmission);

  // Not const, because the record is released by hand further down.
  SourceProofResult held = cache.get(source.key(1), source.bytes(), &recorder);
  ASSERT_EQ(held.status, SourceProofStatus::Inserted);
  EXPECT_EQ(cache.budget()->records.load(), 1u);
  // A mode 0 record stores no positions, so it costs exactly the fixed charge.
  EXPECT_EQ(cache.budget()->bytes.load(), SunSourceProofCache::kRecordCharge);

  // The cache evicts its one entry to make room, but `held` keeps that record charged. The limit
  // of one is still reached, so the request is refused and the cache ends up empty.
  const SourceProofResult refused = cache.get(source.key(2), source.bytes(), &recorder);
  EXPECT_EQ(refused.status, SourceProofStatus::Pressure);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.statistics().evictions, 1u);
  EXPECT_EQ(block.records_pinned_outside, 1u);
  EXPECT_EQ(block.pressure_on_records, 1u);
  EXPECT_EQ(block.refused_before_proof, 0u);
  EXPECT_EQ(block.peak_records_outside, 1u);
  EXPECT_EQ(block.get_calls, 2u);
  EXPECT_EQ(block.evictions, 1u);

  // The last reference returns both charges, after which the same request fits.
  held.record.reset();
  EXPECT_EQ(cache.budget()->records.load(), 0u);
  EXPECT_EQ(cache.budget()->bytes.load(), 0u);
  EXPECT_EQ(cache.get(source.key(2), source.bytes()).status, SourceProofStatus::Inserted);
}

TEST(SunSourceProofCache, BudgetOutlivesTheCacheWhileARecordLives) {
  std::shared_ptr<const SourceProofRecord> record;
  std::shared_ptr<SunSourceProofCache::Budget> budget;
  {
    SunSourceProofCache cache(4, 16777216);
    const Source source = triangle_source();
    record = cache.get(source.key(), source.bytes()).record;
    // Shared ownership lets the test read the counters after the cache is destroyed.
    budget = cache.budget();
  }
  EXPECT_EQ(budget->records.load(), 1u);
  // The release has to reach the budget with the cache already gone, so a record cannot rely on
  // the cache to return its charge.
  record.reset();
  EXPECT_EQ(budget->records.load(), 0u);
  EXPECT_EQ(budget->bytes.load(), 0u);
}

TEST(SunSourceProofCache, ProofBoundsOnIndicesAndCoordinates) {
  struct Case {
    const char* name;
    std::vector<Float3> positions;
    std::vector<uint16_t> indices;
    SourceProofStatus status;
  };
  // Vertex 3 takes bytes 36 to 47 of 48, while vertex 4 would start at 48. The coordinate limit is
  // exclusive and applies to the magnitude, hence the negative value; NaN has to fail it too.
  const Case cases[] = {
      {"ends at the last whole position", grid_positions(4), {0, 1, 3}, SourceProofStatus::Inserted},
      {"one vertex past the end", grid_positions(4), {0, 1, 4}, SourceProofStatus::Rejected},
      {"coordinate 999999", {{0, 0, 0}, {999999.0f, 0, 0}, {0, 1, 0}}, {0, 1, 2}, SourceProofStatus::Inserted},
      {"coordinate 1000000", {{0, 0, 0}, {0, -1000000.0f, 0}, {0, 1, 0}}, {0, 1, 2}, SourceProofStatus::Rejected},
      {"NaN coordinate", {{0, 0, 0}, {0, 0, std::nanf("")}, {0, 1, 0}}, {0, 1, 2}, SourceProofStatus::Rejected},
  };
  for (const Case& c : cases) {
    // Keys hold sizes and not contents, so the three coordinate cases share one key. In a shared
    // cache the record of the first would answer for the others as a hit.
    SunSourceProofCache cache(1024, 16777216);
    const Source source(c.positions, c.indices);
    EXPECT_EQ(cache.get(source.key(), source.bytes()).status, c.status) << c.name;
  }
}

TEST(SunSourceProofCache, BaseVertexAndVertexStartShiftTheWindow) {
  const Source source = triangle_source();
  SourceProofKey key = source.key();
  SunSourceProofCache cache(1024, 16777216);
  key.base_vertex = -1;  // index 0 becomes vertex -1
  EXPECT_EQ(cache.get(key, source.bytes()).status, SourceProofStatus::Rejected);
  key.base_vertex = 0;
  // Vertex 3 now starts at 12 + 36 = 48 and would end at 60.
  key.vertex_start = 12;  // vertex 3 would end past the bytes
  EXPECT_EQ(cache.get(key, source.bytes()).status, SourceProofStatus::Rejected);
  key.vertex_start = 0;
  key.base_vertex = 0;
  key.has_uv = 1;
  key.uv_offset = 4;  // reads y and z of each position as the coordinate
  EXPECT_EQ(cache.get(key, source.bytes()).status, SourceProofStatus::Inserted);
}

TEST(SunSourceProofCache, ModeOneSizeIsRefusedBeforeAnyFetch) {
  // 16 MiB admits (16777216 - 320) / 48 = 349518 indices in mode 1.
  const std::vector<Float3> positions = grid_positions(8);
  // Two spare indices keep both counts inside the buffer, so the size limit alone decides.
  std::vector<uint16_t> indices(349519 + 2, 0);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint16_t>(i % 8);
  const Source source(positions, indices);
  SunSourceProofCache cache(1024, 16777216);
  SourceProofKey key = source.key(1, 1);
  // 349519 is not a multiple of three and would be an invalid key as a list.
  key.topology = 5;
  key.index_count = 349519;
  EXPECT_EQ(cache.get(key, source.bytes()).status, SourceProofStatus::Pressure);
  EXPECT_EQ(cache.statistics().index_fetches, 0u);
  // 320 + 48 * 349518 = 16777184 fits in 16777216; one more index gives 16777232 and does not.
  key.index_count = 349518;
  const SourceProofResult admitted = cache.get(key, source.bytes());
  ASSERT_EQ(admitted.status, SourceProofStatus::Inserted);
  EXPECT_EQ(cache.statistics().index_fetches, 349518u);
  EXPECT_EQ(admitted.record->summary.positions.size(), 8u);
  // Capacities are charged: the reserve of one position per index.
  EXPECT_GE(cache.budget()->bytes.load(), 320u + 12u * 349518u);
}

TEST(SunSourceProofCache, ModeOneKeepsSortedUniquePositionsAndTheirSummary) {
  // The first and fourth positions are equal and index 0 comes twice, so six indices leave four
  // positions.
  const Source source({{2, 0, 5}, {-3, 1, 0}, {1, -4, 0}, {2, 0, 5}, {0, 0, -2}}, {0, 1, 2, 3, 4, 0});
  SunSourceProofCache cache(1024, 16777216);
  const SourceProofResult result = cache.get(source.key(1, 1), source.bytes());
  ASSERT_EQ(result.status, SourceProofStatus::Inserted);
  const SourceProofSummary& summary = result.record->summary;
  const std::vector<Float3> expected{{-3, 1, 0}, {0, 0, -2}, {1, -4, 0}, {2, 0, 5}};
  EXPECT_EQ(summary.positions, expected);
  EXPECT_EQ(summary.max_abs_x, 3.0);
  EXPECT_EQ(summary.max_abs_y, 4.0);
  EXPECT_EQ(summary.max_abs_z, 5.0);
  // The minimum skips z = 0: the heights are 0, -2, 0 and 5, and the answer is 2. The positions at
  // zero go to flat_positions instead.
  EXPECT_EQ(summary.min_abs_z, 2.0);
  const std::vector<Float3> flat{{-3, 1, 0}, {1, -4, 0}};
  EXPECT_EQ(summary.flat_positions, flat);
  EXPECT_TRUE(summary.valid);

  // Mode 0 proves the same bytes but leaves the summary at its defaults.
  const SourceProofResult plain = cache.get(source.key(2, 0), source.bytes());
  ASSERT_EQ(plain.status, SourceProofStatus::Inserted);
  EXPECT_TRUE(plain.record->summary.positions.empty());
  EXPECT_FALSE(plain.record->summary.valid);
}

// The first position is in range and would give a max_abs_z of 1. One bad position discards
// everything gathered so far, back to the starting values.
TEST(SunSourceProofCache, SummaryOfAnOutOfRangePositionIsFresh) {
  const SourceProofSummary summary = summarize_positions({{0, 0, 1}, {0, 0, 1000000.0f}});
  EXPECT_FALSE(summary.valid);
  EXPECT_TRUE(summary.flat_positions.empty());
  EXPECT_TRUE(std::isinf(summary.min_abs_z));
  EXPECT_EQ(summary.max_abs_z, 0.0);
}

TEST(SunSourceProofCache, LimitsAreClamped) {
  SunSourceProofCache cache(5000, 0xFFFFFFFFu);
  EXPECT_EQ(cache.max_records(), 1024u);
  EXPECT_EQ(cache.max_bytes(), 16777216u);
  // Zero is not raised to a minimum: such a cache refuses every source that needs a record.
  SunSourceProofCache none(0, 16777216);
  const Source source = triangle_source();
  EXPECT_EQ(none.get(source.key(), source.bytes()).status, SourceProofStatus::Pressure);
}

TEST(SunSourceProofCache, HashCoversEveryField) {
  const SourceProofKey base = triangle_source().key();
  const uint64_t h = hash_source_proof_key(base);
  SourceProofKey k = base;
  k.base_vertex = -1;
  EXPECT_NE(hash_source_proof_key(k), h);
  // Starting again from the base means that one field differs at a time.
  k = base;
  k.flags = 1;
  EXPECT_NE(hash_source_proof_key(k), h);
  k = base;
  k.index_bytes += 2;
  EXPECT_NE(hash_source_proof_key(k), h);
  EXPECT_EQ(hash_source_proof_key(base), h);
}

}  // namespace
}  // namespace vorla::vk::sun
