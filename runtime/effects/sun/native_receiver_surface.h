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
