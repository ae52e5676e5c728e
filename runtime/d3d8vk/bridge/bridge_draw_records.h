#pragma once
// What the device hands the bridge with a draw besides its vertices: the
// programs of a programmable draw, seen only as far as a draw reads them.
// The shader API fills these from its bridge programs.

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/ir/execution_handles.h"
#include "runtime/vk/draw_types.h"
#include "runtime/vk/fixed_stage_usage.h"

namespace vorla::vk::irbridge {

// A pixel program bound to one draw, with its constants. An empty program
// refuses the draw.
struct PixelBinding {
  std::shared_ptr<execution::Program> program;
  StageUsage usage;  // what the program reads of the vertex stage
  shader::PixelGlslUniforms constants;
};

// A legacy vertex program bound to one draw: its execution program, the
// input layout of its direct-input form, and the outputs it writes.
struct VertexProgramBinding {
  std::shared_ptr<execution::Program> program;
  std::shared_ptr<execution::InputLayout> input_layout;  // direct input only
  bool direct_input = false;
  uint32_t direct_stride = 0;  // bytes of stream 0 the direct input reads per vertex
  uint8_t diffuse_output_mask = 0;   // channels, bit 0 red .. bit 3 alpha
  uint8_t specular_output_mask = 0;
  std::array<uint8_t, 8> coordinate_masks{};  // components written per coordinate set
  bool writes_fog = false;
};

// The geometry of a draw from resident buffers. `index_buffer` is empty for
// a draw without indices; `lowest_index` and `highest_index` bound the
// indices read.
struct ResidentGeometry {
  std::shared_ptr<execution::Buffer> vertex_buffer;
  uint32_t stride = 0;
  uint32_t primitive_type = 0;  // D3DPRIMITIVETYPE
  uint32_t count = 0;           // vertices, or indices when indexed
  uint32_t first = 0;           // first vertex, or first index when indexed
  std::shared_ptr<execution::Buffer> index_buffer;
  uint32_t index_format = 0;  // D3DFORMAT, 0 without indices
  int32_t base_vertex = 0;
  uint32_t lowest_index = 0;
  uint32_t highest_index = 0;
};

}  // namespace vorla::vk::irbridge
