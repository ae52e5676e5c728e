#pragma once
// The programs the bridge makes from the game's vertex shaders 1.1 and pixel
// shaders 1.x. Each is shared: the shader API keeps one under its handle and
// every draw that binds it holds another reference while it is prepared.

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/ir/execution_handles.h"
#include "runtime/ir/shader/module.h"
#include "runtime/shader/pixel/pixel_import.h"
#include "runtime/vk/draw_types.h"
#include "runtime/vk/fixed_stage_usage.h"

namespace vorla::vk::irbridge {

// What a vertex program reads and writes, as its import found it.
struct VertexProgramInterface {
  uint16_t input_mask = 0;      // bit r: input register vr is read
  uint8_t diffuse_mask = 0;     // channel bits 1, 2, 4, 8 = red, green, blue, alpha
  uint8_t specular_mask = 0;
  std::array<uint8_t, 8> texcoord_masks{};  // bits 1, 2, 4, 8 = x, y, z, w
  uint8_t fog_written = 0;
  uint8_t point_size_written = 0;
  uint8_t relative_addressing = 0;
  uint32_t executable_instruction_count = 0;
  uint32_t decoded_instruction_count = 0;
};

struct Bridge::VertexProgram {
  std::shared_ptr<execution::Program> program;
  std::shared_ptr<execution::InputLayout> input_layout;  // empty without a declaration
  VertexProgramInterface interface_description;
  // Whether the renderer reads this program's vertices straight from
  // resident streams, and the attribute extent it then uses.
  uint8_t direct_input = 0;
  uint32_t direct_input_stride = 0;
};

struct Bridge::PixelProgram {
  std::shared_ptr<execution::Program> program;
  std::shared_ptr<const ir::shader::Module> module;
  // The sealing's summary: sampled stages, the DEF constants c0-c7 and what
  // the program reads; a projection variant carries its base's unchanged.
  vorla::shader::PixelSourceSummary summary;
  // What the pixel stage reads from the vertex stage.
  StageUsage stage_usage;
};

// A pixel program bound to one draw, with its 752-byte constants. The
// binding holds a reference on the program until the draw is handed over;
// an empty program refuses the draw.
struct PixelBinding {
  std::shared_ptr<Bridge::PixelProgram> program;
  shader::PixelGlslUniforms constants;
};

// The sealing options the shader API imports its pixel shaders with: every
// coordinate set and sampler available and the DEF constants left out of the
// module, since SetPixelShader loads them as constants.
vorla::shader::PixelImportOptions api_pixel_import_options();

}  // namespace vorla::vk::irbridge
