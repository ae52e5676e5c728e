/*
 * Gathers the renderer's running totals into one snapshot by value, and keeps the buffer upload
 * totals that the snapshot then reports.
 */
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

RendererCounters PrimitiveRenderer::counters() const {
  RendererCounters c;
  // These lists fill the structs by position, so their order must follow the field order in
  // renderer_counters.h; swapping two 64-bit totals would still compile. The leading 1 is
  // `present`.
  c.completion = {1,
                  completions_recorded_,
                  completions_coalesced_,
                  completion_polls_,
                  completion_flush_submissions_,
                  completion_retired_markers_,
                  completion_peak_batch_markers_,
                  presents_};
  c.occlusion = {1,
                 occlusion_begins_,
                 occlusion_ends_,
                 occlusion_segments_,
                 occlusion_pools_,
                 occlusion_readbacks_,
                 occlusion_results_,
                 occlusion_rollovers_,
                 occlusion_peak_records_};
  c.uploads = {1, buffer_renames_, buffer_no_overwrite_, buffer_discard_reuse_, buffer_preserved_bytes_};
  c.staging = {1, staging_allocations_, staging_reuse_hits_, staging_overflow_allocations_, staging_reserved_bytes_};
  c.textures = {1, sampler_creates_, sampler_hits_, sampler_evictions_, descriptor_creates_, descriptor_hits_,
                texture_rollovers_};
  // The pipeline cache size is its current value, not a running total.
  c.pipelines = {1, legacy_pipelines_.size(), legacy_pipeline_creates_, legacy_pipeline_evictions_, legacy_cache_peak_,
                 legacy_batch_peak_};
  return c;
}

// One write can count twice: policy 2 with a replacement raises both totals, while policy 1 with a
// replacement raises only buffer_renames_.
void PrimitiveRenderer::count_buffer_upload(bool replaced, uint8_t write_policy, uint64_t preserved_bytes) {
  if (replaced) ++buffer_renames_;
  if (write_policy == 2) ++buffer_no_overwrite_;
  if (write_policy == 1 && !replaced) ++buffer_discard_reuse_;
  buffer_preserved_bytes_ += preserved_bytes;
}

}  // namespace vorla::vk
