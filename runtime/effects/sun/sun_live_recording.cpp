// The live pass's recording: the receiver inputs, the composite's targets
// and the four stages over the native colour target, then the record line
// and the diagnostic capture.

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/effects/sun/sun_capture.h"
#include "runtime/effects/sun/sun_capture_internal.h"
#include "runtime/effects/sun/sun_composite_pass.h"
#include "runtime/effects/sun/sun_live_pass.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/effects/sun/sun_target_restore.h"
#include "runtime/vk/renderer_internal.h"

namespace vorla::vk {
namespace {

using Pass = PrimitiveRenderer::SunCompositePass;

// Two half-float channels per mask pixel, written by one stage and sampled by the next.
constexpr VkFormat kMaskFormat = VK_FORMAT_R16G16_SFLOAT;
constexpr VkFormat kDiagnosticFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
// Four 32-bit floats make 16 bytes. This must agree with kDiagnosticFormat and with the 16 bytes a
// pixel that diagnostic_fits counts.
constexpr uint32_t kDiagnosticTexelBytes = 16;

// A refusal of the replayed receivers' capture, which logs its own reasons.
struct ReceiverReplayRefused {};

bool is_depth(const ImageResource& image) { return (image.description.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0; }

// Both conditions matter: the usage bit permits sampling, and write_stage_set puts sampled_view
// straight into the descriptors.
bool sampled_capable(const ImageResource& image) {
  return (image.description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0 && image.sampled_view != VK_NULL_HANDLE;
}

// The barriers in record and the descriptors in write_stage_set both take their layout from here,
// so the layout an image is in and the one its descriptor declares cannot drift apart.
VkImageLayout read_layout(const ImageResource& image) {
  return is_depth(image) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

}  // namespace

// Admission runs before a frame is opened, so refused inputs cost no frame. After that the order
// is claim the slot, retain the maps, record, restore the targets, and only then hand the results
// to the worker, the log and the diagnostic.
bool PrimitiveRenderer::SunLivePass::run() {
  // The timers below live in this state, so it has to exist before either is used.
  if (!r_.sun_state_) r_.sun_state_ = std::make_shared<SunState>();
  if (!admit()) return false;
  if (!r_.recording_ && !r_.begin_frame()) return false;
  FrameContext& frame = r_.active_frame();
  if (frame.sun_live) return false;
  // Claimed before anything is recorded and not released on failure: a pass that is refused later
  // still uses up the slot, and a second call in the same frame returns false.
  frame.sun_live = true;
  if (!r_.retain_effect_context(in_.maps)) return false;

  // Taken before record, because draw_stage replaces the renderer's current binding and target
  // size for each stage.
  SunTargetRestore restore(r_);
  try {
    TimedScope timer(r_.sun_state_->live_timer);
    record();
    // The native targets are back before the worker runs. If the worker throws, the handler below
    // calls restore a second time.
    restore.restore();
    // The worker effect takes the block up to the receiver mode, the size
    // its own shaders declare; what it does with it is its business.
    if (r_.worker_effect_) {
      std::array<float, 16> view{};
      std::copy(in_.view.begin(), in_.view.end(), view.begin());
      // Zeroed first, so whatever bytes the origin does not fill reach the worker as zeros.
      std::array<uint8_t, 16> origin{};
      std::memcpy(origin.data(), origin_.data(), sizeof(origin_));
      r_.capture_worker_sun(native_depth_, in_.maps,
                            {reinterpret_cast<const uint8_t*>(&block_), kWorkerBlockBytes}, view, origin);
    }
  } catch (const ReceiverReplayRefused&) {
    return false;
  } catch (const std::exception& error) {
    restore.restore();
    log_message(LogLevel::Error, "Sun live refused: %s; native targets restored", error.what());
    return false;
  }
  log_record();
  if (in_.readback != nullptr) capture_diagnostic();
  return true;
}

// Settles the receiver images, uploads the Sun block, moves every input to a readable layout and
// then chains the stages through the two masks into the colour target. Failures are thrown and
// handled in run.
void PrimitiveRenderer::SunLivePass::record() {
  width_ = r_.target_width_;
  height_ = r_.target_height_;
  // Held by value: draw_stage overwrites current_binding_, and the native colour and depth are
  // still needed from this one.
  const std::shared_ptr<AttachmentBinding> binding = r_.current_binding_;
  prepare_receivers();

  FrameContext& frame = r_.active_frame();
  // The composite is built for either an atlas or separate maps, so a frame slot keeps its
  // composite only while that choice stays the same.
  if (!frame.sun_composite || frame.sun_composite->atlas != layout_.atlas)
    frame.sun_composite = std::make_shared<SunCompositePass>(r_.api_, r_.device_, layout_.atlas);
  pass_ = frame.sun_composite;
  r_.retain_storage(pass_);
  prepare_targets();

  const std::shared_ptr<ImageResource>& depth = binding->depth.image;
  // The pass-local entry reads the bound depth directly. The other entries do so only when the
  // image can be sampled, and otherwise read a copy.
  if (in_.capture != nullptr || sampled_capable(*depth)) {
    native_depth_ = depth;
  } else {
    copy_native_depth();
  }
  // Only the replay produces its own camera depth, and the receiver image can be empty when the
  // winner mode is off. The native depth stands in, so that each binding has an image.
  if (!camera_depth_) camera_depth_ = native_depth_;
  if (!receiver_planes_) receiver_planes_ = native_depth_;
  // Has to be set before the upload below: the stages read the mapped copy, not block_.
  block_.cascades[0].parameters[3] = correction_ ? 1.0f : 0.0f;
  std::memcpy(pass_->uniforms->mapped, &block_, sizeof(block_));
  r_.retain_in_frame(pass_->uniforms);

  // Colour only, with no depth attachment, since the stages sample the native depth while drawing
  // to this target.
  colour_target_ = r_.attachment_binding(binding->color, ImageSlice{}, false, false, false, false);
  // The layout transitions below are not allowed inside a render pass.
  r_.end_render_pass();
  std::vector<std::shared_ptr<ImageResource>> inputs = {native_depth_, camera_depth_, receiver_planes_};
  if (correction_) inputs.push_back(correction_);
  // With an atlas every cascade resolves to image 0, so that image is listed once per cascade.
  // Repeats are harmless here, as each asks for the same layout.
  for (uint32_t i = 0; i < layout_.count; ++i) inputs.push_back(in_.maps->storage->images[layout_.atlas ? 0 : i]);
  if (in_.capture != nullptr && in_.capture->model_context) inputs.push_back(in_.capture->model_context->storage->map);
  for (const std::shared_ptr<ImageResource>& image : inputs) {
    if (!image) throw std::runtime_error("Sun composite input missing");
    r_.retain_image_for_frame(image);
    r_.transition_image(image, 0, 1, read_layout(*image), VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                        VK_ACCESS_SHADER_READ_BIT);
  }

  // Stage 0 writes the first mask, stage 1 filters it into the second, and stage 2 applies the
  // second to the colour.
  const std::array<std::shared_ptr<AttachmentBinding>, 3> targets = {
      r_.attachment_binding(ImageSlice{pass_->masks[0], 0, 0}, ImageSlice{}, false, false, false, false),
      r_.attachment_binding(ImageSlice{pass_->masks[1], 0, 0}, ImageSlice{}, false, false, false, false),
      colour_target_};
  // Stage 0 has no mask to read yet, so the receiver image fills that binding.
  const std::array<std::shared_ptr<ImageResource>, 3> mask_inputs = {receiver_planes_, pass_->masks[0],
                                                                     pass_->masks[1]};
  for (uint32_t stage = 0; stage < Pass::kStages; ++stage) {
    // Scope 0 times the map drawing and scope 1 the receiver replay, so the stages start at 2.
    const TimingScope scope = r_.begin_gpu_timing_scope(2 + stage);
    // The previous stage has just drawn to this mask as an attachment, so it needs a barrier
    // before it is sampled. Stage 0's input was already moved by the loop above.
    if (stage > 0) {
      r_.transition_image(mask_inputs[stage], 0, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
    write_stage_set(stage, mask_inputs[stage]);
    // Only stage 2 uses the applying pipeline; the earlier ones write plain mask values.
    draw_stage(static_cast<int32_t>(stage), pass_->sets[stage], targets[stage], stage == 2);
    r_.end_gpu_timing_scope(scope);
  }
}

// Picks the receiver image by entry: the captured domain image, the native surface's normals, or a
// replay of the receiver batches. Only the replay also sets camera_depth_ and correction_, which
// is why record tests those two for null.
void PrimitiveRenderer::SunLivePass::prepare_receivers() {
  if (in_.capture != nullptr) {
    receiver_planes_ = in_.capture->domain_image;
    return;
  }
  if (in_.surface) {
    receiver_planes_ = in_.surface->normal_target;
    return;
  }
  SunCaptureRequest request;
  request.batches = in_.receiver_batches;
  std::memcpy(request.matrix.m, in_.replay_camera.data(), sizeof(request.matrix.m));
  request.width = width_;
  request.height = height_;
  request.receiver_planes = true;
  request.half_texel_offset = true;
  // The correction target is requested as soon as one batch has a normal source and no bends. With
  // no batches at all the answer is false.
  request.receiver_correction = std::any_of(in_.receiver_batches.begin(), in_.receiver_batches.end(),
                                            [](const DepthDiagnosticBatch& batch) {
                                              return batch.normal_source != nullptr && batch.bends.empty();
                                            });
  SunDepthImages images;
  const TimingScope scope = r_.begin_gpu_timing_scope(1);
  const bool drawn = r_.record_sun_geometry(request, images);
  r_.end_gpu_timing_scope(scope);
  // Thrown only after the timing scope has been closed, so a refusal does not leave it open.
  if (!drawn) throw ReceiverReplayRefused{};
  camera_depth_ = images.depth;
  receiver_planes_ = images.receiver_plane;
  correction_ = images.receiver_correction;
}

// Masks and uniforms stay with the frame slot's composite and are made again only when missing or,
// for the masks, when the viewport size has changed.
void PrimitiveRenderer::SunLivePass::prepare_targets() {
  for (std::shared_ptr<ImageResource>& mask : pass_->masks) {
    if (mask && mask->description.width == width_ && mask->description.height == height_) continue;
    ImageDescription d;
    d.width = width_;
    d.height = height_;
    d.format = kMaskFormat;
    d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    mask = r_.create_attachment_image(d, nullptr);
    if (!mask) throw std::runtime_error("Sun bilateral mask attachments");
  }
  if (!pass_->uniforms) {
    pass_->uniforms = r_.allocate_buffer(static_cast<uint32_t>(sizeof(sun::SunBlock)),
                                         VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, BufferHostAccess::Upload, false);
    if (!pass_->uniforms || pass_->uniforms->mapped == nullptr) {
      // Dropped before throwing. Otherwise the next frame would find a buffer here, skip the
      // allocation and write through a null mapping.
      pass_->uniforms.reset();
      throw std::runtime_error("Sun composite uniforms");
    }
  }
}

// Gives the stages a depth image they can sample when the native one cannot be. The copy is kept
// in the composite and reused while size and format match the source.
void PrimitiveRenderer::SunLivePass::copy_native_depth() {
  const std::shared_ptr<ImageResource>& depth = r_.current_binding_->depth.image;
  const ImageDescription& source = depth->description;
  std::shared_ptr<ImageResource>& copy = pass_->depth_copy;
  if (!copy || copy->description.width != source.width || copy->description.height != source.height ||
      copy->description.format != source.format) {
    // Released first, so a failed creation leaves no copy of the wrong size behind for a later
    // frame.
    copy.reset();
    ImageDescription d = source;
    d.mip_levels = 1;
    d.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    copy = r_.create_attachment_image(d, nullptr);
    if (!copy) throw std::runtime_error("Sun native depth copy");
  }
  // An image copy cannot be recorded inside a render pass.
  r_.end_render_pass();
  r_.retain_image_for_frame(depth);
  r_.retain_image_for_frame(copy);
  r_.transition_image(depth, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT);
  r_.transition_image(copy, 0, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT);
  VkImageCopy region{};
  // Depth aspect, first level and first layer only; stencil is not carried over.
  region.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.dstSubresource = region.srcSubresource;
  region.extent = {source.width, source.height, 1};
  r_.api_.vkCmdCopyImage(r_.active_frame().command, depth->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy->image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  // From here on the copy counts as the native depth, and record moves it from the transfer layout
  // to the readable one with the other inputs.
  native_depth_ = copy;
  depth_copied_ = true;
}

// Each stage has its own set, because a set already bound in the command buffer must not be
// rewritten while that recording is still to be executed.
void PrimitiveRenderer::SunLivePass::write_stage_set(uint32_t stage, const std::shared_ptr<ImageResource>& mask_input) {
  const auto image_info = [&](const std::shared_ptr<ImageResource>& image) {
    return VkDescriptorImageInfo{pass_->sampler, image->sampled_view, read_layout(*image)};
  };
  const std::shared_ptr<ImageResource>& model_map =
      in_.capture != nullptr && in_.capture->model_context ? in_.capture->model_context->storage->map : native_depth_;
  // The empty entries belong to the Sun depth array and the two uniform blocks, whose writes are
  // replaced below. Optional images fall back to the native depth, so no descriptor is left
  // without a view.
  const VkDescriptorImageInfo images[Pass::kBindingCount] = {
      image_info(native_depth_), image_info(camera_depth_),  {}, image_info(receiver_planes_), {},
      image_info(mask_input),    image_info(correction_ ? correction_ : native_depth_), image_info(model_map), {}};
  VkDescriptorImageInfo maps[4] = {};
  // The separate-map variant declares four descriptors whatever the cascade count, and the unused
  // ones repeat map 0. Two cascades give images 0, 1, 0, 0.
  const uint32_t map_count = layout_.atlas ? 1 : 4;
  for (uint32_t j = 0; j < map_count; ++j)
    maps[j] = image_info(in_.maps->storage->images[j < layout_.count ? j : 0]);
  const VkDescriptorBufferInfo sun_block{pass_->uniforms->handle, 0, sizeof(sun::SunBlock)};
  // Without a model shadow the Sun uniforms back this binding, merely to keep the descriptor
  // valid.
  VkDescriptorBufferInfo model_block{pass_->uniforms->handle, 0, Pass::kModelBlockBytes};
  if (in_.capture != nullptr && in_.capture->model_context) {
    const std::shared_ptr<Buffer>& uniforms = in_.capture->model_context->storage->uniforms;
    r_.retain_in_frame(uniforms);
    model_block = {uniforms->handle, 0, Pass::kModelBlockBytes};
  }
  VkWriteDescriptorSet writes[Pass::kBindingCount];
  // Every binding starts as a single sampled image, and the three exceptions are patched
  // afterwards.
  for (uint32_t i = 0; i < Pass::kBindingCount; ++i) {
    writes[i] = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    writes[i].dstSet = pass_->sets[stage];
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[i].pImageInfo = &images[i];
  }
  writes[Pass::kSunDepth].descriptorCount = map_count;
  writes[Pass::kSunDepth].pImageInfo = maps;
  for (uint32_t i : {Pass::kSunBlock, Pass::kModelBlock}) {
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[i].pImageInfo = nullptr;
    writes[i].pBufferInfo = i == Pass::kSunBlock ? &sun_block : &model_block;
  }
  r_.api_.vkUpdateDescriptorSets(r_.device_, Pass::kBindingCount, writes, 0, nullptr);
}

// Draws one full-screen stage in a render pass of its own. It leaves the renderer bound to the
// stage's target, so callers rely on SunTargetRestore to bring the native one back.
void PrimitiveRenderer::SunLivePass::draw_stage(int32_t stage, VkDescriptorSet set,
                                                const std::shared_ptr<AttachmentBinding>& target, bool apply) {
  r_.end_render_pass();
  r_.retain_binding_for_frame(target);
  r_.current_binding_ = target;
  r_.target_width_ = width_;
  r_.target_height_ = height_;
  const VkPipeline pipeline = pass_->pipeline(target->render_pass, apply, native_mode());
  r_.begin_render_pass();
  const VulkanDispatch& api = r_.api_;
  const VkCommandBuffer command = r_.active_frame().command;
  api.vkCmdBindPipeline(command, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  api.vkCmdBindDescriptorSets(command, VK_PIPELINE_BIND_POINT_GRAPHICS, pass_->pipeline_layout, 0, 1, &set, 0,
                              nullptr);
  // The stage number selects the work in the fragment shader; the diagnostic passes 3.
  api.vkCmdPushConstants(command, pass_->pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(stage), &stage);
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width_), static_cast<float>(height_), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {width_, height_}};
  api.vkCmdSetViewport(command, 0, 1, &viewport);
  api.vkCmdSetScissor(command, 0, 1, &scissor);
  // Three vertices and no vertex buffer: the vertex shader builds the triangle from the vertex
  // index.
  api.vkCmdDraw(command, 3, 1, 0, 0);
  // Closed here so that the caller can record the barrier for the next stage.
  r_.end_render_pass();
}

void PrimitiveRenderer::SunLivePass::log_record() const {
  const uint64_t epoch = r_.frame_serial_;
  if (!record_line_due(epoch)) return;
  // Cascades that are not in use print as 0, so two maps of 2048 and 1024 read 2048/1024/0/0.
  uint32_t maps[4] = {};
  for (uint32_t i = 0; i < layout_.count; ++i) maps[i] = layout_.placements[i].resolution;
  log_message(LogLevel::Info,
              "Sun live recorded: epoch=%llu cascades=%zu receiver_batches=%zu light_batches=%zu maps=%u/%u/%u/%u "
              "light_bytes=%llu atlas=%u atlas_extent=%ux%u instance_passes=%llu expanded_indices=%llu "
              "viewport=%ux%u bias_world=%g strength=%g depth_copy=%u normal_MRT=%u native_surface=%u "
              "scene_depth=%u PCSS=17+32 comparison_AA=bilinear4 min_AA_texels=1.5 bilateral=5+5 "
              "solar_radius_rad=0.00465 GPU_only=%u",
              ull(epoch), static_cast<size_t>(layout_.count), in_.receiver_batches.size(),
              static_cast<size_t>(light_batches_), maps[0], maps[1], maps[2], maps[3], ull(layout_.bytes),
              layout_.atlas ? 1u : 0u, layout_.width, layout_.height, ull(instance_passes_), ull(expanded_indices_),
              width_, height_, static_cast<double>(in_.bias_world), static_cast<double>(in_.strength),
              depth_copied_ ? 1u : 0u, correction_ ? 1u : 0u, in_.surface ? 1u : 0u,
              in_.capture != nullptr && in_.capture->domain_image ? 1u : 0u, in_.readback == nullptr ? 1u : 0u);
}

// Draws the diagnostic stage to a float target and reads it back. It runs after the shadow is
// recorded, so a failure here is only logged and run still returns true.
void PrimitiveRenderer::SunLivePass::capture_diagnostic() {
  TimedScope timer(r_.sun_state_->live_diagnostic_timer);
  SunTargetRestore restore(r_);
  try {
    const uint64_t bytes = uint64_t{width_} * height_ * kDiagnosticTexelBytes;
    // Checked before anything is allocated. 3840x2160 needs 132,710,400 bytes and fits in the
    // 134,217,728 allowed; 4096x2160 needs 141,557,760 and is refused.
    if (!diagnostic_fits(width_, height_)) throw std::runtime_error("Sun diagnostic transfer budget");
    ImageDescription d;
    d.width = width_;
    d.height = height_;
    d.format = kDiagnosticFormat;
    d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    const std::shared_ptr<ImageResource> target = r_.create_attachment_image(d, nullptr);
    if (!target) throw std::runtime_error("Sun diagnostic float target");
    r_.retain_image_for_frame(target);
    // Stage 1's set reads the unfiltered mask.
    draw_stage(3, pass_->sets[1],
               r_.attachment_binding(ImageSlice{target, 0, 0}, ImageSlice{}, false, false, false, false), false);
    // The shadow's targets are bound again before the readback starts.
    restore.restore();
    const SunReadbackCopy copy{target, VK_IMAGE_ASPECT_COLOR_BIT, 0};
    const uint8_t* texels = SunCapture::read_back(r_, {&copy, 1}, bytes);
    SunLiveReadback& out = *in_.readback;
    out.width = width_;
    out.height = height_;
    // Rows are tightly packed: 1920 pixels give a pitch of 30720 bytes.
    out.row_pitch = width_ * kDiagnosticTexelBytes;
    out.bytes.assign(texels, texels + bytes);
    log_message(LogLevel::Info,
                "Sun live diagnostic captured: size=%ux%u RGBA32F=native_depth,%s,visibility,eligibility "
                "explicit_readback=1",
                width_, height_, in_.capture != nullptr ? "actual_R8_domain" : "replay_depth");
  } catch (const std::exception& error) {
    restore.restore();
    log_message(LogLevel::Error, "Sun live diagnostic unavailable: %s; recorded shadow retained", error.what());
  }
}

}  // namespace vorla::vk
