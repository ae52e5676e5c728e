// The three entries of the Sun live pass, as the effect executor calls
// them: each clears the diagnostic record, builds the core's inputs and
// runs the core.

#include <algorithm>
#include <cstring>

#include "runtime/effects/sun/native_model_shadow.h"
#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/effects/sun/sun_forward.h"
#include "runtime/effects/sun/sun_live_pass.h"
#include "runtime/effects/sun/sun_map_pool.h"

namespace vorla::vk {
namespace {

void clear_readback(SunLiveReadback* readback) {
  if (readback == nullptr) return;
  readback->width = readback->height = readback->row_pitch = 0;
  readback->bytes.clear();
}

// A published context of this session: the live pass never captures maps
// of its own.
bool published(const std::shared_ptr<PrimitiveRenderer::SunMapContext>& maps, uint64_t session) {
  return maps && maps->generation != 0 && maps->storage && maps->session == session;
}

// A camera the pass can reconstruct positions through, drawn inside the
// current target.
bool camera_admitted(const ir::EffectCamera& camera, uint32_t width, uint32_t height) {
  return camera.kind == 2 && ir::check_effect_camera(camera) &&
         double{camera.viewport[0]} + camera.viewport[2] <= width &&
         double{camera.viewport[1]} + camera.viewport[3] <= height;
}

PrimitiveRenderer::SunLiveInputs common_inputs(const PrimitiveRenderer::SunLiveRequest& request) {
  PrimitiveRenderer::SunLiveInputs inputs;
  inputs.maps = request.sun_maps;
  inputs.bias_world = request.values[0];
  inputs.strength = request.values[1];
  inputs.readback = request.readback;
  inputs.water = request.water;
  return inputs;
}

}  // namespace

bool PrimitiveRenderer::run_sun_live_with_maps(const SunLiveRequest& request) {
  clear_readback(request.readback);
  if (!published(request.sun_maps, session_id_)) return false;
  SunLiveInputs inputs = common_inputs(request);
  inputs.receiver_batches = request.batches;
  inputs.view = request.view;
  inputs.replay_camera = request.second_matrix;
  return SunLivePass(*this, inputs).run();
}

bool PrimitiveRenderer::run_sun_live_on_receiver(const SunLiveRequest& request) {
  clear_readback(request.readback);
  const std::shared_ptr<NativeReceiverSurface>& surface = request.receiver;
  const std::shared_ptr<SunMapContext>& maps = request.sun_maps;
  if (!surface || !published(maps, session_id_) || !receiver_surface_matches(surface)) return false;
  if (surface->receiver_identity == 0 || surface->receiver_identity != maps->receiver_identity ||
      surface->request.receiver_request_id != maps->receiver_request_id) {
    return false;
  }
  SunLiveInputs inputs = common_inputs(request);
  inputs.surface = surface;
  std::copy(surface->view.begin(), surface->view.end(), inputs.view.begin());
  return SunLivePass(*this, inputs).run();
}

bool PrimitiveRenderer::run_sun_live_pass_local(const SunLiveRequest& request) {
  clear_readback(request.readback);
  const std::shared_ptr<SunMapContext>& maps = request.sun_maps;
  if (!ready_ || !recording_ || !published(maps, session_id_) || request.camera == nullptr) return false;
  if (request.frame == 0 || request.frame != maps->receiver_identity) return false;
  const std::shared_ptr<AttachmentBinding>& binding = current_binding_;
  if (!binding || !binding->depth.valid()) return false;
  const ImageResource& depth = *binding->depth.image;
  if ((depth.description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0 || depth.sampled_view == VK_NULL_HANDLE) return false;
  if (!camera_admitted(request.camera->camera, target_width_, target_height_)) return false;

  SunPassLocalCapture capture;
  static_assert(sizeof(capture.camera) == sizeof(ir::EffectCamera));
  std::memcpy(&capture.camera, &request.camera->camera, sizeof(capture.camera));
  if (request.second_camera != nullptr && camera_admitted(request.second_camera->camera, target_width_, target_height_)) {
    std::memcpy(&capture.viewmodel_camera, &request.second_camera->camera, sizeof(capture.viewmodel_camera));
    capture.has_viewmodel = 1;
  }
  // The model shadow shades the viewmodel it was recorded for, and only
  // over the targets and depth winner it was recorded with. A consumer
  // names the receiver and the maps' request but carries no third
  // identity of the model's cohort: the context's own stands in for it.
  const std::shared_ptr<NativeModelShadowContext>& model = request.model_shadow;
  if (model && capture.has_viewmodel != 0 &&
      std::memcmp(&model->request.camera, &request.second_camera->camera, sizeof(ir::EffectCamera)) == 0 &&
      use_model_shadow_context(model, {request.frame, maps->receiver_request_id, model->request.identities[2]})) {
    capture.model_context = model;
  }
  // The depth winner names each pixel's domain; it must be this frame's,
  // complete, and drawn beside the very depth the pass reads.
  if (depth_winner_requested_ != 0) {
    if (depth_winner_active_ == 0 || depth_winner_complete_ == 0 || depth_winner_frame_ != request.frame ||
        !is_current_depth_slice(binding->depth) || !depth_winner_target_ || binding->winner != depth_winner_target_) {
      return false;
    }
    capture.domain_image = depth_winner_target_;
  }
  sun::Float3 origin{};
  if (!sun::sun_origin_as_float(request.camera->origin, origin)) return false;
  std::memcpy(capture.origin, origin.data(), sizeof(capture.origin));
  capture.contact = request.options[0];
  capture.exclude_far_domain = request.options[1];

  SunLiveInputs inputs = common_inputs(request);
  inputs.water = nullptr;
  inputs.capture = &capture;
  inputs.view = request.view;
  return SunLivePass(*this, inputs).run();
}

}  // namespace vorla::vk
