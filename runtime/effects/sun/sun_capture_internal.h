#pragma once
// One run of the sun caster capture, split over the files of its steps:
//   sun_capture.cpp        admission, attachments, views, restore
//   sun_caster_batch.cpp   per-batch checks, source proofs, joined indices,
//                          instance and clip buffers
//   sun_caster_draw.cpp    layouts, samplers, descriptor sets, pipelines and
//                          the draw of one batch
// A nested class of the renderer, so that it works on the renderer's state.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "runtime/effects/sun/sun_capture.h"
#include "runtime/effects/sun/sun_gpu_pass.h"

namespace vorla::vk {

// The caster's push block, as the caster shaders declare it.
struct SunCasterCamera {
  float vp[16] = {};
  float origin[4] = {};
  float alpha[4] = {};  // reference, clip offset x and y per unit of w, largest correction distance
  uint32_t alpha_function = 0;
  uint32_t alpha_conversion = 0;
};
static_assert(sizeof(SunCasterCamera) == 104);
static_assert(offsetof(SunCasterCamera, origin) == 64 && offsetof(SunCasterCamera, alpha) == 80);
static_assert(offsetof(SunCasterCamera, alpha_function) == 96 && offsetof(SunCasterCamera, alpha_conversion) == 100);

// A failed Vulkan creation fails the capture with a message naming the object.
inline void throw_if_failed(VkResult result, const char* message) {
  if (result != VK_SUCCESS) throw std::runtime_error(message);
}

// A sampler that fetches single texels, clamped at the edges: the sun's
// depth maps are compared texel by texel in the shaders.
inline VkSampler create_texel_sampler(const VulkanDispatch& api, VkDevice device, const char* failure) {
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = VK_FILTER_NEAREST;
  info.minFilter = VK_FILTER_NEAREST;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.compareEnable = VK_FALSE;
  info.maxLod = 0.0f;
  VkSampler sampler = VK_NULL_HANDLE;
  throw_if_failed(api.vkCreateSampler(device, &info, nullptr, &sampler), failure);
  return sampler;
}

// What a capture's batch draws from, once prepared.
struct SunPreparedBatch {
  std::shared_ptr<PrimitiveRenderer::Buffer> instances;
  std::shared_ptr<PrimitiveRenderer::Buffer> joined;  // empty: the batch's own index buffer
  uint32_t joined_count = 0;
  VkDescriptorSet clip_set = VK_NULL_HANDLE;
  std::shared_ptr<PrimitiveRenderer::Buffer> mesh;  // the receiver-correction mesh, when drawn
  uint32_t mesh_count = 0;                          // its vertices
};

// One image copied to the host by a readback, at a byte offset.
struct SunReadbackCopy {
  std::shared_ptr<ImageResource> image;
  VkImageAspectFlags aspect = 0;
  uint64_t offset = 0;
};

class PrimitiveRenderer::SunCapture {
 public:
  SunCapture(PrimitiveRenderer& renderer, const SunCaptureRequest& request, SunDepthImages& images);
  bool run();

  // Copies level 0 of each image into the renderer's readback buffer (grown
  // to `bytes` when smaller), submits the frame and waits for it; the
  // buffer's host bytes. Throws on a failed buffer creation.
  static const uint8_t* read_back(PrimitiveRenderer& renderer, std::span<const SunReadbackCopy> copies,
                                  uint64_t bytes);

 private:
  bool admit();
  void record();
  void take_pass();
  void prepare_attachments(bool& correction);
  std::shared_ptr<AttachmentBinding> receiver_framebuffer();
  void preflight_alpha_images();
  void forget_pass_records();

  // sun_caster_batch.cpp
  SunPreparedBatch prepare_batch(const DepthDiagnosticBatch& batch, uint32_t number, bool sources_proven);
  void check_batch(const DepthDiagnosticBatch& batch) const;
  void prove_source(const DepthDiagnosticBatch& batch, SunGpuPass::SunSourceMemo& memo);
  bool prove_with_cache(const DepthDiagnosticBatch& batch, const sun::SourceProofKey& key,
                        SunGpuPass::SunSourceMemo& memo);
  void prove_directly(const DepthDiagnosticBatch& batch, SunGpuPass::SunSourceMemo& memo);
  sun::SourceProofKey source_key(const DepthDiagnosticBatch& batch) const;
  void prepare_joined_indices(const DepthDiagnosticBatch& batch, uint32_t number, SunPreparedBatch& prepared);
  void prepare_correction_mesh(const DepthDiagnosticBatch& batch, uint32_t number, SunPreparedBatch& prepared);
  void build_correction_mesh(const DepthDiagnosticBatch& batch, SunGpuPass::SunCorrectionMesh& record);
  void fill_instances(const DepthDiagnosticBatch& batch, uint32_t number, bool unchanged, SunPreparedBatch& prepared);
  void prepare_clips(const DepthDiagnosticBatch& batch, uint32_t number, SunPreparedBatch& prepared);

  // sun_caster_draw.cpp
  void create_layouts();
  void reset_pools();
  void record_batch(const DepthDiagnosticBatch& batch, const SunPreparedBatch& prepared);
  VkSampler alpha_sampler(const SamplerKey& key);
  VkDescriptorSet alpha_set(const DepthDiagnosticBatch& batch);
  VkPipeline pipeline(const DepthDiagnosticBatch& batch, const SunPreparedBatch& prepared);

  PrimitiveRenderer& r_;
  const SunCaptureRequest& request_;
  SunDepthImages& images_;
  std::vector<SunGeometryView> views_;
  size_t batch_total_ = 0;
  timing::SunSourceRecorder recorder_;
  std::shared_ptr<SunGpuPass> pass_;
  SunState* state_ = nullptr;
  SunCasterCamera camera_;
  bool receiver_planes_ = false;
  bool correction_ = false;
  bool pressure_latch_ = false;
  uint64_t joined_bytes_ = 0;
  uint64_t correction_bytes_ = 0;
  uint32_t clip_sets_ = 0;
  // What is bound in this capture's render pass.
  VkPipeline bound_pipeline_ = VK_NULL_HANDLE;
  VkDescriptorSet bound_alpha_set_ = VK_NULL_HANDLE;
  VkBuffer bound_vertices_[2] = {};
  uint64_t bound_vertex_offset_ = ~uint64_t{0};
  VkBuffer bound_indices_ = VK_NULL_HANDLE;
};

}  // namespace vorla::vk
