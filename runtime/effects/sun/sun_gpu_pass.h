#pragma once
// The Vulkan state of one sun caster capture: a frame slot keeps a short
// list of these passes and takes them in order every frame, so the n-th
// capture of a frame reuses the n-th pass of its slot, whose GPU work the
// slot's fence has retired. A pass keeps its images, framebuffer, modules,
// layouts, pools, samplers and pipelines until the renderer session ends.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "runtime/effects/sun/depth_diagnostic_batch.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

struct PrimitiveRenderer::SunGpuPass {
  // The proof remembered for one batch of the capture.
  struct SunSourceMemo {
    sun::SourceProofKey key;
    std::vector<sun::SourceWindow> windows;
    std::vector<sun::BendParameters> bends;
    std::vector<std::shared_ptr<const sun::SourceProofRecord>> records;  // one per window the cache proved
    // Kept only while the key's generation is 0: the memo then holds for the
    // very same buffer object only.
    std::shared_ptr<Buffer> vertex_buffer;
    std::shared_ptr<Buffer> index_buffer;
    std::vector<sun::Float3> positions;  // of a direct proof of a bent batch
    sun::SourceProofSummary summary;
    bool valid = false;
  };
  // A record derived from a batch's source: its joined index list (count in
  // indices) or its receiver-correction mesh (count in 104-byte vertices).
  struct SunDerivedRecord {
    DepthDiagnosticBatch source;
    std::shared_ptr<Buffer> buffer;
    uint32_t count = 0;
    // A valid correction record without a buffer remembers that no mesh
    // could be built for this source.
    bool valid = false;
  };
  using SunJoinedIndices = SunDerivedRecord;
  using SunCorrectionMesh = SunDerivedRecord;
  // Two keys name the same pipeline when every field is equal.
  struct SunCasterPipelineKey {
    bool native_clip = false;
    bool smooth_receiver = false;
    bool receiver_planes = false;
    uint64_t render_pass = 0;
    uint32_t uv_offset = 0;  // as bound at the coordinate input
    bool cutout = false;
    bool bent = false;
    uint32_t cull = 0;
    uint32_t topology = 0;
    uint32_t position_offset = 0;
    uint32_t stride = 0;
  };
  struct PipelineKeyLess {
    bool operator()(const SunCasterPipelineKey& a, const SunCasterPipelineKey& b) const;
  };

  // The key of an alpha-tested caster's descriptor set.
  struct AlphaSetKey {
    uint64_t image = 0;  // the alpha image's identity
    SamplerKey sampler;
  };
  struct AlphaSetKeyLess {
    bool operator()(const AlphaSetKey& a, const AlphaSetKey& b) const;
  };

  // Bound to the renderer's table and device, which outlive every pass.
  SunGpuPass(const VulkanDispatch& dispatch, VkDevice device);
  // Destroys every pipeline, the pipeline layout, the alpha pool and set
  // layout, the clip pool and set layout, every sampler and the two modules,
  // in that order, then releases the framebuffer binding and the images.
  ~SunGpuPass();
  SunGpuPass(const SunGpuPass&) = delete;
  SunGpuPass& operator=(const SunGpuPass&) = delete;

  const VulkanDispatch* dispatch;
  VkDevice device;
  VkShaderModule vertex_module = VK_NULL_HANDLE;
  VkShaderModule fragment_module = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;  // alpha set, clip set, 104-byte push block
  VkDescriptorSetLayout alpha_set_layout = VK_NULL_HANDLE;
  VkDescriptorPool alpha_pool = VK_NULL_HANDLE;
  VkDescriptorSetLayout clip_set_layout = VK_NULL_HANDLE;
  VkDescriptorPool clip_pool = VK_NULL_HANDLE;
  std::vector<VkPipeline> pipelines;  // every pipeline created
  std::vector<VkSampler> samplers;    // every sampler created
  std::map<SamplerKey, VkSampler, SamplerKeyLess> sampler_map;
  std::map<AlphaSetKey, VkDescriptorSet, AlphaSetKeyLess> alpha_sets;  // for one capture
  std::map<SunCasterPipelineKey, VkPipeline, PipelineKeyLess> pipeline_map;
  std::vector<DepthDiagnosticBatch> saved_batches;  // the previous capture's, in capture order
  // Per batch of a capture, by its running number over all views.
  std::vector<SunSourceMemo> memos;
  std::vector<std::shared_ptr<Buffer>> instance_buffers;
  std::vector<std::shared_ptr<Buffer>> clip_buffers;
  std::vector<SunJoinedIndices> joined;
  std::vector<SunCorrectionMesh> corrections;
  std::shared_ptr<ImageResource> receiver_plane;
  std::shared_ptr<ImageResource> depth;
  std::shared_ptr<ImageResource> correction;
  uint8_t planes = 0;             // the images were made with receiver planes
  uint8_t correction_wanted = 0;  // and with receiver correction
  // Its deleter destroys the framebuffer with the pass's device.
  std::shared_ptr<AttachmentBinding> receiver_framebuffer;
};

namespace sun {

// A shader module of `code` (SPIR-V words); throws std::runtime_error "Sun
// diagnostic shader" on any failure.
VkShaderModule create_sun_shader_module(const VulkanDispatch& dispatch, VkDevice device,
                                        std::span<const uint32_t> code);

}  // namespace sun
}  // namespace vorla::vk
