#pragma once
// Native operation execution: the creations and draws of the IR carried out
// against the primitive renderer, with every resource named by its native
// identity. Refusals are exceptions with fixed texts; creations the renderer
// or a count check refuses leave the record empty (reply status 3). Runs on
// the IR consumer thread only.

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/d3d8vk/state_conversion.h"
#include "runtime/ir/operation.h"
#include "runtime/vk/execution/native_resource.h"
#include "runtime/vk/execution/resources.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {

// The Vulkan format an input attribute of the given value type reads, or 0
// (VK_FORMAT_UNDEFINED) for a type no input can carry.
std::uint32_t input_value_format(ir::ValueType type);

// Fills `record` from the operation: identity, source lifetime, attributes
// and, when the renderer accepts them, the native input. The caller
// publishes the record unless the attribute list is empty. Throws
// std::runtime_error on a missing source lifetime, more than sixteen
// attributes or an unsupported value type.
NativeResourceRecord& create_native_input_layout(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer,
                                                 const ir::CreateInputLayout& operation, SourceLifetimes lifetimes);

// True when the renderer's session is ready and a frame is recording,
// beginning one when none is.
bool begin_recording(vk::PrimitiveRenderer& renderer);

// The semantic sampler state a sampler slot of the IR carries. The low byte
// of the state flags marks a cube image, the high byte a depth comparison.
vk::SemanticSamplerState semantic_sampler_state(const ir::SampleBinding& binding);

class NativeExecutor {
 public:
  NativeExecutor(vk::PrimitiveRenderer& renderer, Resources& resources);
  NativeExecutor(const NativeExecutor&) = delete;
  NativeExecutor& operator=(const NativeExecutor&) = delete;

  // Binds the eight fixed-function stages for later draws; an unchanged
  // binding within one frame and texture binding generation is not rebound.
  void execute_sampled_bindings(const ir::BindSamples& operation);

 private:
  static constexpr std::uint32_t kStages = vk::PrimitiveRenderer::kTextureStages;

  void bind_fixed_textures(const ir::SampleBinding* slots, std::uint32_t mask);

  vk::PrimitiveRenderer& renderer_;
  Resources& resources_;

  struct FixedBindingCache {
    std::array<std::shared_ptr<vk::ImageResource>, kStages> images;
    std::array<vk::SamplerKey, kStages> keys{};
    std::uint64_t frame_serial = 0;
    std::uint64_t binding_generation = 0;
    bool valid = false;
  } fixed_;
};

}  // namespace vorla::execution
