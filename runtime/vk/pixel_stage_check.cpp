// Validation of a draw's pixel stage against the active frame slot.

#include "runtime/vk/pixel_stage_check.h"

#include "runtime/core/log.h"
#include "runtime/vk/program_records.h"

namespace vorla::vk {

// The tests run from the program outwards, so later ones may dereference it. Each reason is a
// string literal, which outlives the call and can serve the caller as a log key.
const char* pixel_stage_refusal(const std::optional<PrimitiveRenderer::PixelStage>& pixel,
                                const PixelStageBindings& bindings) {
  if (!pixel) return nullptr;
  const PrimitiveRenderer::PixelProgram* program = pixel->program.get();
  if (program == nullptr || program->module == VK_NULL_HANDLE || program->session != bindings.session)
    return "missing or foreign pixel program";
  if (!bindings.has_descriptor_set) return "no active texture descriptors";
  // Leaves the stages sampled but not bound: sampling 0b101 with 0b001 bound leaves 0b100, a
  // refusal.
  if (pixel->allow_unbound_stages == 0 && (program->sampler_mask() & ~bindings.texture_mask) != 0)
    return "pixel program samples an unbound texture";
  if (program->signed_bump) {
    for (uint32_t stage = 0; stage < PrimitiveRenderer::kTextureStages; ++stage) {
      if ((program->bump_mask() & (1u << stage)) == 0) continue;
      // A missing array and an empty stage both end as null, so a signed bump stage needs its
      // image even when `allow_unbound_stages` let the draw past the mask test.
      const ImageResource* image = bindings.images != nullptr ? (*bindings.images)[stage].get() : nullptr;
      if (image == nullptr || image->description.format != VK_FORMAT_R8G8_SNORM)
        return "pixel program requires signed bump texture data";
    }
  }
  return nullptr;
}

bool PrimitiveRenderer::validate_pixel_stage(const std::optional<PixelStage>& pixel) const {
  const FrameContext& slot = active_frame();
  // Borrows the slot's image array by address, so the bindings must not outlive this call.
  const PixelStageBindings bindings{session_id_, slot.current_set != VK_NULL_HANDLE, slot.texture_mask,
                                    &slot.bound_images};
  const char* reason = pixel_stage_refusal(pixel, bindings);
  if (reason == nullptr) return true;
  // Zero is logged when the refusal is for a missing program.
  const uint64_t id = pixel && pixel->program ? pixel->program->id : 0;
  // A refused draw repeats draw after draw: each reason is thinned on its own.
  log_error_thinned(reason, "Vulkan pixel draw rejected: program=%llu reason=%s", static_cast<unsigned long long>(id),
                    reason);
  return false;
}

}  // namespace vorla::vk
