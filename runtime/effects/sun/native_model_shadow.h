#pragma once
// The native model shadow: the model drawn with the scene's depth winner
// (the one closest to the camera) gets a small, sharp sun map of its own,
// fitted around the near slice of the view and optionally narrowed on the
// GPU to the pixels the model covers (the model focus compute). The maps
// and their buffers live in at most four pooled storages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "runtime/effects/sun/model_shadow_matrix.h"
#include "runtime/ir/effect_command.h"
#include "runtime/effects/sun/sun_device_object.h"
#include "runtime/vk/image_resource.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// What the model focus compute and the map draws read (std140, 160 bytes).
struct ModelUniforms {
  float warp_rows[16];  // camera clip space to light space
  float raster[4];
  float light_rows[16];  // the columns of the light matrix
  float focus[4];        // map size, then the refinement's values
};
static_assert(sizeof(ModelUniforms) == 160);
static_assert(offsetof(ModelUniforms, raster) == 64);
static_assert(offsetof(ModelUniforms, light_rows) == 80);
static_assert(offsetof(ModelUniforms, focus) == 144);

struct FocusInput {
  ModelUniforms initial;
  ir::EffectCamera camera;  // inverse rows, viewport, clip scale and bias, depth range, control
  float padding[4];         // margins and smallest half sizes in light units
};
static_assert(sizeof(FocusInput) == 304);
static_assert(offsetof(FocusInput, camera) == 160);
static_assert(offsetof(FocusInput, padding) == 288);

// Minimum x, y and maximum x, y of the winning pixels in light space as
// ordered words, then their count.
inline constexpr std::array<uint32_t, 8> kEmptyFocusBounds = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0};

// The model request as the renderer keeps it (304 bytes).
struct ModelShadowRecord {
  ir::EffectCamera camera;
  float view[16];
  float projection[16];
  double origin[3];
  uint64_t identities[3];  // the depth winner's, then the executor's two
};
static_assert(sizeof(ModelShadowRecord) == 304);

struct PrimitiveRenderer::NativeModelShadowLayout : SunDeviceObject {
  using SunDeviceObject::SunDeviceObject;
  ~NativeModelShadowLayout();

  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  PFN_vkCreateComputePipelines create_compute_pipelines = nullptr;
  PFN_vkCmdDispatch dispatch = nullptr;
  VkSampler sampler = VK_NULL_HANDLE;
};

struct alignas(16) PrimitiveRenderer::NativeModelShadowContext {
  struct Storage : SunDeviceObject {
    using SunDeviceObject::SunDeviceObject;
    ~Storage();

    std::shared_ptr<NativeModelShadowLayout> layout;
    std::shared_ptr<ImageResource> map;  // D32, resolution x resolution
    std::shared_ptr<Buffer> uniforms;    // buffer A: ModelUniforms, the map draws' and the fit's
    std::shared_ptr<Buffer> input;       // buffer B: FocusInput
    std::shared_ptr<Buffer> bounds;      // buffer C: the merged extent
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // A view of the scene depth subresource the set was last written with.
    VkImageView depth_view = VK_NULL_HANDLE;
    std::weak_ptr<ImageResource> depth_image;
    uint32_t depth_level = 0;
    uint32_t depth_layer = 0;
  };

  std::shared_ptr<Storage> storage;
  float light_matrix[16] = {};  // the host fit
  ModelShadowRecord request{};
  std::vector<uint32_t> sources;  // the distinct source words of the draws
  ImageSlice colour;
  ImageSlice depth;
  uint64_t session = 0;
  uint64_t generation = 0;  // non-zero once recorded
  float depth_bias = 0.0f;
};

// The renderer's model shadow state.
struct PrimitiveRenderer::ModelShadowState {
  static constexpr size_t kMaxStorages = 4;
  static constexpr size_t kMaxVariants = 128;

  std::shared_ptr<NativeModelShadowLayout> layout;
  std::vector<std::shared_ptr<NativeModelShadowContext::Storage>> storages;
  std::map<uint64_t, std::shared_ptr<ShaderProgram23>> variants;  // position variants by program identity
  uint64_t generation = 0;
  uint64_t refusals = 0;
};

namespace sun {

// The settings of a request in the executor's words: the map size, the far
// end of the slice, the depth bias and, in bit 0 of the option, the focus
// compute.
ModelFocusSettings model_focus_settings(const PrimitiveRenderer::ModelShadowRequest& request);

}  // namespace sun
}  // namespace vorla::vk
