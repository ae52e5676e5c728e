#pragma once
// The GPU objects of the Sun composite: one descriptor set layout of nine
// fragment bindings, a pool with one set per stage (visibility, filter
// along x, filter along y and apply), a texel sampler, the full-screen
// vertex shader, the composite fragment shader built for one atlas or for
// four separate maps, and the pipelines by render pass and mode. A frame
// slot keeps one pass with the mask images, the uniform buffer and the
// native depth copy it draws with.

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "runtime/effects/sun/sun_device_object.h"
#include "runtime/vk/image_resource.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

struct PrimitiveRenderer::SunCompositePass : SunDeviceObject {
  // The fragment shader's bindings.
  enum Binding : uint32_t {
    kNativeDepth = 0,
    kCameraDepth = 1,
    kSunDepth = 2,
    kReceiverPlanes = 3,
    kSunBlock = 4,
    kShadowMask = 5,
    kReceiverCorrection = 6,
    kModelDepth = 7,
    kModelBlock = 8,
    kBindingCount = 9,
  };
  static constexpr uint32_t kStages = 3;  // the descriptor sets; the diagnostic stage reuses stage 1's
  static constexpr size_t kMaxPipelines = 16;
  static constexpr uint32_t kModelBlockBytes = 160;

  // Ordered by render pass, then apply, then receiver mode.
  struct PipelineKey {
    uint64_t render_pass = 0;
    uint8_t apply = 0;
    uint8_t native_receiver_mode = 0;
    auto operator<=>(const PipelineKey&) const = default;
  };

  // Makes every object but the pipelines, in order: the set layout, the
  // pool, the three sets, the pipeline layout, the sampler and the two
  // modules of the build that matches `atlas`. Throws std::runtime_error
  // naming the object that failed; what was made is destroyed.
  SunCompositePass(const VulkanDispatch& api, VkDevice device, bool atlas);
  ~SunCompositePass();

  // The pipeline for `render_pass` (one colour attachment): `apply`
  // multiplies the target's colour by the output and keeps its alpha,
  // otherwise all four channels are written. Throws "Sun composite pipeline
  // budget" when a new one would be the 17th, "Sun composite pipeline" when
  // the driver refuses it.
  VkPipeline pipeline(VkRenderPass render_pass, bool apply, bool native_receiver_mode);

  // How many combined image samplers the pool of a build holds.
  static constexpr uint32_t pool_samplers(bool atlas) { return kStages * (atlas ? 7 : 10); }

  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  std::array<VkDescriptorSet, kStages> sets{};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkShaderModule vertex_module = VK_NULL_HANDLE;
  VkShaderModule fragment_module = VK_NULL_HANDLE;
  std::map<PipelineKey, VkPipeline> pipelines;
  std::shared_ptr<Buffer> uniforms;  // the Sun block, host written
  std::shared_ptr<ImageResource> depth_copy;
  std::array<std::shared_ptr<ImageResource>, 2> masks;
  bool atlas = false;

 private:
  void destroy() noexcept;
};

}  // namespace vorla::vk
