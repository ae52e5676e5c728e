// The renderer members of the worker and program effects: installing them
// while the renderer is idle, the sun capture the worker reads, the worker's
// depth job, and telling each effect when the frames it took part in are
// done. With no effect installed (the device's own registration) every
// capture, snapshot and draw does nothing and answers false.

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/ir/effect_command.h"
#include "runtime/vk/effect_objects.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::vk {

// The sun inputs of one frame, captured after the sun pass for the worker.
struct PrimitiveRenderer::WorkerSunCapture {
  // Copied when the capture is made, so later metadata can be compared with it to detect a stale
  // capture.
  EffectRequestIdentity request;
  std::shared_ptr<Buffer> constants;
  uint32_t constant_bytes = 0;
  std::shared_ptr<SunMapContext> sun_maps;
  uint32_t plane_count = 0;
  // An entry stays null when neither its own plane nor plane 0 exists, even though plane_count
  // includes it.
  std::array<std::shared_ptr<ImageResource>, 4> planes;
  // Identifies the target that was bound at capture time. The snapshot and the program draw both
  // refuse to run against another image.
  ImageSlice color;
  std::shared_ptr<ImageResource> depth_snapshot;
  // Filled only while a program effect is installed; otherwise null.
  std::shared_ptr<ImageResource> pre_world;
  uint32_t render_width = 0;
  uint32_t render_height = 0;
  std::array<float, 16> matrix{};
  std::array<uint8_t, 16> pair{};
  std::array<uint8_t, 64> rows{};
  uint32_t word = 0;
};

namespace {

constexpr VkImageLayout kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkPipelineStageFlags kFragmentStage = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
constexpr uint64_t align4(uint64_t bytes) { return (bytes + 3) & ~uint64_t{3}; }

// Copies the identities and flags out of the metadata, so the result does not change with it. A
// null pointer gives a default request.
EffectRequestIdentity request_identity(const ir::EffectMetadata* metadata) {
  EffectRequestIdentity request;
  if (metadata == nullptr) return request;
  for (int i = 0; i < 3; ++i) request.identities[i] = metadata->values[i];
  for (int i = 0; i < 4; ++i) request.flags[i] = metadata->flags[i];
  return request;
}

}  // namespace

// True when no frame is being recorded and no slot still carries the mark of the chosen effect.
// Completing or closing a slot clears that mark.
bool PrimitiveRenderer::effects_idle(bool worker) const {
  if (recording_) return false;
  for (const FrameContext& frame : frames_) {
    if (worker ? frame.worker_effect_used : frame.program_effect_used) return false;
  }
  return true;
}

// Replaces the effect, or removes it when given null. The idle check comes first, so a refused
// call changes nothing.
void PrimitiveRenderer::set_worker_effect(std::shared_ptr<WorkerEffect> effect) {
  if (!effects_idle(true)) throw std::logic_error("Worker effect configuration requires idle renderer");
  if (worker_effect_) worker_effect_->detach();
  // The capture was made for the previous effect's session of work and is not handed to the next
  // one.
  worker_capture_.reset();
  // The parameter now holds the old effect and drops that reference on return, after detach() has
  // run.
  std::swap(worker_effect_, effect);
}

void PrimitiveRenderer::configure_program_effect(std::shared_ptr<ProgramEffect> effect) {
  if (!effects_idle(false)) throw std::logic_error("Program effect configuration requires idle renderer");
  if (program_effect_) program_effect_->detach();
  // These programs were built from the old effect's replies and are keyed by its program numbers,
  // which could collide with those of a new effect.
  stage_overrides_.clear();
  std::swap(program_effect_, effect);
}

void PrimitiveRenderer::set_worker_effect_metadata(const ir::EffectMetadata& metadata) {
  // Allocated once and then overwritten in place. Existing captures are unaffected because they
  // hold their own copy of the request.
  if (!worker_effect_metadata_) worker_effect_metadata_ = std::make_shared<ir::EffectMetadata>();
  *worker_effect_metadata_ = metadata;
}

// Gathers the sun inputs into a new capture and publishes it in the last step. Unsuitable input
// returns silently, while a failed allocation throws; in both cases the previous capture stays.
void PrimitiveRenderer::capture_worker_sun(const std::shared_ptr<ImageResource>& depth,
                                           const std::shared_ptr<SunMapContext>& sun_maps,
                                           std::span<const uint8_t> block, const std::array<float, 16>& matrix,
                                           const std::array<uint8_t, 16>& pair) {
  const EffectRequestIdentity request = request_identity(worker_effect_metadata_.get());
  // A zero in the sun maps matches any request: with identity 7, the values 0 and 7 pass and 8
  // does not.
  const auto matches_request = [&](uint64_t value, uint64_t identity) { return value == 0 || value == identity; };
  // The depth image has to be copyable as it stands, hence one mip level, one sample and
  // transfer-source usage. The exact block size also guards the fixed-offset reads further down.
  if ((!worker_effect_ && !program_effect_) || request.identities[0] == 0 || request.identities[1] == 0 ||
      request.identities[2] == 0 || !depth || depth->mip_levels != 1 || depth->description.samples != 1 ||
      (depth->description.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0 || !sun_maps ||
      !matches_request(sun_maps->receiver_request_id, request.identities[0]) ||
      !matches_request(sun_maps->receiver_identity, request.identities[1]) ||
      block.size() != kWorkerSunBlockBytes || !ready_ || !recording_) {
    return;
  }
  auto capture = std::make_shared<WorkerSunCapture>();
  capture->sun_maps = sun_maps;
  // Without a binding the color slice stays empty, and the later snapshot will reject the capture.
  if (current_binding_) capture->color = current_binding_->color;

  // Each capture gets its own buffer, so a later sun block cannot overwrite constants that a
  // recorded frame still reads.
  capture->constants = allocate_buffer(static_cast<uint32_t>(block.size()), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                       BufferHostAccess::Upload, false);
  if (!capture->constants || capture->constants->mapped == nullptr) {
    throw std::runtime_error("Worker effect immutable Sun constants");
  }
  std::memcpy(capture->constants->mapped, block.data(), block.size());
  capture->constant_bytes = static_cast<uint32_t>(block.size());
  retain_in_frame(capture->constants);

  ImageDescription snapshot = depth->description;
  snapshot.mip_levels = 1;
  snapshot.cube = 0;
  // Replaces the source's usage flags: the snapshot is a copy target first and a sampled image
  // afterwards.
  snapshot.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  capture->depth_snapshot = create_attachment_image(snapshot, nullptr);
  if (!capture->depth_snapshot) throw std::runtime_error("Worker effect depth snapshot");
  // Vulkan does not allow image copies inside a render pass.
  end_render_pass();
  copy_whole_image(depth, capture->depth_snapshot, VK_IMAGE_ASPECT_DEPTH_BIT);

  capture->request = request;
  capture->render_width = target_width_;
  capture->render_height = target_height_;
  capture->matrix = matrix;
  capture->pair = pair;
  std::memcpy(capture->rows.data(), block.data(), capture->rows.size());
  std::memcpy(&capture->word, block.data() + kWorkerSunWordOffset, sizeof(capture->word));

  // Without storage the count is zero, which also skips the loop below.
  const uint32_t stored = sun_maps->storage ? sun_maps->layout.count : 0;
  // Limited to the size of the planes array: a layout of 6 gives 4, and a layout of 1 stays 1.
  capture->plane_count = stored <= 1 ? stored : std::min<uint32_t>(stored, 4);
  for (uint32_t i = 0; sun_maps->storage && i < capture->plane_count; ++i) {
    // A plane without its own image shares image 0.
    const std::shared_ptr<ImageResource>& plane = sun_maps->storage->images[i] ? sun_maps->storage->images[i]
                                                                              : sun_maps->storage->images[0];
    if (!plane) continue;
    // The planes must be readable in the fragment stage, and the frame has to keep them alive
    // until its commands have finished.
    transition_image(plane, 0, 1, kShaderRead, kFragmentStage, VK_ACCESS_SHADER_READ_BIT);
    retain_image_for_frame(plane);
    capture->planes[i] = plane;
  }

  if (program_effect_) {
    const ImageSlice& color = capture->color;
    // A capture that already holds a pre-world copy of this color image stays in place, and the
    // new one is discarded on return. The same happens when the color image cannot be copied.
    if (!color.image || (color.image->description.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0 ||
        (worker_capture_ && worker_capture_->pre_world && worker_capture_->color.image == color.image)) {
      return;
    }
    ImageDescription copy = color.image->description;
    copy.mip_levels = 1;
    copy.cube = 0;
    copy.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    capture->pre_world = create_image(copy, false, nullptr);
    if (!capture->pre_world) throw std::runtime_error("Program effect pre-world snapshot");
    copy_whole_image(color.image, capture->pre_world, VK_IMAGE_ASPECT_COLOR_BIT);
  }
  // Published last, so readers do not see a half-filled capture.
  worker_capture_ = std::move(capture);
}

// Copies mip 0 of layer 0 at the target's size. The caller must have ended the render pass.
// Afterwards the target is ready for fragment sampling, while the source remains in the
// transfer-source layout. Both images are retained by the frame.
void PrimitiveRenderer::copy_whole_image(const std::shared_ptr<ImageResource>& source,
                                         const std::shared_ptr<ImageResource>& target, VkImageAspectFlags aspect) {
  transition_image(source, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransferStage, VK_ACCESS_TRANSFER_READ_BIT);
  transition_image(target, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransferStage, kTransferWriteAccess);
  VkImageCopy region{};
  region.srcSubresource = {aspect, 0, 0, 1};
  region.dstSubresource = {aspect, 0, 0, 1};
  region.extent = {target->description.width, target->description.height, 1};
  api_.vkCmdCopyImage(active_frame().command, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target->image,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  transition_image(target, 0, 1, kShaderRead, kFragmentStage, VK_ACCESS_SHADER_READ_BIT);
  retain_image_for_frame(source);
  retain_image_for_frame(target);
}

// Runs the worker once per frame on the current color target, using the captured sun inputs. False
// means the worker was skipped; an exception from the worker's recording leaves the renderer not
// ready.
bool PrimitiveRenderer::snapshot_worker_sun_depth(uint64_t identity) {
  // The local reference keeps the capture alive through the whole call.
  const std::shared_ptr<WorkerSunCapture> capture = worker_capture_;
  const EffectRequestIdentity request = request_identity(worker_effect_metadata_.get());
  // The caller's identity, the current metadata and the capture must all agree, and a single zero
  // among the flags rejects the request.
  if (!worker_effect_ || !capture || identity == 0 || identity != request.identities[0] ||
      capture->request.identities != request.identities ||
      std::find(request.flags.begin(), request.flags.end(), uint8_t{0}) != request.flags.end() || !current_binding_) {
    return false;
  }
  const std::shared_ptr<AttachmentBinding> previous = current_binding_;
  const ImageSlice color = previous->color;
  // begin_frame() is reached only after the cheaper checks pass. The used flag is tested after it,
  // so it belongs to the frame that will receive the work.
  if (!color.image || color.image != capture->color.image || color.level != 0 || color.layer != 0 ||
      capture->color.level != 0 || capture->color.layer != 0 || !ready_ || (!recording_ && !begin_frame()) ||
      active_frame().worker_effect_used) {
    return false;
  }
  const ImageDescription& described = color.image->description;
  if (described.samples != 1 || described.cube != 0 || (described.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0) {
    return false;
  }
  // The worker draws into the color image, so it reads the scene from a separate copy instead of
  // from its own attachment.
  ImageDescription copy_description = described;
  copy_description.mip_levels = 1;
  copy_description.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  const std::shared_ptr<ImageResource> copy = create_image(copy_description, false, nullptr);
  if (!copy) return false;
  end_render_pass();
  copy_whole_image(color.image, copy, VK_IMAGE_ASPECT_COLOR_BIT);
  // The capture may stem from an earlier frame, so its resources are retained again for this one.
  retain_in_frame(capture->constants);
  for (const std::shared_ptr<ImageResource>& image : {capture->depth_snapshot, capture->pre_world}) {
    if (image) retain_image_for_frame(image);
  }
  retain_effect_context(capture->sun_maps);
  std::shared_ptr<AttachmentBinding> target;
  try {
    // Obtained before the worker is called, so a missing pass leaves nothing to undo on its side.
    target = attachment_binding(color, ImageSlice{}, false, false, false, false);
  } catch (const std::runtime_error&) {
    return false;  // no colour-only pass for this target: the worker is skipped
  }

  FrameContext& frame = active_frame();
  // The job carries raw handles without ownership. The retains above keep the images and constants
  // behind them alive for the frame.
  WorkerDepthJob job;
  job.command = frame.command;
  job.slot = active_slot_;
  job.frame_serial = frame.frame_serial;
  job.color_copy = copy->image;
  job.color_copy_view = copy->sampled_view;
  job.depth_snapshot = capture->depth_snapshot->image;
  job.depth_snapshot_view = capture->depth_snapshot->sampled_view;
  job.sun_constants = capture->constants->handle;
  job.sun_constant_bytes = capture->constant_bytes;
  job.render_width = capture->render_width;
  job.render_height = capture->render_height;
  job.matrix = capture->matrix;
  job.pair = capture->pair;
  job.request = request;
  job.type = 5;
  job.factors = {worker_capture_factors_[0], worker_capture_factors_[1], worker_capture_factors_[2]};
  job.word = worker_capture_word_;

  // Set before the call, so that an exception still leaves the slot marked and the worker is told
  // about it on cleanup. A refusal clears the mark again.
  frame.worker_effect_used = true;
  try {
    const bool accepted = worker_effect_->record_depth_job(effect_device_context(), job);
    frame.worker_effect_used = accepted;
    if (!accepted) return false;
    // The color-only target is bound by hand for the worker's draws; the previous binding returns
    // on both the normal and the failing path.
    current_binding_ = target;
    target_width_ = target->key.width;
    target_height_ = target->key.height;
    // The worker was given the command buffer, so cached dynamic state may no longer match what is
    // set in it.
    active_frame().dynamic_state = DynamicStateCache{};
    begin_render_pass();
    worker_effect_->record_draws(frame.command, active_slot_);
    end_render_pass();
  } catch (...) {
    // The frame may hold half of the worker's work: the session cannot go on.
    end_render_pass();
    restore_binding(previous);
    // With this cleared, the capture, snapshot and program draw functions refuse further work.
    ready_ = false;
    throw;
  }
  restore_binding(previous);
  return true;
}

// Reinstates a binding together with the target size derived from it. The binding must not be
// null. While recording, the dynamic state cache is dropped so that state is set again.
void PrimitiveRenderer::restore_binding(const std::shared_ptr<AttachmentBinding>& binding) {
  current_binding_ = binding;
  target_width_ = binding->key.width;
  target_height_ = binding->key.height;
  if (recording_) active_frame().dynamic_state = DynamicStateCache{};
}

EffectDeviceContext PrimitiveRenderer::effect_device_context() const {
  EffectDeviceContext context;
  context.device = device_;
  context.get_device_proc_addr = api_.vkGetDeviceProcAddr;
  context.memory_properties = memory_properties_;
  return context;
}

// Reports a finished frame to both effects and frees the slot for reuse.
void PrimitiveRenderer::complete_effect_slot(FrameContext& slot) {
  // The index comes from the element's position, so the argument must be a reference into frames_
  // itself: the third element gives 2.
  const auto index = static_cast<uint32_t>(&slot - frames_.data());
  if (slot.worker_effect_used && worker_effect_) worker_effect_->frame_completed(index, slot.frame_serial);
  slot.worker_effect_used = false;
  complete_program_effect_slot(index, slot.frame_serial);
}

// An index out of range throws through at(). The effect is notified before its retained objects
// are released.
void PrimitiveRenderer::complete_program_effect_slot(uint32_t slot, uint64_t serial) {
  FrameContext& frame = frames_.at(slot);
  if (frame.program_effect_used && program_effect_) program_effect_->frame_completed(slot, serial);
  frame.program_effect_used = false;
  frame.program_effect_retentions.clear();
}

// Tells an effect about every slot it took part in: a submitted frame
// completed, an unsubmitted one is abandoned with its pool reset.
template <typename Effect>
void PrimitiveRenderer::close_effect_slots(Effect& effect, bool FrameContext::*used) {
  for (uint32_t index = 0; index < frames_.size(); ++index) {
    FrameContext& frame = frames_[index];
    if (!(frame.*used)) continue;
    // Cleared before the effect is called, so an exception does not cause a second report for the
    // same slot.
    frame.*used = false;
    if (frame.submitted) {
      effect.frame_completed(index, frame.frame_serial);
    } else {
      // Resetting the pool first discards the recorded commands, so they no longer refer to
      // objects the effect may free when told of the abandonment.
      if (device_ != VK_NULL_HANDLE && frame.command_pool != VK_NULL_HANDLE) {
        api_.vkResetCommandPool(device_, frame.command_pool, 0);
      }
      effect.frame_abandoned(index, frame.frame_serial);
    }
  }
}

// Closes the marked slots, then drops the capture, then detaches. Standard exceptions are logged
// here because none may leave a noexcept function.
void PrimitiveRenderer::release_worker_effect() noexcept {
  // A capture made for a program effect alone holds session images and
  // buffers too: it must not outlive the session.
  if (!worker_effect_) {
    worker_capture_.reset();
    return;
  }
  try {
    close_effect_slots(*worker_effect_, &FrameContext::worker_effect_used);
    worker_capture_.reset();
    worker_effect_->detach();
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Worker effect cleanup: %s", error.what());
  }
  // Repeated outside the try block, since an exception may have stopped the steps above partway.
  for (FrameContext& frame : frames_) frame.worker_effect_used = false;
  worker_capture_.reset();
  worker_effect_.reset();
}

// Follows the worker's order: open slots are reported before the effect detaches, and its retained
// objects and cached stages are released last.
void PrimitiveRenderer::release_program_effect() noexcept {
  if (!program_effect_) return;
  try {
    close_effect_slots(*program_effect_, &FrameContext::program_effect_used);
    program_effect_->detach();
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Program effect close: %s", error.what());
  }
  for (FrameContext& frame : frames_) {
    frame.program_effect_used = false;
    frame.program_effect_retentions.clear();
  }
  program_effect_.reset();
  stage_overrides_.clear();
}

// Checks that one more program-effect draw fits the active slot's budgets, so that it can be
// recorded without a split. It assumes two uniform blocks and a new image in every texture slot.
bool PrimitiveRenderer::program_effect_slot_fits(uint64_t inline_bytes) const {
  const FrameContext& frame = active_frame();
  // The stride is widened to 64 bits before doubling. With a stride of 256, the fill plus 512 must
  // stay within the buffer.
  return frame.shader23_draws < kProgramEffectSlotDraws && upload_room(inline_bytes) &&
         frame.shader23_uniform_fill + 2 * uint64_t{shader23_uniform_stride_} <= kShader23UniformBufferBytes &&
         frame.retained_pipelines23.size() < kProgramEffectSlotPipelines &&
         frame.shader23_sets_allocated < kShader23PoolSets &&
         frame.retained_images.size() + kShader23Slots + 2 <= kProgramEffectSlotImages;  // and the two inputs
}

// Draws the base program's geometry with a fragment stage supplied by the effect. True is returned
// only if that draw was recorded; each unmet condition gives false.
bool PrimitiveRenderer::draw_program_effect(const Shader23DrawRequest& draw, const ir::EffectMetadata& metadata) {
  const std::shared_ptr<ShaderProgram23>& base = draw.program;
  const std::shared_ptr<WorkerSunCapture> capture = worker_capture_;
  if (!program_effect_ || !base || base->override_exclusions() != 0 || !capture || !capture->pre_world ||
      !current_binding_) {
    return false;
  }
  // The pre-world copy matches one image only, so the draw must go to the first level and layer of
  // that same target.
  const ImageSlice& color = current_binding_->color;
  if (color.image != capture->color.image || color.level != 0 || color.layer != 0 || capture->color.level != 0 ||
      capture->color.layer != 0) {
    return false;
  }
  if (metadata.flags[0] == 0 || metadata.flags[1] == 0 || metadata.flags[2] == 0 || draw.state == nullptr) {
    return false;
  }
  const DrawStateA& state = *draw.state;
  if ((state.alpha_test & kAlphaTestEnable) != 0) return false;
  // The operation matters only while blending is enabled.
  if (state.blend_enable != 0 && state.blend_operation != 3 && state.blend_operation != 4 &&
      state.blend_operation != 7 && state.blend_operation != 8) {
    return false;
  }
  // Compared with the capture rather than with the latest metadata, because the pre-world image
  // belongs to the capture's request.
  for (int i = 0; i < 3; ++i) {
    if (metadata.values[i] != capture->request.identities[i]) return false;
  }
  // The viewport must cover the target exactly: a 1280 by 720 target needs 0, 0, 1280, 720.
  if (draw.viewport[0] != 0.0f || draw.viewport[1] != 0.0f || draw.viewport[2] != static_cast<float>(target_width_) ||
      draw.viewport[3] != static_cast<float>(target_height_)) {
    return false;
  }
  // Textures from another session are refused, since their handles belong to that session.
  if (!draw.textures || draw.textures->generation != session_id_ || !draw.textures->images[0]) return false;
  if (!ready_ || (!recording_ && !begin_frame())) return false;
  const uint64_t vertex_bytes = draw.vertex_bytes.size();
  const uint64_t index_bytes = draw.index_bytes.size();
  // Each part is padded separately: 10 vertex bytes and 6 index bytes need 12 + 8 = 20.
  const uint64_t inline_bytes = align4(vertex_bytes) + align4(index_bytes);
  // A draw larger than the whole buffer would not fit even an empty slot, so it is refused before
  // a split is tried.
  if (vertex_bytes > kFrameBufferBytes || index_bytes > kFrameBufferBytes || inline_bytes > kFrameBufferBytes) {
    return false;
  }

  // The effect is told the slot its work lands in, so the draw must not
  // split the frame after it was told: the slot is split here, before.
  if (!program_effect_slot_fits(inline_bytes)) {
    submit_frame(true);
    advance_slot();
    if (!begin_frame()) return false;
    ++program_effect_splits_;
  }

  // Taken after the possible split, because advancing changes which frame is active.
  FrameContext& frame = active_frame();
  ProgramEffectRequest request;
  request.device = effect_device_context();
  request.width = current_binding_->key.width;
  request.height = current_binding_->key.height;
  request.slot_count = slot_count_;
  request.slot = active_slot_;
  request.frame_serial = frame.frame_serial;
  request.session = session_id_;
  request.base_program = base->id;
  request.request = capture->request;
  request.pre_world = capture->pre_world->image;
  request.pre_world_view = capture->pre_world->sampled_view;
  // Both inputs must be flat, single-sampled, copyable and paired with a sampler. A failure here
  // returns before the effect has seen the request.
  for (size_t i = 0; i < 2; ++i) {
    const std::shared_ptr<ImageResource>& input = draw.textures->images[i];
    if (!input || input->description.cube != 0 || input->description.samples != 1 ||
        (input->description.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0 || !draw.textures->samplers[i]) {
      return false;
    }
    request.inputs[i] = input->image;
    request.input_views[i] = input->sampled_view;
    request.input_samplers[i] = draw.textures->samplers[i]->handle;
  }

  // The effect may record work on the three images into this slot's frame,
  // which need not be the frame of the capture.
  retain_image_for_frame(capture->pre_world);
  for (size_t i = 0; i < 2; ++i) retain_image_for_frame(draw.textures->images[i]);
  // The effect may record commands that are not allowed inside a render pass.
  end_render_pass();
  ProgramEffectReply reply;
  program_effect_->prepare_draw(reply, request);
  if (!reply.accepted) return false;
  // Marked as soon as the reply is accepted, and its retained object is stored before the reply is
  // checked further. Even if no draw follows, that object stays alive until the slot completes.
  frame.program_effect_used = true;
  if (reply.retained) frame.program_effect_retentions.push_back(std::move(reply.retained));

  if (reply.program[0] == 0 || reply.program[1] == 0 || !reply.has_stage || reply.glsl.empty() || !reply.owner) {
    return false;
  }
  // The base program is part of the key because the same effect stage yields a different program
  // for each base.
  const std::array<uint64_t, 3> key{base->id, reply.program[1], reply.program[0]};
  auto cached = stage_overrides_.find(key);
  if (cached == stage_overrides_.end()) {
    std::shared_ptr<ShaderProgram23> made =
        create_fragment_stage_override23(base, reply.glsl, reply.program[1], std::move(reply.owner));
    // A refusal is not cached: the next draw tries (and logs) again.
    if (!made) return false;
    // Makes room by dropping the first entry in iteration order, not the least recently used one.
    // Other holders of that program keep it alive.
    if (stage_overrides_.size() >= kStageOverrideCacheEntries) stage_overrides_.erase(stage_overrides_.begin());
    cached = stage_overrides_.emplace(key, std::move(made)).first;
  }
  // A separate reference, so the program's lifetime during the draw does not depend on the cache.
  const std::shared_ptr<ShaderProgram23> stage = cached->second;
  if (!stage || stage->override_layout == VK_NULL_HANDLE) return false;

  // Geometry, state and textures come unchanged from the caller's request; the program and the
  // extra set are replaced.
  Shader23DrawRequest overridden = draw;
  overridden.program = stage;
  // Joins two 32-bit words with the first one low: 0x10 and 0x2 give 0x200000010. Widening before
  // the shift keeps the high word.
  overridden.extra_set = uint64_t{reply.words[0]} | uint64_t{reply.words[1]} << 32;
  return attempt_shader23_geometry(overridden) == ShaderDrawAttempt23::Drawn;
}

}  // namespace vorla::vk
