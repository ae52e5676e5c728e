// The native model shadow's layout with its focus compute, its storage
// pool, the buffers and set of a storage, and the refusals of a recording.

#include "runtime/effects/sun/native_model_shadow.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>

#include "runtime/core/log.h"
#include "runtime/effects/sun/model_focus_recorder.h"
#include "runtime/effects/sun/sun_capture_internal.h"
#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/ir/effect_camera.h"

#include "model_focus.spv.inc"

namespace vorla::vk {
namespace {

using ShadowLayout = PrimitiveRenderer::NativeModelShadowLayout;
using ShadowStorage = PrimitiveRenderer::NativeModelShadowContext::Storage;

// With the power-of-two test in admit, the sizes accepted are 32, 64, 128, 256, 512, 1024 and
// 2048.
constexpr uint32_t kMinResolution = 32;
constexpr uint32_t kMaxResolution = 2048;
constexpr float kMaxDepthBias = 0.05f;
// Pixels per side that focus counts for one workgroup when it sizes the merge dispatch.
constexpr uint32_t kFocusGroup = 16;

// The pointer may come back null; layout tests both of its pointers before using them.
template <typename Function>
void fetch(const VulkanDispatch& api, VkDevice device, const char* name, Function& out) {
  out = reinterpret_cast<Function>(api.vkGetDeviceProcAddr(device, name));
}

VkDescriptorSetLayoutBinding binding(uint32_t index, VkDescriptorType type, VkShaderStageFlags stages) {
  VkDescriptorSetLayoutBinding b{};
  b.binding = index;
  b.descriptorType = type;
  b.descriptorCount = 1;
  b.stageFlags = stages;
  return b;
}

}  // namespace

// Each handle is tested because layout can throw halfway: the half-built object is then destroyed
// with just the handles it had received.
PrimitiveRenderer::NativeModelShadowLayout::~NativeModelShadowLayout() {
  if (sampler != VK_NULL_HANDLE) api->vkDestroySampler(device, sampler, nullptr);
  if (pipeline != VK_NULL_HANDLE) api->vkDestroyPipeline(device, pipeline, nullptr);
  if (pipeline_layout != VK_NULL_HANDLE) api->vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  if (set_layout != VK_NULL_HANDLE) api->vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

// Destroying the pool also frees the descriptor set allocated from it, so the set needs no call of
// its own. The members, among them the reference to the layout, are released after this body has
// run.
PrimitiveRenderer::NativeModelShadowContext::Storage::~Storage() {
  if (depth_view != VK_NULL_HANDLE) api->vkDestroyImageView(device, depth_view, nullptr);
  if (pool != VK_NULL_HANDLE) api->vkDestroyDescriptorPool(device, pool, nullptr);
}

namespace sun {

// Admission and recording both read the request through this function and so agree on the
// settings. Only bit 0 of the option counts: 3 turns the focus compute on, 2 does not.
ModelFocusSettings model_focus_settings(const PrimitiveRenderer::ModelShadowRequest& request) {
  return {request.resolution, request.values[0], request.values[1], (request.option & 1) != 0};
}

}  // namespace sun

// The state belongs to the renderer and outlasts the recorder, which is made anew for each
// recording. Layout, pool, variants and counters therefore carry over.
PrimitiveRenderer::ModelFocusRecorder::ModelFocusRecorder(PrimitiveRenderer& renderer) : r_(renderer) {
  if (!r_.model_shadow_) r_.model_shadow_ = std::make_shared<ModelShadowState>();
  state_ = r_.model_shadow_.get();
}

// Builds the layout, pipeline and sampler once and hands out the same object afterwards. The state
// receives it at the very end, so an exception leaves the state empty and the next call starts
// over.
const std::shared_ptr<ShadowLayout>& PrimitiveRenderer::ModelFocusRecorder::layout() {
  if (state_->layout) return state_->layout;
  const VulkanDispatch& api = r_.api_;
  const VkDevice device = r_.device_;
  auto made = std::make_shared<ShadowLayout>(api, device);
  constexpr VkShaderStageFlags kCompute = VK_SHADER_STAGE_COMPUTE_BIT;
  // One set layout serves both the map draws and the focus compute. Bindings 0 and 1 are the same
  // buffer, read as uniforms by the vertex stage and accessed as storage by the compute; 2 is the
  // input, 3 the bounds, 4 the scene depth and 5 the winner image. The order must match the tables
  // in bind.
  const VkDescriptorSetLayoutBinding bindings[6] = {
      binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT),
      binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kCompute),
      binding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kCompute),
      binding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kCompute),
      binding(4, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kCompute),
      binding(5, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kCompute),
  };
  VkDescriptorSetLayoutCreateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_info.bindingCount = 6;
  set_info.pBindings = bindings;
  throw_if_failed(api.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &made->set_layout),
                  "native model POSITION descriptor");
  fetch(api, device, "vkCreateComputePipelines", made->create_compute_pipelines);
  fetch(api, device, "vkCmdDispatch", made->dispatch);
  if (made->create_compute_pipelines == nullptr || made->dispatch == nullptr)
    throw std::runtime_error("model focus compute entry points");

  // The single integer selects the step of the shader: 0 merges, 1 fits, as focus pushes them.
  const VkPushConstantRange mode{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(int32_t)};
  VkPipelineLayoutCreateInfo pipeline_layout{};
  pipeline_layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pipeline_layout.setLayoutCount = 1;
  pipeline_layout.pSetLayouts = &made->set_layout;
  pipeline_layout.pushConstantRangeCount = 1;
  pipeline_layout.pPushConstantRanges = &mode;
  throw_if_failed(api.vkCreatePipelineLayout(device, &pipeline_layout, nullptr, &made->pipeline_layout),
                  "model focus layout");

  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan wants the size in bytes although the code is passed as 32-bit words, hence sizeof and
  // not an element count.
  module_info.codeSize = sizeof(k_model_focus);
  module_info.pCode = k_model_focus;
  VkShaderModule module = VK_NULL_HANDLE;
  throw_if_failed(api.vkCreateShaderModule(device, &module_info, nullptr, &module), "model focus shader");
  VkComputePipelineCreateInfo pipeline{};
  pipeline.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  pipeline.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline.stage.module = module;
  pipeline.stage.pName = "main";
  pipeline.layout = made->pipeline_layout;
  // The result is kept and tested only after the module is destroyed. Testing it at once would
  // leak the module when pipeline creation fails, because throw_if_failed leaves the function.
  const VkResult created =
      made->create_compute_pipelines(device, VK_NULL_HANDLE, 1, &pipeline, nullptr, &made->pipeline);
  api.vkDestroyShaderModule(device, module, nullptr);
  throw_if_failed(created, "model focus pipeline");

  made->sampler = create_texel_sampler(api, device, "model focus sampler");
  state_->layout = std::move(made);
  return state_->layout;
}

// Returns a free storage of the right size, or makes one, in place of a free storage of another
// size if there is one. Empty when the pool is full and all of it is in use, or when an image or
// buffer is missing; failed Vulkan calls throw.
std::shared_ptr<ShadowStorage> PrimitiveRenderer::ModelFocusRecorder::storage(uint32_t resolution) {
  // A storage is free when only the pool holds it. One whose map has another
  // size gives way, so that a change of map size never leaves the pool full
  // of storages nobody can use.
  std::shared_ptr<ShadowStorage>* free_other = nullptr;
  for (std::shared_ptr<ShadowStorage>& storage : state_->storages) {
    // A count above one means that a context still holds the storage. Reusing it would overwrite
    // buffers that a frame may still be reading.
    if (storage.use_count() != 1) continue;
    if (storage->map->description.width == resolution) return storage;
    // Just a candidate: the search goes on, since a later entry may have the right size. With four
    // free maps of 1024 and a request for 512, the first one is replaced and the pool stays at
    // four.
    if (free_other == nullptr) free_other = &storage;
  }
  if (free_other == nullptr && state_->storages.size() >= ModelShadowState::kMaxStorages) return {};

  auto made = std::make_shared<ShadowStorage>(r_.api_, r_.device_);
  made->layout = layout();
  ImageDescription map;
  map.width = map.height = resolution;
  map.format = VK_FORMAT_D32_SFLOAT;
  map.usage = 0x27;  // transfer source and destination, sampled, depth attachment
  map.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
  made->map = r_.create_attachment_image(map, nullptr);
  // Needs both usages, because the set binds this buffer once as a uniform and once as a storage
  // buffer.
  made->uniforms = r_.allocate_buffer(sizeof(ModelUniforms), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, BufferHostAccess::ReadWrite, false);
  made->input = r_.allocate_buffer(sizeof(FocusInput), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                   BufferHostAccess::ReadWrite, false);
  made->bounds = r_.allocate_buffer(sizeof(kEmptyFocusBounds), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                    BufferHostAccess::ReadWrite, false);
  // Whatever was made so far is released with the object, and the pool has not been touched yet.
  if (!made->map || !made->uniforms || !made->input || !made->bounds) return {};
  // Two descriptors of each type cover the six bindings of the one set. A binding added to the
  // layout has to be counted here too.
  const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2},
                                         {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}};
  VkDescriptorPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool.maxSets = 1;
  pool.poolSizeCount = 3;
  pool.pPoolSizes = sizes;
  throw_if_failed(r_.api_.vkCreateDescriptorPool(r_.device_, &pool, nullptr, &made->pool),
                  "native model POSITION pool");
  VkDescriptorSetAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate.descriptorPool = made->pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &made->layout->set_layout;
  throw_if_failed(r_.api_.vkAllocateDescriptorSets(r_.device_, &allocate, &made->set), "native model POSITION set");
  // The old storage gives way only now that the new one is complete, so a failure above leaves the
  // pool as it was. The pointer into the vector is still valid because nothing has been added to
  // it since the search. Replacing the entry drops the last reference and destroys the old
  // storage.
  if (free_other != nullptr) {
    *free_other = made;
  } else {
    state_->storages.push_back(made);
  }
  return made;
}

// Prepares a storage for one recording: writes its three buffers from the host, renews the depth
// view if needed and rewrites the whole set. The storage must be one that no pending frame uses,
// which is what the free test in storage establishes.
void PrimitiveRenderer::ModelFocusRecorder::bind(ShadowStorage& storage, const FocusInput& input, const ImageSlice& depth,
                                                 const std::shared_ptr<ImageResource>& winners) {
  // The host fit goes into the buffer that the map draws read, so the map has a usable fit even
  // when the focus compute is not run.
  std::memcpy(storage.uniforms->mapped, &input.initial, sizeof(input.initial));
  std::memcpy(storage.input->mapped, &input, sizeof(input));
  // The bounds must be reset for each recording, or the extent of an earlier one would be merged
  // in. The minima start at the largest word and the maxima at 0, so the first pixel merged
  // replaces them.
  std::memcpy(storage.bounds->mapped, kEmptyFocusBounds.data(), sizeof(kEmptyFocusBounds));

  const VulkanDispatch& api = r_.api_;
  // The weak reference does not keep the scene's depth image alive. Once that image is gone, lock
  // gives null, which differs from the new image, so a stale view is not taken for a match even if
  // the new image reuses the old address.
  const std::shared_ptr<ImageResource> viewed = storage.depth_image.lock();
  if (storage.depth_view == VK_NULL_HANDLE || viewed != depth.image || storage.depth_level != depth.level ||
      storage.depth_layer != depth.layer) {
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = depth.image->image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = static_cast<VkFormat>(depth.image->description.format);
    // One level and one layer, with the depth aspect alone: a view sampled through a descriptor
    // may not name depth and stencil together.
    view.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, depth.level, 1, depth.layer, 1};
    VkImageView made = VK_NULL_HANDLE;
    throw_if_failed(api.vkCreateImageView(r_.device_, &view, nullptr, &made), "model focus depth slice");
    // The old view is destroyed only after the new one exists, so a failed creation leaves the
    // storage with a view that matches its recorded slice.
    if (storage.depth_view != VK_NULL_HANDLE) api.vkDestroyImageView(r_.device_, storage.depth_view, nullptr);
    storage.depth_view = made;
    storage.depth_image = depth.image;
    storage.depth_level = depth.level;
    storage.depth_layer = depth.layer;
  }

  const VkDescriptorBufferInfo uniforms{storage.uniforms->handle, 0, sizeof(ModelUniforms)};
  const VkDescriptorBufferInfo source{storage.input->handle, 0, sizeof(FocusInput)};
  const VkDescriptorBufferInfo bounds{storage.bounds->handle, 0, sizeof(kEmptyFocusBounds)};
  // The layouts named here and for the winner image must be the ones that focus moves the images
  // to before it dispatches.
  const VkDescriptorImageInfo depth_image{storage.layout->sampler, storage.depth_view,
                                          VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo winner_image{storage.layout->sampler, winners->sampled_view,
                                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet writes[6] = {};
  const VkDescriptorType types[6] = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                     VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                     VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
  // The tables run in parallel by binding index, and each binding has either a buffer or an image
  // entry. The uniforms appear twice, for bindings 0 and 1.
  const VkDescriptorBufferInfo* buffers[6] = {&uniforms, &uniforms, &source, &bounds, nullptr, nullptr};
  const VkDescriptorImageInfo* images[6] = {nullptr, nullptr, nullptr, nullptr, &depth_image, &winner_image};
  for (uint32_t i = 0; i < 6; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = storage.set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = types[i];
    writes[i].pBufferInfo = buffers[i];
    writes[i].pImageInfo = images[i];
  }
  api.vkUpdateDescriptorSets(r_.device_, 6, writes, 0, nullptr);
}

// Records two dispatches of one pipeline: the first merges the extent of the winning pixels into
// the bounds, the second turns it into the refined uniforms. It must follow bind and come before
// draw_map, whose vertex stage reads the result.
void PrimitiveRenderer::ModelFocusRecorder::focus(ShadowStorage& storage, const ir::EffectCamera& camera,
                                                  const ImageSlice& depth,
                                                  const std::shared_ptr<ImageResource>& winners) {
  const VulkanDispatch& api = r_.api_;
  // The GPU reads these after the function has returned, so the frame has to hold them. The map
  // and the uniforms are retained by the caller.
  r_.retain_in_frame(storage.input);
  r_.retain_in_frame(storage.bounds);
  r_.retain_image_for_frame(depth.image);
  r_.retain_image_for_frame(winners);
  r_.transition_image(depth.image, depth.level, 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT, depth.layer, 1);
  r_.transition_image(winners, 0, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                      VK_ACCESS_SHADER_READ_BIT);
  // Compute dispatches are not allowed inside a render pass.
  r_.end_render_pass();
  const VkCommandBuffer command = r_.active_frame().command;
  const ShadowLayout& layout = *storage.layout;
  api.vkCmdBindPipeline(command, VK_PIPELINE_BIND_POINT_COMPUTE, layout.pipeline);
  api.vkCmdBindDescriptorSets(command, VK_PIPELINE_BIND_POINT_COMPUTE, layout.pipeline_layout, 0, 1, &storage.set, 0,
                              nullptr);
  const int32_t merge = 0;
  const int32_t fit = 1;
  api.vkCmdPushConstants(command, layout.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(merge), &merge);
  // Rounds up so that a partly covered group at the edge still runs: 1920 gives 1935 / 16 = 120
  // groups, and 1080 gives 1095 / 16 = 68. The fraction of an extent is cut off before the
  // rounding.
  const auto groups = [](float extent) {
    return static_cast<uint32_t>((static_cast<uint64_t>(extent) + kFocusGroup - 1) / kFocusGroup);
  };
  layout.dispatch(command, groups(camera.viewport[2]), groups(camera.viewport[3]), 1);
  // The fit reads what all groups of the merge have written. Without the barrier it could see
  // incomplete bounds.
  VkBufferMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = storage.bounds->handle;
  barrier.size = VK_WHOLE_SIZE;
  api.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                           nullptr, 1, &barrier, 0, nullptr);
  api.vkCmdPushConstants(command, layout.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(fit), &fit);
  // One group is enough, since this step works on the merged bounds and not on pixels.
  layout.dispatch(command, 1, 1, 1);
  // The same structure is reused with another buffer and reader: the fitted uniforms must be
  // visible to the shader stages of the draws that follow.
  barrier.dstAccessMask = VK_ACCESS_UNIFORM_READ_BIT;
  barrier.buffer = storage.uniforms->handle;
  api.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                           1, &barrier, 0, nullptr);
  // The compute pipeline layout's push constant may disturb the draws':
  // later draws bind everything again.
  r_.active_frame().dynamic_state = DynamicStateCache{};
}

// Counts each refusal but logs only counts that are powers of two. The counter is shared by all
// reasons, so a new reason that arrives as the third refusal is not logged. The constant false
// lets admit return the call directly.
bool PrimitiveRenderer::ModelFocusRecorder::refuse(const char* reason, uint64_t frame) {
  const uint64_t count = ++state_->refusals;
  if (std::has_single_bit(count)) {
    log_message(LogLevel::Info,
                "Native model shadow refused: reason=%s count=%llu frame=%llu; original model retained", reason,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(frame));
  }
  return false;
}

// Tests the request against the renderer's current state, then fills the record and computes the
// host fit. The record is written after the state checks but before the fit, so the outputs are
// meaningful only when the result is true.
bool PrimitiveRenderer::ModelFocusRecorder::admit(const ModelShadowRequest& request, ModelShadowRecord& record,
                                                  float light[16], float warp[sun::kModelWarpValues]) {
  const ir::EffectCamera& camera = request.camera.camera;
  const sun::ModelFocusSettings settings = sun::model_focus_settings(request);
  const uint64_t frame = request.cohort_words[0];
  const std::shared_ptr<AttachmentBinding>& binding = r_.current_binding_;
  // A size of 512 passes, 600 does not. The finite test also turns away a bias that is not a
  // number. The far end of the slice is not tested here but left to build_model_shadow_matrix.
  const bool settings_usable = settings.resolution >= kMinResolution && settings.resolution <= kMaxResolution &&
                               std::has_single_bit(settings.resolution) && std::isfinite(settings.depth_bias) &&
                               settings.depth_bias >= 0.0f && settings.depth_bias <= kMaxDepthBias;
  // The sums are made in double, so that float rounding cannot pull a viewport that sticks out
  // back onto the edge. Touching the edge is allowed: 0 + 1920 fits a target 1920 wide.
  const bool camera_usable = camera.kind == 2 && ir::check_effect_camera(camera) &&
                             double{camera.viewport[0]} + camera.viewport[2] <= r_.target_width_ &&
                             double{camera.viewport[1]} + camera.viewport[3] <= r_.target_height_;
  // The binding is tested for null before its slices are read. A generation counter at its maximum
  // is refused because the next increment would give 0.
  if (!r_.ready_ || request.draws.empty() || request.draws.size() > 1024 || request.cohort_words[0] == 0 ||
      request.cohort_words[1] == 0 || request.cohort_words[2] == 0 || !binding || !binding->color.image ||
      !binding->depth.valid() || !camera_usable || !settings_usable || state_->generation == ~uint64_t{0}) {
    return refuse("camera/target/settings", frame);
  }
  // The winner must be complete, from the frame the request names, and made for the depth slice
  // bound now. Otherwise the focus compute would pick its pixels from another image's depth.
  if (!r_.depth_winner_active_ || !r_.depth_winner_complete_ || frame != r_.depth_winner_frame_ ||
      !r_.depth_winner_target_ || !r_.is_current_depth_slice(binding->depth)) {
    return refuse("current depth winner", frame);
  }
  std::memcpy(&record.camera, &camera, sizeof(camera));
  std::memcpy(record.view, request.first_matrix.data(), sizeof(record.view));
  std::memcpy(record.projection, request.second_matrix.data(), sizeof(record.projection));
  std::memcpy(record.origin, request.origin, sizeof(record.origin));
  std::memcpy(record.identities, request.cohort_words, sizeof(record.identities));
  sun::ModelShadowCamera fit;
  std::memcpy(fit.inverse_rows.data(), camera.matrix.data(), sizeof(fit.inverse_rows));
  fit.view = request.first_matrix;
  fit.projection = request.second_matrix;
  std::memcpy(fit.origin.data(), request.origin, sizeof(request.origin));
  const sun::Float3 sun_direction = {request.triple[0], request.triple[1], request.triple[2]};
  // The fit works on positions relative to the origin copied above, so the record has to keep that
  // same origin next to the light matrix.
  if (!sun::build_model_shadow_matrix(fit, sun_direction, settings, light, warp)) return refuse("near fit", frame);
  return true;
}

// Drops the renderer's own references. Contexts that are still held keep their storage, and
// through it the layout, until they are released. The state object stays, so the generation goes
// on counting and the next recording builds the layout again.
void PrimitiveRenderer::release_model_shadow_pool() {
  if (!model_shadow_) return;
  model_shadow_->variants.clear();
  model_shadow_->storages.clear();
  model_shadow_->layout.reset();
}

}  // namespace vorla::vk
