#pragma once
// The native receiver surface: the game's colour and depth targets with the
// normal and auxiliary outputs that receiver draws write beside them, taken
// as one snapshot of one receiver scope, and what a receiver asks of the
// live surface.

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/ir/effect_camera.h"
#include "runtime/vk/image_resource.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

// The depth attachment a receiver scope is opened for. Both identity words
// are the depth image's identity.
struct PrimitiveRenderer::ReceiverRequest {
  uint64_t session = 0;
  uint64_t receiver_request_id = 0;
  uint64_t depth_identity[2] = {};
  uint32_t level = 0;
  uint32_t layer = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t samples = 0;
  uint32_t format = 0;  // VkFormat

  bool operator==(const ReceiverRequest&) const = default;
};
static_assert(sizeof(PrimitiveRenderer::ReceiverRequest) == 56);

struct PrimitiveRenderer::NativeReceiverSurface {
  ReceiverRequest request;
  uint64_t scope_serial = 0;  // the surface's identity
  uint64_t depth_write_count = 0;
  ir::ReceiverCamera camera;
  uint32_t has_auxiliary = 0;
  uint32_t zero[3] = {};
  ImageSlice depth;
  std::shared_ptr<ImageResource> normal_target;     // R16G16B16A16_SFLOAT
  std::shared_ptr<ImageResource> auxiliary_target;  // A2B10G10R10_UNORM_PACK32, or none
  std::shared_ptr<AttachmentBinding> binding;
  std::array<float, 16> view{};
  uint64_t receiver_identity = 0;
};

// The renderer's one receiver scope, made by the first scope that opens and
// kept for the renderer's life: which depth attachment and camera the
// receiver targets belong to, and whether they still form one surface.
struct PrimitiveRenderer::NativeReceiverScope {
  ReceiverRequest request;
  uint64_t scope_serial = 0;       // the surface's identity
  uint64_t depth_write_count = 0;  // depth-affecting events since the scope opened
  ir::ReceiverCamera camera;       // a default record until a scope opens
  bool has_auxiliary = false;
  uint64_t scope_counter = 0;  // scopes opened so far
  bool scope_valid = false;
  bool auxiliary_valid = false;
  bool exhausted = false;  // a counter would have wrapped: no surface ever again
  // Depth clears of the scope's depth, and whether the last one covered the
  // whole target of a binding with the normal target.
  uint64_t depth_clear_count = 0;
  bool whole_target_cleared = false;
  // What the renderer keeps of the open scope: whether its targets hold a
  // complete surface, the camera's receiver record, the view and the
  // identity the scope was opened with.
  bool surface_valid = false;
  ir::EffectCamera saved_camera;
  std::array<float, 16> saved_view{};
  uint64_t receiver_identity = 0;
};

// A receiver's question to the live surface: whether it is still the
// surface of this scope, camera and view, over exactly these targets.
struct PrimitiveRenderer::ReceiverAcceptance {
  ReceiverRequest request;
  ir::ReceiverCamera camera;
  std::array<float, 16> view{};
  uint64_t receiver_identity = 0;
  uint64_t scope_serial = 0;
  ImageSlice color;
  ImageSlice depth;
  std::shared_ptr<ImageResource> normal_target;
  std::shared_ptr<ImageResource> auxiliary_target;
};

}  // namespace vorla::vk
