#pragma once
// The two effect objects a host may hand the renderer through the back-end
// host, and what the renderer gives them. The worker effect records its own
// work into the renderer's frame from a captured set of sun inputs; the
// program effect may replace the fragment stage of shader model 2/3 effect
// draws with its own GLSL. No implementation of either is part of the
// runtime: the renderer fixes only the calls, their data and their timing.
//
// Every call comes on the IR consumer thread. An effect must not keep the
// command buffer or the images it is given past the call or the frame slot
// it was told about.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/vk/image_resource.h"
#include "runtime/vk/vulkan_api.h"

namespace vorla::vk {

struct EffectDeviceContext {
  VkDevice device = VK_NULL_HANDLE;
  PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
  VkPhysicalDeviceMemoryProperties memory_properties{};
};

// The request identities and flags of the effect command that asked for the
// work (the executor's stored metadata).
struct EffectRequestIdentity {
  std::array<uint64_t, 3> identities{};
  std::array<uint8_t, 4> flags{};

  bool operator==(const EffectRequestIdentity&) const = default;
};

// The worker's depth job of one frame slot.
struct WorkerDepthJob {
  VkCommandBuffer command = VK_NULL_HANDLE;
  uint32_t slot = 0;
  uint64_t frame_serial = 0;
  // A sampled copy of the scene colour and the captured depth.
  VkImage color_copy = VK_NULL_HANDLE;
  VkImageView color_copy_view = VK_NULL_HANDLE;
  VkImage depth_snapshot = VK_NULL_HANDLE;
  VkImageView depth_snapshot_view = VK_NULL_HANDLE;
  VkBuffer sun_constants = VK_NULL_HANDLE;
  uint32_t sun_constant_bytes = 0;
  uint32_t render_width = 0;
  uint32_t render_height = 0;
  std::array<float, 16> matrix{};
  std::array<uint8_t, 16> pair{};
  EffectRequestIdentity request;
  uint32_t type = 5;
  std::array<float, 3> factors{};
  uint32_t word = 0;
};

class WorkerEffect {
 public:
  virtual ~WorkerEffect() = default;
  // Whether the effect takes the job; it may record transfer or compute
  // work into the job's command buffer (no render pass is open).
  virtual bool record_depth_job(const EffectDeviceContext& device, const WorkerDepthJob& job) = 0;
  // Inside the render pass the renderer began over the captured colour.
  virtual void record_draws(VkCommandBuffer command, uint32_t slot) = 0;
  // The slot's frame finished on the GPU.
  virtual void frame_completed(uint32_t slot, uint64_t serial) = 0;
  // The slot's command pool was reset without its frame being submitted.
  virtual void frame_abandoned(uint32_t slot, uint64_t serial) = 0;
  // Before the effect is replaced or released.
  virtual void detach() = 0;
};

// What a program effect is shown of one shader model 2/3 effect draw.
struct ProgramEffectRequest {
  EffectDeviceContext device;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t slot_count = 0;
  uint32_t slot = 0;
  uint64_t frame_serial = 0;
  uint64_t session = 0;
  uint64_t base_program = 0;
  EffectRequestIdentity request;
  VkImage pre_world = VK_NULL_HANDLE;
  VkImageView pre_world_view = VK_NULL_HANDLE;
  // The draw's first two sampled textures.
  std::array<VkImage, 2> inputs{};
  std::array<VkImageView, 2> input_views{};
  std::array<VkSampler, 2> input_samplers{};
};

// Its answer: when accepted, optionally a fragment stage (two non-zero
// identities and GLSL) that replaces the base program's, and an object the
// frame slot keeps until its frame completed. The renderer caches the
// compiled stage by (base program, second identity, first identity) and
// keeps `owner` with it. The two words are the descriptor set the draw
// binds as set 1 (low word first), 0 for none: only a stage made with an
// extra set layout takes one.
struct ProgramEffectReply {
  bool accepted = false;
  std::array<uint64_t, 2> program{};
  bool has_stage = false;
  std::string glsl;
  std::shared_ptr<void> owner;
  std::shared_ptr<void> retained;
  std::array<uint32_t, 2> words{};
};

class ProgramEffect {
 public:
  virtual ~ProgramEffect() = default;
  virtual void prepare_draw(ProgramEffectReply& reply, const ProgramEffectRequest& request) = 0;
  virtual void frame_completed(uint32_t slot, uint64_t serial) = 0;
  virtual void frame_abandoned(uint32_t slot, uint64_t serial) = 0;
  virtual void detach() = 0;
};

}  // namespace vorla::vk
