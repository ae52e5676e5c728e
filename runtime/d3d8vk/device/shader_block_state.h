#pragma once
// The shader part of a state block: the shader API fills, captures, checks
// and applies it (shader_api.h); the state block only holds it.

#include <array>
#include <bitset>
#include <cstdint>

namespace vorla::vk {

inline constexpr uint32_t kVertexShaderConstantRegisters = 96;
inline constexpr uint32_t kPixelShaderConstantRegisters = 8;

using ShaderConstant = std::array<float, 4>;

struct ShaderBlockState {
  uint32_t vertex_shader = 0;
  bool vertex_captured = false;
  uint32_t pixel_shader = 0;
  bool pixel_captured = false;
  std::bitset<kVertexShaderConstantRegisters> vertex_constant_mask;
  std::bitset<kPixelShaderConstantRegisters> pixel_constant_mask;
  std::array<ShaderConstant, kVertexShaderConstantRegisters> vertex_constants{};
  std::array<ShaderConstant, kPixelShaderConstantRegisters> pixel_constants{};
  // Set: the block's constants are applied before its shaders, so the
  // shaders' embedded constants win.
  bool constants_first = false;
};

}  // namespace vorla::vk
