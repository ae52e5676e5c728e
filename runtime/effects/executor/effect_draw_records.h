#pragma once
// The executor's records of one game draw carried by an effect command: the
// prepared draw, a retained draw and the shared uniforms banks of a cohort.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/ir/effect_command.h"
#include "runtime/ir/effect_reply.h"
#include "runtime/vk/draw_types.h"
#include "runtime/vk/execution/native_resource.h"
#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::execution::effectdetail {

// The largest readback an effect command may ask for, in bytes.
inline constexpr std::uint64_t kReadbackByteLimit = 134217728;

// The reply of a command carried out.
inline ir::EffectReply done() {
  ir::EffectReply reply;
  reply.status = ir::kEffectDone;
  return reply;
}

// One lease per vertex stream, and one for the index buffer.
inline constexpr std::size_t kDrawLeaseCount = ir::kVertexStreamCount + 1;
using DrawLeases = std::array<NativeStorageLease, kDrawLeaseCount>;

// What a draw binds and records, shared by the prepared and the retained
// form. The spans point into the owned command's storage.
struct DrawBindings {
  vk::PrimitiveRenderer::ShaderGeometry23 geometry;
  DrawLeases leases;
  std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> program;
  std::shared_ptr<vk::PrimitiveRenderer::ShaderTextures23> textures;
  vk::DrawStateA state;
  std::array<float, 4> viewport{};
  std::uint64_t vertex_version = 0;
  std::uint64_t pixel_version = 0;
  std::span<const std::uint8_t> user_vertices;
  std::span<const std::uint8_t> user_indices;
  std::span<const std::uint8_t> extra_pixel;
};

struct EffectDraw {
  std::shared_ptr<const ir::OwnedCommand::Storage> owner;
  ir::Draw draw;
  DrawBindings bindings;
  vk::shader::ShaderUniforms23 vertex_uniforms;
  vk::shader::ShaderUniforms23 pixel_uniforms;
  bool receiver_camera = false;
};

// One uniforms block of a cohort, shared by the cohort's draws of equal
// shader-constant version.
struct NativeForwardBank {
  vk::shader::ShaderUniforms23 block;
  std::uint64_t version = 0;
  std::vector<std::uint8_t> extra;  // the extra pixel constant bytes; none for vertex uniforms
};

struct NativeForwardDraw {
  ir::CohortKey key;
  // The low word of the identity of the game's vertex program.
  std::uint32_t source = 0;
  std::shared_ptr<const ir::OwnedCommand::Storage> owner;
  DrawBindings bindings;
  std::shared_ptr<const NativeForwardBank> vertex_bank;
  std::shared_ptr<const NativeForwardBank> pixel_bank;
};

// The shader model 2/3 draw of prepared bindings with the given uniforms.
vk::Shader23DrawRequest shader23_request(const DrawBindings& bindings, const vk::shader::ShaderUniforms23& vertex,
                                         const vk::shader::ShaderUniforms23& pixel,
                                         std::span<const std::uint8_t> extra_pixel);

}  // namespace vorla::execution::effectdetail
