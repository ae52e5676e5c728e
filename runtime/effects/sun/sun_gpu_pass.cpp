/*
 * Owns the Vulkan objects of one sun caster capture from construction to teardown and orders the
 * keys its caches look them up by. A pass starts with null handles that are filled in later, and
 * the destructor skips those still null, so a partly built pass can be destroyed too. The shader
 * module helper reports failure by throwing and never returns a null handle.
 */
#include "runtime/effects/sun/sun_gpu_pass.h"

#include <stdexcept>
#include <tuple>

namespace vorla::vk {

bool PrimitiveRenderer::SunGpuPass::AlphaSetKeyLess::operator()(const AlphaSetKey& a, const AlphaSetKey& b) const {
  // The sampler decides only between keys of the same image, so one image used with two samplers
  // gets two descriptor sets.
  if (a.image != b.image) return a.image < b.image;
  return compare_sampler_keys(a.sampler, b.sampler) < 0;
}

// Every field of the key takes part. One left out would make two different keys equal and hand a
// draw the wrong pipeline.
bool PrimitiveRenderer::SunGpuPass::PipelineKeyLess::operator()(const SunCasterPipelineKey& a,
                                                                const SunCasterPipelineKey& b) const {
  // Last field first: the layout words differ most between draws.
  return std::tie(a.stride, a.position_offset, a.topology, a.cull, a.bent, a.cutout, a.uv_offset, a.render_pass,
                  a.receiver_planes, a.smooth_receiver, a.native_clip) <
         std::tie(b.stride, b.position_offset, b.topology, b.cull, b.bent, b.cutout, b.uv_offset, b.render_pass,
                  b.receiver_planes, b.smooth_receiver, b.native_clip);
}

PrimitiveRenderer::SunGpuPass::SunGpuPass(const VulkanDispatch& table, VkDevice owner)
    : dispatch(&table), device(owner) {}

PrimitiveRenderer::SunGpuPass::~SunGpuPass() {
  const VulkanDispatch& api = *dispatch;
  // The vectors own the pipelines and samplers; the lookup maps are not walked, which would
  // destroy a handle twice.
  for (const VkPipeline pipeline : pipelines) {
    if (pipeline != VK_NULL_HANDLE) api.vkDestroyPipeline(device, pipeline, nullptr);
  }
  if (pipeline_layout != VK_NULL_HANDLE) api.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  // Destroying a pool also frees the descriptor sets allocated from it, so the sets need no calls
  // of their own.
  if (alpha_pool != VK_NULL_HANDLE) api.vkDestroyDescriptorPool(device, alpha_pool, nullptr);
  if (alpha_set_layout != VK_NULL_HANDLE) api.vkDestroyDescriptorSetLayout(device, alpha_set_layout, nullptr);
  if (clip_pool != VK_NULL_HANDLE) api.vkDestroyDescriptorPool(device, clip_pool, nullptr);
  if (clip_set_layout != VK_NULL_HANDLE) api.vkDestroyDescriptorSetLayout(device, clip_set_layout, nullptr);
  for (const VkSampler sampler : samplers) {
    if (sampler != VK_NULL_HANDLE) api.vkDestroySampler(device, sampler, nullptr);
  }
  if (vertex_module != VK_NULL_HANDLE) api.vkDestroyShaderModule(device, vertex_module, nullptr);
  if (fragment_module != VK_NULL_HANDLE) api.vkDestroyShaderModule(device, fragment_module, nullptr);
  // The framebuffer goes before the images, whose views it refers to.
  receiver_framebuffer.reset();
  receiver_plane.reset();
  depth.reset();
  correction.reset();
}

namespace sun {

VkShaderModule create_sun_shader_module(const VulkanDispatch& dispatch, VkDevice device,
                                        std::span<const uint32_t> code) {
  if (code.empty() || dispatch.vkCreateShaderModule == nullptr) throw std::runtime_error("Sun diagnostic shader");
  auto info = make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  // Vulkan wants the size in bytes while the span counts 32-bit words: 300 words give 1200.
  info.codeSize = code.size_bytes();
  info.pCode = code.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (dispatch.vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS || module == VK_NULL_HANDLE)
    throw std::runtime_error("Sun diagnostic shader");
  return module;
}

}  // namespace sun
}  // namespace vorla::vk
