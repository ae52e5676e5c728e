#pragma once
// The renderer's shader model 1 programs: a pixel program (the fixed-function
// template or an imported pixel shader 1.x) and a vertex program (an imported
// vertex shader 1.1). Both are immutable once created, shared by every draw
// and pipeline that uses them, and destroy their shader modules through the
// renderer that made them when the last holder lets go.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::vk {

struct PrimitiveRenderer::PixelProgram {
  // Fragment modules; null when not built. The effect replay variant is
  // compiled later from `fragment.source` by the ambient occlusion code.
  VkShaderModule module = VK_NULL_HANDLE;
  VkShaderModule effect_replay_module = VK_NULL_HANDLE;
  VkShaderModule receiver_module = VK_NULL_HANDLE;
  VkShaderModule authored_receiver_module = VK_NULL_HANDLE;
  VkShaderModule depth_winner_module = VK_NULL_HANDLE;
  // What the emitter produced: the GLSL text, the stages sampled
  // (`samplers_used`), the coordinates and colour channels read, the sample
  // signature and whether the program writes depth (which rules the receiver
  // variant out). A fixed-template program holds only its text here.
  vorla::shader::SemanticFragmentEmission fragment;
  uint32_t pass_through = 0;
  // Sampled bump stages must be bound to R8G8_SNORM images.
  bool signed_bump = false;
  bool fixed_template = false;  // its constants are the fixed-function block
  uint64_t id = 0;
  uint64_t session = 0;

  uint8_t sampler_mask() const { return fragment.samplers_used; }
  // The stages whose samples feed a bump operation.
  uint8_t bump_mask() const { return fragment.signed_samplers; }
  bool writes_depth() const { return fragment.writes_depth != 0; }
};

// A register of the vertex program fed straight from a resident buffer.
struct VertexAttribute {
  uint32_t location = 0;
  uint32_t binding = 0;
  uint32_t format = 0;  // VkFormat
  uint32_t offset = 0;
};
static_assert(sizeof(VertexAttribute) == sizeof(VkVertexInputAttributeDescription));

struct PrimitiveRenderer::VertexProgram {
  VkShaderModule module = VK_NULL_HANDLE;
  std::string source;
  // What the emitter's interface says the program reads and writes.
  uint16_t input_mask = 0;  // bit r: input register vr is read
  uint8_t diffuse_mask = 0;
  uint8_t specular_mask = 0;
  std::array<uint8_t, 8> texcoord_masks{};  // bit c: component c written
  uint8_t fog_written = 0;
  uint8_t point_size_written = 0;
  uint8_t relative_addressing = 0;
  uint32_t pass_through = 0;
  std::shared_ptr<const ir::shader::Module> ir_module;
  // The program names an authored normal the receiver path can read.
  bool normal_semantic = false;
  // Direct input: set once when the declaration can be read by Vulkan from
  // stream 0 as it is; until then draws take CPU-converted vertices.
  std::array<VertexAttribute, 16> attributes{};
  uint32_t attribute_count = 0;
  uint32_t stride = 0;
  bool direct = false;
  uint64_t id = 0;
  uint64_t session = 0;
};

}  // namespace vorla::vk
