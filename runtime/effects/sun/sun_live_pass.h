#pragma once
// The Sun live pass: darkens the frame the game has drawn by the Sun's
// shadow, once per frame slot. Its three entries (with published maps and
// replayed receivers, on the native receiver surface, local to the pass's
// own depth) build the inputs of one core, which admits them, fills the Sun
// block, prepares the receiver inputs and records the four composite
// stages over the native colour target. A refusal leaves the colour as
// drawn and the targets as they were.

#include <cstdint>
#include <memory>
#include <span>

#include "runtime/effects/sun/depth_diagnostic_batch.h"
#include "runtime/effects/sun/native_model_shadow.h"
#include "runtime/effects/sun/sun_block.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/effects/sun/sun_map_layout.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// What the pass-local entry hands the core: the cameras of the main scene
// and the viewmodel, the depth winner's domain image and the model shadow.
struct PrimitiveRenderer::SunPassLocalCapture {
  sun::SunCameraConstants camera{};
  float origin[3] = {};
  std::shared_ptr<ImageResource> domain_image;  // empty when the winner mode is off
  sun::SunCameraConstants viewmodel_camera{};
  uint8_t has_viewmodel = 0;
  std::shared_ptr<NativeModelShadowContext> model_context;
  uint8_t contact = 0;
  uint8_t exclude_far_domain = 0;
};

// The core's inputs. Every entry passes a published map context, from
// which the cascades, the byte budget and the layout mode come.
struct PrimitiveRenderer::SunLiveInputs {
  std::span<const DepthDiagnosticBatch> receiver_batches;  // legacy replay only
  sun::Matrix4f replay_camera{};
  sun::Matrix4f view{};
  float bias_world = 0.0f;
  float strength = 0.0f;
  SunLiveReadback* readback = nullptr;
  const ir::WaterOptics* water = nullptr;  // first: ocean height, extinction; second: Sun direction
  std::shared_ptr<SunMapContext> maps;
  std::shared_ptr<NativeReceiverSurface> surface;
  const SunPassLocalCapture* capture = nullptr;
};

class PrimitiveRenderer::SunLivePass {
 public:
  // The limits of the replay and caster work one pass may expand.
  static constexpr uint32_t kMaxReceiverBatches = 1024;
  static constexpr uint64_t kMaxPoses = 2048;
  static constexpr uint64_t kMaxPassIndices = 4194304;
  static constexpr uint64_t kMaxInstances = 32768;
  static constexpr uint64_t kMaxExpandedIndices = 0x2000000;
  static constexpr uint64_t kDiagnosticBytes = 0x8000000;
  // What capture_worker_sun takes of the block: up to receiver_mode.
  static constexpr size_t kWorkerBlockBytes = kWorkerSunBlockBytes;
  static_assert(kWorkerBlockBytes == offsetof(sun::SunBlock, receiver_mode) + 16);

  // Whether a diagnostic record of this viewport fits the transfer budget
  // (16 bytes a pixel).
  static bool diagnostic_fits(uint32_t width, uint32_t height) {
    return uint64_t{width} * height * 16 <= kDiagnosticBytes;
  }
  // Whether the record line is logged for this frame serial: the first
  // frames and then every 120th.
  static bool record_line_due(uint64_t epoch) { return epoch <= 3 || epoch % 120 == 0; }

  SunLivePass(PrimitiveRenderer& renderer, const SunLiveInputs& inputs) : r_(renderer), in_(inputs) {}
  // True when the shadow was recorded.
  bool run();

 private:
  // sun_live_admission.cpp
  bool admit();
  bool admit_expanded_work();
  bool admit_depth() const;
  bool admit_receiver_camera();
  bool admit_water();
  void admit_contact();
  bool admit_model(const NativeModelShadowContext& model);
  // sun_live_recording.cpp
  void record();
  void prepare_receivers();
  void prepare_targets();
  void copy_native_depth();
  void write_stage_set(uint32_t stage, const std::shared_ptr<ImageResource>& mask_input);
  void draw_stage(int32_t stage, VkDescriptorSet set, const std::shared_ptr<AttachmentBinding>& target, bool apply);
  void log_record() const;
  void capture_diagnostic();

  bool native_mode() const { return in_.surface != nullptr || in_.capture != nullptr; }

  PrimitiveRenderer& r_;
  const SunLiveInputs& in_;
  sun::SunMapLayout layout_;
  sun::SunBlock block_{};
  sun::Float3 origin_{};
  uint64_t light_batches_ = 0;
  uint64_t instance_passes_ = 0;
  uint64_t expanded_indices_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  // The composite's inputs.
  std::shared_ptr<SunCompositePass> pass_;
  std::shared_ptr<ImageResource> native_depth_;  // as read: the scene's depth or its copy
  std::shared_ptr<ImageResource> camera_depth_;
  std::shared_ptr<ImageResource> receiver_planes_;
  std::shared_ptr<ImageResource> correction_;
  std::shared_ptr<AttachmentBinding> colour_target_;
  bool depth_copied_ = false;
};

}  // namespace vorla::vk
