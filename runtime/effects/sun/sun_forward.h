#pragma once
// Forward sun: selected native draws shaded with the sun shadow in their own
// fragment program. Once a frame the effect executor prepares a forward
// context for a published sun map context (the sun block and the maps bound
// in one descriptor set); each draw then gets its program's forward variant
// and is recorded with the context's set. Every refusal leaves the game's
// own draw to the executor; only the colour term ever changes.
//
// The descriptor sets live in at most four pooled storages, reused once no
// context holds them, made for one of two set layouts (one atlas map or four
// separate maps).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/effects/sun/sun_block.h"
#include "runtime/ir/effect_command.h"
#include "runtime/effects/sun/sun_device_object.h"
#include "runtime/vk/image_resource.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// One of the two set layouts of forward sun, with its map sampler.
struct PrimitiveRenderer::SunForwardLayout : SunDeviceObject {
  using SunDeviceObject::SunDeviceObject;
  ~SunForwardLayout();

  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  bool four_maps = false;
};

struct alignas(16) PrimitiveRenderer::SunForwardContext {
  // A descriptor set with the sun block's buffer, pooled.
  struct Storage : SunDeviceObject {
    using SunDeviceObject::SunDeviceObject;
    ~Storage();

    std::shared_ptr<SunForwardLayout> layout;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    std::shared_ptr<Buffer> constants;  // the sun block, host written
  };

  std::shared_ptr<Storage> storage;
  std::shared_ptr<SunMapContext> maps;
  ir::EffectCamera camera;  // of the preparation
  ImageSlice colour;        // the colour attachment current at preparation
  uint64_t session = 0;
};

// What a preparation asks for, in the executor's words: the camera with
// its origin, the view matrix, the receiver identity, the published maps,
// and the depth bias (world units) and strength.
struct PrimitiveRenderer::SunForwardRequest {
  ir::ValidatedCamera camera;
  ir::EffectMatrix matrix{};
  uint64_t value = 0;
  std::shared_ptr<SunMapContext> sun_maps;
  float values[2] = {};
};

// The renderer's forward sun state: the two set layouts (atlas, four maps),
// the storage pool and the forward variants of programs.
struct PrimitiveRenderer::SunForwardState {
  static constexpr size_t kMaxStorages = 4;
  static constexpr size_t kMaxVariants = 128;

  std::array<std::shared_ptr<SunForwardLayout>, 2> layouts;
  std::vector<std::shared_ptr<SunForwardContext::Storage>> storages;
  // Keyed by program identity, then four maps: the map's first entry is the
  // one evicted.
  std::map<std::pair<uint64_t, bool>, std::shared_ptr<ShaderProgram23>> variants;
};

namespace sun {

// Bytes of the sun block in its uniform buffer.
inline constexpr uint32_t kSunBlockBytes = sizeof(SunBlock);

// Whether a view matrix is rigid: last column (0, 0, 0, 1), an orthonormal
// upper 3 x 3 within 1e-4 and no mirroring.
bool sun_view_rigid(const ir::EffectMatrix& view);

// Narrows a camera origin; false when a coordinate is not finite as a
// double or a float, or its float lies more than 0.001 from it.
bool sun_origin_as_float(const double (&origin)[3], Float3& out);

}  // namespace sun
}  // namespace vorla::vk
