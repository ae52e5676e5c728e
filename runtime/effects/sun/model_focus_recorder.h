#pragma once
// The steps of a model shadow recording: admission with its counted
// refusals, the layout with the focus compute, the storage pool, the
// buffers and set of a storage, and the focus compute's two passes.

#include <memory>
#include <span>

#include "runtime/effects/sun/native_model_shadow.h"
#include "runtime/effects/sun/sun_effect_requests.h"

namespace vorla::vk {

class PrimitiveRenderer::ModelFocusRecorder {
 public:
  explicit ModelFocusRecorder(PrimitiveRenderer& renderer);

  // False, counted and logged at the 1st, 2nd, 4th ... refusal, when the
  // request is not usable; otherwise the kept record and the host fit.
  bool admit(const ModelShadowRequest& request, ModelShadowRecord& record, float light[16],
             float warp[sun::kModelWarpValues]);
  bool refuse(const char* reason, uint64_t frame);
  // Made on first use; throws std::runtime_error naming the object that
  // could not be made.
  const std::shared_ptr<NativeModelShadowLayout>& layout();
  // A free storage with a map of `resolution`, or a new one while fewer
  // than four exist or a free one of another size can give way; empty
  // when none can be had.
  std::shared_ptr<NativeModelShadowContext::Storage> storage(uint32_t resolution);
  // Writes the three buffers (A the initial uniforms, B the input, C empty
  // bounds) and the six bindings, with a view of `depth`.
  void bind(NativeModelShadowContext::Storage& storage, const FocusInput& input, const ImageSlice& depth,
            const std::shared_ptr<ImageResource>& winners);
  // Records the merge over the camera's viewport and the fit into buffer A.
  void focus(NativeModelShadowContext::Storage& storage, const ir::EffectCamera& camera, const ImageSlice& depth,
             const std::shared_ptr<ImageResource>& winners);
  // The program's vertex stage writing positions through the model
  // uniforms (set 1, binding 0), cached by program identity; empty when the
  // program cannot take one.
  std::shared_ptr<ShaderProgram23> position_variant(const std::shared_ptr<ShaderProgram23>& program);
  // Clears the context's map and draws every draw into it with its
  // variant; false when a draw was not drawn. The renderer's targets are
  // restored either way.
  bool draw_map(const std::shared_ptr<NativeModelShadowContext>& context, std::span<const ModelShadowDraw> draws,
                std::span<const std::shared_ptr<ShaderProgram23>> variants);

 private:
  PrimitiveRenderer& r_;
  ModelShadowState* state_;
};

}  // namespace vorla::vk
