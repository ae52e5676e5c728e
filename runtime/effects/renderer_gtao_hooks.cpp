// The renderer members owned by the ambient-occlusion scene: the world
// camera's effect scope, the queue of draws that must come after the AO,
// their replay, and the ordering rules that decide which draws may wait.

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/effects/gtao/gtao_scene_params.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/program_records.h"

namespace vorla::vk {
namespace {

// Direct3D 8 comparison, blend factor and blend operation values (ZERO and
// ONE come with the renderer's caches).
constexpr uint32_t kCompareLess = 2;
constexpr uint32_t kCompareEqual = 3;
constexpr uint32_t kCompareLessEqual = 4;
constexpr uint32_t kCompareAlways = 8;
constexpr uint32_t kBlendSourceAlpha = 5;
constexpr uint32_t kBlendInverseSourceAlpha = 6;
constexpr uint32_t kBlendDestinationColor = 9;
constexpr uint32_t kBlendAdd = 1;

// Reaching either limit makes queue_deferred_draw replay what is waiting and record the new draw
// at once. The byte limit equals 32 MiB.
constexpr size_t kQueueEntryLimit = 1024;
constexpr uint32_t kQueueByteLimit = 33554432;

// Deferral rejection flags of a frame slot.
constexpr uint32_t kRejectedOutsideWorld = 1;
// Each flag is its own bit, because check_gtao_draw_ordering ORs them together over a frame: 2 | 8
// = 10 means both the fallback and a stencil draw were met.
constexpr uint32_t kRejectedFallback = 2;
constexpr uint32_t kRejectedCompleted = 4;
constexpr uint32_t kRejectedStencil = 8;
constexpr uint32_t kRejectedComparison = 16;

// Indexes FrameContext::gtao_ordering. The first two slots are counters, while kRejected holds a
// mask of the flags above and must not be incremented.
enum OrderingCounter { kSeen, kQueued, kRejected };

bool comparison_deferrable(uint32_t comparison) {
  return comparison == kCompareLess || comparison == kCompareEqual || comparison == kCompareLessEqual ||
         comparison == kCompareAlways;
}

// Matches one exact factor pair under addition; the same factors with another blend operation do
// not count.
bool blends(const DrawStateA& state, uint32_t source, uint32_t destination) {
  return state.blend_enable != 0 && state.blend_operation == kBlendAdd && state.source_blend == source &&
         state.destination_blend == destination;
}

bool pixel_writes_depth(const std::optional<PrimitiveRenderer::PixelStage>& pixel) {
  return pixel && pixel->program && pixel->program->writes_depth();
}

// Screen-space vertices lie outside every world camera.
bool pretransformed(const Constants& constants) { return (constants.state.flags[0] & kDrawPreTransformed) != 0; }

}  // namespace

// Decides whether the coming draws belong to the world camera. Inside it the result is true;
// otherwise the waiting draws are replayed without AO and that result is returned, so false means
// a replay failed. A null camera still enters the world, but leaves the depth unpack values marked
// invalid.
bool PrimitiveRenderer::enter_effect_scope(uint8_t phase, const ir::AmbientOcclusionFrame* camera, uint8_t crosshair) {
  effect_depth_valid_ = false;
  if (phase != 0 && gtao_.enabled != 0 && gtao_.view == effects::kGtaoSurfaceView) {
    world_camera_ = true;
    world_camera_companion_ = crosshair != 0;
    if (camera != nullptr) {
      const effects::GtaoSceneParams scene = effects::gtao_scene_params_of(*camera);
      float mul = 0.0f;
      float add = 0.0f;
      if (effects::gtao_depth_unpack(scene, mul, add)) {
        effect_depth_unpack_[0] = mul;
        effect_depth_unpack_[1] = add;
        effect_depth_valid_ = true;
      } else {
        // A projection that cannot be unpacked counts as leaving the world camera, so the return
        // below flushes the queue.
        world_camera_ = false;
        // Limited to every 120th frame unless tracing is on, and skipped when no draw is affected.
        if (!deferred_draws_.empty() && (frame_serial_ % 120 == 0 || log_level_enabled(LogLevel::Trace))) {
          const float* p = scene.projection;
          log_message(LogLevel::Info,
                      "GTAO effect depth boundary: epoch=%llu queued=%zu projection=%g,%g,%g,%g viewport_depth=%g,%g",
                      ull(frame_serial_), deferred_draws_.size(), static_cast<double>(p[0]),
                      static_cast<double>(p[5]), static_cast<double>(p[10]), static_cast<double>(p[14]),
                      static_cast<double>(scene.min_z), static_cast<double>(scene.max_z));
        }
      }
    }
  } else {
    world_camera_companion_ = crosshair != 0;
    world_camera_ = false;
  }
  return world_camera_ ? true : replay_deferred_effects(0, "leaving world camera");
}

// Tells whether a draw may wait until after the AO. It must not write depth or touch stencil,
// since draws recorded in the meantime would then miss its results.
bool PrimitiveRenderer::gtao_draw_deferrable(const Constants& constants, const DrawStateA& state,
                                             const std::optional<PixelStage>& pixel) const {
  if (!world_camera_ || replaying_effects_ || deferral_suspended_ || composed_scene_) return false;
  if (pretransformed(constants) || state.depth_enable == 0 || state.depth_write_enable != 0 ||
      state.stencil_enable != 0) {
    return false;
  }
  if (!comparison_deferrable(state.depth_comparison) || state.color_write_mask == 0) return false;
  // Opaque, alpha, alpha-additive and purely additive draws qualify; any other blend has to keep
  // its place in the order.
  const bool blend_ok = state.blend_enable == 0 || blends(state, kBlendSourceAlpha, kBlendInverseSourceAlpha) ||
                        blends(state, kBlendSourceAlpha, kBlendOne) || blends(state, kBlendOne, kBlendOne);
  return blend_ok && !pixel_writes_depth(pixel);
}

// Holds while the world camera and its companion scope are both on. Draws queued in that state are
// marked after_effects and replayed in the second pass.
bool PrimitiveRenderer::gtao_deferral_active() const {
  return world_camera_companion_ && world_camera_ && !replaying_effects_ && !deferral_suspended_ &&
         !composed_scene_;
}

// Called before a draw is recorded so that it cannot wrongly overtake queued ones. It queues
// nothing itself; true lets the caller go on, and false means a replay it forced has failed.
bool PrimitiveRenderer::check_gtao_draw_ordering(const Constants& constants, const DrawStateA& state,
                                                 const std::optional<PixelStage>& pixel) {
  if (replaying_effects_) return true;
  const bool deferrable = gtao_draw_deferrable(constants, state, pixel);
  // Statistics cover draws that write color but not depth in the surface view. One draw can raise
  // kSeen and still set several rejection bits.
  if (gtao_.view == effects::kGtaoSurfaceView && state.color_write_mask != 0 && state.depth_write_enable == 0) {
    FrameContext& frame = active_frame();
    ++frame.gtao_ordering[kSeen];
    if (deferrable) ++frame.gtao_ordering[kQueued];
    if (!world_camera_) frame.gtao_ordering[kRejected] |= kRejectedOutsideWorld;
    if (deferral_suspended_) frame.gtao_ordering[kRejected] |= kRejectedFallback;
    if (composed_scene_) frame.gtao_ordering[kRejected] |= kRejectedCompleted;
    if (state.stencil_enable != 0) frame.gtao_ordering[kRejected] |= kRejectedStencil;
    if (!comparison_deferrable(state.depth_comparison)) frame.gtao_ordering[kRejected] |= kRejectedComparison;
  }
  // With nothing queued there is no order to break. A deferrable draw passes because it can join
  // the queue, and the companion scope lets every draw through.
  if (deferred_draws_.empty() || deferrable || gtao_deferral_active()) return true;
  // Draws that may run ahead of the queued ones: opaque or alpha-blended
  // depth writers (queued draws test against their depth, as they would
  // have), and multiplicative draws that commute with the queued blends.
  const bool ahead_allowed = world_camera_ && !pretransformed(constants) && state.depth_enable != 0 &&
                             state.stencil_enable == 0 && !pixel_writes_depth(pixel) &&
                             ((state.depth_write_enable != 0 &&
                               (state.blend_enable == 0 || blends(state, kBlendSourceAlpha, kBlendInverseSourceAlpha))) ||
                              (state.depth_write_enable == 0 && blends(state, kBlendDestinationColor, kBlendZero)));
  if (ahead_allowed) return true;
  // Reports during the first eight frame serials and then every 120th, so a scene that hits this
  // on each draw does not flood the log.
  if (frame_serial_ < 8 || frame_serial_ % 120 == 0) {
    log_message(LogLevel::Info,
                "GTAO unsupported ordering: epoch=%llu world=%u transformed=%u depth=%u write=%u compare=%u "
                "stencil=%u blend=%u source=%u destination=%u operation=%u color=%u shader_depth=%u",
                ull(frame_serial_), world_camera_ ? 1u : 0u, pretransformed(constants) ? 1u : 0u, state.depth_enable,
                state.depth_write_enable, state.depth_comparison, state.stencil_enable, state.blend_enable,
                state.source_blend, state.destination_blend, state.blend_operation, state.color_write_mask,
                pixel_writes_depth(pixel) ? 1u : 0u);
  }
  // Recording the queued draws now puts them before the current one, which restores submission
  // order at the price of their AO. It also suspends further deferral.
  return replay_deferred_effects(0, "unsupported draw ordering");
}

// Takes ownership of the draw and either queues it or records it right away. False means that a
// replay or the immediate recording failed.
bool PrimitiveRenderer::queue_deferred_draw(DeferredDraw draw) {
  // Subtracting from the limit avoids overflow in the sum. With 30000000 bytes queued, a draw of
  // 4000000 leaves 29554432, which is less than what is queued, so the budget is exceeded.
  if (draw.owned_bytes > kQueueByteLimit || kQueueByteLimit - draw.owned_bytes < effect_queue_bytes_ ||
      deferred_draws_.size() >= kQueueEntryLimit) {
    if (!replay_deferred_effects(0, "queue budget")) return false;
    // The replay returns early on an empty queue without suspending, so a single oversized draw
    // needs the flag set here.
    deferral_suspended_ = true;
    return draw.record();
  }
  const FrameContext& frame = active_frame();
  // Later draws change the frame's bindings, so the entry keeps its own copy of the state that
  // record() will need.
  DeferredEffect entry;
  entry.bound_set = frame.current_set;
  entry.texture_mask = frame.texture_mask;
  entry.bound_images = frame.bound_images;
  entry.residency = frame.residency;
  entry.after_effects = gtao_deferral_active() ? 1 : 0;
  entry.depth_unpack[0] = effect_depth_unpack_[0];
  entry.depth_unpack[1] = effect_depth_unpack_[1];
  entry.depth_unpack_valid = effect_depth_valid_ ? 1 : 0;
  // The budget test bounds owned_bytes, so the narrowing loses nothing. It must be read before the
  // draw is moved away below.
  effect_queue_bytes_ += static_cast<uint32_t>(draw.owned_bytes);
  entry.draw = std::move(draw);
  deferred_draws_.push_back(std::move(entry));
  return true;
}

// Records the queued draws and empties the queue whatever happens. A failure does not stop the
// remaining draws; it turns the result false. A nonzero ambient_occlusion selects the two-pass
// replay.
bool PrimitiveRenderer::replay_deferred_effects(uint8_t ambient_occlusion, const char* reason) {
  // The flag keeps a nested call from walking the queue again while the loop below is still
  // iterating over it.
  if (replaying_effects_ || deferred_draws_.empty()) return true;
  FrameContext& frame = active_frame();
  const VkDescriptorSet saved_set = frame.current_set;
  const uint32_t saved_mask = frame.texture_mask;
  const auto saved_images = frame.bound_images;
  const auto saved_residency = frame.residency;
  const float saved_depth[2] = {effect_depth_[0], effect_depth_[1]};
  const bool with_ao = ambient_occlusion != 0;
  bool success = true;
  size_t overlays = 0;
  replaying_effects_ = true;
  effect_replay_ = with_ao;
  if (!with_ao) deferral_suspended_ = true;
  // Without AO everything runs in submission order; with it the surfaces
  // first, then what the crosshair scope queued over them.
  const int passes = with_ao ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (DeferredEffect& entry : deferred_draws_) {
      // Pass 0 takes entries with after_effects 0 and pass 1 the others. Without AO this test is
      // skipped and the single pass takes everything.
      if (with_ao && (entry.after_effects != 0) != (pass == 1)) continue;
      if (entry.after_effects != 0) ++overlays;
      // Set anew for each entry: overlays and draws with a zero depth_compare are replayed without
      // the effect even when AO is on.
      effect_replay_ = with_ao && entry.after_effects == 0 && entry.draw.depth_compare != 0;
      frame.current_set = entry.bound_set;
      frame.texture_mask = entry.texture_mask;
      frame.bound_images = entry.bound_images;
      frame.residency = entry.residency;
      // An entry queued without valid unpack values uses those in force when the replay began, not
      // those of the entry before it.
      effect_depth_[0] = entry.depth_unpack_valid != 0 ? entry.depth_unpack[0] : saved_depth[0];
      effect_depth_[1] = entry.depth_unpack_valid != 0 ? entry.depth_unpack[1] : saved_depth[1];
      // Catching per draw lets the others run and lets control reach the restore below.
      try {
        if (!entry.draw.record()) success = false;
      } catch (const std::exception& error) {
        log_message(LogLevel::Error, "Deferred effects replay failed: %s", error.what());
        success = false;
      }
    }
  }
  // The current draw's bindings were overwritten by the entries and must be back before the caller
  // records anything.
  frame.current_set = saved_set;
  frame.texture_mask = saved_mask;
  frame.bound_images = saved_images;
  frame.residency = saved_residency;
  effect_depth_[0] = saved_depth[0];
  effect_depth_[1] = saved_depth[1];
  const size_t draws = deferred_draws_.size();
  const size_t owned = effect_queue_bytes_;
  deferred_draws_.clear();
  effect_queue_bytes_ = 0;
  effect_replay_ = false;
  replaying_effects_ = false;
  if (log_level_enabled(LogLevel::Debug)) {
    log_message(LogLevel::Debug,
                "GTAO deferred effects: epoch=%llu draws=%zu owned_bytes=%zu surface_AO=%u success=%u overlays=%zu "
                "boundary=%s",
                ull(frame.frame_serial), draws, owned, with_ao ? 1u : 0u, success ? 1u : 0u, overlays, reason);
  }
  return success;
}

// Replays the queue if a waiting draw has this image bound, so those draws are recorded before the
// caller goes on to use it.
bool PrimitiveRenderer::flush_deferred_effects_for_image(const std::shared_ptr<ImageResource>& image,
                                                         const char* reason) {
  for (const DeferredEffect& entry : deferred_draws_) {
    for (const std::shared_ptr<ImageResource>& bound : entry.bound_images) {
      // Leaving the loop at once is required, because the replay clears the container being
      // iterated.
      if (bound && bound == image) return replay_deferred_effects(0, reason);
    }
  }
  return true;
}

// The composition reads the scene's depth in its compute passes; a depth
// format or sample count the device cannot sample keeps native shading.
void PrimitiveRenderer::enable_gtao_sampled_depth(ImageDescription& description) const {
  if (gtao_.enabled == 0 || gtao_disabled_) return;
  VkImageFormatProperties properties{};
  // Queries the existing usage together with sampling, since support for each alone does not prove
  // support for the combination.
  const VkResult result = api_.vkGetPhysicalDeviceImageFormatProperties(
      physical_, static_cast<VkFormat>(description.format), VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
      description.usage | VK_IMAGE_USAGE_SAMPLED_BIT, 0, &properties);
  // sampleCounts is a bit mask: with counts 1 and 4 supported it is 5, and 5 & 4 accepts a
  // 4-sample image while 5 & 2 rejects a 2-sample one.
  if (result == VK_SUCCESS && (properties.sampleCounts & description.samples) != 0) {
    description.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    log_message(LogLevel::Info, "GTAO sampled depth enabled: format=%d samples=%u", description.format,
                description.samples);
    return;
  }
  log_message(LogLevel::Info,
              "GTAO attachment unavailable: sampled depth format=%d samples=%u result=%d; normal rendering retained",
              description.format, description.samples, static_cast<int>(result));
}

}  // namespace vorla::vk
