#include "runtime/vk/draw_types.h"

#include <cstring>

namespace vorla::vk {

void init_fixed_function_constants(FixedFunctionConstants& block) { block = FixedFunctionConstants{}; }

void init_fixed_function_constants(Constants& constants) { constants = Constants{}; }

void init_fixed_lighting_constants(FixedFunctionConstants& block) {
  // The normal transform, material, lighting words and lights lie together,
  // between the fog depth and the texture matrices.
  constexpr size_t begin = offsetof(FixedFunctionConstants, normal_transform);
  constexpr size_t end = offsetof(FixedFunctionConstants, texture_matrices);
  std::memset(reinterpret_cast<unsigned char*>(&block) + begin, 0, end - begin);
}

void init_pixel_constants(shader::PixelGlslUniforms& block) { block = shader::PixelGlslUniforms{}; }

}  // namespace vorla::vk
