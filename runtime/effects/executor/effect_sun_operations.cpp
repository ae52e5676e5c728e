/*
 * Lets the effect executor reach the sun passes of one vk::PrimitiveRenderer through the
 * SunOperations interface, so that the executor never depends on which implementation answers.
 * renderer_sun_operations builds the adapter and returns it as the interface type; the class sits
 * in an unnamed namespace, so other translation units cannot name it. Arguments and results pass
 * through unchanged, and the one decision taken here is in run_sun_live, which turns a mode byte
 * into one of three renderer calls.
 */
#include "runtime/effects/executor/effect_sun_operations.h"

#include "runtime/effects/sun/sun_capture.h"

namespace vorla::execution {
namespace {

class RendererSunOperations final : public SunOperations {
 public:
  explicit RendererSunOperations(Renderer& renderer) : renderer_(renderer) {}

  std::shared_ptr<Renderer::SunMapContext> acquire_sun_maps(const Renderer::SunMapRequest& request) override {
    return renderer_.acquire_sun_maps(request);
  }
  // Bypasses renderer_: the values come from a free function in vk that is given nothing but the
  // context.
  vk::SunMapValues sun_map_values(const Renderer::SunMapContext& context) override {
    return vk::sun_map_values(context);
  }
  std::shared_ptr<Renderer::SunForwardContext> prepare_sun_forward(
      const Renderer::SunForwardRequest& request) override {
    return renderer_.prepare_sun_forward(request);
  }
  std::shared_ptr<Renderer::ShaderProgram23> draw_sun_forward_native(
      const std::shared_ptr<Renderer::ShaderProgram23>& program, const Renderer::SunForwardContext& context) override {
    return renderer_.draw_sun_forward_native(program, context);
  }
  std::uint32_t retain_sun_forward_context(const Renderer::SunForwardDraw& draw) override {
    return renderer_.retain_sun_forward_context(draw);
  }
  std::shared_ptr<Renderer::NativeModelShadowContext> record_native_model_shadow(
      const Renderer::ModelShadowRequest& request) override {
    return renderer_.record_native_model_shadow(request);
  }
  bool run_sun_live(std::uint8_t mode, const Renderer::SunLiveRequest& request) override {
    switch (mode) {
      case ir::kSunConsumerOnReceiver:
        return renderer_.run_sun_live_on_receiver(request);
      case ir::kSunConsumerWithMaps:
        return renderer_.run_sun_live_with_maps(request);
      // Catches every mode not named above, so by the interface's numbering 0 lands here, and so
      // does an unexpected value such as 7; neither is reported as an error.
      default:
        return renderer_.run_sun_live_pass_local(request);
    }
  }
  bool open_native_receiver_scope(const Renderer::ReceiverRequest& request, const ir::ReceiverCamera& camera,
                                  const ir::EffectMatrix& view, std::uint64_t receiver_identity) override {
    return renderer_.open_native_receiver_scope(request, camera, view, receiver_identity);
  }
  bool invalidate_receiver_auxiliary() override { return renderer_.invalidate_receiver_auxiliary(); }
  std::shared_ptr<Renderer::NativeReceiverSurface> create_native_receiver_surface() override {
    return renderer_.create_native_receiver_surface();
  }
  std::uint64_t receiver_surface_identity() override { return renderer_.receiver_surface_identity(); }
  bool receiver_surface_accepts(const Renderer::ReceiverAcceptance& acceptance) override {
    return renderer_.receiver_surface_accepts(acceptance);
  }
  bool receiver_surface_matches(const std::shared_ptr<Renderer::NativeReceiverSurface>& surface) override {
    return renderer_.receiver_surface_matches(surface);
  }
  bool read_sun_diagnostic_depth(std::span<const Renderer::DepthDiagnosticBatch> batches, const Matrix8& matrix,
                                 std::uint32_t width, std::uint32_t height, std::vector<float>& depth,
                                 Renderer::SunReceiverReadback* receiver) override {
    return renderer_.read_sun_diagnostic_depth(batches, matrix, width, height, depth, receiver);
  }

 private:
  // Not owned. The renderer has to outlive the adapter, since calls go through this reference and
  // nothing can detect that it has gone.
  Renderer& renderer_;
};

}  // namespace

// The caller owns the adapter. Two adapters made for the same renderer act on the same state,
// because an adapter keeps none of its own.
std::unique_ptr<SunOperations> renderer_sun_operations(vk::PrimitiveRenderer& renderer) {
  return std::make_unique<RendererSunOperations>(renderer);
}

}  // namespace vorla::execution
