// The Vulkan objects of the caster draws (set layouts, pools, samplers,
// descriptor sets and pipelines, all owned by the frame slot's sun pass)
// and the recording of one prepared batch.

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "runtime/effects/sun/caster_geometry.h"
#include "runtime/effects/sun/sun_capture_internal.h"

namespace vorla::vk {
namespace {

using Batch = PrimitiveRenderer::DepthDiagnosticBatch;

// Serves both as the pool's capacity and as the cap on alpha_sets. Each set holds one descriptor,
// so the same number sizes maxSets and the descriptor count.
constexpr uint32_t kAlphaSets = 512;
// Sampler and pipeline caches are checked against these limits before a new object is created, and
// a full cache throws instead of evicting.
constexpr size_t kMaxSamplers = 256;
constexpr size_t kMaxPipelines = 512;
// Must equal the packed size of the per-instance attributes in pipeline(): five four-float vectors
// take bytes 0 to 79 and one float takes 80 to 83, giving 84.
constexpr uint32_t kInstanceStride = 84;
// The whole camera block travels as push constants. Vulkan guarantees only 128 bytes for these, so
// check the device limit before growing the struct.
constexpr uint32_t kCameraBytes = sizeof(SunCasterCamera);
// Shared by the layout's range and vkCmdPushConstants, because Vulkan requires a push to name
// every stage of the range it overlaps.
constexpr VkShaderStageFlags kCameraStages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

// Maps Direct3D texture address values to Vulkan. Anything outside 1 to 3, including 4 (border),
// becomes clamp to border.
VkSamplerAddressMode address_mode(uint32_t direct3d) {
  switch (direct3d) {
    case 1: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 2: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 3: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    default: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  }
}

}  // namespace

// Creates whichever layouts the pass still lacks, so repeated calls cost nothing and a call after
// a failure resumes at the missing one. The set layouts come first because the pipeline layout
// refers to them.
void PrimitiveRenderer::SunCapture::create_layouts() {
  const VulkanDispatch& api = r_.api_;
  if (pass_->alpha_set_layout == VK_NULL_HANDLE) {
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                               VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    auto info = make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = 1;
    info.pBindings = &binding;
    throw_if_failed(api.vkCreateDescriptorSetLayout(r_.device_, &info, nullptr, &pass_->alpha_set_layout),
                    "Sun diagnostic alpha layout");
  }
  if (pass_->clip_set_layout == VK_NULL_HANDLE) {
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT,
                                               nullptr};
    auto info = make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = 1;
    info.pBindings = &binding;
    throw_if_failed(api.vkCreateDescriptorSetLayout(r_.device_, &info, nullptr, &pass_->clip_set_layout),
                    "Sun native clip layout");
  }
  if (pass_->pipeline_layout == VK_NULL_HANDLE) {
    // Array position is the set number: alpha is set 0 and clip is set 1, matching the firstSet
    // arguments in record_batch().
    const VkDescriptorSetLayout sets[] = {pass_->alpha_set_layout, pass_->clip_set_layout};
    const VkPushConstantRange range{kCameraStages, 0, kCameraBytes};
    auto info = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.setLayoutCount = 2;
    info.pSetLayouts = sets;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    throw_if_failed(api.vkCreatePipelineLayout(r_.device_, &info, nullptr, &pass_->pipeline_layout),
                    "Sun diagnostic layout");
  }
}

// Descriptor sets live for one capture: the pass's earlier capture is
// retired by the frame slot's fence when the pass is taken again.
void PrimitiveRenderer::SunCapture::reset_pools() {
  const VulkanDispatch& api = r_.api_;
  if (pass_->alpha_pool != VK_NULL_HANDLE)
    throw_if_failed(api.vkResetDescriptorPool(r_.device_, pass_->alpha_pool, 0), "Sun descriptor slot reset");
  if (pass_->clip_pool != VK_NULL_HANDLE)
    throw_if_failed(api.vkResetDescriptorPool(r_.device_, pass_->clip_pool, 0), "Sun clip descriptor slot reset");
  // Resetting the pool freed every set in it, so a cached handle kept here would be handed out by
  // alpha_set() while no longer valid. Samplers and pipelines do not come from the pools and stay
  // cached.
  pass_->alpha_sets.clear();
}

// Returns the cached sampler for this state or creates one. Samplers survive reset_pools(), so
// equal state in later captures of the same pass reuses the handle.
VkSampler PrimitiveRenderer::SunCapture::alpha_sampler(const SamplerKey& key) {
  const auto found = pass_->sampler_map.find(key);
  if (found != pass_->sampler_map.end()) return found->second;
  if (pass_->sampler_map.size() == kMaxSamplers) throw std::runtime_error("Sun sampler budget");
  auto info = make_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  // Filter value 2 is linear in Direct3D; every other value, anisotropic included, falls back to
  // nearest.
  info.magFilter = key.mag_filter == 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.minFilter = key.min_filter == 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.mipmapMode = key.mip_filter == 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = address_mode(key.address_u);
  info.addressModeV = address_mode(key.address_v);
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.mipLodBias = key.lod_bias;
  info.maxAnisotropy = 1.0f;
  const float base = static_cast<float>(key.min_level);
  // max_mip_level is the most detailed level allowed, so it raises the lower LOD bound. With
  // min_level 0, max_mip_level 2 and 8 levels the range is 2 to 7. A mip_filter of 0 means no
  // mipmapping, so both bounds collapse to min_level.
  info.minLod = key.mip_filter != 0 ? std::max(base, static_cast<float>(key.max_mip_level)) : base;
  info.maxLod = key.mip_filter != 0 ? static_cast<float>(key.level_count - 1) : info.minLod;
  // Only opaque white and opaque black are matched exactly; any other border colour is replaced by
  // transparent black.
  info.borderColor = key.border_color == 0xFFFFFFFFu   ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                     : key.border_color == 0xFF000000u ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                                       : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  VkSampler sampler = VK_NULL_HANDLE;
  throw_if_failed(r_.api_.vkCreateSampler(r_.device_, &info, nullptr, &sampler), "Sun diagnostic alpha sampler");
  pass_->samplers.push_back(sampler);
  pass_->sampler_map.emplace(key, sampler);
  return sampler;
}

// Returns the descriptor set for the batch's image and sampler state, sharing one set between
// batches that agree on both. The batch must have an alpha image, since it is dereferenced at
// once. A set is written just once, before it is first bound.
VkDescriptorSet PrimitiveRenderer::SunCapture::alpha_set(const Batch& batch) {
  const SunGpuPass::AlphaSetKey key{batch.alpha_image->id, batch.alpha_sampler};
  const auto found = pass_->alpha_sets.find(key);
  if (found != pass_->alpha_sets.end()) return found->second;
  const VkSampler sampler = alpha_sampler(batch.alpha_sampler);
  const VulkanDispatch& api = r_.api_;
  // The pool is created on first need, then kept and recycled by reset_pools().
  if (pass_->alpha_pool == VK_NULL_HANDLE) {
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kAlphaSets};
    auto info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    info.maxSets = kAlphaSets;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    throw_if_failed(api.vkCreateDescriptorPool(r_.device_, &info, nullptr, &pass_->alpha_pool),
                    "Sun diagnostic alpha pool");
  }
  // The map gains one entry per set allocated since the last reset, so its size tells how full the
  // pool is.
  if (pass_->alpha_sets.size() == kAlphaSets) throw std::runtime_error("Sun diagnostic alpha set");
  auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = pass_->alpha_pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &pass_->alpha_set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  throw_if_failed(api.vkAllocateDescriptorSets(r_.device_, &allocate, &set), "Sun diagnostic alpha set");
  // The image must be in this layout when the draw executes; no transition happens here.
  const VkDescriptorImageInfo image{sampler, batch.alpha_image->sampled_view,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  auto write = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  api.vkUpdateDescriptorSets(r_.device_, 1, &write, 0, nullptr);
  pass_->alpha_sets.emplace(key, set);
  return set;
}

// Looks up the pipeline for the batch's state and builds it on a miss. The key is filled from
// normalised values, so batches that differ only in details the draw does not use share one
// pipeline.
VkPipeline PrimitiveRenderer::SunCapture::pipeline(const Batch& batch, const SunPreparedBatch& prepared) {
  SunGpuPass::SunCasterPipelineKey key;
  key.native_clip = !batch.native_clips.empty();
  key.smooth_receiver = prepared.mesh != nullptr;
  key.receiver_planes = receiver_planes_;
  // A pipeline may only be used with render passes compatible with the one it was built against,
  // so the handle is part of the key.
  key.render_pass = reinterpret_cast<uint64_t>(r_.current_binding_->render_pass);
  key.cutout = batch.alpha_image != nullptr;
  key.bent = !batch.bends.empty();
  key.cull = batch.cull;
  // A prepared mesh replaces the batch's own vertices, so the layout comes from CasterVertex and
  // the topology is always a list, whatever format the batch had.
  if (key.smooth_receiver) {
    key.uv_offset = offsetof(sun::CasterVertex, uv);
    key.topology = 4;
    key.position_offset = 0;
    key.stride = sizeof(sun::CasterVertex);
  } else {
    // The uv input is declared even without a cutout, so it then points at the position, which is
    // known to exist. With position at 0 and uv at 24, an opaque batch gets 0 and a cutout batch
    // gets 24.
    key.uv_offset = key.cutout ? batch.uv_offset : batch.position_offset;
    key.topology = batch.topology;
    key.position_offset = batch.position_offset;
    key.stride = batch.stride;
  }
  const auto found = pass_->pipeline_map.find(key);
  if (found != pass_->pipeline_map.end()) return found->second;
  if (pass_->pipeline_map.size() == kMaxPipelines) throw std::runtime_error("Sun pipeline budget");

  // Array order defines the specialization constant ids 0 to 4, which must agree with the shaders.
  // Each value is widened to four bytes, the size Vulkan expects for a boolean constant.
  const uint32_t constants[5] = {key.bent, key.cutout, key.smooth_receiver, correction_, key.native_clip};
  VkSpecializationMapEntry entries[5];
  for (uint32_t i = 0; i < 5; ++i) entries[i] = {i, 4 * i, 4};
  const VkSpecializationInfo specialization{5, entries, sizeof(constants), constants};
  VkPipelineShaderStageCreateInfo stages[2];
  // Both stages receive the same table; Vulkan ignores entries whose id a module does not declare.
  for (size_t i = 0; i < 2; ++i) {
    stages[i] = make_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    stages[i].pName = "main";
    stages[i].pSpecializationInfo = &specialization;
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = pass_->vertex_module;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = pass_->fragment_module;

  // Binding 0 advances per vertex and binding 1 per instance, in the order record_batch() binds
  // the two buffers.
  const VkVertexInputBindingDescription bindings[2] = {{0, key.stride, VK_VERTEX_INPUT_RATE_VERTEX},
                                                       {1, kInstanceStride, VK_VERTEX_INPUT_RATE_INSTANCE}};
  VkVertexInputAttributeDescription attributes[15];
  attributes[0] = {0, 0, VK_FORMAT_R32G32B32_SFLOAT, key.position_offset};
  // Locations 1 to 4 are four consecutive vectors at instance offsets 0, 16, 32 and 48.
  for (uint32_t i = 0; i < 4; ++i) attributes[1 + i] = {1 + i, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i};
  attributes[5] = {5, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 64};
  attributes[6] = {6, 1, VK_FORMAT_R32_SFLOAT, 80};
  attributes[7] = {7, 0, VK_FORMAT_R32G32_SFLOAT, key.uv_offset};
  // Each mesh vertex carries all three corners and normals of its triangle. Corner k goes to
  // location 8 + k and its normal to 11 + k, 12 bytes apart: k = 2 gives locations 10 and 13, both
  // at 24 bytes into their arrays.
  if (key.smooth_receiver) {
    for (uint32_t k = 0; k < 3; ++k) {
      attributes[8 + k] = {8 + k, 0, VK_FORMAT_R32G32B32_SFLOAT,
                           static_cast<uint32_t>(offsetof(sun::CasterVertex, triangle_positions) + 12 * k)};
      attributes[11 + k] = {11 + k, 0, VK_FORMAT_R32G32B32_SFLOAT,
                            static_cast<uint32_t>(offsetof(sun::CasterVertex, triangle_normals) + 12 * k)};
    }
    attributes[14] = {14, 0, VK_FORMAT_R32G32B32_SFLOAT, offsetof(sun::CasterVertex, barycentric)};
  } else {
    // Without a correction mesh the corner, normal and weight inputs read
    // the position; the shader ignores them.
    for (uint32_t location = 8; location < 15; ++location)
      attributes[location] = {location, 0, VK_FORMAT_R32G32B32_SFLOAT, key.position_offset};
  }
  auto input = make_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  input.vertexBindingDescriptionCount = 2;
  input.pVertexBindingDescriptions = bindings;
  input.vertexAttributeDescriptionCount = 15;
  input.pVertexAttributeDescriptions = attributes;
  auto assembly =
      make_struct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  // Value 4 is Direct3D's triangle list; everything else is drawn as a strip.
  assembly.topology = key.topology == 4 ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  auto viewport = make_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  auto raster =
      make_struct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // Direct3D names the winding to cull: 2 is clockwise and 3 counter-clockwise. Since clockwise is
  // declared the front face below, these become front and back culling; other values cull nothing.
  raster.cullMode = key.cull == 2 ? VK_CULL_MODE_FRONT_BIT : key.cull == 3 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
  raster.lineWidth = 1.0f;
  auto multisample =
      make_struct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  auto depth =
      make_struct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  depth.depthTestEnable = VK_TRUE;
  depth.depthWriteEnable = VK_TRUE;
  // Equal depth passes, so of two coincident surfaces the one drawn later overwrites the colour
  // outputs.
  depth.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
  // Zero initialisation leaves blending off, so the fragment outputs are stored unmixed in all
  // four channels.
  VkPipelineColorBlendAttachmentState blend[2] = {};
  for (VkPipelineColorBlendAttachmentState& b : blend) b.colorWriteMask = 0xF;
  auto colors = make_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  // Must match the colour attachments of the render pass: none without receiver planes, one with
  // them, two when correction is also on.
  colors.attachmentCount = !receiver_planes_ ? 0 : correction_ ? 2 : 1;
  colors.pAttachments = blend;
  // Viewport and scissor stay out of the pipeline, so it does not depend on the target size. They
  // must be set on the command buffer before the draw; record_batch() does not do it.
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto dynamic = make_struct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  auto info = make_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &colors;
  info.pDynamicState = &dynamic;
  info.layout = pass_->pipeline_layout;
  info.renderPass = r_.current_binding_->render_pass;
  VkPipeline created = VK_NULL_HANDLE;
  throw_if_failed(r_.api_.vkCreateGraphicsPipelines(r_.device_, VK_NULL_HANDLE, 1, &info, nullptr, &created),
                  "Sun diagnostic pipeline");
  pass_->pipelines.push_back(created);
  pass_->pipeline_map.emplace(key, created);
  return created;
}

// Records the state and the single draw for one batch, skipping binds that the bound_ members show
// are already in place. Those members mirror one command buffer, so they must not carry over into
// another.
void PrimitiveRenderer::SunCapture::record_batch(const Batch& batch, const SunPreparedBatch& prepared) {
  const VulkanDispatch& api = r_.api_;
  const VkCommandBuffer command = r_.active_frame().command;
  // The set and pipeline are fetched before anything is recorded, so a failure in either leaves no
  // partial commands for this batch.
  const VkDescriptorSet set = batch.alpha_image ? alpha_set(batch) : VK_NULL_HANDLE;
  const VkPipeline chosen = pipeline(batch, prepared);
  if (chosen != bound_pipeline_) {
    api.vkCmdBindPipeline(command, VK_PIPELINE_BIND_POINT_GRAPHICS, chosen);
    bound_pipeline_ = chosen;
  }
  // camera_ persists between batches, so unused fields are zeroed here to keep an earlier batch's
  // alpha or correction values from leaking into this draw.
  camera_.alpha[0] = batch.alpha_image ? batch.alpha_reference : 0.0f;
  camera_.alpha[3] = prepared.mesh ? batch.correction_distance : 0.0f;
  camera_.alpha_function = batch.alpha_image ? batch.alpha_function : 0;
  camera_.alpha_conversion = batch.alpha_image ? batch.alpha_conversion : 0;
  api.vkCmdPushConstants(command, pass_->pipeline_layout, kCameraStages, 0, kCameraBytes, &camera_);
  // Every caster pipeline shares one layout, so a bound set stays valid across pipeline switches
  // and needs rebinding only when it changes.
  if (set != VK_NULL_HANDLE && set != bound_alpha_set_) {
    api.vkCmdBindDescriptorSets(command, VK_PIPELINE_BIND_POINT_GRAPHICS, pass_->pipeline_layout, 0, 1, &set, 0,
                                nullptr);
    bound_alpha_set_ = set;
  }
  if (prepared.clip_set != VK_NULL_HANDLE) {
    api.vkCmdBindDescriptorSets(command, VK_PIPELINE_BIND_POINT_GRAPHICS, pass_->pipeline_layout, 1, 1,
                                &prepared.clip_set, 0, nullptr);
  }
  const VkBuffer vertex_buffers[2] = {prepared.mesh ? prepared.mesh->handle : batch.vertex_buffer->handle,
                                      prepared.instances->handle};
  // The mesh buffer is read from its beginning; the batch's start offset applies only to its own
  // vertex buffer.
  const uint64_t vertex_offset = prepared.mesh ? 0 : batch.vertex_start;
  if (vertex_buffers[0] != bound_vertices_[0] || vertex_buffers[1] != bound_vertices_[1] ||
      vertex_offset != bound_vertex_offset_) {
    const VkDeviceSize offsets[2] = {vertex_offset, 0};
    api.vkCmdBindVertexBuffers(command, 0, 2, vertex_buffers, offsets);
    bound_vertices_[0] = vertex_buffers[0];
    bound_vertices_[1] = vertex_buffers[1];
    bound_vertex_offset_ = vertex_offset;
  }
  // One instance is drawn per pose, so the instance buffer needs an 84-byte record for each.
  const uint32_t instances = static_cast<uint32_t>(batch.poses.size());
  // Mesh vertices are already expanded per triangle, so this draw uses no indices and leaves the
  // tracked index binding untouched.
  if (prepared.mesh) {
    api.vkCmdDraw(command, prepared.mesh_count, instances, 0, 0);
    return;
  }
  const VkBuffer indices = prepared.joined ? prepared.joined->handle : batch.index_buffer->handle;
  // Binding at offset 0 and selecting the range in the draw lets batches that share an index
  // buffer avoid a rebind. Indices are 16 bits wide in both cases.
  if (indices != bound_indices_) {
    api.vkCmdBindIndexBuffer(command, indices, 0, VK_INDEX_TYPE_UINT16);
    bound_indices_ = indices;
  }
  // Joined indices start at 0 in their own buffer but still address the batch's vertices, so
  // base_vertex applies to both draws. With first_index 300, index_count 36 and base_vertex 100,
  // the plain draw reads indices 300 to 335, and an index of 5 fetches vertex 105.
  if (prepared.joined) {
    api.vkCmdDrawIndexed(command, prepared.joined_count, instances, 0, batch.base_vertex, 0);
  } else {
    api.vkCmdDrawIndexed(command, batch.index_count, instances, batch.first_index, batch.base_vertex, 0);
  }
}

}  // namespace vorla::vk
