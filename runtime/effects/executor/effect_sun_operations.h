#pragma once
// The narrow table of sun calls the effect executor makes. By default each
// is the renderer's own member; a test may put a scripted double in its
// place to choose what the sun passes answer.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {

class SunOperations {
 public:
  using Renderer = vk::PrimitiveRenderer;
  virtual ~SunOperations() = default;

  virtual std::shared_ptr<Renderer::SunMapContext> acquire_sun_maps(const Renderer::SunMapRequest& request) = 0;
  virtual vk::SunMapValues sun_map_values(const Renderer::SunMapContext& context) = 0;
  virtual std::shared_ptr<Renderer::SunForwardContext> prepare_sun_forward(
      const Renderer::SunForwardRequest& request) = 0;
  virtual std::shared_ptr<Renderer::ShaderProgram23> draw_sun_forward_native(
      const std::shared_ptr<Renderer::ShaderProgram23>& program, const Renderer::SunForwardContext& context) = 0;
  virtual std::uint32_t retain_sun_forward_context(const Renderer::SunForwardDraw& draw) = 0;
  virtual std::shared_ptr<Renderer::NativeModelShadowContext> record_native_model_shadow(
      const Renderer::ModelShadowRequest& request) = 0;
  // The sun composite by the consumer's mode (0 pass-local, 1 on the
  // receiver, 2 with maps).
  virtual bool run_sun_live(std::uint8_t mode, const Renderer::SunLiveRequest& request) = 0;
  // The native receiver surface.
  virtual bool open_native_receiver_scope(const Renderer::ReceiverRequest& request, const ir::ReceiverCamera& camera,
                                          const ir::EffectMatrix& view, std::uint64_t receiver_identity) = 0;
  virtual bool invalidate_receiver_auxiliary() = 0;
  virtual std::shared_ptr<Renderer::NativeReceiverSurface> create_native_receiver_surface() = 0;
  virtual std::uint64_t receiver_surface_identity() = 0;
  virtual bool receiver_surface_accepts(const Renderer::ReceiverAcceptance& acceptance) = 0;
  virtual bool receiver_surface_matches(const std::shared_ptr<Renderer::NativeReceiverSurface>& surface) = 0;
  virtual bool read_sun_diagnostic_depth(std::span<const Renderer::DepthDiagnosticBatch> batches,
                                         const Matrix8& matrix, std::uint32_t width, std::uint32_t height,
                                         std::vector<float>& depth, Renderer::SunReceiverReadback* receiver) = 0;
};

// The renderer's members.
std::unique_ptr<SunOperations> renderer_sun_operations(vk::PrimitiveRenderer& renderer);

}  // namespace vorla::execution
