#pragma once
// The sun caster capture: draws the game's own caster geometry into sun
// depth images from the sun's point of view, on the IR consumer thread
// inside the renderer's frame recording. It replaces the renderer's targets
// for one render pass and always restores them before it returns; a refused
// capture leaves the game's rendering untouched.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/effects/sun/depth_diagnostic_batch.h"
#include "runtime/effects/sun/source_proof_cache.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/effects/sun/sun_vectors.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// One view of a capture: its casters, its sun view-projection and its
// rectangle inside the capture target (viewport and scissor).
struct PrimitiveRenderer::SunGeometryView {
  std::span<const DepthDiagnosticBatch> batches;
  Matrix8 matrix;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// What a capture drew; empty after a refusal.
struct PrimitiveRenderer::SunDepthImages {
  std::shared_ptr<ImageResource> receiver_plane;  // with receiver planes only
  std::shared_ptr<ImageResource> depth;
  std::shared_ptr<ImageResource> receiver_correction;  // when correction was drawn
  float origin[3] = {};  // the receiver local origin; zero without receiver planes
};

struct PrimitiveRenderer::SunCaptureRequest {
  std::span<const DepthDiagnosticBatch> batches;  // with no views only
  Matrix8 matrix;                                 // with no views only
  uint32_t width = 0;  // the capture target, 1 to 4096
  uint32_t height = 0;
  bool receiver_planes = false;
  bool sources_proven = false;     // the caller vouches for every batch's source
  bool half_texel_offset = false;  // shift every vertex by half a texel
  bool receiver_correction = false;
  std::span<const SunGeometryView> views;  // empty: one view over the whole target
  std::shared_ptr<ImageResource> target;   // a D32 image to draw into instead of the pass's own
  bool diagnostic = false;  // counts into the frame row's diagnostic block
  bool unbounded = false;   // lifts the per-view limits and the cross-frame memo
};

// The receiver outputs of a diagnostic readback.
struct PrimitiveRenderer::SunReceiverReadback {
  std::vector<float> planes;       // four per texel
  std::vector<float> corrections;  // four per texel
  bool want_correction = false;
  float origin[3] = {};
};

// The renderer's sun state for the session: the caster source state and
// its counters, the sun map pool and the live pass's counters.
struct PrimitiveRenderer::SunState {
  struct SourceCounters {
    uint64_t indices_validated = 0;
    uint64_t memo_hits = 0;
    sun::BendCounters bends;
    uint64_t correction_meshes_used = 0;
    uint64_t correction_refusals = 0;
    uint64_t correction_meshes_reused = 0;
    uint64_t cache_hits = 0;
    uint64_t cache_misses = 0;
    uint64_t cache_index_fetches = 0;
    uint64_t direct_validations = 0;
    uint64_t cache_evictions = 0;
    uint64_t cache_pressure_refusals = 0;
    uint64_t cache_allocation_failures = 0;
    uint64_t cache_budget_records = 0;
    uint64_t cache_budget_bytes = 0;
  };

  // Source work, instance fill and draw recording of the capture.
  timing::CpuTimer source_timer;
  timing::CpuTimer instance_timer;
  timing::CpuTimer draw_timer;
  SourceCounters counters;
  std::shared_ptr<sun::SunSourceProofCache> source_cache;
  bool source_cache_unavailable = false;  // creation failed once: never again this session
  SunMapPool maps;
  // The live pass: its call and diagnostic timers, and the refusals of
  // expanded work, whose log line is thinned to powers of two.
  timing::CpuTimer live_timer;
  timing::CpuTimer live_diagnostic_timer;
  uint64_t expanded_work_refusals = 0;
#if VORLA_TEST_SEAMS
  bool refuse_correction_image_for_testing = false;  // as if the correction image could not be made
#endif
};

}  // namespace vorla::vk
