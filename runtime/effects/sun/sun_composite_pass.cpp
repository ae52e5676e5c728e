/*
 * Builds the Vulkan objects that draw the Sun composite and hands out their pipelines. The
 * constructor makes the fixed objects in dependency order, and pipeline() later combines the two
 * shader modules and the pipeline layout into a pipeline on the first request for a key, then
 * serves it from the map. The atlas flag picks the fragment module, the length of the sun depth
 * binding and the size of the descriptor pool, so these three must change together. Teardown goes
 * through destroy(), which serves both the destructor and a constructor that failed halfway.
 */
#include "runtime/effects/sun/sun_composite_pass.h"

#include <span>
#include <stdexcept>

#include "runtime/effects/sun/sun_block.h"
#include "runtime/effects/sun/sun_capture_internal.h"
#include "runtime/vk/fullscreen_pipeline.h"

namespace vorla::vk {
namespace {

#include "sun_composite_atlas.spv.inc"
#include "sun_composite_separate.spv.inc"
#include "sun_composite_vertex.spv.inc"

using Pass = PrimitiveRenderer::SunCompositePass;

// Vulkan wants codeSize in bytes while pCode points to 32-bit words, so a module of 10 words
// passes 40. The caller owns the returned module.
VkShaderModule create_module(const VulkanDispatch& api, VkDevice device, std::span<const uint32_t> words) {
  auto info = make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  info.codeSize = words.size_bytes();
  info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  throw_if_failed(api.vkCreateShaderModule(device, &info, nullptr, &module), "Sun composite shader");
  return module;
}

}  // namespace

PrimitiveRenderer::SunCompositePass::SunCompositePass(const VulkanDispatch& api, VkDevice device, bool atlas)
    : SunDeviceObject(api, device), atlas(atlas) {
  // An exception leaving a constructor skips the destructor of the same class, so the handler
  // below has to release what was already made.
  try {
    VkDescriptorSetLayoutBinding bindings[kBindingCount] = {};
    for (uint32_t i = 0; i < kBindingCount; ++i) {
      bindings[i].binding = i;
      bindings[i].descriptorType = i == kSunBlock || i == kModelBlock ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                                      : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      // Separate maps bind as an array of four, which brings a set to 6 + 4 = 10 samplers against
      // 7 with an atlas. pool_samplers() counts on these same numbers.
      bindings[i].descriptorCount = i == kSunDepth && !atlas ? 4 : 1;
      bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    auto layout_info =
        make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    layout_info.bindingCount = kBindingCount;
    layout_info.pBindings = bindings;
    throw_if_failed(api.vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &set_layout),
                    "Sun composite descriptor layout");

    // The pool must cover all the sets at once: 21 samplers for an atlas or 30 for separate maps,
    // and two uniform blocks for each of three sets, which is 6.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, pool_samplers(atlas)},
                                           {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * kStages}};
    auto pool_info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = kStages;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    throw_if_failed(api.vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool),
                    "Sun composite descriptor pool");

    // The allocation reads one layout per set. Raising kStages without adding entries here would
    // leave null layouts at the end.
    const std::array<VkDescriptorSetLayout, kStages> layouts{set_layout, set_layout, set_layout};
    auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocate.descriptorPool = descriptor_pool;
    allocate.descriptorSetCount = kStages;
    allocate.pSetLayouts = layouts.data();
    throw_if_failed(api.vkAllocateDescriptorSets(device, &allocate, sets.data()), "Sun composite descriptors");

    const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
    auto pipeline_info = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pipeline_info.setLayoutCount = 1;
    pipeline_info.pSetLayouts = &set_layout;
    pipeline_info.pushConstantRangeCount = 1;
    pipeline_info.pPushConstantRanges = &push;
    throw_if_failed(api.vkCreatePipelineLayout(device, &pipeline_info, nullptr, &pipeline_layout),
                    "Sun composite pipeline layout");

    sampler = create_texel_sampler(api, device, "Sun composite sampler");
    vertex_module = create_module(api, device, k_sun_composite_vertex);
    // Turning both arrays into spans gives the conditional one common type, whatever the lengths
    // of the two arrays.
    fragment_module = create_module(api, device, atlas ? std::span<const uint32_t>(k_sun_composite_atlas)
                                                       : std::span<const uint32_t>(k_sun_composite_separate));
  } catch (...) {
    destroy();
    throw;
  }
}

PrimitiveRenderer::SunCompositePass::~SunCompositePass() { destroy(); }

// Works on a partly built object, because handles that were never made are still null and are
// skipped. The descriptor sets have no call of their own, as they are freed with their pool. The
// GPU must have finished with these objects before this runs.
void PrimitiveRenderer::SunCompositePass::destroy() noexcept {
  for (const auto& [key, made] : pipelines) api->vkDestroyPipeline(device, made, nullptr);
  pipelines.clear();
  if (fragment_module != VK_NULL_HANDLE) api->vkDestroyShaderModule(device, fragment_module, nullptr);
  if (vertex_module != VK_NULL_HANDLE) api->vkDestroyShaderModule(device, vertex_module, nullptr);
  if (sampler != VK_NULL_HANDLE) api->vkDestroySampler(device, sampler, nullptr);
  if (pipeline_layout != VK_NULL_HANDLE) api->vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  if (descriptor_pool != VK_NULL_HANDLE) api->vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
  if (set_layout != VK_NULL_HANDLE) api->vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  fragment_module = vertex_module = VK_NULL_HANDLE;
  sampler = VK_NULL_HANDLE;
  pipeline_layout = VK_NULL_HANDLE;
  descriptor_pool = VK_NULL_HANDLE;
  set_layout = VK_NULL_HANDLE;
}

VkPipeline PrimitiveRenderer::SunCompositePass::pipeline(VkRenderPass render_pass, bool apply,
                                                         bool native_receiver_mode) {
  // The key stores the value of the render pass handle and does not keep the render pass alive.
  const PipelineKey key{reinterpret_cast<uint64_t>(render_pass), static_cast<uint8_t>(apply ? 1 : 0),
                        static_cast<uint8_t>(native_receiver_mode ? 1 : 0)};
  const auto found = pipelines.find(key);
  if (found != pipelines.end()) return found->second;
  // The limit is tested after the lookup, so a full map still serves its 16 known keys. Nothing is
  // evicted to make room.
  if (pipelines.size() == kMaxPipelines) throw std::runtime_error("Sun composite pipeline budget");

  // Widened from the key's single byte because the map entry reads four bytes for constant 0. This
  // local and the specialization structs are passed by pointer, so they must live until the
  // pipeline has been created.
  const uint32_t mode = key.native_receiver_mode;
  const VkSpecializationMapEntry entry{0, 0, 4};
  const VkSpecializationInfo specialization{1, &entry, sizeof(mode), &mode};
  FullscreenPipelineDescription description;
  description.vertex = vertex_module;
  description.fragment = fragment_module;
  description.fragment_specialization = &specialization;
  description.layout = pipeline_layout;
  description.render_pass = render_pass;
  // Applying multiplies the scene by visibility; the diagnostic build writes
  // its own output whole.
  description.multiply = apply;
  VkPipeline made = VK_NULL_HANDLE;
  if (create_fullscreen_pipeline(*api, device, description, made) != VK_SUCCESS) {
    throw std::runtime_error("Sun composite pipeline");
  }
  // Stored after creation has succeeded, so a refused pipeline leaves no entry and the next
  // request tries again.
  pipelines.emplace(key, made);
  return made;
}

}  // namespace vorla::vk
