/*
 * Proves that the vertices named by a 16-bit index window can be read inside their buffer and hold
 * finite coordinates below a limit, and keeps the successful proofs for reuse. A lookup checks the
 * key and the byte lengths, searches by hash, and on a miss proves the source, evicts from the old
 * end and inserts at the front. The list holds the order of use, and the index maps a hash to list
 * positions, so the two have to change together. A shared budget counts the records still alive,
 * including evicted ones that a caller holds. No lock is taken here.
 */
#include "runtime/effects/sun/source_proof_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "runtime/effects/sun/vertex_fetch.h"

namespace vorla::vk::sun {
namespace {

constexpr uint32_t kMaxIndexCount = 0x400000;
// Positions whose absolute z is below this are collected as flat and kept out of min_abs_z.
constexpr double kFlatLimit = 1e-8;

// Folds in a whole 64-bit word per step, where the usual FNV-1a takes one byte, so the results
// differ from standard FNV values.
uint64_t fnv_step(uint64_t h, uint64_t word) { return (h ^ word) * 0x100000001b3ull; }

// Gives a record's charge back to the budget when its last reference dies,
// wherever that happens.
struct BudgetCharge {
  // Owning the budget lets a record outlive the cache and still return its charge. Copying is
  // deleted so that a charge is returned once, and a charge without a budget returns nothing.
  std::shared_ptr<SunSourceProofCache::Budget> budget;
  uint32_t bytes = 0;

  BudgetCharge() = default;
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() {
    if (!budget) return;
    budget->bytes.fetch_sub(bytes);
    budget->records.fetch_sub(1);
  }
};

struct ChargedRecord {
  SourceProofRecord record;
  BudgetCharge charge;
};

// Orders by x, then y, then z. NaN would break the ordering std::sort needs, so coordinates have
// to be tested for finiteness before they get here.
bool position_less(const Float3& a, const Float3& b) {
  if (a[0] < b[0]) return true;
  if (b[0] < a[0]) return false;
  if (a[1] < b[1]) return true;
  if (b[1] < a[1]) return false;
  return a[2] < b[2];
}

}  // namespace

// Infinity is the neutral start for a minimum, and it remains when no position lies outside the
// flat limit.
SourceProofSummary::SourceProofSummary() : min_abs_z(std::numeric_limits<double>::infinity()) {}

// A collision costs only time, since get_impl compares the full key as well. A base_vertex of -1
// is hashed as 0xFFFFFFFF.
uint64_t hash_source_proof_key(const SourceProofKey& k) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const uint64_t word : {k.session, k.source, k.vertex_generation, k.vertex_identity_a, k.vertex_identity_b,
                              k.vertex_bytes, k.index_generation, k.index_identity_a, k.index_identity_b,
                              k.index_bytes}) {
    h = fnv_step(h, word);
  }
  for (const uint32_t word : {k.stride, k.vertex_start, k.position_offset, k.uv_offset, k.first_index,
                              k.index_count, static_cast<uint32_t>(k.base_vertex), k.topology, k.index_size,
                              k.mode}) {
    h = fnv_step(h, word);
  }
  h = fnv_step(h, k.has_uv);
  h = fnv_step(h, k.flags);
  // Multiplication carries changes only towards higher bits, so the shifts bring the high half
  // down into the low bits.
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

bool source_proof_key_valid(const SourceProofKey& k) {
  for (const uint64_t word : {k.session, k.source, k.vertex_generation, k.vertex_identity_a, k.vertex_identity_b,
                              k.vertex_bytes, k.index_generation, k.index_identity_a, k.index_identity_b,
                              k.index_bytes}) {
    if (word == 0) return false;
  }
  if (k.index_size != 2 || k.stride < 1 || k.stride > 256) return false;
  // The first comparison protects the unsigned subtraction. Three floats have to fit in the
  // stride: with a stride of 32, offset 20 leaves 12 bytes and passes, while 21 fails.
  if (k.position_offset > k.stride || k.stride - k.position_offset < 12) return false;
  if (k.has_uv != 0 && (k.uv_offset > k.stride || k.stride - k.uv_offset < 8)) return false;
  if (k.topology != 4 && k.topology != 5) return false;
  if (k.index_count < 3 || k.index_count > kMaxIndexCount) return false;
  // Topology 4 needs whole groups of three and 5 does not: 6 indices pass for both, 7 only for 5.
  if (k.topology == 4 && k.index_count % 3 != 0) return false;
  // The sum is formed in 64 bits so that it cannot wrap. With 12 index bytes there are 6 indices:
  // first 3 and count 3 end at 6 and pass, first 4 ends at 7 and fails.
  const uint64_t end = uint64_t{k.first_index} + k.index_count;
  if (end > std::numeric_limits<uint32_t>::max() || end > k.index_bytes / 2) return false;
  return k.vertex_bytes >= k.vertex_start && k.mode <= 1;
}

void sort_unique_positions(std::vector<Float3>& positions) {
  // std::unique drops only adjacent duplicates, hence the sort first. Erasing leaves the capacity
  // as it was, which matters for the charge in get_impl.
  std::sort(positions.begin(), positions.end(), position_less);
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

// One coordinate that is not finite or reaches the limit discards the whole summary, and empty
// input also leaves valid false. A z of 5e-9 goes to the flat positions, while 0.5 can lower
// min_abs_z; both count towards max_abs_z.
SourceProofSummary summarize_positions(const std::vector<Float3>& positions) {
  SourceProofSummary summary;
  for (const Float3& p : positions) {
    for (const float c : p) {
      if (!std::isfinite(c) || std::fabs(static_cast<double>(c)) >= kMaxCasterCoordinate) return {};
    }
    summary.max_abs_x = std::max(summary.max_abs_x, std::fabs(static_cast<double>(p[0])));
    summary.max_abs_y = std::max(summary.max_abs_y, std::fabs(static_cast<double>(p[1])));
    const double z = std::fabs(static_cast<double>(p[2]));
    summary.max_abs_z = std::max(summary.max_abs_z, z);
    if (z < kFlatLimit) {
      summary.flat_positions.push_back(p);
    } else {
      summary.min_abs_z = std::min(summary.min_abs_z, z);
    }
  }
  sort_unique_positions(summary.flat_positions);
  summary.valid = !positions.empty();
  return summary;
}

SunSourceProofCache::SunSourceProofCache(uint32_t max_records, uint32_t max_bytes, SourceProofHash hash)
    : budget_(std::make_shared<Budget>()),
      max_records_(std::min(max_records, kMaxRecords)),
      max_bytes_(std::min(max_bytes, kMaxBytes)),
      hash_(hash != nullptr ? hash : &hash_source_proof_key) {
  index_.max_load_factor(1.0f);
  index_.rehash(8);
}

SourceProofResult SunSourceProofCache::get(const SourceProofKey& key, const SourceProofBytes& bytes,
                                           timing::SunSourceRecorder* recorder) {
  // With an active recorder the call's counts are passed on as differences from a copy made
  // beforehand. Peaks are taken before and after, because evictions inside the call can lower the
  // totals. Pressure refusals reach the recorder through record_pressure.
  if (recorder == nullptr || !recorder->active()) return get_impl(key, bytes, nullptr);
  const Statistics before = statistics_;
  update_peaks(recorder);
  SourceProofResult result = get_impl(key, bytes, recorder);
  timing::SunSourceStatistics& block = *recorder->statistics();
  ++block.get_calls;
  block.hits += statistics_.hits - before.hits;
  block.misses += statistics_.misses - before.misses;
  block.index_fetches += statistics_.index_fetches - before.index_fetches;
  block.evictions += statistics_.evictions - before.evictions;
  block.invalid_keys += statistics_.invalid_keys - before.invalid_keys;
  block.rejections += statistics_.rejections - before.rejections;
  block.cache_allocation_failures += statistics_.allocation_failures - before.allocation_failures;
  update_peaks(recorder);
  return result;
}

SourceProofResult SunSourceProofCache::get_impl(const SourceProofKey& key, const SourceProofBytes& bytes,
                                                timing::SunSourceRecorder* recorder) {
  if (!source_proof_key_valid(key)) {
    ++statistics_.invalid_keys;
    return {SourceProofStatus::InvalidKey, nullptr};
  }
  // A null pointer counts as length 0. A valid key has no zero length, so missing data is rejected
  // by the comparison below.
  const uint64_t vertex_length = bytes.vertices != nullptr ? bytes.vertex_length : 0;
  const uint64_t index_length = bytes.indices != nullptr ? bytes.index_length : 0;
  if (vertex_length != key.vertex_bytes || index_length != key.index_bytes) {
    ++statistics_.rejections;
    return {SourceProofStatus::Rejected, nullptr};
  }

  const uint64_t h = hash_(key);
  for (auto [at, end] = index_.equal_range(h); at != end; ++at) {
    const EntryList::iterator entry = at->second;
    if (entry->record->key == key) {
      // Splicing moves the node to the front without invalidating its iterator, so the position
      // stored in index_ stays right.
      entries_.splice(entries_.begin(), entries_, entry);
      ++statistics_.hits;
      return {SourceProofStatus::Hit, entry->record};
    }
  }

  ++statistics_.misses;
  // Refused before reading when even the worst case of a mode 1 proof
  // cannot fit.
  const bool no_records = max_records_ == 0;
  // The first test protects the subtraction in the second, and dividing avoids a product that
  // could overflow. Only mode 1 stores positions, so only it depends on the index count.
  const bool no_bytes = max_bytes_ < kRecordCharge ||
                        (key.mode == 1 && key.index_count > (max_bytes_ - kRecordCharge) / kWorstBytesPerIndex);
  if (no_records || no_bytes) {
    record_pressure(recorder, true, no_records, no_bytes);
    ++statistics_.pressure_refusals;
    return {SourceProofStatus::Pressure, nullptr};
  }

  try {
    SourceProofSummary summary;
    bool proven = false;
    {
      timing::SunSourcePhase phase(recorder, timing::kSunPhaseProving);
      proven = prove_source(key, bytes, summary, recorder);
    }
    // A rejection is not stored, so the same bad source is read again on the next request.
    if (!proven) {
      ++statistics_.rejections;
      return {SourceProofStatus::Rejected, nullptr};
    }

    timing::SunSourcePhase phase(recorder, timing::kSunPhaseCaching);
    // Capacities, not sizes: the byte limit bounds the memory really held.
    const uint64_t charge64 =
        uint64_t{kRecordCharge} +
        uint64_t{sizeof(Float3)} * (summary.positions.capacity() + summary.flat_positions.capacity());
    // Saturating keeps a charge above 32 bits from being cut down to a small number that would
    // seem to fit.
    const uint32_t charge = static_cast<uint32_t>(std::min<uint64_t>(charge64, std::numeric_limits<uint32_t>::max()));
    // max_bytes_ - charge is formed only once charge <= max_bytes_ held.
    auto bytes_exceeded = [&] { return charge > max_bytes_ || budget_->bytes.load() > max_bytes_ - charge; };
    auto records_exceeded = [&] { return budget_->records.load() >= max_records_; };
    // Evicting a record that is still held elsewhere frees no budget, so the loop can empty the
    // list without making room. That is why the limits are tested again below.
    while (!entries_.empty() && (entries_.size() >= max_records_ || records_exceeded() || bytes_exceeded())) {
      evict_oldest();
    }

    // The holder's charge has no budget yet, so leaving through the refusal below or an exception
    // gives nothing back that was never added.
    auto holder = std::make_shared<ChargedRecord>();
    holder->record.key = key;
    holder->record.summary = std::move(summary);
    if (records_exceeded() || bytes_exceeded()) {
      record_pressure(recorder, false, records_exceeded(), bytes_exceeded());
      ++statistics_.pressure_refusals;
      return {SourceProofStatus::Pressure, nullptr};
    }
    // The pointer shows only the record but shares ownership of the holder, so the charge is
    // returned when the last user lets go.
    std::shared_ptr<const SourceProofRecord> record(holder, &holder->record);
    entries_.push_front(Entry{h, record, charge});
    try {
      index_.emplace(h, entries_.begin());
    } catch (...) {
      // Takes the list entry back when the index cannot grow, so that no entry exists which a
      // lookup could not find.
      entries_.pop_front();
      throw;
    }
    budget_->records.fetch_add(1);
    budget_->bytes.fetch_add(charge);
    holder->charge.bytes = charge;
    holder->charge.budget = budget_;
    held_bytes_ += charge;
    ++statistics_.insertions;
    return {SourceProofStatus::Inserted, std::move(record)};
  } catch (const std::bad_alloc&) {
    ++statistics_.allocation_failures;
    return {SourceProofStatus::AllocationFailed, nullptr};
  }
}

// The list must not be empty. Entries can share a hash, so the index entry is picked by its list
// position, and the loop stops there because erasing invalidates the iterator it runs on.
void SunSourceProofCache::evict_oldest() {
  const EntryList::iterator oldest = std::prev(entries_.end());
  for (auto [at, end] = index_.equal_range(oldest->hash); at != end; ++at) {
    if (at->second == oldest) {
      index_.erase(at);
      break;
    }
  }
  held_bytes_ -= oldest->charge;
  // The budget drops when the record's last reference dies, which may be a
  // caster batch's much later.
  entries_.erase(oldest);
  ++statistics_.evictions;
}

bool SunSourceProofCache::prove_source(const SourceProofKey& key, const SourceProofBytes& bytes,
                                       SourceProofSummary& summary, timing::SunSourceRecorder* recorder) {
  if (bytes.vertices == nullptr || bytes.indices == nullptr) return false;
  const uint64_t window_end = uint64_t{key.first_index} + key.index_count;
  if (window_end > bytes.index_length / 2) return false;
  const uint64_t position_base = uint64_t{key.vertex_start} + key.position_offset;
  const uint64_t uv_base = uint64_t{key.vertex_start} + key.uv_offset;
  std::vector<Float3> positions;
  // Reserves for the case that no position repeats. Removing duplicates later does not shrink
  // this, so the record is charged for the full reservation.
  if (key.mode == 1) positions.reserve(key.index_count);

  for (uint32_t i = 0; i < key.index_count; ++i) {
    ++statistics_.index_fetches;
    // The sum is signed and 64 bits wide: base -10 with index 12 gives vertex 2, and index 5 gives
    // -5 instead of wrapping to a large number.
    const int64_t vertex = int64_t{key.base_vertex} + read_index_at(bytes.indices, uint64_t{key.first_index} + i);
    uint64_t offset = 0;
    if (!attribute_byte_offset(bytes.vertex_length, position_base, key.stride, vertex, 12, offset)) return false;
    const Float3 position{read_float_at(bytes.vertices, offset), read_float_at(bytes.vertices, offset + 4),
                          read_float_at(bytes.vertices, offset + 8)};
    if (key.has_uv != 0) {
      uint64_t uv = 0;
      if (!attribute_byte_offset(bytes.vertex_length, uv_base, key.stride, vertex, 8, uv)) return false;
      // Texture coordinates only have to be finite; the magnitude limit applies to positions
      // alone.
      if (!std::isfinite(read_float_at(bytes.vertices, uv)) || !std::isfinite(read_float_at(bytes.vertices, uv + 4)))
        return false;
    }
    for (const float c : position) {
      if (!std::isfinite(c) || !(std::fabs(static_cast<double>(c)) < kMaxCasterCoordinate)) return false;
    }
    if (key.mode == 1) positions.push_back(position);
  }

  if (key.mode == 1) {
    timing::SunSourcePhase phase(recorder, timing::kSunPhaseSorting);
    sort_unique_positions(positions);
    summary = summarize_positions(positions);
    // Moved in last, because the summary is computed from these positions and its assignment
    // replaces the whole object. In mode 0 the summary stays as constructed.
    summary.positions = std::move(positions);
  }
  return true;
}

void SunSourceProofCache::update_peaks(timing::SunSourceRecorder* recorder) const {
  if (recorder == nullptr || !recorder->active()) return;
  timing::SunSourceStatistics& block = *recorder->statistics();
  const uint64_t records = budget_->records.load();
  const uint64_t bytes = budget_->bytes.load();
  const uint64_t listed = entries_.size();
  block.peak_entries = std::max(block.peak_entries, listed);
  block.peak_budget_records = std::max(block.peak_budget_records, records);
  block.peak_budget_bytes = std::max(block.peak_budget_bytes, bytes);
  // The comparison protects the unsigned subtraction. With 10 records in the budget and 7 in the
  // list, 3 are held only outside the cache.
  if (records >= listed) block.peak_records_outside = std::max(block.peak_records_outside, records - listed);
  if (bytes >= held_bytes_) block.peak_bytes_outside = std::max(block.peak_bytes_outside, bytes - held_bytes_);
}

// One refusal can count against both limits. The pinned counters rise when a limit was hit while
// the budget held more than the list accounts for, meaning that evicted records are still in use
// elsewhere.
void SunSourceProofCache::record_pressure(timing::SunSourceRecorder* recorder, bool before_proof,
                                          bool records_limit, bool bytes_limit) {
  if (recorder == nullptr || !recorder->active()) return;
  update_peaks(recorder);
  timing::SunSourceStatistics& block = *recorder->statistics();
  block.refused_before_proof += before_proof ? 1 : 0;
  block.pressure_on_records += records_limit ? 1 : 0;
  block.pressure_on_bytes += bytes_limit ? 1 : 0;
  block.records_pinned_outside += records_limit && entries_.size() < budget_->records.load() ? 1 : 0;
  block.bytes_pinned_outside += bytes_limit && held_bytes_ < budget_->bytes.load() ? 1 : 0;
}

}  // namespace vorla::vk::sun
