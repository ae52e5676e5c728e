#pragma once
// The sun map pool: turns one sun map request into a published map context
// holding the depth maps of one to four cascades, drawn from the game's own
// caster geometry. The depth images live in at most two storages that are
// reused once nobody else holds them, so a steady scene draws into the same
// two sets of images frame after frame. A request publishes a complete
// context or nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/effects/sun/depth_diagnostic_batch.h"
#include "runtime/effects/sun/sun_map_layout.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// One cascade of a request; the batches are not kept.
struct SunMapCascade {
  std::span<const PrimitiveRenderer::DepthDiagnosticBatch> batches;
  float light_matrix[16] = {};  // world to light space; last column 0, 0, 0, 1
  uint32_t resolution = 0;      // 1 to 4096
  float near_depth = 0.0f;
  float far_depth = 0.0f;
  float blend_begin = 0.0f;
  float blend_end = 0.0f;
};

// The published depth maps of one to four cascades drawn from their
// casters (PrimitiveRenderer::acquire_sun_maps, empty on a refusal), kept
// alive until a frame slot retires by PrimitiveRenderer::retain_effect_context.
struct PrimitiveRenderer::SunMapContext {
#if VORLA_TEST_SEAMS
  // Copies the depths of a D32 pool image to the host; waits for the GPU.
  static std::vector<float> read_depth_for_testing(PrimitiveRenderer& renderer,
                                                   const std::shared_ptr<ImageResource>& image);
#endif

  struct Storage {
    sun::SunMapLayout layout;
    std::array<std::shared_ptr<ImageResource>, 4> images;  // one atlas shared by every cascade, or one each
  };

  std::shared_ptr<Storage> storage;
  std::array<SunMapCascade, 4> cascades{};  // copies without their batches
  sun::SunMapLayout layout;
  uint64_t session = 0;
  uint64_t generation = 0;  // non-zero once published
  uint64_t receiver_request_id = 0;
  uint64_t receiver_identity = 0;
  uint64_t instance_total = 0;
  uint64_t expanded_index_total = 0;
  uint64_t index_total = 0;
  uint32_t unbounded = 0;
  uint32_t batch_total = 0;
};

// The pool and its counters, part of the renderer's sun state.
struct SunMapPool {
  static constexpr size_t kCapacity = 2;
  std::vector<std::shared_ptr<PrimitiveRenderer::SunMapContext::Storage>> storages;
  uint64_t generation = 0;
  uint64_t storages_created = 0;
  uint64_t storages_reused = 0;
  uint64_t busy_refusals = 0;
  uint64_t contexts_published = 0;
};

}  // namespace vorla::vk
