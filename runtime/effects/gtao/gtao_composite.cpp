/*
 * Combines the ambient-occlusion result with the scene's colour, or draws a debug picture of its
 * inputs. The constructor makes what does not depend on the target: layouts, one descriptor set, a
 * sampler and the shaders. Pipelines do depend on it and are kept in a map, filled as draws ask
 * for them. bind_gtao_composite_inputs comes first and outside the render pass, as it writes the
 * set and records a barrier; draw_gtao_composite then runs inside the pass. There is a single set
 * per composite, so each bind replaces the inputs of the one before.
 */
#include "runtime/effects/gtao/gtao_composite.h"

#include <stdexcept>
#include <string>

#include "runtime/core/log.h"
#include "runtime/effects/gtao/gtao_context.h"
#include "runtime/effects/gtao/gtao_kernels.h"
#include "runtime/effects/gtao/gtao_vulkan.h"
#include "runtime/vk/fullscreen_pipeline.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::effects {
namespace {

using vk::create_fullscreen_pipeline;
using vk::FullscreenPipelineDescription;
using vk::make_struct;

// Sizes the set layout, the pool and the arrays in bind_gtao_composite_inputs. Entry i of that
// function's input array goes to binding i, so the order listed here must hold there and in the
// fragment shader.
constexpr uint32_t kInputs = 4;  // visibility, linear_depth, normals, normal_validity

// Pushed as raw bytes to the fragment stage, so member order and sizes must agree with the
// shader's push-constant block. Four 4-byte members give the 16 bytes asserted below; reserved is
// sent as 0.
struct Settings {
  float strength;
  float clear_depth;
  uint32_t view;
  uint32_t reserved;
};
static_assert(sizeof(Settings) == 16);

}  // namespace

// The exception text names only the operation, so the numeric VkResult is logged here before it is
// lost.
void GtaoComposite::failure(const char* operation, VkResult result) const {
  log_message(LogLevel::Error, "GTAO composite: %s result=%d", operation, static_cast<int>(result));
  throw std::runtime_error(std::string("GTAO composite: ") + operation);
}

GtaoComposite::GtaoComposite(VkDevice device, const VulkanDispatch& api) : api_(api), device_(device) {
  try {
    VkDescriptorSetLayoutBinding bindings[kInputs]{};
    for (uint32_t i = 0; i < kInputs; ++i) {
      bindings[i].binding = i;
      bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      bindings[i].descriptorCount = 1;
      bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    auto layout_info =
        make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    layout_info.bindingCount = kInputs;
    layout_info.pBindings = bindings;
    if (VkResult r = api_.vkCreateDescriptorSetLayout(device_, &layout_info, nullptr, &set_layout_); r != VK_SUCCESS)
      failure("descriptor layout", r);

    // Exactly enough for one set: a single set with kInputs combined image samplers. A second
    // allocation would need both this count and maxSets raised.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kInputs};
    auto pool_info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    if (VkResult r = api_.vkCreateDescriptorPool(device_, &pool_info, nullptr, &pool_); r != VK_SUCCESS)
      failure("descriptor pool", r);
    auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocate.descriptorPool = pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &set_layout_;
    if (VkResult r = api_.vkAllocateDescriptorSets(device_, &allocate, &set_); r != VK_SUCCESS)
      failure("descriptor set", r);

    const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(Settings)};
    if (VkResult r = create_pipeline_layout(api_, device_, set_layout_, push, pipeline_layout_); r != VK_SUCCESS)
      failure("pipeline layout", r);

    const VkSamplerCreateInfo sampler_info = gtao_point_sampler_info();
    if (VkResult r = api_.vkCreateSampler(device_, &sampler_info, nullptr, &sampler_); r != VK_SUCCESS)
      failure("sampler", r);

    // Pairs each word list with the member that receives its module, so a failure on the second
    // shader leaves the first in vertex_, where release() finds it.
    for (auto [words, module] : {std::pair{gtao_composite_vertex_words(), &vertex_},
                                 std::pair{gtao_composite_fragment_words(), &fragment_}}) {
      if (VkResult r = create_shader_module(api_, device_, words, *module); r != VK_SUCCESS) failure("shader", r);
    }
  } catch (...) {
    // A destructor does not run for an object whose constructor threw, so whatever was made up to
    // the failure has to be destroyed here.
    release();
    throw;
  }
}

GtaoComposite::~GtaoComposite() { release(); }

// Works on a partly built object because handles start as null and each is tested before use.
// Nulling them afterwards makes a second call do nothing. The GPU must have finished with these
// objects. Destroying the pool also frees set_, which therefore has no destroy call.
void GtaoComposite::release() noexcept {
  for (auto& [key, pipeline] : pipelines_) api_.vkDestroyPipeline(device_, pipeline, nullptr);
  pipelines_.clear();
  if (fragment_ != VK_NULL_HANDLE) api_.vkDestroyShaderModule(device_, fragment_, nullptr);
  if (vertex_ != VK_NULL_HANDLE) api_.vkDestroyShaderModule(device_, vertex_, nullptr);
  if (pipeline_layout_ != VK_NULL_HANDLE) api_.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
  if (pool_ != VK_NULL_HANDLE) api_.vkDestroyDescriptorPool(device_, pool_, nullptr);
  if (set_layout_ != VK_NULL_HANDLE) api_.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
  if (sampler_ != VK_NULL_HANDLE) api_.vkDestroySampler(device_, sampler_, nullptr);
  fragment_ = vertex_ = VK_NULL_HANDLE;
  pipeline_layout_ = VK_NULL_HANDLE;
  pool_ = VK_NULL_HANDLE;
  set_layout_ = VK_NULL_HANDLE;
  sampler_ = VK_NULL_HANDLE;
}

VkPipeline GtaoComposite::pipeline(bool debug, uint32_t samples, VkRenderPass render_pass) {
  // All three parts are fixed into a pipeline: the blend mode, the sample count and the render
  // pass. For example, the same pass drawn with view 0 and then view 2 yields two entries.
  const auto key = std::make_tuple(debug, samples, render_pass);
  if (auto found = pipelines_.find(key); found != pipelines_.end()) return found->second;

  FullscreenPipelineDescription description;
  description.vertex = vertex_;
  description.fragment = fragment_;
  description.layout = pipeline_layout_;
  description.render_pass = render_pass;
  description.samples = static_cast<VkSampleCountFlagBits>(samples);
  // The attachment is multiplied by the shader's output, alpha kept; the
  // debug view replaces the colour channels.
  description.multiply = !debug;
  // Alpha is left out of the mask in both modes, so the attachment's alpha survives even when
  // blending is off.
  description.write_mask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The map is filled only after success, so a failed creation leaves no null entry behind and the
  // next call with that key tries again.
  if (VkResult r = create_fullscreen_pipeline(api_, device_, description, pipeline); r != VK_SUCCESS)
    failure("graphics pipeline", r);
  pipelines_.emplace(key, pipeline);
  log_message(LogLevel::Debug, "GTAO composite pipeline ready: samples=%u debug=%u", samples, debug ? 1u : 0u);
  return pipeline;
}

void bind_gtao_composite_inputs(VkCommandBuffer command, GtaoComposite& composite, const GtaoContext& context,
                                const GtaoImage* ao_image) {
  // The order is that of the bindings. A null ao_image selects the context's final AO image; the
  // other three inputs come from the context in either case.
  const GtaoImage* inputs[kInputs] = {ao_image != nullptr ? ao_image : &context.final_ao_image(),
                                      &context.view_depth_image(), &context.normals_image(),
                                      &context.supplied_normal_image()};
  VkDescriptorImageInfo infos[kInputs];
  VkWriteDescriptorSet writes[kInputs];
  VkImageMemoryBarrier barriers[kInputs];
  for (uint32_t i = 0; i < kInputs; ++i) {
    infos[i] = {composite.sampler_, inputs[i]->sampled_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    writes[i] = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    writes[i].dstSet = composite.set_;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[i].pImageInfo = &infos[i];
    barriers[i] = make_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barriers[i].srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barriers[i].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    // Old and new layout are equal, so this barrier only orders memory access and converts
    // nothing: the images must already be in the shader-read layout when it executes.
    barriers[i].oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barriers[i].newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barriers[i].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barriers[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barriers[i].image = inputs[i]->image;
    // Covers the whole mip chain, since sampled_view exposes all levels and not just the first.
    barriers[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, inputs[i]->mips, 0, 1};
  }
  const VulkanDispatch& api = composite.api();
  // Takes effect at once on the host, not in command order, so no command buffer still pending on
  // the GPU may be using this set.
  api.vkUpdateDescriptorSets(composite.device(), kInputs, writes, 0, nullptr);
  api.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                           nullptr, 0, nullptr, kInputs, barriers);
}

void draw_gtao_composite(VkCommandBuffer command, GtaoComposite& composite, VkRenderPass render_pass,
                         uint32_t samples, uint32_t width, uint32_t height, float strength, float clear_view_depth,
                         uint32_t view) {
  const VulkanDispatch& api = composite.api();
  // Views 1 to 4 share one debug pipeline. The exact view reaches the shader through the push
  // constants below, so view 3 differs from view 1 only in that value.
  const VkPipeline pipeline = composite.pipeline(view != 0, samples, render_pass);
  api.vkCmdBindPipeline(command, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  const VkDescriptorSet set = composite.descriptor_set();
  api.vkCmdBindDescriptorSets(command, VK_PIPELINE_BIND_POINT_GRAPHICS, composite.pipeline_layout(), 0, 1, &set, 0,
                              nullptr);
  const Settings settings{strength, clear_view_depth, view, 0};
  api.vkCmdPushConstants(command, composite.pipeline_layout(), VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(settings),
                         &settings);
  // The size is recorded per draw and is not part of the pipeline key, so a resize alone creates
  // no new pipeline.
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {width, height}};
  api.vkCmdSetViewport(command, 0, 1, &viewport);
  api.vkCmdSetScissor(command, 0, 1, &scissor);
  // No vertex buffer is bound here; the vertex shader has to derive the three corners from the
  // vertex index.
  api.vkCmdDraw(command, 3, 1, 0, 0);
}

}  // namespace vorla::effects
