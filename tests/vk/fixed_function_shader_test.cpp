// The stored fixed-function modules run on the machine's Vulkan driver: a
// stored vertex module with a probe fragment that writes the varyings out, or
// a probe vertex stage feeding the stored fragment module, drawn into a 4 x 4
// RGBA32F target and read back.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/vk/draw_types.h"
#include "runtime/vk/fixed_function_modules.h"
#include "runtime/vk/shader_compiler.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::vk {
namespace {

// A target is stored row by row, pixel (x, y) at y * kSize + x. Index 5, which most tests read, is
// therefore pixel (1, 1), away from the target's edges.
constexpr uint32_t kSize = 4;
using Pixel = std::array<float, 4>;
using Target = std::array<Pixel, kSize * kSize>;
// No test expects a drawn value of -1, so an untouched pixel can be told from one drawn as 0. This
// needs the float target format, since a UNORM target would clamp -1 to 0.
constexpr Pixel kClear = {-1.0f, -1.0f, -1.0f, -1.0f};

// Reads the stored vertex module's varyings.
constexpr const char* kProbeFragment = R"(#version 450
layout(location = 0) in vec4 color;
layout(location = 1) in vec4 texcoords[8];
layout(location = 9) in vec4 secondary;
layout(location = 10) in float vertex_fog;
layout(location = 11) in float pixel_fog_z;
layout(location = 12) in vec3 authored_normal;
layout(location = 0) out vec4 out_texcoord0;
layout(location = 1) out vec4 out_color;
layout(location = 2) out vec4 out_texcoord1;
void main() {
  out_texcoord0 = texcoords[0];
  out_color = color;
  out_texcoord1 = texcoords[1];
}
)";

// Feeds the stored fragment module: clip-space position, the diffuse colour
// from texture set 0, the authored normal from the vertex normal.
constexpr const char* kProbeVertex = R"(#version 450
layout(location = 0) in vec4 in_position;
layout(location = 1) in vec4 in_color;
layout(location = 2) in vec3 in_normal;
layout(location = 0) out vec4 color;
layout(location = 1) out vec4 texcoords[8];
layout(location = 9) out vec4 secondary;
layout(location = 10) out float vertex_fog;
layout(location = 11) out float pixel_fog_z;
layout(location = 12) out vec3 authored_normal;
void main() {
  gl_Position = in_position;
  color = in_color;
  for (int i = 0; i < 8; ++i) texcoords[i] = vec4(0.0);
  secondary = vec4(0.0);
  vertex_fog = 1.0;
  pixel_fog_z = 0.0;
  authored_normal = in_normal;
}
)";

// ASSERT_EQ returns from the enclosing function, so this works only inside functions or lambdas
// that return void.
#define VK_OK(call) ASSERT_EQ((call), VK_SUCCESS) << #call

// Builds a real instance, device and queue for each test, then offers helpers that pair a stored
// module with a probe stage and return the pixels drawn. Every Vulkan object a helper creates and
// must destroy is queued in cleanup_ and lives until TearDown, so a test that draws in a loop
// accumulates objects until it ends.
class FixedShaderRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entry points are loaded in three steps, each needing the one before: the loader gives
    // vkCreateInstance, the instance gives the physical device calls and vkCreateDevice, and the
    // device gives the rest.
    ASSERT_TRUE(api_.load_loader());
    auto app = make_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.apiVersion = VK_API_VERSION_1_0;
    auto instance_info = make_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    instance_info.pApplicationInfo = &app;
    VK_OK(api_.vkCreateInstance(&instance_info, nullptr, &instance_));
    ASSERT_TRUE(api_.load_instance_functions(instance_));
    // Room for one handle takes the first device the driver lists. With more devices present the
    // call answers VK_INCOMPLETE, which is accepted below, and with none the count comes back as 0
    // and the test fails.
    uint32_t count = 1;
    const VkResult enumerated = api_.vkEnumeratePhysicalDevices(instance_, &count, &physical_);
    ASSERT_TRUE(enumerated == VK_SUCCESS || enumerated == VK_INCOMPLETE);
    ASSERT_EQ(count, 1u);
    api_.vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);
    VkPhysicalDeviceFeatures supported{};
    api_.vkGetPhysicalDeviceFeatures(physical_, &supported);
    // Kept for draw_fixed_vertex, which picks the vertex module by it.
    clip_distance_ = supported.shaderClipDistance == VK_TRUE;
    VkPhysicalDeviceFeatures features{};
    // Asking for a feature the device lacks makes vkCreateDevice fail, so the supported value is
    // copied instead of being set to true.
    features.shaderClipDistance = supported.shaderClipDistance;
    uint32_t families = 0;
    api_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, nullptr);
    std::vector<VkQueueFamilyProperties> properties(families);
    api_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, properties.data());
    while (family_ < families && !(properties[family_].queueFlags & VK_QUEUE_GRAPHICS_BIT)) ++family_;
    // The search stops at families when no queue family can draw, and that index must not reach
    // vkCreateDevice.
    ASSERT_LT(family_, families);
    const float priority = 1.0f;
    auto queue_info = make_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueFamilyIndex = family_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    auto device_info = make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.pEnabledFeatures = &features;
    VK_OK(api_.vkCreateDevice(physical_, &device_info, nullptr, &device_));
    ASSERT_TRUE(api_.load_device_functions(device_));
    api_.vkGetDeviceQueue(device_, family_, 0, &queue_);
    ShaderCompileDiagnostics diagnostics;
    // The compiler turns the probe shaders and the fixed program text into SPIR-V at run time. A
    // null owner is the failure signal, with the reason in the diagnostics.
    acquire_compiler_owner(compiler_, diagnostics);
    ASSERT_NE(compiler_, nullptr) << diagnostics.message;
  }

  // GoogleTest calls this even when SetUp stopped halfway, so the device and the instance are each
  // checked before use.
  void TearDown() override {
    if (device_ != VK_NULL_HANDLE) {
      // Nothing may be destroyed while the queue still uses it, and a draw that failed after its
      // submit may not have waited.
      api_.vkDeviceWaitIdle(device_);
      // Objects go in the order they were queued, and all of them must go before the device that
      // made them.
      for (auto destroy : cleanup_) destroy();
      api_.vkDestroyDevice(device_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) api_.vkDestroyInstance(instance_, nullptr);
  }

  // Returns an empty vector when the compile fails. The check is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value, so the test goes on and the compiler's text
  // is in the log.
  std::vector<uint32_t> compile(uint32_t stage, const char* source) {
    ShaderCompileResult result = compiler_->compile_glsl_to_spirv(stage, source, std::strlen(source), {});
    EXPECT_FALSE(result.words.empty()) << result.diagnostics.text;
    return result.words;
  }

  VkShaderModule module(std::span<const uint32_t> words) {
    auto info = make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // codeSize counts bytes, not words, so it is four times the length of the span.
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(api_.vkCreateShaderModule(device_, &info, nullptr, &module), VK_SUCCESS);
    // The driver has read the words by the time the create call returns, so callers may pass a
    // temporary vector. If creation failed the handle is null, and destroying a null handle does
    // nothing.
    cleanup_.push_back([this, module] { api_.vkDestroyShaderModule(device_, module, nullptr); });
    return module;
  }

  // Bit i of bits says whether memory type i may back the resource. With bits 0b0110, type 0 is
  // passed over and types 1 and 2 are tried in that order. The first type having all of the flags
  // wins, and flags of 0 accept the first permitted one.
  uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags flags) {
    for (uint32_t i = 0; i < memory_.memoryTypeCount; ++i)
      if ((bits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & flags) == flags) return i;
    ADD_FAILURE() << "no memory type";
    // The failure is already recorded. Index 0 just lets the caller carry on to its own checks.
    return 0;
  }

  VkDeviceMemory allocate(VkMemoryRequirements requirements, VkMemoryPropertyFlags flags) {
    auto info = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    // The driver may ask for more than the resource's own size, so the size has to come from the
    // requirements. Each resource gets its own allocation and is bound at offset 0, which meets
    // any alignment.
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = memory_type(requirements.memoryTypeBits, flags);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    EXPECT_EQ(api_.vkAllocateMemory(device_, &info, nullptr, &memory), VK_SUCCESS);
    cleanup_.push_back([this, memory] { api_.vkFreeMemory(device_, memory, nullptr); });
    return memory;
  }

  // A host-visible buffer holding `bytes`; returns the buffer and its mapping.
  VkBuffer host_buffer(VkBufferUsageFlags usage, const void* bytes, size_t size, void** mapping = nullptr) {
    auto info = make_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = usage;
    VkBuffer buffer = VK_NULL_HANDLE;
    EXPECT_EQ(api_.vkCreateBuffer(device_, &info, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements requirements;
    api_.vkGetBufferMemoryRequirements(device_, buffer, &requirements);
    // Coherent memory needs no flush after the copy below and no invalidate before draw reads the
    // results back.
    VkDeviceMemory memory =
        allocate(requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    cleanup_.push_back([this, buffer] { api_.vkDestroyBuffer(device_, buffer, nullptr); });
    EXPECT_EQ(api_.vkBindBufferMemory(device_, buffer, memory, 0), VK_SUCCESS);
    void* mapped = nullptr;
    EXPECT_EQ(api_.vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    // With null bytes the contents stay undefined until something writes them, as for the readback
    // buffer, which the GPU fills.
    if (bytes != nullptr) std::memcpy(mapped, bytes, size);
    // The mapping stays valid until the memory is freed in TearDown, and freeing also unmaps it,
    // so there is no unmap call.
    if (mapping != nullptr) *mapping = mapped;
    return buffer;
  }

  // Plain handles with no ownership: image() has already queued both for destruction, so copies
  // may be dropped freely.
  struct ImageAndView {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
  };

  // A square 2D image of one level with its own device memory and a view.
  ImageAndView image(VkFormat format, uint32_t size, VkImageUsageFlags usage) {
    ImageAndView made;
    auto info = make_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {size, size, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    EXPECT_EQ(api_.vkCreateImage(device_, &info, nullptr, &made.image), VK_SUCCESS);
    // A lambda cannot capture a member such as made.image by name, so the handle is first copied
    // to a local. The view below needs the same.
    VkImage created = made.image;
    cleanup_.push_back([this, created] { api_.vkDestroyImage(device_, created, nullptr); });
    VkMemoryRequirements requirements;
    api_.vkGetImageMemoryRequirements(device_, made.image, &requirements);
    // No property flags are asked for because the CPU does not map an image. Pixels leave it
    // through a copy to a buffer.
    EXPECT_EQ(api_.vkBindImageMemory(device_, made.image, allocate(requirements, 0), 0), VK_SUCCESS);
    auto view_info = make_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view_info.image = made.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    EXPECT_EQ(api_.vkCreateImageView(device_, &view_info, nullptr, &made.view), VK_SUCCESS);
    VkImageView view = made.view;
    cleanup_.push_back([this, view] { api_.vkDestroyImageView(device_, view, nullptr); });
    return made;
  }

  // One vertex attribute without its binding number, which draw fills in as 0 because all
  // attributes come from one buffer.
  struct Attribute {
    uint32_t location;
    VkFormat format;
    uint32_t offset;
  };

  // The attributes of a Vertex that the stored vertex module reads.
  static std::vector<Attribute> vertex_record_attributes() {
    // The locations repeat the vertex input table that the module test checks: position 0, diffuse
    // 1, texture sets from 2, specular 10 and normal 11. The two colours are read as four
    // normalised bytes.
    std::vector<Attribute> attributes = {
        {0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(Vertex, position)},
        {1, VK_FORMAT_R8G8B8A8_UNORM, offsetof(Vertex, diffuse)},
        {10, VK_FORMAT_R8G8B8A8_UNORM, offsetof(Vertex, specular)},
        {11, VK_FORMAT_R32G32B32_SFLOAT, offsetof(Vertex, normal)},
    };
    // A texture set is four floats, 16 bytes. Set 7 therefore goes to location 9 and starts 112
    // bytes into texcoords.
    for (uint32_t i = 0; i < 8; ++i)
      attributes.push_back({2 + i, VK_FORMAT_R32G32B32A32_SFLOAT, static_cast<uint32_t>(offsetof(Vertex, texcoords) + 16 * i)});
    return attributes;
  }

  // Draws `vertices` as a triangle list with the two modules into `outputs`
  // RGBA32F targets cleared to kClear, and reads them back.
  std::vector<Target> draw(VkShaderModule vertex_module, VkShaderModule fragment_module,
                           const std::vector<Attribute>& attributes, const std::vector<Vertex>& vertices,
                           const Constants& constants, uint32_t outputs) {
    // Starting from the clear colour gives callers a vector of full size even when the attempt
    // below stops early.
    std::vector<Target> result(outputs);
    for (Target& t : result) t.fill(kClear);
    // The body is a lambda returning void because VK_OK cannot be used in a function that returns
    // a vector. A failed call leaves the lambda only, and draw still returns, so callers have to
    // test HasFatalFailure themselves.
    auto attempt = [&] {
      // Images, views and the render pass.
      std::vector<VkImage> images(outputs);
      std::vector<VkImageView> views(outputs);
      std::vector<VkAttachmentDescription> descriptions(outputs);
      std::vector<VkAttachmentReference> references(outputs);
      for (uint32_t i = 0; i < outputs; ++i) {
        const ImageAndView target =
            image(VK_FORMAT_R32G32B32A32_SFLOAT, kSize, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        images[i] = target.image;
        views[i] = target.view;
        // The old contents are discarded, which suits a target that is cleared on load. The pass
        // itself leaves the image in the transfer source layout that the copy to the readback
        // buffer names.
        descriptions[i] = {0,
                           VK_FORMAT_R32G32B32A32_SFLOAT,
                           VK_SAMPLE_COUNT_1_BIT,
                           VK_ATTACHMENT_LOAD_OP_CLEAR,
                           VK_ATTACHMENT_STORE_OP_STORE,
                           VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                           VK_ATTACHMENT_STORE_OP_DONT_CARE,
                           VK_IMAGE_LAYOUT_UNDEFINED,
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
        // Reference i points at attachment i, so fragment output location i lands in result[i].
        references[i] = {i, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
      }
      VkSubpassDescription subpass{};
      subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
      subpass.colorAttachmentCount = outputs;
      subpass.pColorAttachments = references.data();
      auto pass_info = make_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
      pass_info.attachmentCount = outputs;
      pass_info.pAttachments = descriptions.data();
      pass_info.subpassCount = 1;
      pass_info.pSubpasses = &subpass;
      VkRenderPass pass = VK_NULL_HANDLE;
      VK_OK(api_.vkCreateRenderPass(device_, &pass_info, nullptr, &pass));
      cleanup_.push_back([this, pass] { api_.vkDestroyRenderPass(device_, pass, nullptr); });
      auto framebuffer_info = make_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
      framebuffer_info.renderPass = pass;
      framebuffer_info.attachmentCount = outputs;
      framebuffer_info.pAttachments = views.data();
      framebuffer_info.width = kSize;
      framebuffer_info.height = kSize;
      framebuffer_info.layers = 1;
      VkFramebuffer framebuffer = VK_NULL_HANDLE;
      VK_OK(api_.vkCreateFramebuffer(device_, &framebuffer_info, nullptr, &framebuffer));
      cleanup_.push_back([this, framebuffer] { api_.vkDestroyFramebuffer(device_, framebuffer, nullptr); });

      // Set 0: the FixedFunction block at binding 1 and the eight stage
      // samplers at 4 to 11, which no test stage samples.
      std::vector<VkDescriptorSetLayoutBinding> bindings = {
          {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
      for (uint32_t i = 0; i < 8; ++i)
        bindings.push_back({4 + i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
      auto set_layout_info =
          make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
      set_layout_info.bindingCount = static_cast<uint32_t>(bindings.size());
      set_layout_info.pBindings = bindings.data();
      VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
      VK_OK(api_.vkCreateDescriptorSetLayout(device_, &set_layout_info, nullptr, &set_layout));
      cleanup_.push_back([this, set_layout] { api_.vkDestroyDescriptorSetLayout(device_, set_layout, nullptr); });
      // One range serves both stages. vkCmdPushConstants has to name the same stage flags as the
      // range it writes, so the two must be changed together.
      const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                     sizeof(DrawPushState)};
      auto layout_info = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
      layout_info.setLayoutCount = 1;
      layout_info.pSetLayouts = &set_layout;
      layout_info.pushConstantRangeCount = 1;
      layout_info.pPushConstantRanges = &push;
      VkPipelineLayout layout = VK_NULL_HANDLE;
      VK_OK(api_.vkCreatePipelineLayout(device_, &layout_info, nullptr, &layout));
      cleanup_.push_back([this, layout] { api_.vkDestroyPipelineLayout(device_, layout, nullptr); });

      // Exactly enough for one set: the uniform block and eight samplers. A further binding in the
      // layout needs its room here too.
      const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                            {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8}};
      auto pool_info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
      pool_info.maxSets = 1;
      pool_info.poolSizeCount = 2;
      pool_info.pPoolSizes = sizes;
      VkDescriptorPool pool = VK_NULL_HANDLE;
      VK_OK(api_.vkCreateDescriptorPool(device_, &pool_info, nullptr, &pool));
      cleanup_.push_back([this, pool] { api_.vkDestroyDescriptorPool(device_, pool, nullptr); });
      auto set_info = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
      set_info.descriptorPool = pool;
      set_info.descriptorSetCount = 1;
      set_info.pSetLayouts = &set_layout;
      VkDescriptorSet set = VK_NULL_HANDLE;
      VK_OK(api_.vkAllocateDescriptorSets(device_, &set_info, &set));
      VkBuffer uniforms = host_buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &constants.fixed, sizeof(constants.fixed));
      const VkDescriptorBufferInfo uniform_info{uniforms, 0, sizeof(constants.fixed)};
      auto write = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
      write.dstSet = set;
      write.dstBinding = 1;
      write.descriptorCount = 1;
      write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      write.pBufferInfo = &uniform_info;
      api_.vkUpdateDescriptorSets(device_, 1, &write, 0, nullptr);
      // The driver reads every descriptor of the set when it binds it, so the
      // stages get a valid 1 x 1 image that no test samples.
      const ImageAndView texture = image(VK_FORMAT_R8G8B8A8_UNORM, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
      VkSampler sampler = VK_NULL_HANDLE;
      auto sampler_info = make_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
      VK_OK(api_.vkCreateSampler(device_, &sampler_info, nullptr, &sampler));
      cleanup_.push_back([this, sampler] { api_.vkDestroySampler(device_, sampler, nullptr); });
      // The layout promised here must be the image's real one when the draw runs. The barrier
      // recorded before the render pass brings it there.
      const VkDescriptorImageInfo image_info{sampler, texture.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      std::vector<VkWriteDescriptorSet> writes(
          8, make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET));
      // All eight bindings share the one image and sampler, at binding numbers 4 to 11.
      for (uint32_t i = 0; i < 8; ++i) {
        writes[i].dstSet = set;
        writes[i].dstBinding = 4 + i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &image_info;
      }
      api_.vkUpdateDescriptorSets(device_, 8, writes.data(), 0, nullptr);

      // The pipeline.
      const VkPipelineShaderStageCreateInfo stages[] = {
          {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vertex_module,
           "main", nullptr},
          {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
           fragment_module, "main", nullptr}};
      // The stride is the whole Vertex record whichever attributes are used, so the stored and the
      // probe vertex stage read the same buffer layout.
      const VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
      std::vector<VkVertexInputAttributeDescription> vertex_attributes;
      for (const Attribute& a : attributes) vertex_attributes.push_back({a.location, 0, a.format, a.offset});
      auto input = make_struct<VkPipelineVertexInputStateCreateInfo>(
          VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
      input.vertexBindingDescriptionCount = 1;
      input.pVertexBindingDescriptions = &binding;
      input.vertexAttributeDescriptionCount = static_cast<uint32_t>(vertex_attributes.size());
      input.pVertexAttributeDescriptions = vertex_attributes.data();
      auto assembly = make_struct<VkPipelineInputAssemblyStateCreateInfo>(
          VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
      assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
      // With a positive height Vulkan maps clip y of -1 to the top row, so row 0 of a target is
      // the top of the viewport.
      const VkViewport viewport{0, 0, kSize, kSize, 0, 1};
      const VkRect2D scissor{{0, 0}, {kSize, kSize}};
      auto viewport_state =
          make_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
      viewport_state.viewportCount = 1;
      viewport_state.pViewports = &viewport;
      viewport_state.scissorCount = 1;
      viewport_state.pScissors = &scissor;
      auto raster = make_struct<VkPipelineRasterizationStateCreateInfo>(
          VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
      raster.polygonMode = VK_POLYGON_MODE_FILL;
      // Without culling, the winding of the test triangles cannot decide whether they appear.
      raster.cullMode = VK_CULL_MODE_NONE;
      raster.lineWidth = 1.0f;
      auto multisample = make_struct<VkPipelineMultisampleStateCreateInfo>(
          VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
      multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
      std::vector<VkPipelineColorBlendAttachmentState> blends(outputs);
      // The vector starts zeroed, which leaves blending off but also masks every channel. All four
      // bits must be set for the shader's output to reach the target, and it then arrives
      // unblended.
      for (auto& blend : blends) blend.colorWriteMask = 0xF;
      auto blend_state =
          make_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
      blend_state.attachmentCount = outputs;
      blend_state.pAttachments = blends.data();
      auto pipeline_info =
          make_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
      pipeline_info.stageCount = 2;
      pipeline_info.pStages = stages;
      pipeline_info.pVertexInputState = &input;
      pipeline_info.pInputAssemblyState = &assembly;
      pipeline_info.pViewportState = &viewport_state;
      pipeline_info.pRasterizationState = &raster;
      pipeline_info.pMultisampleState = &multisample;
      pipeline_info.pColorBlendState = &blend_state;
      pipeline_info.layout = layout;
      pipeline_info.renderPass = pass;
      VkPipeline pipeline = VK_NULL_HANDLE;
      VK_OK(api_.vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline));
      cleanup_.push_back([this, pipeline] { api_.vkDestroyPipeline(device_, pipeline, nullptr); });

      // Record, submit, wait, read.
      VkBuffer vertex_buffer =
          host_buffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices.data(), vertices.size() * sizeof(Vertex));
      void* readback = nullptr;
      // 16 pixels of 16 bytes make 256 bytes, so target i begins at byte 256 * i of the readback
      // buffer.
      const size_t target_bytes = sizeof(Target);
      VkBuffer readback_buffer =
          host_buffer(VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, target_bytes * outputs, &readback);
      auto command_pool_info = make_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
      command_pool_info.queueFamilyIndex = family_;
      VkCommandPool command_pool = VK_NULL_HANDLE;
      VK_OK(api_.vkCreateCommandPool(device_, &command_pool_info, nullptr, &command_pool));
      cleanup_.push_back([this, command_pool] { api_.vkDestroyCommandPool(device_, command_pool, nullptr); });
      auto allocate_info = make_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
      allocate_info.commandPool = command_pool;
      allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      allocate_info.commandBufferCount = 1;
      VkCommandBuffer commands = VK_NULL_HANDLE;
      VK_OK(api_.vkAllocateCommandBuffers(device_, &allocate_info, &commands));
      auto begin = make_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      VK_OK(api_.vkBeginCommandBuffer(commands, &begin));
      // Nothing earlier has to be waited for, hence no source access. Starting from the undefined
      // layout drops the contents, which does not matter as the tests do not depend on a texel.
      auto to_read = make_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
      to_read.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      to_read.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      to_read.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      to_read.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      to_read.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      to_read.image = texture.image;
      to_read.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      // The transition is recorded before the render pass begins, because a barrier inside a pass
      // needs a matching subpass dependency and cannot change this image's layout there.
      api_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                                0, nullptr, 0, nullptr, 1, &to_read);
      std::vector<VkClearValue> clears(outputs);
      // Uses the same constant that the tests compare with, so an undrawn pixel reads back exactly
      // as kClear.
      for (auto& clear : clears) std::memcpy(clear.color.float32, kClear.data(), sizeof(kClear));
      auto pass_begin = make_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
      pass_begin.renderPass = pass;
      pass_begin.framebuffer = framebuffer;
      pass_begin.renderArea = scissor;
      pass_begin.clearValueCount = outputs;
      pass_begin.pClearValues = clears.data();
      api_.vkCmdBeginRenderPass(commands, &pass_begin, VK_SUBPASS_CONTENTS_INLINE);
      api_.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      api_.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
      // The push block is sent from constants.state, while constants.fixed went into the uniform
      // buffer earlier. Both halves are copied by the end of recording.
      api_.vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                              sizeof(DrawPushState), &constants.state);
      const VkDeviceSize offset = 0;
      api_.vkCmdBindVertexBuffers(commands, 0, 1, &vertex_buffer, &offset);
      // Each group of three vertices is one triangle, and there is no index buffer.
      api_.vkCmdDraw(commands, static_cast<uint32_t>(vertices.size()), 1, 0, 0);
      api_.vkCmdEndRenderPass(commands);
      for (uint32_t i = 0; i < outputs; ++i) {
        // Zero row length and height mean tightly packed rows, so pixel (x, y) lands at the index
        // a Target uses. Copies are not allowed inside a render pass, so they come after its end.
        const VkBufferImageCopy copy{target_bytes * i, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0},
                                     {kSize, kSize, 1}};
        api_.vkCmdCopyImageToBuffer(commands, images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_buffer, 1,
                                    &copy);
      }
      VK_OK(api_.vkEndCommandBuffer(commands));
      auto submit = make_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &commands;
      VK_OK(api_.vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE));
      // There is no fence: waiting for the whole device to go idle is what makes the readback
      // memory complete before the copy below.
      VK_OK(api_.vkDeviceWaitIdle(device_));
      for (uint32_t i = 0; i < outputs; ++i)
        std::memcpy(result[i].data(), static_cast<const char*>(readback) + target_bytes * i, target_bytes);
    };
    attempt();
    return result;
  }

  // The stored fixed vertex module of this device, with the probe fragment.
  std::vector<Target> draw_fixed_vertex(const std::vector<Vertex>& vertices, const Constants& constants) {
    // A device without shaderClipDistance cannot load the clip variant, so the plain one is taken
    // there. The three targets follow the outputs of the probe: 0 holds texcoords[0], 1 the colour
    // and 2 texcoords[1].
    VkShaderModule vertex =
        module(fixed_module_words(clip_distance_ ? FixedModule::VertexClip : FixedModule::VertexPlain));
    VkShaderModule fragment = module(compile(kShaderStageFragment, kProbeFragment));
    return draw(vertex, fragment, vertex_record_attributes(), vertices, constants, 3);
  }

  // The probe vertex stage with the stored fixed fragment module.
  std::vector<Target> draw_fixed_fragment(const std::vector<Vertex>& vertices, const Constants& constants) {
    // Target 0 is the fragment's colour and target 1 its normal output.
    VkShaderModule vertex = module(compile(kShaderStageVertex, kProbeVertex));
    VkShaderModule fragment = module(fixed_module_words(FixedModule::Fragment));
    // The colour is read from texture set 0 as four floats, not from the diffuse word, so a test
    // can feed an alpha such as 0.503 that eight bits cannot hold.
    const std::vector<Attribute> attributes = {{0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(Vertex, position)},
                                               {1, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(Vertex, texcoords)},
                                               {2, VK_FORMAT_R32G32B32_SFLOAT, offsetof(Vertex, normal)}};
    return draw(vertex, fragment, attributes, vertices, constants, 2);
  }

  // The probe vertex stage with a fragment compiled from `text`.
  std::vector<Target> draw_fragment_text(const std::string& text, const std::vector<Vertex>& vertices,
                                         const Constants& constants) {
    // Compiles the text anew on each call. The text must declare the same varyings as the probe
    // vertex stage, and its two outputs come back in the same order as those of the stored
    // fragment.
    VkShaderModule vertex = module(compile(kShaderStageVertex, kProbeVertex));
    VkShaderModule fragment = module(compile(kShaderStageFragment, text.c_str()));
    const std::vector<Attribute> attributes = {{0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(Vertex, position)},
                                               {1, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(Vertex, texcoords)},
                                               {2, VK_FORMAT_R32G32B32_SFLOAT, offsetof(Vertex, normal)}};
    return draw(vertex, fragment, attributes, vertices, constants, 2);
  }

  VulkanDispatch api_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  // Starts at 0 because SetUp counts it upward until it finds a graphics family. Command pools
  // must be created for this same family.
  uint32_t family_ = 0;
  bool clip_distance_ = false;
  VkPhysicalDeviceMemoryProperties memory_{};
  std::unique_ptr<ShaderCompilerOwner> compiler_;
  // Each entry captures this and a copy of one handle, so it depends on api_ and device_ still
  // being valid when TearDown runs it.
  std::vector<std::function<void()>> cleanup_;
};

// Everything but the position is zero. The defaults put the vertex in the middle of Vulkan's 0 to
// 1 depth range with no perspective division.
Vertex vertex_at(float x, float y, float z = 0.5f, float w = 1.0f) {
  Vertex v{};
  v.position[0] = x;
  v.position[1] = y;
  v.position[2] = z;
  v.position[3] = w;
  return v;
}

// Two triangles covering the rectangle (x0, y0) - (x1, y1).
std::vector<Vertex> quad(float x0, float y0, float x1, float y1, const Vertex& base = Vertex{}) {
  // Takes every field but x and y from base. The corners are clip coordinates for transformed
  // draws, where -1 to 1 fills the target, and pixels for pre-transformed ones, where 0 to kSize
  // does.
  std::vector<Vertex> vertices;
  for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}}) {
    Vertex v = base;
    v.position[0] = x;
    v.position[1] = y;
    // A default Vertex has w of 0, which would be a division by zero in the projection, so it is
    // raised to 1. Any other w is kept.
    if (v.position[3] == 0.0f) v.position[3] = 1.0f;
    vertices.push_back(v);
  }
  return vertices;
}

// State for vertices given directly in pixels. The viewport holds the target's width and height at
// 2 and 3, and the first flags word packs the mode bit with the number of texture sets the vertex
// is said to carry.
Constants pre_transformed(uint32_t texcoord_sets) {
  Constants constants;
  constants.state.viewport[2] = kSize;
  constants.state.viewport[3] = kSize;
  constants.state.flags[0] = kDrawPreTransformed | (texcoord_sets << kDrawTexcoordCountShift);
  return constants;
}

// Direct3D samples pixel (x, y) at its integer coordinates: a pre-transformed
// rectangle from 0.3 to 2.3 covers pixels 1 and 2 in each direction, where
// Vulkan's half-pixel centres without the shift would give pixels 0 and 1.
TEST_F(FixedShaderRig, PreTransformedVerticesFollowDirect3DPixelCentres) {
  // With a half-pixel shift the rectangle covers 0.8 to 2.8, which holds the centres 1.5 and 2.5.
  // Unshifted, 0.3 to 2.3 would hold 0.5 and 1.5.
  Vertex base{};
  base.position[2] = 0.5f;
  base.position[3] = 1.0f;
  base.texcoords[0][0] = 0.25f;
  const std::vector<Target> targets = draw_fixed_vertex(quad(0.3f, 0.3f, 2.3f, 2.3f, base), pre_transformed(1));
  // Needed after every draw: an assertion inside it does not stop the test, and the pixels
  // returned would just be the clear colour.
  ASSERT_FALSE(HasFatalFailure());
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      // Pixels outside are checked too, so a rectangle that is too large fails as well as one that
      // is shifted.
      EXPECT_EQ(targets[0][y * kSize + x][0], inside ? 0.25f : kClear[0]) << x << "," << y;
    }
  }
}

TEST_F(FixedShaderRig, TextureCoordinateSourceBeyondTheVertexSetsReadsZeroZeroZeroOne) {
  Vertex base{};
  base.position[3] = 1.0f;
  // Each component gets its own value: set 0 holds 0.10 to 0.13 and set 1 holds 0.20 to 0.23. If
  // the declared set count were ignored, stage 0 would show 0.20 instead of the default.
  for (int set = 0; set < 8; ++set)
    for (int c = 0; c < 4; ++c) base.texcoords[set][c] = 0.1f * static_cast<float>(set + 1) + 0.01f * c;
  Constants constants = pre_transformed(1);
  constants.fixed.stages[0].parameters[0] = 1;  // stage 0 reads set 1, which the vertex does not carry
  // Stage 1 reads set 0, which the vertex does carry. This is the control that shows the default
  // appears only for the absent set.
  constants.fixed.stages[1].parameters[0] = 0;
  const std::vector<Target> targets = draw_fixed_vertex(quad(0, 0, kSize, kSize, base), constants);
  ASSERT_FALSE(HasFatalFailure());
  const Pixel missing = targets[0][5];
  // The probe writes texcoords[1] to its third output, so stage 1 is found in target 2.
  const Pixel present = targets[2][5];
  EXPECT_EQ(missing, (Pixel{0.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_FLOAT_EQ(present[0], 0.1f);
  EXPECT_FLOAT_EQ(present[3], 0.13f);
}

// The vertex colour arrives as an R8G8B8A8 read of an A8R8G8B8 word.
TEST_F(FixedShaderRig, DiffuseWordIsReadAsArgb) {
  Vertex base{};
  base.position[3] = 1.0f;
  // In little-endian memory the word is the bytes 00 40 FF 80. The attribute read gives red 0,
  // green 0x40, blue 0xFF and alpha 0x80, so the shader has to swap red and blue to get the colour
  // expected below.
  base.diffuse = 0x80FF4000u;  // alpha 0x80, red 0xFF, green 0x40, blue 0
  Constants constants = pre_transformed(0);
  constants.state.flags[0] |= kDrawHasDiffuse;
  const std::vector<Target> targets = draw_fixed_vertex(quad(0, 0, kSize, kSize, base), constants);
  ASSERT_FALSE(HasFatalFailure());
  const Pixel color = targets[1][5];
  EXPECT_FLOAT_EQ(color[0], 1.0f);
  EXPECT_FLOAT_EQ(color[1], 64.0f / 255.0f);
  EXPECT_FLOAT_EQ(color[2], 0.0f);
  EXPECT_FLOAT_EQ(color[3], 128.0f / 255.0f);
}

// Lighting of transformed vertices: a positional light adds its ambient term
// only while the vertex lies within its range.
TEST_F(FixedShaderRig, LightBeyondItsRangeAddsNothing) {
  // The two ranges lie on either side of the distance to the light. The quad's corners are about
  // 10.1 units from it, the square root of 1 + 1 + 100, so 5 falls short and 20 reaches them.
  for (float range : {5.0f, 20.0f}) {
    SCOPED_TRACE(range);
    Constants constants;
    constants.state.viewport[2] = kSize;
    constants.state.viewport[3] = kSize;
    // Steps of 5 walk the diagonal of a 4 x 4 matrix: elements 0, 5, 10 and 15.
    for (int i = 0; i < 4; ++i) {
      constants.state.transform[i * 5] = 1.0f;  // identity: positions are clip coordinates
      constants.fixed.world_view[i * 5] = 1.0f;
    }
    FixedFunctionConstants& fixed = constants.fixed;
    fixed.lighting_flags[0] = 1;
    fixed.lighting_flags[3] = 1;
    const float ambient[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    std::memcpy(fixed.material_ambient, ambient, sizeof(ambient));
    fixed.material_diffuse[3] = 1.0f;
    LightConstants& light = fixed.lights[0];
    light.position_type[2] = 10.0f;  // 10 units from the vertices, type 0: positional
    light.direction_range[3] = range;
    // With just this attenuation term set, the light does not fade with distance. The vertex gets
    // either the full 0.5 or nothing, so the result depends on the range alone.
    light.attenuation_falloff[0] = 1.0f;
    light.ambient[0] = light.ambient[1] = light.ambient[2] = 0.5f;
    const std::vector<Target> targets = draw_fixed_vertex(quad(-1, -1, 1, 1, vertex_at(0, 0, 0.0f, 1.0f)), constants);
    ASSERT_FALSE(HasFatalFailure());
    const Pixel color = targets[1][5];
    // 0.5 * 255 is 127.5, which rounds up to 128.
    const float expected = range > 10.0f ? 128.0f / 255.0f : 0.0f;  // 0.5 quantised to 8 bits
    EXPECT_FLOAT_EQ(color[0], expected);
    EXPECT_FLOAT_EQ(color[1], expected);
    // Alpha must be 1 for both ranges, so a light that is out of range may remove colour but not
    // opacity.
    EXPECT_FLOAT_EQ(color[3], 1.0f);
  }
}

// Shared by the two alpha tests. In the rows below comparison 1 is never, 2 less, 5 greater, 7
// greater or equal and 8 always. The reference is an eight-bit value from 0 to 255.
struct AlphaCase {
  float alpha;
  uint32_t comparison;
  uint32_t reference;
  bool passes;
};

TEST_F(FixedShaderRig, AlphaTestComparesTheEightBitAlphaDirect3DWouldStore) {
  // The alpha goes through 16 bits first. 0.5 becomes 32768, and 32768 / 257 is 127.5, which ends
  // as 127 here. 128/255 becomes 32896, exactly 128 * 257, and so stays 128.
  const AlphaCase cases[] = {
      {0.5f, 7, 128, false},            // 0.5 -> 32768 -> 127 < 128
      {128.0f / 255.0f, 7, 128, true},  // exactly 128
      {1.0f, 1, 0, false},              // "never"
      {0.0f, 8, 255, true},             // "always"
      {0.5f, 2, 128, true},             // 127 < 128
  };
  for (const AlphaCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.alpha) + " cmp " + std::to_string(c.comparison));
    Vertex base = vertex_at(0, 0);
    base.texcoords[0][0] = 0.25f;
    // Set 0 is what the probe vertex stage passes on as colour, so this alpha reaches the fragment
    // as a full float.
    base.texcoords[0][3] = c.alpha;
    Constants constants;
    // The reference is not shifted, so it fills the low bits of the word, with the comparison
    // above it and the enable bit alongside.
    constants.state.flags[3] = kAlphaTestEnable | (c.comparison << kAlphaTestComparisonShift) | c.reference;
    const std::vector<Target> targets = draw_fixed_fragment(quad(-1, -1, 1, 1, base), constants);
    ASSERT_FALSE(HasFatalFailure());
    const Pixel color = targets[0][5];
    if (c.passes) {
      EXPECT_FLOAT_EQ(color[0], 0.25f);
    } else {
      // A rejected fragment is discarded, so the whole pixel keeps the clear colour instead of
      // turning black.
      EXPECT_EQ(color, kClear);
    }
  }
}

// The text a fixed pixel program is made from, with both masks 0.
std::string fixed_program_text() { return fixed_pixel_text(fixed_fragment_template(), 0, 0, false); }

// This program rounds to the nearest eight-bit step, unlike the stored fragment above: 32768 / 257
// is 127.5 and gives 128, 32964 / 257 is 128.3 and still gives 128, and 33095 / 257 is 128.8 and
// gives 129. The same alpha of 0.5 is thus 127 in one test and 128 in the other, so their rows
// cannot be swapped.
TEST_F(FixedShaderRig, FixedProgramAlphaTestGreaterRoundsAlphaToEightBitsFirst) {
  const AlphaCase cases[] = {
      {0.5f, 5, 128, false},    // 32768 -> 128, not greater
      {0.503f, 5, 128, false},  // 32964 -> still 128
      {0.505f, 5, 128, true},   // 33095 -> 129
  };
  const std::string text = fixed_program_text();
  for (const AlphaCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.alpha));
    Vertex base = vertex_at(0, 0);
    base.texcoords[0][0] = 0.25f;
    base.texcoords[0][3] = c.alpha;
    Constants constants;
    constants.state.flags[3] = kAlphaTestEnable | (c.comparison << kAlphaTestComparisonShift) | c.reference;
    const std::vector<Target> targets = draw_fragment_text(text, quad(-1, -1, 1, 1, base), constants);
    ASSERT_FALSE(HasFatalFailure());
    if (c.passes) {
      EXPECT_FLOAT_EQ(targets[0][5][0], 0.25f);
    } else {
      EXPECT_EQ(targets[0][5], kClear);
    }
  }
}

TEST_F(FixedShaderRig, FixedProgramStageNeedingAnAbsentTextureEndsTheCombiner) {
  Vertex base = vertex_at(0, 0);
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  // The colour travels in texture set 0, where the probe vertex stage looks for it. All four
  // channels differ, so a swapped channel would show.
  std::memcpy(base.texcoords[0], colour, sizeof(colour));
  Constants constants;
  constants.state.flags[2] = 0xFF00FF00u;  // texture factor: green, opaque
  // A reference into constants, so the words copied into it inside the loop are what the next draw
  // uploads.
  TextureStageWords& stage = constants.fixed.stages[0];
  stage.parameters[2] = 0;  // no texture bound
  constants.fixed.stages[1].color[0] = 1;  // DISABLE ends the cascade after stage 0
  // MODULATE(TEXTURE, TFACTOR) needs the texture: the stage is skipped and the
  // output is the vertex colour. SELECTARG2(TFACTOR) needs none and runs.
  struct Case {
    uint32_t operation;
    Pixel expected;
  };
  const Case cases[] = {{4, {0.25f, 0.5f, 0.75f, 1.0f}}, {3, {0.0f, 1.0f, 0.0f, 1.0f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // The operation comes first, then its two arguments: 2 is the texture and 3 the texture
    // factor. Colour and alpha get the same words, so one expected pixel covers all four channels.
    const uint32_t words[4] = {c.operation, 2, 3, 0};
    std::memcpy(stage.color, words, sizeof(words));
    std::memcpy(stage.alpha, words, sizeof(words));
    const std::vector<Target> targets = draw_fragment_text(fixed_program_text(), quad(-1, -1, 1, 1, base), constants);
    ASSERT_FALSE(HasFatalFailure());
    for (int channel = 0; channel < 4; ++channel) EXPECT_FLOAT_EQ(targets[0][5][channel], c.expected[channel]);
  }
}

TEST_F(FixedShaderRig, AuthoredNormalOutputIsZeroForAZeroOrInvalidNormal) {
  // invalid sets the draw flag that rejects the normal whatever its value.
  struct NormalCase {
    float normal[3];
    bool invalid;
    Pixel expected;
  };
  // (0, 0, 2) is normalised to (0, 0, 1) and stored as n * 0.5 + 0.5, giving (0.5, 0.5, 1) with 1
  // in the last channel. The third row has a proper unit normal, so its zeros can only come from
  // the flag.
  const NormalCase cases[] = {
      {{0, 0, 2}, false, {0.5f, 0.5f, 1.0f, 1.0f}},
      {{0, 0, 0}, false, {0, 0, 0, 0}},
      {{0, 1, 0}, true, {0, 0, 0, 0}},
  };
  for (const NormalCase& c : cases) {
    Vertex base = vertex_at(0, 0);
    std::memcpy(base.normal, c.normal, sizeof(c.normal));
    Constants constants;
    if (c.invalid) constants.state.flags[0] |= kDrawAuthoredNormalInvalid;
    const std::vector<Target> targets = draw_fixed_fragment(quad(-1, -1, 1, 1, base), constants);
    ASSERT_FALSE(HasFatalFailure());
    // The normal is the second output. Since the target was cleared to -1, zeros here prove that
    // the shader wrote them and that the pixel was not just left undrawn.
    EXPECT_EQ(targets[1][5], c.expected);
  }
}

}  // namespace
}  // namespace vorla::vk
