// The renderer members that compose ambient occlusion into a scene: the
// evaluation slots of each frame slot, the temporal histories kept per
// render target, the composition itself with the replay of the queued
// surfaces over it, the surface-AO variant of pixel programs and the
// timing lines of a retired slot.

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/core/log.h"
#include "runtime/effects/gtao/gtao_composite.h"
#include "runtime/effects/gtao/gtao_context.h"
#include "runtime/effects/gtao/gtao_scene_params.h"
#include "runtime/effects/gtao/gtao_temporal.h"
#include "runtime/effects/gtao/gtao_vulkan.h"
#include "runtime/effects/sun/sun_target_restore.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/shader_compiler.h"

namespace vorla::vk {

// One evaluation: its working images, composite and (from the first
// temporal use) resolver. A frame slot keeps a list of them so that frames
// in flight never share working images.
struct PrimitiveRenderer::GtaoSceneResources {
  std::unique_ptr<effects::GtaoContext> context;
  std::unique_ptr<effects::GtaoComposite> composite;
  std::unique_ptr<effects::GtaoTemporalResolver> resolver;
  uint8_t used = 0;             // recorded in the frame its slot holds
  uint64_t applied_frames = 0;  // the renderer's applied count when last used
};

namespace {

constexpr uint32_t kScenePassBudget = 8;
constexpr size_t kTargetHistoryLimit = 8;

double dbl(float value) { return static_cast<double>(value); }

// True for 0, 1, 120, 240 and so on: 0 passes the remainder test too.
bool first_or_periodic(uint64_t count) { return count == 1 || count % 120 == 0; }

// Before the first applied frame at INFO, then every 120th at DEBUG.
LogLevel sparse_level(uint64_t applied, bool& due) {
  due = applied % 120 == 0;
  return applied == 0 ? LogLevel::Info : LogLevel::Debug;
}

// A resolver's output as the composite samples it.
effects::GtaoImage composite_input(const effects::GtaoImageRef& ref) {
  effects::GtaoImage image;
  image.image = effects::handle_from_value<VkImage>(ref.image);
  image.sampled_view = effects::handle_from_value<VkImageView>(ref.view);
  image.format = static_cast<VkFormat>(ref.format);
  image.width = ref.width;
  image.height = ref.height;
  image.mips = ref.mip_count;
  image.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  return image;
}

}  // namespace

// Records the AO evaluation, the optional temporal resolve, the composite into colour and the
// replay of the queued draws, in that order. False means that this sequence did not finish:
// refusals up to the evaluation leave composed_scene_ clear, so the scene may be tried again,
// while later failures leave it set.
bool PrimitiveRenderer::compose_gtao(const ir::AmbientOcclusionFrame& frame, float clear_depth,
                                     const float* camera_rows, uint32_t word, uint32_t word2) {
  // The two words are the low and high halves of one frame number: 5 and 1 give 4294967301.
  const uint64_t frame_number = uint64_t{word} | (uint64_t{word2} << 32);
  FrameContext& slot = active_frame();
  if (log_level_enabled(LogLevel::Debug) && gtao_.view == effects::kGtaoSurfaceView &&
      (gtao_applied_frames_ < 3 || gtao_applied_frames_ % 120 == 0)) {
    log_message(LogLevel::Debug,
                "GTAO deferred eligibility: seen=%u queued=%u pending=%zu rejected_flags=%u (world=1 fallback=2 "
                "completed=4 stencil=8 depth_compare=16)",
                slot.gtao_ordering[0], slot.gtao_ordering[1], deferred_draws_.size(), slot.gtao_ordering[2]);
  }

  // This copy keeps the scene's binding alive and at hand after current_binding_ is replaced for
  // the composite.
  const std::shared_ptr<AttachmentBinding> binding = current_binding_;
  // Without a colour target there is nothing to compose into.
  if (gtao_.enabled == 0 || gtao_disabled_ || composed_scene_ || !binding || !binding->color.image) return false;
  const ImageSlice& depth = binding->depth;
  // Depth and colour are paired texel by texel, so only the top level of a non-cube image of
  // exactly the target's extent will do.
  if (!depth.valid() || depth.level != 0 || depth.image->description.cube != 0 || depth.width() != target_width_ ||
      depth.height() != target_height_) {
    return false;
  }
  // In the surface view the queued draws must come after the occlusion; once they have been
  // replayed without it, composing now would darken them as well.
  if (gtao_.view == effects::kGtaoSurfaceView && deferral_suspended_) {
    if (frame_serial_ < 4 || frame_serial_ % 120 == 0) {
      log_message(LogLevel::Info, "GTAO composition skipped: epoch=%llu deferred effects already replayed without AO",
                  ull(frame_serial_));
    }
    return false;
  }
  if ((depth.image->description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0 || frame.width != target_width_ ||
      frame.height != target_height_) {
    return false;
  }

  effects::GtaoSceneParams params = effects::gtao_scene_params_of(frame);
  params.quality = gtao_.quality;
  params.resolution_divisor = gtao_.resolution_divisor;
  params.denoise_passes = gtao_.denoise_passes;
  params.smooth_radius = gtao_.smooth_radius;
  params.variance_clamp = gtao_.temporal_variance_clamp;
  params.neighborhood_radius = gtao_.neighborhood_radius;
  params.radius = gtao_.radius;
  const int32_t depth_format = depth.image->description.format;
  if (!effects::gtao_depth_ulp_for_format(static_cast<uint32_t>(depth_format), params.depth_ulp)) {
    log_message(LogLevel::Error, "GTAO depth precision unavailable: format=%d", depth_format);
    return false;
  }
  float mul = 0.0f;
  float add = 0.0f;
  if (!effects::gtao_depth_unpack(params, mul, add)) return false;
  // View depth of a cleared pixel: mul 2, add 1.5 and clear depth 1 give 2 / 0.5 = 4. When add
  // equals the clear depth the quotient is not finite, and the next test refuses it along with
  // zero and negative values.
  const float clear_view_z = mul / (add - clear_depth);
  if (!std::isfinite(clear_view_z) || clear_view_z <= 0.0f) return false;

  // Made before the target is switched for the composite; restore() is then called both before the
  // replay and after it.
  SunTargetRestore restore(*this);
  try {
    if (!session_active()) return false;
    if (!recording_ && !begin_frame()) return false;
    // Vulkan allows no compute dispatch inside a render pass, so the open one ends before the
    // evaluation is recorded.
    end_render_pass();
    FrameContext& active = active_frame();

    if (active.gtao_record_count >= kScenePassBudget) {
      log_message(LogLevel::Error, "GTAO scene budget exhausted: epoch=%llu passes=%zu; scene retains native shading",
                  ull(frame_serial_), size_t{active.gtao_record_count});
      return false;
    }
    // Records are made on first need and kept by the slot, so the list grows with the number of
    // passes a frame uses, and later frames can reuse them.
    if (active.gtao_record_count >= active.gtao_records.size()) {
      auto made = std::make_shared<GtaoSceneResources>();
      made->context = std::make_unique<effects::GtaoContext>(api_, physical_, device_, queue_family_);
      made->composite = std::make_unique<effects::GtaoComposite>(device_, api_);
      active.gtao_records.push_back(std::move(made));
      log_message(LogLevel::Info, "GTAO scene resources allocated: frame_slot=%zu pass=%zu fence_retained=1",
                  size_t{active_slot_}, size_t{active.gtao_record_count});
    }
    // The count advances before the recording can fail, so a half-recorded evaluation is not
    // handed to the next scene: a count of 2 takes record 2 and leaves 3.
    GtaoSceneResources& resources = *active.gtao_records[active.gtao_record_count++];

    GtaoTargetHistory* history = nullptr;
    const ImageSlice& color = binding->color;
    const uint64_t color_identity = color.image->id;
    for (GtaoTargetHistory& entry : gtao_compositions_) {
      if (entry.color_identity == color_identity && entry.depth_identity == depth.image->id &&
          entry.color_mip == color.level && entry.depth_mip == depth.level) {
        history = &entry;
      }
    }

    float inverse_camera[16];
    const bool temporal_wanted = gtao_.temporal != 0 && camera_rows != nullptr && !temporal_disabled_;
    // The && keeps a null camera_rows from reaching the inversion. Only its verdict matters here:
    // a camera that is not rigid falls back to spatial AO.
    bool temporal = temporal_wanted && effects::invert_rigid_camera(camera_rows, inverse_camera);
    // Taken before the resolver is created, so that a creation failure, which logs its own error,
    // does not also count as a refused camera.
    const bool camera_refused = gtao_.temporal != 0 && !temporal_disabled_ && !temporal;
    if (temporal && !resources.resolver) {
      try {
        resources.resolver = effects::create_gtao_temporal_resolver(api_, physical_, device_, queue_family_);
      } catch (const std::exception& error) {
        // The flag stops later frames from trying again, while clearing the local lets this frame
        // go on without a history.
        temporal_disabled_ = true;
        temporal = false;
        log_message(LogLevel::Error, "GTAO temporal disabled: %s; spatial AO retained", error.what());
      }
    }
    if (temporal && history == nullptr) {
      if (gtao_compositions_.size() >= kTargetHistoryLimit) {
        // Evicts the entry used longest ago; with last uses 40, 12 and 30, the second goes. The
        // strict comparison keeps the earliest candidate on a tie.
        auto oldest = gtao_compositions_.begin();
        for (auto entry = gtao_compositions_.begin(); entry != gtao_compositions_.end(); ++entry)
          if (entry->last_use < oldest->last_use) oldest = entry;
        gtao_compositions_.erase(oldest);
      }
      GtaoTargetHistory entry;
      entry.color_identity = color_identity;
      entry.depth_identity = depth.image->id;
      entry.color_mip = color.level;
      entry.depth_mip = depth.level;
      entry.history = std::make_shared<effects::GtaoTemporalHistory>(api_, physical_, device_, queue_family_);
      gtao_compositions_.push_back(std::move(entry));
      // Taken only after the push, since erasing and growing can move the entries.
      history = &gtao_compositions_.back();
      log_message(LogLevel::Debug,
                  "GTAO target history created: color=%llu depth=%llu mips=%u,%u cached=%zu flight_slots=%zu",
                  ull(history->color_identity), ull(history->depth_identity), history->color_mip, history->depth_mip,
                  gtao_compositions_.size(), size_t{slot_count_});
    }
    // Only temporal use renews an entry, so a target that has gone over to spatial AO drifts
    // towards eviction.
    if (temporal) history->last_use = frame_serial_;

    // With accumulation the noise walks through 64 indices, so frame 130 uses 2; without it a
    // fixed index keeps the unaveraged noise from flickering.
    params.noise_index = temporal ? static_cast<uint32_t>(frame_number % 64) : 0;
    if (!resources.context->configure(params)) return false;

    const uint32_t samples = depth.image->description.samples;
    retain_image_for_frame(depth.image);
    transition_image(depth.image, 0, 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    const std::shared_ptr<ImageResource>& normals = binding->normals;
    bool normal_line = false;
    const LogLevel normal_level = sparse_level(gtao_applied_frames_, normal_line);
    if (normal_line) {
      log_message(normal_level, "GTAO normal source: attachment=%u authored_draws=%u fallback_draws=%u samples=%u",
                  normals ? 1u : 0u, active.authored_normal_draws, active.fallback_normal_draws, samples);
    }
    if (normals) {
      retain_image_for_frame(normals);
      transition_image(normals, 0, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_ACCESS_SHADER_READ_BIT);
    }
    if (!resources.context->record_gtao(active.command, depth.image->sampled_view,
                                        VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, samples,
                                        normals ? normals->sampled_view : VK_NULL_HANDLE)) {
      return false;
    }
    // Set only once the evaluation is recorded; from here a second call for the same scene stops
    // at the early test, even if the rest fails.
    composed_scene_ = true;
    // Tells retire_gtao_scene_resources that this record holds timings to read.
    resources.used = 1;

    // Declared out here because ao_image may point to it until the composite inputs are bound.
    effects::GtaoImage temporal_output;
    const effects::GtaoImage* ao_image = nullptr;
    if (temporal) {
      try {
        effects::GtaoTemporalParams current;
        current.scene = params;
        std::copy(camera_rows, camera_rows + 16, current.camera);
        current.sequence = frame_number;
        current.color_identity = history->color_identity;
        current.depth_identity = history->depth_identity;
        current.color_mip = history->color_mip;
        current.depth_mip = history->depth_mip;
        current.clear_view_z = clear_view_z;
        const effects::GtaoTemporalInputs inputs{effects::gtao_final_image(*resources.context),
                                                 effects::gtao_depth_image(*resources.context)};
        if (!resources.resolver->resolve_gtao_temporal(active.command, inputs, current, history->history))
          throw std::runtime_error("temporal input refused");
      } catch (const std::exception& error) {
        // The target has not been switched yet, so returning leaves it as it was; this scene gets
        // no occlusion and later ones take the spatial path.
        temporal_disabled_ = true;
        resources.resolver->invalidate_gtao_temporal();
        log_message(LogLevel::Error,
                    "GTAO temporal resolve failed: %s; current AO skipped, subsequent frames use spatial AO",
                    error.what());
        return false;
      }
      temporal_output = composite_input(resources.resolver->gtao_temporal_output());
      ao_image = &temporal_output;
    } else {
      // This frame adds nothing to the history, so it is invalidated; a later temporal frame would
      // otherwise blend with occlusion from before the gap.
      if (history != nullptr) effects::invalidate_gtao_history(*history->history);
      if (resources.resolver) resources.resolver->release_gtao_temporal_history();
      bool skipped_line = false;
      const LogLevel skipped_level = sparse_level(gtao_applied_frames_, skipped_line);
      if (camera_refused && skipped_line) {
        log_message(skipped_level, "GTAO temporal skipped: no consistent rigid world camera; spatial AO retained");
      }
    }

    effects::bind_gtao_composite_inputs(active.command, *resources.composite, *resources.context, ao_image);
    // The composite writes colour alone: the empty depth slice keeps the depth image, now in a
    // read-only layout for sampling, off the attachments.
    current_binding_ = attachment_binding(binding->color, ImageSlice{}, false, false, false, false);
    begin_render_pass();
    // The surface view is passed as 0, since what sets it apart is the deferred replay and not the
    // composite.
    effects::draw_gtao_composite(active.command, *resources.composite, current_binding_->render_pass,
                                 color.image->description.samples, target_width_, target_height_, gtao_.strength,
                                 clear_view_z, gtao_.view == effects::kGtaoSurfaceView ? 0 : gtao_.view);
    restore.restore();

    // Hands the replay the same depth unpacking, strength and visibility set as the composite
    // used, so these must be stored before the call.
    effect_depth_[0] = mul;
    effect_depth_[1] = add;
    effect_depth_[2] = gtao_.strength;
    effect_depth_[3] = clear_view_z;
    effect_visibility_set_ = effects::gtao_composite_descriptor_set(*resources.composite);
    // On failure the occlusion is already recorded into the colour target, but the frame does not
    // count as applied.
    if (!replay_deferred_effects(1, "AO complete")) {
      restore.restore();
      return false;
    }

    // Counted only on full success; the record keeps the number so that its timing lines can name
    // the frame when the slot retires.
    resources.applied_frames = ++gtao_applied_frames_;
    if (gtao_applied_frames_ == 1 || (gtao_applied_frames_ % 120 == 0 && log_level_enabled(LogLevel::Debug))) {
      log_message(gtao_applied_frames_ == 1 ? LogLevel::Info : LogLevel::Debug,
                  "GTAO applied: frames=%llu size=%ux%u samples=%u radius=%g strength=%g view=%u denoise_passes=%u "
                  "smooth_radius=%u clear_view_z=%g",
                  ull(gtao_applied_frames_), target_width_, target_height_, samples, dbl(params.radius),
                  dbl(gtao_.strength), gtao_.view, params.denoise_passes, params.smooth_radius, dbl(clear_view_z));
    }
    restore.restore();
    return true;
  } catch (const std::exception& error) {
    // Unlike the temporal failure above, this turns AO off altogether: the early test refuses
    // later calls. The exception does not reach the caller.
    gtao_disabled_ = true;
    log_message(LogLevel::Error, "GTAO disabled after effect failure: %s; renderer continues", error.what());
    return false;
  }
}

// The replay variant of a pixel program: its own text with the surface-AO
// switch, compiled once and kept with the program.
VkShaderModule PrimitiveRenderer::compile_deferred_pixel_variant(const std::optional<PixelStage>& pixel) {
  if (!pixel || !pixel->program) return effect_fragment_;
  PixelProgram& program = *pixel->program;
  if (program.effect_replay_module != VK_NULL_HANDLE) return program.effect_replay_module;
  if (!ensure_compiler()) throw std::runtime_error("Deferred pixel compiler unavailable");
  std::string text = program.fragment.source;
  // GLSL wants #version ahead of other directives, so the switch goes in after the first newline:
  // in text opening with "#version 450" it lands at offset 13. A missing or empty first line is
  // refused.
  const size_t version_end = text.find('\n');
  if (version_end == std::string::npos || version_end == 0)
    throw std::runtime_error("Deferred pixel source missing version line");
  text.insert(version_end + 1, "#define VORLA_EFFECT_REPLAY 1\n");
  const ShaderCompileResult result = compile_program_stage(kShaderStageFragment, text);
  if (result.diagnostics.code != kCompileOk || result.words.empty())
    throw std::runtime_error("Deferred pixel compilation failed");
  VkResult created = VK_SUCCESS;
  const VkShaderModule module = create_program_module(result.words, created);
  if (module == VK_NULL_HANDLE) throw std::runtime_error("Deferred pixel module creation failed");
  log_message(LogLevel::Debug, "GTAO deferred pixel variant: program=%llu words=%zu", ull(program.id),
              result.words.size());
  // Stored only after success, so a failed attempt leaves the handle null and the next call
  // compiles again.
  program.effect_replay_module = module;
  return module;
}

// Call once the GPU has finished the slot's commands, as timings and statistics are read back
// here. Records stay in the list for reuse; only their used mark is cleared.
void PrimitiveRenderer::retire_gtao_scene_resources(FrameContext& slot) noexcept {
  for (size_t pass = 0; pass < slot.gtao_records.size(); ++pass) {
    GtaoSceneResources& resources = *slot.gtao_records[pass];
    if (resources.used == 0) continue;
    resources.used = 0;
    const unsigned long long applied = ull(resources.applied_frames);
    if (first_or_periodic(resources.applied_frames)) {
      const effects::GtaoTimings timings = resources.context->read_gtao_timings();
      const auto& ms = timings.milliseconds;
      log_message(LogLevel::Info,
                  "GTAO GPU: applied_frames=%llu pass=%zu prepare_ms=%.3f depth_ms=%.3f normals_ms=%.3f ao_ms=%.3f "
                  "denoise_ms=%.3f smooth_ms=%.3f upscale_ms=%.3f",
                  applied, pass, ms[0], ms[1], ms[2], ms[3], ms[4], ms[5], ms[6]);
    }
    if (!resources.resolver) continue;
    if (first_or_periodic(resources.applied_frames)) {
      const effects::GtaoTemporalTiming timing = resources.resolver->read_gtao_temporal_timing();
      log_message(LogLevel::Info, "GTAO temporal GPU: applied_frames=%llu pass=%zu resolve_ms=%.3f", applied, pass,
                  timing.milliseconds);
    }
    // Unlike the timings, statistics are summarised whenever a used record with a resolver
    // retires, and logged if valid.
    const effects::GtaoTemporalStats stats = resources.resolver->summarize_gtao_temporal_stats();
    if (stats.valid) {
      const auto& t = stats.totals;
      log_message(LogLevel::Info,
                  "GTAO temporal capture: applied_frames=%llu pass=%zu clear=%llu no_history=%llu outside=%llu "
                  "missing_history=%llu accepted=%llu mature=%llu age_sum=%llu fence_retired=1",
                  applied, pass, ull(t[0]), ull(t[1]), ull(t[2]), ull(t[3]), ull(t[4]), ull(t[5]), ull(t[6]));
    }
  }
}

}  // namespace vorla::vk
