#pragma once
// What the device hands the bridge with a draw besides its vertices and
// constants: the geometry of a draw from resident buffers. A draw's programs
// are the bridge's own records (bridge_programs.h).

#include <cstdint>
#include <memory>

#include "runtime/ir/execution_handles.h"
#include "runtime/vk/draw_types.h"

namespace vorla::vk::irbridge {

// A pixel program bound to one draw with its constants (bridge_programs.h).
struct PixelBinding;

// The geometry of a draw from resident buffers. `index_buffer` is null for a
// draw without indices; `lowest_index` and `highest_index` bound the indices
// read. The buffers are their owners', alive for the call: naming them takes
// no count on a line the consumer thread also counts on.
struct ResidentGeometry {
  const execution::Buffer* vertex_buffer = nullptr;
  uint32_t stride = 0;
  uint32_t primitive_type = 0;  // D3DPRIMITIVETYPE
  uint32_t count = 0;           // vertices, or indices when indexed
  uint32_t first = 0;           // first vertex, or first index when indexed
  const execution::Buffer* index_buffer = nullptr;
  uint32_t index_format = 0;  // D3DFORMAT, 0 without indices
  int32_t base_vertex = 0;
  uint32_t lowest_index = 0;
  uint32_t highest_index = 0;
};

}  // namespace vorla::vk::irbridge
