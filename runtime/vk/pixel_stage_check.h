#pragma once
// Whether a draw's pixel stage can sample what the active frame slot has
// bound: the program must be live in this session, and every stage it
// samples must hold an image of the kind it reads. The fixed and the
// programmable draws both check this before recording.

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/vk/image_resource.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// What the check reads of the active frame slot.
struct PixelStageBindings {
  uint64_t session = 0;
  bool has_descriptor_set = false;
  uint32_t texture_mask = 0;  // bit i: stage i has an image bound
  const std::array<std::shared_ptr<ImageResource>, PrimitiveRenderer::kTextureStages>* images = nullptr;
};

// The refusal reason, or null when the stage may be drawn. No pixel stage
// is always accepted.
const char* pixel_stage_refusal(const std::optional<PrimitiveRenderer::PixelStage>& pixel,
                                const PixelStageBindings& bindings);

}  // namespace vorla::vk
