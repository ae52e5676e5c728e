#pragma once
// Proofs that a caster source reads only finite, sane positions inside its
// vertex bytes. Before the sun caster capture draws a game draw's geometry
// it must know that every index of the draw's window addresses a vertex
// inside the vertex bytes and that every position (and the alpha texture
// coordinate, when there is one) is finite and of sane magnitude. The cache
// remembers such proofs by source (buffers, their content generations,
// layout and window), so a source proven before is admitted by a lookup.
//
// It is a least-recently-used list indexed by a 64-bit hash of the key,
// bounded by a record count and a byte budget. Records are shared: one still
// held by a caster batch after its eviction keeps charging the budget until
// its last reference goes, which is why pressure can be reported while the
// list itself is empty. Used on the IR consumer thread only; the budget's
// counters are atomic because a record's last reference may die anywhere.

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/effects/sun/sun_source_recorder.h"
#include "runtime/effects/sun/sun_vectors.h"

namespace vorla::vk::sun {

// What identifies a source; the hash and the equality cover every field.
struct SourceProofKey {
  uint64_t session = 0;            // the renderer session owning the buffers
  uint64_t source = 0;             // the captured source draw
  uint64_t vertex_generation = 0;  // 0 when the buffer belongs to another session
  uint64_t vertex_identity_a = 0;
  uint64_t vertex_identity_b = 0;
  uint64_t vertex_bytes = 0;
  uint64_t index_generation = 0;
  uint64_t index_identity_a = 0;
  uint64_t index_identity_b = 0;
  uint64_t index_bytes = 0;
  uint32_t stride = 0;
  uint32_t vertex_start = 0;     // byte offset of vertex 0
  uint32_t position_offset = 0;  // of the float3 position inside a vertex
  uint32_t uv_offset = 0;        // of the float2 alpha coordinate; only with has_uv
  uint32_t first_index = 0;      // the window, in indices
  uint32_t index_count = 0;
  int32_t base_vertex = 0;
  uint32_t topology = 4;  // 4 triangle list, 5 triangle strip
  uint32_t index_size = 2;
  uint32_t mode = 0;  // 0 proves only; 1 also keeps the positions (bent batches)
  uint8_t has_uv = 0;
  uint8_t flags = 0;  // opaque: hashed and compared only

  friend bool operator==(const SourceProofKey&, const SourceProofKey&) = default;
};

// The CPU copies a proof reads; a null pointer counts as no bytes. The
// indices are 16-bit, read without any alignment assumption.
struct SourceProofBytes {
  const uint8_t* vertices = nullptr;
  uint32_t vertex_length = 0;
  const uint8_t* indices = nullptr;
  uint32_t index_length = 0;  // in bytes
};

// A compact summary of a source's positions for the bend admission.
struct SourceProofSummary {
  std::vector<Float3> positions;  // sorted (x, then y, then z) and unique; empty in mode 0
  double max_abs_x = 0.0;
  double max_abs_y = 0.0;
  double max_abs_z = 0.0;
  double min_abs_z = 0.0;               // smallest |z| of at least 1e-8; +infinity for none
  std::vector<Float3> flat_positions;  // |z| below 1e-8, sorted and unique
  bool valid = false;                  // some position was given

  SourceProofSummary();
};

struct SourceProofRecord {
  SourceProofKey key;
  SourceProofSummary summary;
};

enum class SourceProofStatus : uint32_t {
  Hit = 0,               // proven before: the cached record
  Inserted = 1,          // proven now and cached
  InvalidKey = 2,        // the key fails the key rules; nothing was read
  Rejected = 3,          // the spans do not match the key's sizes, or the proof failed
  Pressure = 4,          // the proof cannot be cached under the limits
  AllocationFailed = 5,  // memory ran out while proving or caching
};

struct SourceProofResult {
  SourceProofStatus status = SourceProofStatus::InvalidKey;
  std::shared_ptr<const SourceProofRecord> record;  // with Hit and Inserted only
};

using SourceProofHash = uint64_t (*)(const SourceProofKey& key);

class SunSourceProofCache {
 public:
  static constexpr uint32_t kMaxRecords = 1024;
  static constexpr uint32_t kMaxBytes = 16777216;
  // A record's fixed charge and the worst case per index of a mode 1 proof
  // (its position stored in both vectors, at their growth slack).
  static constexpr uint32_t kRecordCharge = 320;
  static constexpr uint32_t kWorstBytesPerIndex = 48;

  // Live records and their charged bytes, shared with every record's deleter.
  struct Budget {
    std::atomic<uint32_t> records{0};
    std::atomic<uint32_t> bytes{0};
  };

  struct Statistics {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t index_fetches = 0;
    uint64_t insertions = 0;
    uint64_t evictions = 0;
    uint64_t invalid_keys = 0;
    uint64_t rejections = 0;
    uint64_t pressure_refusals = 0;
    uint64_t allocation_failures = 0;
  };

  // Limits are clamped to kMaxRecords and kMaxBytes; a null hash takes
  // hash_source_proof_key.
  SunSourceProofCache(uint32_t max_records, uint32_t max_bytes, SourceProofHash hash = nullptr);
  SunSourceProofCache(const SunSourceProofCache&) = delete;
  SunSourceProofCache& operator=(const SunSourceProofCache&) = delete;

  // The proof of `key` over `bytes`, cached or made now. Never throws. With
  // an active recorder its block receives the deltas of this call.
  SourceProofResult get(const SourceProofKey& key, const SourceProofBytes& bytes,
                        timing::SunSourceRecorder* recorder = nullptr);

  const Statistics& statistics() const { return statistics_; }
  const std::shared_ptr<Budget>& budget() const { return budget_; }
  size_t entries() const { return entries_.size(); }
  uint32_t held_bytes() const { return held_bytes_; }
  uint32_t max_records() const { return max_records_; }
  uint32_t max_bytes() const { return max_bytes_; }

  // The validator: proves the window of `key` over `bytes` and, in mode 1,
  // fills `summary`. Counts index fetches.
  bool prove_source(const SourceProofKey& key, const SourceProofBytes& bytes, SourceProofSummary& summary,
                    timing::SunSourceRecorder* recorder);

 private:
  struct Entry {
    uint64_t hash = 0;
    std::shared_ptr<const SourceProofRecord> record;
    uint32_t charge = 0;
  };
  using EntryList = std::list<Entry>;

  SourceProofResult get_impl(const SourceProofKey& key, const SourceProofBytes& bytes,
                             timing::SunSourceRecorder* recorder);
  void evict_oldest();
  void record_pressure(timing::SunSourceRecorder* recorder, bool before_proof, bool records_limit,
                       bool bytes_limit);
  void update_peaks(timing::SunSourceRecorder* recorder) const;

  EntryList entries_;  // most recent first
  std::unordered_multimap<uint64_t, EntryList::iterator> index_;
  std::shared_ptr<Budget> budget_;
  uint32_t max_records_ = 0;
  uint32_t max_bytes_ = 0;
  SourceProofHash hash_ = nullptr;
  Statistics statistics_;
  uint32_t held_bytes_ = 0;  // the charges of the records the list holds
};

// 64-bit FNV-1a over the key's words (not bytes), then a finaliser.
uint64_t hash_source_proof_key(const SourceProofKey& key);

// The key rules: every identity word non-zero, a sane layout and window.
bool source_proof_key_valid(const SourceProofKey& key);

// The summary of sorted, unique positions, without its positions vector; a
// fresh summary when any coordinate is not finite or reaches 1000000.
SourceProofSummary summarize_positions(const std::vector<Float3>& positions);

// Sorts positions lexicographically and drops exact duplicates; a
// comparison with a NaN counts as not less.
void sort_unique_positions(std::vector<Float3>& positions);

// The magnitude every caster coordinate stays below.
inline constexpr double kMaxCasterCoordinate = 1000000.0;

}  // namespace vorla::vk::sun
