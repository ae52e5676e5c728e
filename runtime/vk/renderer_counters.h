#pragma once
// The renderer's running counters, grouped as the diagnostics snapshot
// copies them. A group's `present` byte is 1 when the group was filled.

#include <cstdint>

namespace vorla::vk {

struct CompletionCounters {
  std::uint8_t present = 0;
  std::uint64_t recorded = 0;
  std::uint64_t coalesced = 0;
  std::uint64_t polls = 0;
  std::uint64_t flush_submissions = 0;
  std::uint64_t retired_markers = 0;
  std::uint64_t peak_batch_markers = 0;
  std::uint64_t presents = 0;
};

struct OcclusionCounters {
  std::uint8_t present = 0;
  std::uint64_t begins = 0;
  std::uint64_t ends = 0;
  std::uint64_t segments = 0;
  std::uint64_t pools = 0;
  std::uint64_t readbacks = 0;
  std::uint64_t results = 0;
  std::uint64_t rollovers = 0;
  std::uint64_t peak_records = 0;
};

// The back end's writes to resident buffers.
struct UploadCounters {
  std::uint8_t present = 0;
  std::uint64_t buffer_replacements = 0;
  std::uint64_t in_place_writes = 0;      // write policy 2
  std::uint64_t in_place_discards = 0;    // policy 1 that needed no replacement
  std::uint64_t preserved_bytes = 0;      // copied into replacements of policy 0
};

struct StagingCounters {
  std::uint8_t present = 0;
  std::uint64_t allocations = 0;
  std::uint64_t reuse_hits = 0;
  std::uint64_t overflow_allocations = 0;
  std::uint64_t reserved_bytes = 0;
};

struct TextureBindingCounters {
  std::uint8_t present = 0;
  std::uint64_t sampler_creates = 0;
  std::uint64_t sampler_hits = 0;
  std::uint64_t sampler_evictions = 0;
  std::uint64_t descriptor_creates = 0;
  std::uint64_t descriptor_hits = 0;
  std::uint64_t rollovers = 0;
};

struct PipelineCounters {
  std::uint8_t present = 0;
  std::uint64_t cached = 0;
  std::uint64_t creates = 0;
  std::uint64_t evictions = 0;
  std::uint64_t cache_peak = 0;
  std::uint64_t batch_peak = 0;
};

struct RendererCounters {
  CompletionCounters completion;
  OcclusionCounters occlusion;
  UploadCounters uploads;
  StagingCounters staging;
  TextureBindingCounters textures;
  PipelineCounters pipelines;
};

}  // namespace vorla::vk
