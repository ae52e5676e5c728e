// Preparation of one caster batch: the checks that make it drawable, the
// proof that its indices read finite, sane positions inside the vertex
// bytes (remembered across frames by the pass's source memo and across the
// session by the source-proof cache), its joined indices, and its instance
// and native clip buffers.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/effects/sun/caster_bend.h"
#include "runtime/effects/sun/caster_geometry.h"
#include "runtime/effects/sun/sun_capture_internal.h"
#include "runtime/effects/sun/vertex_fetch.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/effects/sun/sun_limits.h"

namespace vorla::vk {
namespace {

using namespace sun_limits;

using Batch = PrimitiveRenderer::DepthDiagnosticBatch;
using Memo = PrimitiveRenderer::SunGpuPass::SunSourceMemo;

// Limits the joined indices of one whole capture, summed over its batches in joined_bytes_. At two
// bytes an index it holds 33554432 indices, eight times what kMaxJoinedIndices lets a single batch
// join.
constexpr uint64_t kJoinedByteBudget = 67108864;
constexpr uint64_t kMaxJoinedIndices = 4194304;
// One instance record: a 64-byte pose, 16 bytes of bend parameters and a 4-byte alpha scale.
// fill_instances writes these offsets by hand, so a change here must be made there and in the
// vertex layout that reads the buffer.
constexpr uint32_t kInstanceBytes = 84;
// Sizes both the descriptor pool and the count kept in clip_sets_, because each batch with native
// clips takes one set.
constexpr uint32_t kMaxClipSets = 1024;
constexpr uint64_t kCorrectionByteBudget = 67108864;
// The determinant must be strictly greater than this, which turns away flattened poses and also
// mirrored ones, whose determinant is negative.
constexpr double kMinCorrectionDeterminant = 1e-12;
constexpr double kMaxCorrectionInverse = 1000000.0;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// An empty list passes, so a batch without native clips needs no special case at the call.
bool finite_matrices(const std::vector<Matrix8>& matrices) {
  for (const Matrix8& matrix : matrices) {
    if (!std::all_of(std::begin(matrix.m), std::end(matrix.m), [](float v) { return std::isfinite(v); }))
      return false;
  }
  return true;
}

// The windows of a batch: its own, or its single window.
std::vector<sun::SourceWindow> windows_of(const Batch& batch) {
  // Callers can loop over windows without asking which kind of batch they have. The list is
  // returned by value, so a loop over it does not depend on the batch's own vector.
  if (!batch.windows.empty()) return batch.windows;
  return {sun::SourceWindow{batch.first_index, batch.index_count}};
}

// Null stands for both a missing buffer and one without a host mapping; the checks treat the two
// alike.
const uint8_t* host_bytes(const std::shared_ptr<PrimitiveRenderer::Buffer>& buffer) {
  return buffer ? static_cast<const uint8_t*>(buffer->mapped) : nullptr;
}

// A buffer's host copy; buffers stay far below 4 GiB, so the size fits a
// 32-bit process's span.
std::span<const uint8_t> host_span(const PrimitiveRenderer::Buffer& buffer) {
  return {static_cast<const uint8_t*>(buffer.mapped), static_cast<size_t>(buffer.logical_bytes)};
}

// The correction mesh's normals go through the inverse transpose of each
// pose, so only affine poses with a well-conditioned upper 3x3 part qualify.
bool correction_pose_usable(const Matrix8& pose) {
  // Elements 3, 7, 11 and 15 are the bottom row of a column-major matrix, which must be exactly 0,
  // 0, 0, 1 for the pose to be affine. The rest of the work is done in double, so that small
  // scales do not lose the determinant.
  const float* m = pose.m;
  if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f) return false;
  const auto at = [m](int row, int column) { return static_cast<double>(m[column * 4 + row]); };
  double cofactors[3][3];
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // Taking the next two rows and columns cyclically gives each cofactor its sign without a
      // separate factor. For row 0, column 1 the picks are rows 1, 2 and columns 2, 0, so the
      // product difference comes out already negated.
      const int r1 = (row + 1) % 3, r2 = (row + 2) % 3, c1 = (column + 1) % 3, c2 = (column + 2) % 3;
      cofactors[row][column] = at(r1, c1) * at(r2, c2) - at(r1, c2) * at(r2, c1);
    }
  }
  const double determinant = at(0, 0) * cofactors[0][0] + at(0, 1) * cofactors[0][1] + at(0, 2) * cofactors[0][2];
  if (!std::isfinite(determinant) || !(determinant > kMinCorrectionDeterminant)) return false;
  // A cofactor divided by the determinant is an element of the inverse transpose. The determinant
  // alone is not enough: a pose that scales by 1, 1 and 1e-7 has determinant 1e-7 and passes that
  // test, but its inverse holds 1e7 and is refused here.
  for (const auto& row : cofactors) {
    for (const double cofactor : row) {
      const double inverse = cofactor / determinant;
      if (!std::isfinite(inverse) || std::fabs(inverse) > kMaxCorrectionInverse) return false;
    }
  }
  return true;
}

// One unusable pose disqualifies the whole batch, since all its instances share one mesh. Bent
// batches never qualify, and the distance must lie above 0 and at most 1.
bool correction_qualifies(const Batch& batch) {
  return batch.bends.empty() && host_bytes(batch.normal_source) != nullptr &&
         std::isfinite(batch.correction_distance) && batch.correction_distance > 0.0f &&
         batch.correction_distance <= 1.0f &&
         std::all_of(batch.poses.begin(), batch.poses.end(), correction_pose_usable);
}

// A correction record still serves the batch when the geometry and the
// normals it was built from are the same.
bool same_correction_source(const PrimitiveRenderer::SunGpuPass::SunCorrectionMesh& record, const Batch& batch) {
  // A normal identity of zero means the normals cannot be recognised again, so such a mesh is
  // rebuilt each time. Poses and correction distance are not compared here because the mesh is
  // collected from source geometry alone; correction_qualifies tests them on every call.
  const Batch& saved = record.source;
  return record.valid && same_caster_source(saved, batch) && saved.topology == batch.topology &&
         batch.normal_identity != 0 && saved.normal_identity == batch.normal_identity &&
         saved.normal_source == batch.normal_source && saved.normal_offset == batch.normal_offset &&
         saved.normal_stride == batch.normal_stride;
}

}  // namespace

// Runs the steps for one batch in a fixed order: checks, source proof, then the buffers the draw
// will read. `number` is the batch's slot in the pass's per-batch records, which must already have
// an entry for it. Failures throw, so a returned batch is complete, though it may lack a
// correction mesh.
SunPreparedBatch PrimitiveRenderer::SunCapture::prepare_batch(const Batch& batch, uint32_t number,
                                                              bool sources_proven) {
  if (!batch.native_clips.empty() && batch.native_clips.size() != batch.poses.size())
    fail("Sun native clip count");
  if (!finite_matrices(batch.native_clips)) fail("Sun native clip nonfinite");
  // Only fill_instances uses this, to skip rewriting records that the slot's buffer already holds.
  // An unbounded capture never takes the shortcut, and a slot beyond the saved batches counts as
  // changed.
  const bool unchanged = !request_.unbounded && number < pass_->saved_batches.size() &&
                         same_caster_batch(pass_->saved_batches[number], batch);
  {
    TimedScope timed(state_->source_timer);
    // The checks run even when the caller vouches for the sources, because later steps index the
    // per-pose lists and read the mapped buffers on the strength of them. They must also come
    // before the proof, which reads those same bytes.
    check_batch(batch);
    if (!sources_proven) prove_source(batch, pass_->memos[number]);
  }
  SunPreparedBatch prepared;
  prepare_joined_indices(batch, number, prepared);
  if (correction_) prepare_correction_mesh(batch, number, prepared);
  fill_instances(batch, number, unchanged, prepared);
  // The slots in the pass may get other buffers later, while this frame's recorded draws still
  // refer to these ones, so the frame is handed its own hold. Joined indices and clip buffers are
  // retained in their own steps.
  r_.retain_in_frame(prepared.instances);
  r_.retain_in_frame(batch.vertex_buffer);
  r_.retain_in_frame(batch.index_buffer);
  prepare_clips(batch, number, prepared);
  if (prepared.mesh) {
    r_.retain_in_frame(prepared.mesh);
    r_.retain_in_frame(batch.normal_source);
  }
  return prepared;
}

void PrimitiveRenderer::SunCapture::check_batch(const Batch& batch) const {
  // Offsets are compared with the stride before they are subtracted from it, so the remainder
  // cannot wrap. A position needs 12 bytes inside the stride: with stride 32, offset 20 leaves
  // exactly 12 and passes, while offset 24 leaves 8 and fails.
  if (!host_bytes(batch.vertex_buffer) || !host_bytes(batch.index_buffer) || batch.poses.empty() ||
      batch.poses.size() > kMaxPoses || batch.position_offset > batch.stride ||
      batch.stride - batch.position_offset < 12 || batch.stride > 256 || batch.index_count == 0 || batch.cull < 1 ||
      batch.cull > 3 || (batch.topology != 4 && batch.topology != 5))
    fail("Sun diagnostic batch range");
  // Indices are 16 bits wide, and an odd last byte is dropped: 101 bytes hold 50 indices.
  const uint64_t index_capacity = batch.index_buffer->logical_bytes / 2;
  uint64_t counted = 0;
  for (const sun::SourceWindow& window : windows_of(batch)) {
    // The sum is formed in 64 bits so that a large first index plus a count cannot wrap to a small
    // number and pass. Topology 4 takes whole triples only, while topology 5 accepts a count of
    // three or more.
    if (window.count < 3 || (batch.topology == 4 && window.count % 3 != 0) ||
        uint64_t{window.first} + window.count > index_capacity)
      fail("Sun diagnostic source window");
    counted += window.count;
  }
  // Ties the window list to the batch's own range: the counts must add up to index_count and the
  // first window must begin at first_index. Windows of 6 and 9 indices therefore need an
  // index_count of 15.
  if (counted != batch.index_count || (!batch.windows.empty() && batch.windows.front().first != batch.first_index))
    fail("Sun diagnostic source count");
  if (batch.alpha_image) {
    // The alpha fields matter only with an image, so they are left unchecked without one. A scale
    // is required for each pose because fill_instances reads alpha_scales[i] for every instance,
    // and the two UV floats need 8 bytes inside the stride.
    if ((batch.alpha_function != 5 && batch.alpha_function != 7) || batch.alpha_conversion > 1 ||
        !std::isfinite(batch.alpha_reference) || batch.alpha_reference < 0.0f || batch.alpha_reference > 1.0f ||
        batch.alpha_scales.size() != batch.poses.size() || batch.uv_offset > batch.stride ||
        batch.stride - batch.uv_offset < 8)
      fail("Sun diagnostic alpha contract");
    if (!std::all_of(batch.alpha_scales.begin(), batch.alpha_scales.end(), [](float s) { return std::isfinite(s); }))
      fail("Sun diagnostic nonfinite alpha scale");
    const SamplerKey& key = batch.alpha_sampler;
    const bool border = key.address_u == 4 || key.address_v == 4;
    // The level count must match the image exactly, and both level indices must lie below it, so a
    // count of zero is refused as well. The border colour is tested only when an axis uses address
    // mode 4; otherwise its value is ignored.
    if (key.cube != 0 || key.depth_compare != 0 || key.level_count != batch.alpha_image->mip_levels ||
        key.min_level >= key.level_count || key.max_mip_level >= key.level_count || key.mag_filter < 1 ||
        key.mag_filter > 2 || key.min_filter < 1 || key.min_filter > 2 || key.mip_filter > 2 ||
        key.address_u < 1 || key.address_u > 4 || key.address_v < 1 || key.address_v > 4 ||
        !std::isfinite(key.lod_bias) || std::fabs(key.lod_bias) > r_.sampler_lod_bias_limit_ ||
        (border && key.border_color != 0 && key.border_color != 0xFF000000u && key.border_color != 0xFFFFFFFFu))
      fail("Sun diagnostic alpha sampler bounds");
  }
  // Either no bends or one per pose, since fill_instances picks bends[i] by pose index.
  if (!batch.bends.empty() && batch.bends.size() != batch.poses.size()) fail("Sun diagnostic bend count");
  for (const sun::BendParameters& bend : batch.bends) {
    if (!std::isfinite(bend.direction_x) || !std::isfinite(bend.direction_y) || !std::isfinite(bend.height_scale) ||
        !std::isfinite(bend.offset))
      fail("Sun diagnostic nonfinite bend");
  }
  if (!finite_matrices(batch.poses)) fail("Sun diagnostic nonfinite bent pose");
}

sun::SourceProofKey PrimitiveRenderer::SunCapture::source_key(const Batch& batch) const {
  sun::SourceProofKey key;
  key.session = r_.session_id_;
  key.source = batch.source;
  // A generation counts only when the buffer belongs to the current session. Otherwise it becomes
  // zero, which tells prove_source to recognise the buffer by its pointer instead.
  key.vertex_generation = batch.vertex_buffer->session == r_.session_id_ ? batch.vertex_buffer->generation : 0;
  key.vertex_identity_a = batch.vertex_identity_a;
  key.vertex_identity_b = batch.vertex_identity_b;
  key.vertex_bytes = batch.vertex_buffer->logical_bytes;
  key.index_generation = batch.index_buffer->session == r_.session_id_ ? batch.index_buffer->generation : 0;
  key.index_identity_a = batch.index_identity_a;
  key.index_identity_b = batch.index_identity_b;
  key.index_bytes = batch.index_buffer->logical_bytes;
  key.stride = batch.stride;
  key.vertex_start = batch.vertex_start;
  key.position_offset = batch.position_offset;
  key.uv_offset = batch.uv_offset;
  // These two describe the whole batch and serve the memo; prove_with_cache overwrites them in a
  // copy of the key for each window.
  key.first_index = batch.first_index;
  key.index_count = batch.index_count;
  key.base_vertex = batch.base_vertex;
  key.topology = batch.topology;
  key.index_size = 2;
  key.mode = batch.bends.empty() ? 0 : 1;
  key.has_uv = batch.alpha_image ? 1 : 0;
  key.flags = batch.source_flags;
  return key;
}

// Tries the cheapest proof first: the slot's memo from an earlier frame, then the session cache,
// then a walk over every index. Whichever succeeds, the result ends up in the memo for the next
// call. A source that fails throws from here.
void PrimitiveRenderer::SunCapture::prove_source(const Batch& batch, Memo& memo) {
  const sun::SourceProofKey key = source_key(batch);
  timing::SunSourceStatistics* block = recorder_.statistics();
  {
    timing::SunSourcePhase phase(&recorder_, timing::kSunPhaseSourceMemo);
    // With a generation the key alone tells whether the buffer is still the same. Without one, the
    // memo must hold the very same buffer; because it keeps a reference, that address cannot have
    // been reused by a new buffer.
    const bool kept_vertices = key.vertex_generation != 0 || memo.vertex_buffer == batch.vertex_buffer;
    const bool kept_indices = key.index_generation != 0 || memo.index_buffer == batch.index_buffer;
    const bool identified = batch.vertex_identity_b != 0 && batch.index_identity_b != 0;
    if (memo.valid && identified && memo.key == key && memo.windows == batch.windows && kept_vertices &&
        kept_indices) {
      ++state_->counters.memo_hits;
      if (block != nullptr) ++block->memo_hits;
      // The geometry is proven already, so changed bends are tested against the remembered
      // records, positions and summary without reading the indices again. Sizes are compared
      // before the bytes so that memcmp stays inside both arrays. The new bends are stored after
      // the proof returns, so a throw does not mark them as proven.
      if (!batch.bends.empty() && (memo.bends.size() != batch.bends.size() ||
                                   std::memcmp(memo.bends.data(), batch.bends.data(),
                                               batch.bends.size() * sizeof(sun::BendParameters)) != 0)) {
        sun::CasterBendRequest bend{&recorder_, &state_->counters.bends, batch.bends, memo.records, &memo.positions,
                                    &memo.summary};
        sun::prove_caster_bend(bend);
        memo.bends = batch.bends;
      }
      return;
    }
    // Sorts the miss under the first cause that applies, so the order of the tests decides which
    // counter rises when several things changed. What reaches the last branch is a key difference
    // not tested above, such as uv_offset, mode or has_uv. The memo must still hold its old
    // contents here.
    if (block != nullptr) {
      const sun::SourceProofKey& old = memo.key;
      if (!memo.valid) {
        ++block->memo_empty;
      } else if (!identified || old.vertex_identity_b != key.vertex_identity_b ||
                 old.index_identity_b != key.index_identity_b || old.vertex_bytes != key.vertex_bytes ||
                 old.index_bytes != key.index_bytes) {
        ++block->memo_unidentified;
      } else if (old.session != key.session || old.source != key.source ||
                 old.vertex_generation != key.vertex_generation || old.index_generation != key.index_generation ||
                 old.vertex_identity_a != key.vertex_identity_a || old.index_identity_a != key.index_identity_a ||
                 !kept_vertices || !kept_indices) {
        ++block->memo_identity_changed;
      } else if (old.stride != key.stride || old.vertex_start != key.vertex_start ||
                 old.position_offset != key.position_offset || old.first_index != key.first_index ||
                 old.index_count != key.index_count || old.base_vertex != key.base_vertex ||
                 old.topology != key.topology || old.index_size != key.index_size || old.flags != key.flags) {
        ++block->memo_layout_changed;
      } else if (memo.windows != batch.windows) {
        ++block->memo_windows_changed;
      } else {
        ++block->memo_other_changed;
      }
    }
    // Cleared before the new proof starts, so a throw below leaves an invalid memo and the next
    // attempt proves the source from the beginning.
    memo = Memo{};
  }

  bool cached = false;
  // Once the cache has run out of room, the latch sends later batches straight to the direct proof
  // instead of asking again. An invalid key also skips the cache, but is not counted as pressure.
  if (pressure_latch_ || !sun::source_proof_key_valid(key)) {
    if (pressure_latch_ && block != nullptr) block->windows_skipped_under_pressure += windows_of(batch).size();
  } else {
    cached = prove_with_cache(batch, key, memo);
  }
  if (!cached) prove_directly(batch, memo);
  // The bend proof works from either source: cache records after a cached proof, or the sorted
  // positions and summary that prove_directly leaves for bent batches.
  if (!batch.bends.empty()) {
    sun::CasterBendRequest bend{&recorder_, &state_->counters.bends, batch.bends, memo.records, &memo.positions,
                                &memo.summary};
    sun::prove_caster_bend(bend);
  }
  memo.key = key;
  memo.windows = batch.windows;
  memo.bends = batch.bends;
  // The buffer is held only when its generation is zero and its pointer is needed for recognition.
  // Otherwise the memo does not keep it alive.
  memo.vertex_buffer = key.vertex_generation == 0 ? batch.vertex_buffer : nullptr;
  memo.index_buffer = key.index_generation == 0 ? batch.index_buffer : nullptr;
  // Set last, after all proofs have passed, because prove_source trusts the other fields once this
  // is true.
  memo.valid = true;
}

// Gets one cache record per window and returns true only when all windows have one. False is not a
// verdict on the source; it makes prove_source fall back to prove_directly.
bool PrimitiveRenderer::SunCapture::prove_with_cache(const Batch& batch, const sun::SourceProofKey& key, Memo& memo) {
  timing::SunSourcePhase phase(&recorder_, timing::kSunPhaseCacheLookup);
  timing::SunSourceStatistics* block = recorder_.statistics();
  SunState::SourceCounters& counters = state_->counters;
  // The cache is made on first use. A failed allocation sets the flag, so it is not attempted for
  // every later batch, and the session goes on with direct proofs.
  if (!state_->source_cache && !state_->source_cache_unavailable) {
    try {
      state_->source_cache = std::make_shared<sun::SunSourceProofCache>(
          sun::SunSourceProofCache::kMaxRecords, sun::SunSourceProofCache::kMaxBytes, &sun::hash_source_proof_key);
    } catch (const std::bad_alloc&) {
      state_->source_cache_unavailable = true;
      ++counters.cache_allocation_failures;
      if (block != nullptr) ++block->cache_allocation_failures;
      log_message(LogLevel::Debug, "Sun source proof cache allocation unavailable: session=%llu; original validator retained",
                  ull(r_.session_id_));
    }
  }
  sun::SunSourceProofCache* cache = state_->source_cache.get();
  if (cache == nullptr) return false;

  const std::vector<sun::SourceWindow> windows = windows_of(batch);
  const sun::SourceProofBytes bytes{host_bytes(batch.vertex_buffer),
                                    static_cast<uint32_t>(batch.vertex_buffer->logical_bytes),
                                    host_bytes(batch.index_buffer),
                                    static_cast<uint32_t>(batch.index_buffer->logical_bytes)};
  bool all = true;
  for (size_t w = 0; w < windows.size(); ++w) {
    // Each window is looked up under its own range, so its record does not depend on which other
    // windows the batch lists.
    sun::SourceProofKey window_key = key;
    window_key.first_index = windows[w].first;
    window_key.index_count = windows[w].count;
    // This has to be a copy: the cache's totals run on across calls, and the share of this lookup
    // is the difference between the two readings.
    const sun::SunSourceProofCache::Statistics before = cache->statistics();
    sun::SourceProofResult result;
    try {
      result = cache->get(window_key, bytes, recorder_.active() ? &recorder_ : nullptr);
    } catch (const std::exception&) {
      // An exception from the lookup is absorbed as an allocation failure, since the direct proof
      // can still decide the batch.
      ++counters.cache_allocation_failures;
      if (block != nullptr) ++block->cache_allocation_failures;
      pressure_latch_ = true;
      all = false;
      break;
    }
    const sun::SunSourceProofCache::Statistics& after = cache->statistics();
    counters.cache_hits += after.hits - before.hits;
    counters.cache_misses += after.misses - before.misses;
    counters.cache_index_fetches += after.index_fetches - before.index_fetches;
    counters.indices_validated += after.index_fetches - before.index_fetches;
    counters.cache_evictions += after.evictions - before.evictions;
    counters.cache_pressure_refusals += after.pressure_refusals - before.pressure_refusals;
    counters.cache_allocation_failures += after.allocation_failures - before.allocation_failures;
    if (result.record) {
      memo.records.push_back(std::move(result.record));
      continue;
    }
    all = false;
    // Only lack of room sets the latch. Any other refusal ends the cached attempt for this batch
    // alone, and prove_directly then decides whether the source stands.
    if (result.status == sun::SourceProofStatus::Pressure ||
        result.status == sun::SourceProofStatus::AllocationFailed) {
      pressure_latch_ = true;
      // Counts the windows after the refused one. With five windows and a refusal at w = 1, three
      // were skipped.
      if (block != nullptr) block->windows_skipped_under_pressure += windows.size() - w - 1;
      const uint64_t refusals = counters.cache_pressure_refusals + counters.cache_allocation_failures;
      // Thins the log to totals that are powers of two: 1, 2, 4, 8 and so on.
      if (std::has_single_bit(refusals)) {
        log_message(LogLevel::Debug,
                    "Sun source proof cache pressure: session=%llu refusals=%llu; original validator retained",
                    ull(r_.session_id_), ull(refusals));
      }
    }
    break;
  }
  counters.cache_budget_records = cache->budget()->records.load();
  counters.cache_budget_bytes = cache->budget()->bytes.load();
  // Drops the records of a partial success, because the direct proof starts over with every window
  // and the bend proof must not be given a mixture.
  if (!all) memo.records.clear();
  return all;
}

// Proves every index of every window against the bytes; the messages say
// which rule the source broke.
void PrimitiveRenderer::SunCapture::prove_directly(const Batch& batch, Memo& memo) {
  timing::SunSourcePhase phase(&recorder_, timing::kSunPhaseDirectValidation);
  ++state_->counters.direct_validations;
  if (timing::SunSourceStatistics* block = recorder_.statistics()) ++block->direct_validations;
  memo.records.clear();
  const uint8_t* vertices = host_bytes(batch.vertex_buffer);
  const uint8_t* indices = host_bytes(batch.index_buffer);
  const uint64_t vertex_length = batch.vertex_buffer->logical_bytes;
  const uint64_t index_length = batch.index_buffer->logical_bytes;
  const bool bent = !batch.bends.empty();
  for (const sun::SourceWindow& window : windows_of(batch)) {
    for (uint32_t i = 0; i < window.count; ++i) {
      ++state_->counters.indices_validated;
      const uint64_t position = uint64_t{window.first} + i;
      if (position >= index_length / 2) fail("Sun diagnostic source window");
      // Signed 64-bit arithmetic keeps a negative base vertex meaningful: base -10 with index 4
      // gives -6, not a huge unsigned number, and attribute_byte_offset receives it as such for
      // the range test.
      const int64_t vertex = int64_t{batch.base_vertex} + sun::read_index_at(indices, position);
      uint64_t offset = 0;
      if (!sun::attribute_byte_offset(vertex_length, uint64_t{batch.vertex_start} + batch.position_offset,
                                      batch.stride, vertex, 12, offset))
        fail("Sun diagnostic vertex fetch range");
      // UVs are proven only when an alpha image will be sampled with them; has_uv in the key keeps
      // such a proof apart from one made without UVs.
      if (batch.alpha_image) {
        uint64_t uv = 0;
        if (!sun::attribute_byte_offset(vertex_length, uint64_t{batch.vertex_start} + batch.uv_offset, batch.stride,
                                        vertex, 8, uv))
          fail("Sun diagnostic alpha UV range");
        if (!std::isfinite(sun::read_float_at(vertices, uv)) || !std::isfinite(sun::read_float_at(vertices, uv + 4)))
          fail("Sun diagnostic nonfinite alpha UV");
      }
      const sun::Float3 p{sun::read_float_at(vertices, offset), sun::read_float_at(vertices, offset + 4),
                          sun::read_float_at(vertices, offset + 8)};
      // The limit is strict, so a coordinate equal to kMaxCasterCoordinate is refused too.
      for (const float c : p) {
        if (!std::isfinite(c) || !(std::fabs(static_cast<double>(c)) < sun::kMaxCasterCoordinate))
          fail("Sun diagnostic invalid local position");
      }
      if (bent) memo.positions.push_back(p);
    }
  }
  // Needed only for bent batches. The result stays in the memo, which lets a later frame with new
  // bends skip the index walk.
  if (bent) {
    timing::SunSourcePhase sorting(&recorder_, timing::kSunPhaseSorting);
    sun::sort_unique_positions(memo.positions);
    memo.summary = sun::summarize_positions(memo.positions);
  }
}

void PrimitiveRenderer::SunCapture::prepare_joined_indices(const Batch& batch, uint32_t number,
                                                           SunPreparedBatch& prepared) {
  timing::SunSourcePhase phase(&recorder_, timing::kSunPhaseJoinedIndices);
  SunGpuPass::SunJoinedIndices& record = pass_->joined[number];
  // A batch with a single window draws from its own index buffer. Clearing the slot releases
  // joined indices left by an earlier batch, and prepared.joined stays empty to tell the draw.
  if (batch.windows.empty()) {
    record = SunGpuPass::SunJoinedIndices{};
    return;
  }
  const uint64_t total = sun::count_window_indices(batch.windows, batch.topology);
  // Reused buffers count as well, so the budget covers everything the capture draws and not just
  // new work. By this check alone, eight batches of 4194304 indices fill it exactly and pass; one
  // more index would fail.
  joined_bytes_ += total * 2;
  if (joined_bytes_ > kJoinedByteBudget) fail("Sun joined index cache budget");
  // The slot's buffer is kept while topology and source match. If joining fails, the old record is
  // untouched; if the buffer cannot be created, the null pointer forces a rebuild next time.
  if (!(record.buffer && record.source.topology == batch.topology && same_caster_source(record.source, batch))) {
    std::vector<uint16_t> joined;
    if (!sun::join_window_indices(host_span(*batch.index_buffer), batch.windows, batch.topology, joined, kMaxJoinedIndices))
      fail("Sun joined source windows");
    record.buffer = r_.create_resident_buffer(static_cast<uint32_t>(joined.size() * 2), kMaxBufferBytes);
    if (!record.buffer) fail("Sun joined index buffer");
    std::memcpy(record.buffer->mapped, joined.data(), joined.size() * 2);
    record.count = static_cast<uint32_t>(total);
    record.source = batch;
    record.valid = true;
  }
  r_.retain_in_frame(record.buffer);
  prepared.joined = record.buffer;
  prepared.joined_count = record.count;
}

// Correction is optional, so every failure here leaves the batch without a mesh instead of
// throwing, unlike the joined indices, without which it could not be drawn.
void PrimitiveRenderer::SunCapture::prepare_correction_mesh(const Batch& batch, uint32_t number,
                                                            SunPreparedBatch& prepared) {
  timing::SunSourcePhase phase(&recorder_, timing::kSunPhaseCorrection);
  SunGpuPass::SunCorrectionMesh& record = pass_->corrections[number];
  SunState::SourceCounters& counters = state_->counters;
  if (!correction_qualifies(batch)) {
    record = SunGpuPass::SunCorrectionMesh{};
    // A batch that brought no normals never asked for correction, so it is not counted as refused.
    if (batch.normal_source) ++counters.correction_refusals;
    return;
  }
  if (same_correction_source(record, batch)) {
    ++counters.correction_meshes_reused;
  } else {
    build_correction_mesh(batch, record);
  }
  if (!record.buffer || record.count == 0) return;
  const uint64_t bytes = uint64_t{record.count} * sizeof(sun::CasterVertex);
  // Only meshes that are really used are charged. One that would pass the budget is dropped from
  // its slot, and later, smaller meshes may still fit.
  if (correction_bytes_ + bytes > kCorrectionByteBudget) {
    record = SunGpuPass::SunCorrectionMesh{};
    ++counters.correction_refusals;
    return;
  }
  correction_bytes_ += bytes;
  ++counters.correction_meshes_used;
  prepared.mesh = record.buffer;
  prepared.mesh_count = record.count;
}

// A mesh that cannot be built leaves a valid record without a buffer, so
// the same source is not collected again; the batch draws uncorrected.
void PrimitiveRenderer::SunCapture::build_correction_mesh(const Batch& batch,
                                                          SunGpuPass::SunCorrectionMesh& record) {
  record = SunGpuPass::SunCorrectionMesh{};
  sun::CasterSourceView view;
  view.vertices = host_span(*batch.vertex_buffer);
  view.indices = host_span(*batch.index_buffer);
  view.normals = host_span(*batch.normal_source);
  view.stride = batch.stride;
  view.vertex_start = batch.vertex_start;
  view.position_offset = batch.position_offset;
  view.uv_offset = batch.uv_offset;
  view.normal_stride = batch.normal_stride;
  view.normal_offset = batch.normal_offset;
  view.topology = batch.topology;
  view.base_vertex = batch.base_vertex;
  view.has_uv = batch.alpha_image != nullptr;
  std::vector<sun::CasterVertex> vertices;
  std::vector<sun::CasterVertex> window_vertices;
  bool collected = true;
  for (const sun::SourceWindow& window : windows_of(batch)) {
    // Charges the windows collected so far on top of the meshes already used by this capture. The
    // test against the budget comes first, so the subtraction that gives the remaining room cannot
    // wrap: 60 MiB used leaves 4 MiB for the next window.
    const uint64_t used = vertices.size() * sizeof(sun::CasterVertex) + correction_bytes_;
    view.first_index = window.first;
    view.index_count = window.count;
    if (used > kCorrectionByteBudget ||
        !sun::collect_caster_triangles(view, window_vertices, kCorrectionByteBudget - used)) {
      collected = false;
      break;
    }
    vertices.insert(vertices.end(), window_vertices.begin(), window_vertices.end());
  }
  // A mesh covering only some windows is never uploaded, because parts of the caster would be
  // missing from the correction.
  if (collected && !vertices.empty()) {
    const uint64_t bytes = vertices.size() * sizeof(sun::CasterVertex);
    record.buffer = r_.create_resident_buffer(static_cast<uint32_t>(bytes), kMaxBufferBytes);
    if (record.buffer) {
      std::memcpy(record.buffer->mapped, vertices.data(), bytes);
      record.count = static_cast<uint32_t>(vertices.size());
    }
  }
  record.source = batch;
  record.valid = true;
}

void PrimitiveRenderer::SunCapture::fill_instances(const Batch& batch, uint32_t number, bool unchanged,
                                                   SunPreparedBatch& prepared) {
  TimedScope timed(state_->instance_timer);
  std::shared_ptr<Buffer>& buffer = pass_->instance_buffers[number];
  const uint32_t bytes = static_cast<uint32_t>(batch.poses.size() * kInstanceBytes);
  bool fresh = false;
  // The buffer grows but does not shrink. After 10 poses it needs 840 bytes; 8 poses need 672 and
  // reuse it, while 11 need 924 and get a new one.
  if (!buffer || buffer->logical_bytes < bytes) {
    buffer = r_.create_resident_buffer(bytes, kMaxBufferBytes);
    if (!buffer) fail("Sun instance buffer");
    fresh = true;
  }
  // A new buffer holds no records yet, so it is filled even when the batch itself has not changed.
  if (!unchanged || fresh) {
    auto* out = static_cast<uint8_t*>(buffer->mapped);
    // Each record is written whole, with default bend parameters for an unbent batch and a scale
    // of 1 without an alpha image. The third record starts at byte 168, with its bend at 232 and
    // its scale at 248.
    for (size_t i = 0; i < batch.poses.size(); ++i) {
      uint8_t* record = out + i * kInstanceBytes;
      std::memcpy(record, batch.poses[i].m, 64);
      const sun::BendParameters bend = batch.bends.empty() ? sun::BendParameters{} : batch.bends[i];
      std::memcpy(record + 64, &bend, 16);
      const float scale = batch.alpha_image ? batch.alpha_scales[i] : 1.0f;
      std::memcpy(record + 80, &scale, 4);
    }
  }
  prepared.instances = buffer;
}

void PrimitiveRenderer::SunCapture::prepare_clips(const Batch& batch, uint32_t number, SunPreparedBatch& prepared) {
  std::shared_ptr<Buffer>& buffer = pass_->clip_buffers[number];
  // Without clips the slot gives up its buffer and prepared.clip_set stays null, which marks the
  // batch as unclipped.
  if (batch.native_clips.empty()) {
    buffer.reset();
    return;
  }
  const uint32_t bytes = static_cast<uint32_t>(batch.native_clips.size() * sizeof(Matrix8));
  if (!buffer || buffer->logical_bytes < bytes) {
    buffer = r_.allocate_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, BufferHostAccess::Upload, false);
    if (!buffer) fail("Sun native clip buffer");
  }
  // Clips are copied on every call, whether or not the batch changed.
  std::memcpy(buffer->mapped, batch.native_clips.data(), bytes);
  r_.retain_in_frame(buffer);
  const VulkanDispatch& api = r_.api_;
  // The pool is created by the first clipped batch and then stays with the pass. clip_sets_
  // belongs to this capture, so sets from earlier captures must be back in the pool before this
  // one allocates.
  if (pass_->clip_pool == VK_NULL_HANDLE) {
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kMaxClipSets};
    auto info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    info.maxSets = kMaxClipSets;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    throw_if_failed(api.vkCreateDescriptorPool(r_.device_, &info, nullptr, &pass_->clip_pool), "Sun native clip pool");
  }
  // Stops at the pool's size with a named failure instead of asking the driver for a set beyond
  // it.
  if (clip_sets_ == kMaxClipSets) fail("Sun native clip set");
  auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = pass_->clip_pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &pass_->clip_set_layout;
  throw_if_failed(api.vkAllocateDescriptorSets(r_.device_, &allocate, &prepared.clip_set), "Sun native clip set");
  ++clip_sets_;
  // The range covers this batch's matrices only, not the whole buffer, which may be larger and
  // still hold clips from an earlier batch behind them.
  const VkDescriptorBufferInfo info{buffer->handle, 0, bytes};
  auto write = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
  write.dstSet = prepared.clip_set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &info;
  // The set must be written before the draw binds it. The driver reads the local structures during
  // this call, so they need not outlive it.
  api.vkUpdateDescriptorSets(r_.device_, 1, &write, 0, nullptr);
}

}  // namespace vorla::vk
