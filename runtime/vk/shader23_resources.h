#pragma once
// The objects a shader model 2/3 draw is made of: the linked program with
// its Vulkan modules and layouts, the vertex input description and the
// texture set. Each is made once by the renderer (renderer_shader23_*.cpp),
// validated against the selected device when it is made, and shared
// immutable by the draws that use it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/shader/linkage/program23_linkage.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/receiver_uniforms.h"

namespace vorla::vk {

// Set 0 of every shader model 2/3 pipeline layout.
inline constexpr uint32_t kShader23VertexUniformBinding = 2;
inline constexpr uint32_t kShader23PixelUniformBinding = 3;
inline constexpr uint32_t kShader23SamplerBindingBase = 4;        // slot n at n + 4
inline constexpr uint32_t kShader23ReceiverBinding = 24;          // 128-byte receiver uniforms
inline constexpr uint32_t kShader23ReceiverNormalBinding = 25;    // 64-byte receiver normal uniforms
inline constexpr uint32_t kShader23UnsignedViewBindingBase = 26;  // slot n at n + 26
inline constexpr uint32_t kShader23Slots = 20;                    // 0-15 pixel, 16-19 vertex
inline constexpr uint32_t kShader23SlotMask = (1u << kShader23Slots) - 1;
inline constexpr uint32_t kShader23UniformBytes = 5104;
inline constexpr uint32_t kShader23PixelOutputBytes = 28;  // push block of the fragment stage

// Per frame slot, for each of the plain and mixed pools.
inline constexpr uint32_t kShader23PoolSets = 1024;
inline constexpr uint32_t kShader23PoolUniformBuffers = 4096;
inline constexpr uint32_t kShader23PlainPoolSamplers = 20480;
inline constexpr uint32_t kShader23MixedPoolSamplers = 40960;
inline constexpr uint64_t kShader23UniformBufferBytes = 4u << 20;

// A program's sampler masks put the pixel stage's 16 slots in bits 0-15 and
// the vertex stage's first four in bits 16-19.
constexpr uint32_t shader23_slot_mask(uint16_t vertex_stage, uint16_t pixel_stage) {
  return (static_cast<uint32_t>(vertex_stage & 0xF) << 16) | pixel_stage;
}

// The linkage arguments of program creation.
struct Program23Request {
  ir::shader::SampleSignature signature = vorla::shader::default_sample_signature();
  uint8_t cube_mask = 0;
  uint8_t projected_mask = 0;
  uint16_t depth_compare_mask = 0;
  vorla::shader::AuxiliaryReceiverOutput receiver_output = vorla::shader::AuxiliaryReceiverOutput::None;
  vorla::shader::ReceiverNormalInput23 receiver_normal{};
  uint32_t mixed_sign_mask = 0;  // 20-bit slot masks
  uint32_t resident_mask = 0;
  uint8_t thin_response = 0;
  // Recorded into the stage results of module stages.
  uint32_t vertex_module_stage = 0;
  uint32_t pixel_module_stage = 0;
  uint8_t constant_schema = 4;  // of a semantic pixel module: 3 (24 slots) or 4 (256)
};

struct PrimitiveRenderer::ShaderProgram23 {
  VkShaderModule vertex_module = VK_NULL_HANDLE;
  VkShaderModule pixel_module = VK_NULL_HANDLE;
  // Only for a program that samples mixed-sign images: a layout pair with
  // exactly the bindings it uses.
  VkDescriptorSetLayout mixed_set_layout = VK_NULL_HANDLE;
  VkPipelineLayout mixed_pipeline_layout = VK_NULL_HANDLE;
  // Set only by a stage override made with an extra descriptor set layout
  // (vertex, fragment); either makes a draw need an extra descriptor set,
  // bound as set 1.
  std::array<uint8_t, 2> stage_overrides{};
  uint8_t third_override = 0;
  // Which of the two modules this record destroys (vertex, pixel): a stage
  // override shares its base program's module for the other stage.
  std::array<uint8_t, 2> owned_modules{1, 1};
  // A stage override: the program whose data and other stage it shares,
  // its own pipeline layout (set 0 the shared layout, set 1 the extra set
  // layout when one was given), the extra set layout and the object that
  // owns it, the caller's owner reference and key, and whether the forward
  // sun variant cache made it.
  std::shared_ptr<const ShaderProgram23> base;
  VkPipelineLayout override_layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout extra_set_layout = VK_NULL_HANDLE;
  std::shared_ptr<void> extra_set_owner;
  std::shared_ptr<void> override_owner;
  uint64_t override_key = 0;
  uint8_t forward_sun = 0;
  uint32_t mixed_sign_mask = 0;
  uint32_t resident_mask = 0;
  uint32_t sampler_mask = 0;
  // Pixel slots 0-7 the pixel stage samples as signed bump environment
  // data; their images must be R8G8_SNORM or mixed-sign.
  uint8_t signed_mask = 0;
  // The link description and both stage results (interface data and GLSL).
  vorla::shader::Program23Linkage link;
  uint32_t vertex_module_stage = 0;
  uint32_t pixel_module_stage = 0;
  uint8_t fixed_pixel = 0;
  // The pixel stage is a pixel shader 1.x module (the draw's pixel data form).
  uint8_t pixel_from_module = 0;
  uint8_t receiver_output = 0;  // vorla::shader::AuxiliaryReceiverOutput
  uint8_t receiver_uniforms = 0;
  uint8_t receiver_normal_uniforms = 0;
  int32_t receiver_normal_location = -1;
  // The same program linked without the receiver normal input, for draws
  // whose input does not supply it.
  std::shared_ptr<ShaderProgram23> fallback;
  uint64_t id = 0;
  uint64_t generation = 0;

  bool needs_extra_set() const { return stage_overrides[0] != 0 || stage_overrides[1] != 0; }
  // The properties that keep a program from taking a stage override, one
  // bit each (kOverrideExclusion...); 0 when it can take one.
  uint8_t override_exclusions() const;
};

// A receiver output needs the receiver surface the override's layout lacks;
// a mixed-sign program binds its own set layout; a receiver-normal program
// may be swapped for its fallback at draw time; an override is not a base.
inline constexpr uint8_t kOverrideExclusionReceiverOutput = 1u << 0;
inline constexpr uint8_t kOverrideExclusionMixedSign = 1u << 1;
inline constexpr uint8_t kOverrideExclusionReceiverNormal = 1u << 2;
inline constexpr uint8_t kOverrideExclusionDerived = 1u << 3;

inline uint8_t PrimitiveRenderer::ShaderProgram23::override_exclusions() const {
  uint8_t markers = 0;
  if (receiver_output != 0) markers |= kOverrideExclusionReceiverOutput;
  if (mixed_sign_mask != 0 || mixed_pipeline_layout != VK_NULL_HANDLE) markers |= kOverrideExclusionMixedSign;
  if (receiver_normal_location >= 0 || fallback) markers |= kOverrideExclusionReceiverNormal;
  if (base || override_layout != VK_NULL_HANDLE) markers |= kOverrideExclusionDerived;
  return markers;
}

// One vertex attribute of a shader model 2/3 input.
struct Shader23Attribute {
  uint32_t location = 0;
  uint32_t binding = 0;
  uint32_t format = 0;  // VkFormat
  uint32_t offset = 0;
};
static_assert(sizeof(Shader23Attribute) == 16);

struct PrimitiveRenderer::ShaderInput23 {
  std::array<Shader23Attribute, 16> attributes{};
  std::array<uint32_t, 16> minimum_strides{};  // per binding: largest offset + size of its attributes
  uint32_t attribute_count = 0;
  uint32_t location_mask = 0;
  uint32_t binding_mask = 0;
  uint32_t three_float_mask = 0;  // locations of R32G32B32_SFLOAT
  uint64_t id = 0;
  uint64_t generation = 0;
};

// The images and samplers of the 20 sampler slots, validated once.
struct alignas(16) PrimitiveRenderer::ShaderTextures23 {
  std::array<std::shared_ptr<ImageResource>, kShader23Slots> images;  // empty for an unbound slot
  std::array<std::shared_ptr<Sampler>, kShader23Slots> samplers;
  std::array<std::array<uint64_t, 2>, kShader23Slots> identities{};  // image id, sampler identity
  std::array<SamplingResidency, kShader23Slots> transforms{};        // the residency transform of each slot
  uint64_t revision = 0;
  uint32_t bound_mask = 0;
  uint32_t mixed_mask = 0;  // mixed-sign images, sampled through their unsigned view as well
  uint64_t generation = 0;
};

struct Shader23TexturesRequest {
  std::array<std::shared_ptr<ImageResource>, kShader23Slots> images;
  std::array<SamplerKey, kShader23Slots> keys{};
  uint32_t white_fallback_mask = 0;  // unbound slots given a white texel
  uint32_t black_fallback_mask = 0;  // unbound slots given a black texel
  uint32_t cube_mask = 0;            // slots whose fallback is a cube
  // Rebuild only the dirty slots of a previous set of this session.
  std::shared_ptr<PrimitiveRenderer::ShaderTextures23> previous;
  uint32_t dirty_mask = kShader23SlotMask;
  std::span<const ImageResidency> residency;  // empty, or one per slot
};

struct Shader23Stream {
  std::shared_ptr<PrimitiveRenderer::Buffer> buffer;  // none for inline vertex bytes
  uint32_t stride = 0;
  uint32_t offset = 0;
};

struct PrimitiveRenderer::ShaderGeometry23 {
  std::array<Shader23Stream, 16> streams;
  std::shared_ptr<Buffer> index_buffer;
  std::shared_ptr<ShaderInput23> input;  // none: binding 0 holds 16 registers of four floats
  uint32_t count = 0;                    // indices, or vertices when not indexed
  uint32_t first = 0;
  uint32_t primitive_type = 4;  // Direct3D: 2 line list ... 6 triangle fan
  uint32_t index_format = 0;    // 101 16-bit, 102 32-bit
  uint32_t base_vertex = 0;
};

inline constexpr uint32_t kShader23Index16 = 101;
inline constexpr uint32_t kShader23Index32 = 102;

// One shader model 2/3 batch.
struct Shader23DrawRequest {
  std::span<const uint8_t> vertex_bytes;  // inline vertices of binding 0
  const PrimitiveRenderer::ShaderGeometry23* geometry = nullptr;
  std::shared_ptr<PrimitiveRenderer::ShaderProgram23> program;
  const shader::ShaderUniforms23* vertex_uniforms = nullptr;
  const shader::ShaderUniforms23* pixel_uniforms = nullptr;
  std::array<float, 4> viewport{};  // x, y, width, height
  const DrawStateA* state = nullptr;
  std::shared_ptr<PrimitiveRenderer::ShaderTextures23> textures;
  std::span<const uint8_t> index_bytes;  // inline indices
  std::span<const uint8_t> pixel_data;   // fixed pixel or pixel shader 1.x constants
  uint64_t vertex_version = 0;           // constant versions; 0: none
  uint64_t pixel_version = 0;
  uint64_t extra_set = 0;  // VkDescriptorSet bound as set 1; 0 for none
  std::shared_ptr<void> keep_alive;
  // For a program with a receiver output: the draw's receiver camera and,
  // for output 2, its normal rows. A camera the draw cannot keep, or none,
  // gives the default record, with which the program writes no normal.
  const receiver::ShaderReceiverUniforms* receiver_uniforms = nullptr;
  const receiver::ShaderReceiverNormalUniforms* receiver_normal_uniforms = nullptr;
  // Set when the receiver outputs are optional to the caller: a failed
  // receiver preparation then answers OptionalRefused instead of Failed.
  bool optional_preparation = false;
  // The program's original pair without receiver outputs, which
  // draw_shader23 draws when the receiver preparation was refused.
  std::shared_ptr<PrimitiveRenderer::ShaderProgram23> underlying_program;
  std::shared_ptr<PrimitiveRenderer::ShaderInput23> underlying_input;
};

// Whether `original` is `program` as it was linked before receiver outputs:
// no receiver output, no stage override, the same link, flags and masks. Only
// such a program may be drawn in the receiver program's place.
bool shader23_original_of(const PrimitiveRenderer::ShaderProgram23& program,
                          const PrimitiveRenderer::ShaderProgram23& original);

// Bytes of an accepted shader model 2/3 attribute format; 0 for a format the
// path does not take.
uint32_t shader23_attribute_bytes(uint32_t format);

}  // namespace vorla::vk
