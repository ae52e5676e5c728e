#pragma once
// Puts the renderer's ordinary targets back after a sun pass replaced them:
// the saved attachment binding and target size become current again, no
// render pass stays open, and the active frame slot forgets its bound
// pipeline and descriptor state so that the next draw binds everything
// again. Restores at the end of its scope unless restored before, so no
// failure path can leave a sun target current.

#include <cstdint>
#include <memory>

#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

class PrimitiveRenderer::SunTargetRestore {
 public:
  // Saves the renderer's current binding and target size.
  explicit SunTargetRestore(PrimitiveRenderer& renderer);
  ~SunTargetRestore();
  SunTargetRestore(const SunTargetRestore&) = delete;
  SunTargetRestore& operator=(const SunTargetRestore&) = delete;

  void restore();

 private:
  PrimitiveRenderer& renderer_;
  std::shared_ptr<AttachmentBinding> binding_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool restored_ = false;
};

}  // namespace vorla::vk
