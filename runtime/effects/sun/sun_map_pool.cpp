/*
 * Draws the depth maps of one to four cascades into pooled images and publishes them as a context
 * that later passes can hold. A request is validated and planned before a frame is opened; then a
 * free storage is reused or made, the casters are drawn, and the images are moved to a readable
 * layout. The generation is set last, so a context with generation 0 was never finished. Reference
 * counts decide reuse: a storage stays out of reach while any context still holds it.
 */
#include "runtime/effects/sun/sun_map_pool.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/effects/sun/caster_geometry.h"
#include "runtime/effects/sun/sun_capture_internal.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/effects/sun/sun_math.h"
#include "runtime/effects/sun/sun_limits.h"

namespace vorla::vk {
namespace {

using namespace sun_limits;

using Cascade = SunMapCascade;
using MapStorage = PrimitiveRenderer::SunMapContext::Storage;

constexpr size_t kMaxCascadeBatches = 1024;

// Accepts only finite, affine, invertible matrices. Elements 3, 7, 11 and 15 must be exactly 0, 0,
// 0 and 1, which rules out a perspective divide.
bool light_matrix_usable(const float (&m)[16]) {
  if (!std::all_of(std::begin(m), std::end(m), [](float v) { return std::isfinite(v); })) return false;
  if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f) return false;
  sun::Matrix4f matrix{};
  std::copy(std::begin(m), std::end(m), matrix.begin());
  sun::Matrix4f inverse{};
  return sun::invert_float_matrix(matrix, inverse);
}

// Consecutive cascades must meet, within a tolerance that grows with
// distance, and each hands over inside its successor.
bool cascade_ranges_usable(const Cascade* cascades, uint32_t count) {
  // A single cascade has no neighbour to hand over to, so its ranges are not examined at all.
  if (count < 2) return true;
  for (uint32_t v = 0; v < count; ++v) {
    const Cascade& c = cascades[v];
    for (const float value : {c.near_depth, c.far_depth, c.blend_begin, c.blend_end}) {
      if (!std::isfinite(value)) return false;
    }
    // Written as a negated conjunction over near < far and near <= blend begin <= far <= blend
    // end.
    if (!(c.near_depth > 0.0f && c.near_depth < c.far_depth && c.near_depth <= c.blend_begin &&
          c.blend_begin <= c.far_depth && c.far_depth <= c.blend_end))
      return false;
    if (v > 0) {
      const double gap = std::fabs(static_cast<double>(c.near_depth) - cascades[v - 1].far_depth);
      // The tolerance is 0.00001 of the near depth but at least 0.0001, with the crossover at
      // depth 10. At 100 it is 0.001; at 5 the floor applies.
      if (gap > std::max(static_cast<double>(c.near_depth) * 1e-5, 1e-4)) return false;
    }
    // The blend may run past this cascade's far depth but not past the next one's, or no map would
    // cover its end.
    if (v + 1 < count && c.blend_end > cascades[v + 1].far_depth) return false;
  }
  return true;
}

}  // namespace

// Returns an empty pointer on any refusal. Cheap checks come first, so a bad request neither opens
// a frame nor touches the pool.
std::shared_ptr<PrimitiveRenderer::SunMapContext> PrimitiveRenderer::acquire_sun_maps(const SunMapRequest& request) {
  PrimitiveRenderer& r = *this;
  const SunMapCascade* cascades = request.cascades;
  const uint32_t count = request.count;
  const bool unbounded = request.unbounded;
  if (!r.ready_ || !r.sun_enabled() || cascades == nullptr || count < 1 || count > 4) return {};
  if (!r.sun_state_) r.sun_state_ = std::make_shared<SunState>();
  SunMapPool& pool = r.sun_state_->maps;
  try {
    auto context = std::make_shared<SunMapContext>();
    context->unbounded = unbounded ? 1 : 0;
    if (!cascade_ranges_usable(cascades, count)) return {};
    uint32_t sizes[4] = {};
    for (uint32_t v = 0; v < count; ++v) {
      const SunMapCascade& cascade = cascades[v];
      if (!unbounded && cascade.batches.size() > kMaxCascadeBatches) return {};
      if (!light_matrix_usable(cascade.light_matrix)) return {};
      uint64_t indices = 0;
      for (const DepthDiagnosticBatch& batch : cascade.batches) {
        // These limits for a single batch hold even for unbounded requests; the cascade totals do
        // not.
        if (batch.poses.size() > kMaxPoses || batch.index_count > kMaxIndices) return {};
        context->instance_total += batch.poses.size();
        // A batch of 3000 indices with 10 poses adds 10 instances and 30,000 expanded indices, but
        // only 3000 to the plain index count.
        context->expanded_index_total += batch.poses.size() * uint64_t{batch.index_count};
        indices += batch.index_count;
      }
      if (!unbounded && indices > kMaxIndices) return {};
      context->index_total += indices;
      context->batch_total += static_cast<uint32_t>(cascade.batches.size());
      context->cascades[v] = cascade;
      // The context outlives this call, so it keeps the cascade's parameters without its batches.
      // Drawing below reads the batches from the request instead.
      context->cascades[v].batches = {};
      sizes[v] = cascade.resolution;
    }
    // The conditional covers both bounded tests: an unbounded request is held only to its own
    // instance limit, any other to the instance and the expanded index limits.
    if (unbounded ? context->instance_total > kMaxUnboundedInstances
                  : context->instance_total > kMaxInstances || context->expanded_index_total > kMaxExpandedIndices)
      return {};
    if (!sun::plan_sun_map_layout(sizes, count, request.layout_mode, request.byte_budget, context->layout)) return {};
    if (!r.ready_ || (!r.recording_ && !r.begin_frame())) return {};

    // A storage is free when only the pool holds it.
    std::shared_ptr<MapStorage>* free_other = nullptr;
    std::shared_ptr<MapStorage>* chosen = nullptr;
    for (std::shared_ptr<MapStorage>& storage : pool.storages) {
      if (storage.use_count() != 1) continue;
      if (sun::sun_map_layout_matches(storage->layout, context->layout)) {
        chosen = &storage;
        break;
      }
      // The first free storage of another shape is remembered as a slot to replace, in case no
      // match turns up.
      if (free_other == nullptr) free_other = &storage;
    }
    if (chosen != nullptr) {
      context->storage = *chosen;
      ++pool.storages_reused;
    } else {
      // The pool grows only while nothing is free and it is below capacity. Storages in use are
      // never taken away.
      if (free_other == nullptr && pool.storages.size() >= SunMapPool::kCapacity) {
        ++pool.busy_refusals;
        // Logs refusals 1, 2, 4, 8 and so on, so a pool that stays busy does not flood the log.
        if (std::has_single_bit(pool.busy_refusals)) {
          log_message(LogLevel::Info, "Sun map pool busy: refusals=%llu capacity=%zu; retained generations preserved",
                      static_cast<unsigned long long>(pool.busy_refusals), SunMapPool::kCapacity);
        }
        return {};
      }
      // Lets go of the old images before the new ones are allocated. The slot is null until it is
      // refilled, so the failure paths have to erase null entries.
      if (free_other != nullptr) free_other->reset();
      auto storage = std::make_shared<MapStorage>();
      storage->layout = context->layout;
      const uint32_t images = context->layout.atlas ? 1 : count;
      for (uint32_t i = 0; i < images; ++i) {
        ImageDescription d;
        d.width = context->layout.atlas ? context->layout.width : sizes[i];
        d.height = context->layout.atlas ? context->layout.height : sizes[i];
        d.format = VK_FORMAT_D32_SFLOAT;
        d.usage = 0x25;  // transfer source, sampled, depth attachment
        d.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        storage->images[i] = r.create_attachment_image(d, nullptr);
        if (!storage->images[i]) {
          std::erase_if(pool.storages, [](const std::shared_ptr<MapStorage>& s) { return !s; });
          return {};
        }
      }
      if (context->layout.atlas) {
        // Every cascade index then leads to a valid image, and loops over the count need no atlas
        // case.
        for (uint32_t i = 1; i < count; ++i) storage->images[i] = storage->images[0];
      }
      if (free_other != nullptr) {
        *free_other = storage;
      } else {
        pool.storages.push_back(storage);
      }
      context->storage = storage;
      ++pool.storages_created;
    }

    context->session = r.session_id_;
    context->receiver_request_id = request.receiver_request_id;
    context->receiver_identity = request.receiver_identity;
    // Handed to the frame before drawing, because the recorded commands refer to these images even
    // if a later cascade is refused.
    r.active_frame().sun_maps.push_back(context);

    const std::shared_ptr<MapStorage>& storage = context->storage;
    // The atlas is drawn in one capture with a view per cascade, each with its own matrix, batches
    // and rectangle.
    if (context->layout.atlas) {
      SunGeometryView views[4];
      for (uint32_t v = 0; v < count; ++v) {
        std::copy(std::begin(cascades[v].light_matrix), std::end(cascades[v].light_matrix), views[v].matrix.m);
        views[v].batches = cascades[v].batches;
        views[v].x = context->layout.placements[v].x;
        views[v].y = context->layout.placements[v].y;
        views[v].width = views[v].height = context->layout.placements[v].resolution;
      }
      SunCaptureRequest request;
      std::copy(std::begin(cascades[0].light_matrix), std::end(cascades[0].light_matrix), request.matrix.m);
      request.width = context->layout.width;
      request.height = context->layout.height;
      request.sources_proven = unbounded;
      request.views = std::span<const SunGeometryView>(views, count);
      request.target = storage->images[0];
      request.unbounded = unbounded;
      SunDepthImages images;
      const TimingScope scope = r.begin_gpu_timing_scope(0);
      const bool drawn = r.record_sun_geometry(request, images);
      r.end_gpu_timing_scope(scope);
      if (!drawn) return {};
    } else {
      for (uint32_t v = 0; v < count; ++v) {
        SunCaptureRequest request;
        request.batches = cascades[v].batches;
        std::copy(std::begin(cascades[v].light_matrix), std::end(cascades[v].light_matrix), request.matrix.m);
        request.width = request.height = sizes[v];
        request.sources_proven = unbounded;
        // A cascade with the same batch array as an earlier one is marked as proven, since the
        // earlier one was already drawn from it in this call and a refusal would have returned.
        // The first cascade never qualifies this way.
        for (uint32_t e = 0; e < v && !request.sources_proven; ++e) {
          request.sources_proven = cascades[e].batches.data() == cascades[v].batches.data() &&
                                   cascades[e].batches.size() == cascades[v].batches.size();
        }
        request.target = storage->images[v];
        request.unbounded = unbounded;
        SunDepthImages images;
        const TimingScope scope = r.begin_gpu_timing_scope(0);
        const bool drawn = r.record_sun_geometry(request, images);
        r.end_gpu_timing_scope(scope);
        if (!drawn) return {};
      }
    }
    // The barriers below have to be recorded outside a render pass.
    r.end_render_pass();
    for (uint32_t i = 0; i < count; ++i) {
      r.retain_image_for_frame(storage->images[i]);
      r.transition_image(storage->images[i], 0, 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
    // Publication is the last step; retain_effect_context turns away a context whose generation is
    // still 0.
    context->generation = ++pool.generation;
    ++pool.contexts_published;
    return context;
  } catch (const std::exception& error) {
    // An exception during image creation can leave the emptied slot behind.
    std::erase_if(pool.storages, [](const std::shared_ptr<MapStorage>& s) { return !s; });
    log_message(LogLevel::Error, "Sun maps unavailable: %s; no context published", error.what());
    return {};
  }
}

// Keeps a published context, and through it its images, alive for the active frame. Contexts from
// another renderer session are refused.
bool PrimitiveRenderer::retain_effect_context(const std::shared_ptr<SunMapContext>& context) {
  PrimitiveRenderer& r = *this;
  if (!r.ready_ || !context || context->generation == 0 || context->session != r.session_id_ || !context->storage)
    return false;
  if (!r.recording_ && !r.begin_frame()) return false;
  std::vector<std::shared_ptr<SunMapContext>>& retained = r.active_frame().sun_maps;
  // Added once per frame, even when the maps were acquired in this same frame and are already
  // listed.
  if (std::find(retained.begin(), retained.end(), context) == retained.end()) retained.push_back(context);
  return true;
}

#if VORLA_TEST_SEAMS
std::vector<float> PrimitiveRenderer::SunMapContext::read_depth_for_testing(
    PrimitiveRenderer& r, const std::shared_ptr<ImageResource>& image) {
  if (!r.recording_ && !r.begin_frame()) return {};
  const uint64_t texels = uint64_t{image->description.width} * image->description.height;
  const SunReadbackCopy copy{image, VK_IMAGE_ASPECT_DEPTH_BIT, 0};
  // D32 depth takes 4 bytes a texel, which is also the size of the floats it is copied into.
  const uint8_t* bytes = SunCapture::read_back(r, {&copy, 1}, 4 * texels);
  std::vector<float> depth(texels);
  std::memcpy(depth.data(), bytes, 4 * texels);
  return depth;
}
#endif

// The storage is not among these values, so holding them does not keep pool images busy.
SunMapValues sun_map_values(const PrimitiveRenderer::SunMapContext& context) {
  return {context.receiver_request_id, context.generation, context.receiver_identity, context.layout.bytes,
          context.layout.count};
}

}  // namespace vorla::vk
