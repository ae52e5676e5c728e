// Forward sun draws: the forward variant of a program's fragment stage and
// the draw recorded with it and the context's sun set.

#include <exception>
#include <iterator>

#include "runtime/core/log.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/effects/sun/sun_forward.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/shader/linkage/fixed_pixel.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::vk {

// Finds the forward variant of a program in the cache or emits and builds it. The forward_sun mark
// set here is what retain_sun_forward_context looks for before it draws. An empty pointer means no
// variant: a precondition failed, the fragment text was empty or something threw. No failure is
// cached, so the next call for the same program tries again.
std::shared_ptr<PrimitiveRenderer::ShaderProgram23> PrimitiveRenderer::draw_sun_forward_native(
    const std::shared_ptr<ShaderProgram23>& program, const SunForwardContext& context) {
  if (!ready_ || !program || !sun_forward_ || context.session != session_id_ ||
      program->generation != session_id_ || !context.storage || program->override_exclusions() != 0) {
    return {};
  }
  const std::shared_ptr<SunForwardLayout>& layout = context.storage->layout;
  std::map<std::pair<uint64_t, bool>, std::shared_ptr<ShaderProgram23>>& variants = sun_forward_->variants;
  // The four_maps flag belongs in the key because it decides sun_separate in the emitted text: one
  // program used with both layouts needs two variants.
  const std::pair<uint64_t, bool> key{program->id, layout->four_maps};
  if (auto found = variants.find(key); found != variants.end()) return found->second;

  try {
    vorla::shader::Glsl23Options options = program->link.plan.pixel;
    options.forward_sun = 1;
    options.sun_separate = layout->four_maps ? 1 : 0;
    const vorla::shader::FragmentStageResult23 fragment =
        vorla::shader::emit_program23_fragment_variant(program->link, options, false);
    if (fragment.text.empty()) return {};
    std::shared_ptr<ShaderProgram23> variant =
        create_fragment_stage_override23(program, fragment.text, program->id, layout, {layout->set_layout, layout});
    if (!variant) return {};
    variant->forward_sun = 1;
    // The map is ordered by key, so a full cache drops the variant with the lowest program id, not
    // the oldest one. Callers that still hold its shared pointer keep it alive.
    if (variants.size() >= SunForwardState::kMaxVariants) variants.erase(variants.begin());
    variants.emplace(key, variant);
    return variant;
  } catch (const std::exception& error) {
    log_message(LogLevel::Info, "Forward Sun native fragment refused: %s; original native draw available",
                error.what());
    return {};
  }
}

// Returns 0 when the draw was recorded, 1 when it was refused and 2 for every other outcome of the
// attempt. The checks run before a frame is begun or anything is retained, so a mismatch leaves
// the recording as it was.
uint32_t PrimitiveRenderer::retain_sun_forward_context(const SunForwardDraw& draw) {
  try {
    const std::shared_ptr<SunForwardContext>& context = draw.context;
    if (!ready_ || !context || context->session != session_id_ || !context->storage || !context->maps) return 1;
    // The cohort names the maps it was lit by: their receiver and generation.
    if (context->maps->receiver_identity != draw.cohort_frame || context->maps->generation != draw.cohort_generation)
      return 1;
    if (draw.draw == nullptr || !draw.draw->program || !draw.draw->vertex_uniforms || !draw.draw->state) return 1;
    const ShaderProgram23& variant = *draw.draw->program;
    // The context's descriptor set is bound through the variant's extra set layout, so both must
    // come from the same VkDescriptorSetLayout handle.
    if (variant.forward_sun == 0 || variant.generation != session_id_ ||
        variant.extra_set_layout != context->storage->layout->set_layout) {
      return 1;
    }

    const ImageSlice& colour = context->colour;
    if (!current_binding_ || current_binding_->color.image != colour.image ||
        current_binding_->color.level != colour.level || current_binding_->color.layer != colour.layer) {
      return 1;
    }
    const ir::EffectCamera& camera = context->camera;
    const float* clip = draw.draw->vertex_uniforms->clip_scale_bias;
    // The camera must describe exactly the viewport, clip mapping and depth range this draw
    // rasterises with. The floats are compared without tolerance, so even a rounding difference
    // refuses the draw.
    if (!std::equal(std::begin(camera.viewport), std::end(camera.viewport), draw.draw->viewport.begin()) ||
        camera.scales[0] != clip[0] || camera.scales[1] != clip[1] || camera.offsets[0] != clip[2] ||
        camera.offsets[1] != clip[3] || camera.depth_min != draw.draw->state->min_depth ||
        camera.depth_max != draw.draw->state->max_depth) {
      return 1;
    }
    if (!recording_ && !begin_frame()) return 1;
    if (!retain_effect_context(context->maps)) return 1;

    // The caller's request is const, so the sun set and its owner go into a copy.
    Shader23DrawRequest lit = *draw.draw;
    lit.extra_set = reinterpret_cast<uint64_t>(context->storage->set);
    lit.keep_alive = context;
    switch (attempt_shader23_geometry(lit)) {
      case ShaderDrawAttempt23::Drawn:
        // The recorded draw reads the context's sun set until its frame
        // retires; a cached pipeline keeps only the context it was made with.
        retain_storage(context);
        return 0;
      case ShaderDrawAttempt23::NotDrawable:
      case ShaderDrawAttempt23::OptionalRefused: return 1;
      default: return 2;
    }
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Forward Sun context retention refused before draw: %s", error.what());
    return 1;
  }
}

}  // namespace vorla::vk
