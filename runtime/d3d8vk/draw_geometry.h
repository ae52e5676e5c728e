#pragma once
// The geometry rules of the device's draw calls, as plain values: which
// topologies are drawn and how many vertices they read, the range checks of
// draws from bound buffers, the CPU expansion of user-memory fixed-function
// draws into the renderer's triangle list, and the plan of the CPU
// conversion of programmable draws.
//
// Plain C++: no Windows or Vulkan header, so that it is tested on the host.

#include <cstdint>
#include <vector>

#include "runtime/core/fvf_layout.h"
#include "runtime/vk/draw_types.h"

namespace vorla::vk {

// Direct3D 8 primitive types the device draws; point and line types are
// refused on every path.
inline constexpr uint32_t kTriangleList = 4;
inline constexpr uint32_t kTriangleStrip = 5;
inline constexpr uint32_t kTriangleFan = 6;

inline constexpr uint32_t kIndexFormat16 = 101;  // D3DFMT_INDEX16
inline constexpr uint32_t kIndexFormat32 = 102;  // D3DFMT_INDEX32

// Bytes per index of an index format: 2 for kIndexFormat16, otherwise 4.
inline constexpr uint32_t index_byte_size(uint32_t format) { return format == kIndexFormat16 ? 2 : 4; }

// The primitive count a draw may ask for.
inline constexpr uint32_t kMaxDrawPrimitives = 65536;
// The CPU-converted programmable draws are capped so that one expands to at
// most 16383 indices.
inline constexpr uint32_t kMaxConvertedPrimitives = 5461;
inline constexpr uint32_t kMaxConvertedVertices = 0xFFFFFF;
// User-memory draws: the largest stride plus one, and the highest source
// vertex number (also the bound of min index + vertex count).
inline constexpr uint32_t kUserStrideLimit = 4097;
inline constexpr uint32_t kMaxUserVertex = 0x100000;

bool is_triangle_topology(uint32_t type);

// Vertices (or indices) a draw of `primitives` reads: 3 per primitive for
// lists, primitives + 2 for strips and fans; 0 for a type not drawn.
uint32_t topology_vertex_count(uint32_t type, uint32_t primitives);

// The position in the draw's vertex sequence of corner `corner` (0 to 2) of
// triangle `triangle`. Each triangle starts at the vertex whose colours flat
// shading takes (vertex t of strip triangle t, vertex t + 1 of fan triangle
// t) and keeps the winding of its strip or fan.
uint32_t triangle_corner(uint32_t type, uint32_t triangle, uint32_t corner);

// Index `position` of 16-bit (kIndexFormat16) or 32-bit index data; the data
// need not be aligned.
uint32_t read_index(const void* indices, uint32_t format, uint32_t position);

// Whole vertices of `vertex_size` bytes reachable at `stride` in a buffer of
// `buffer_bytes`: 0 when the buffer is shorter than one vertex.
uint32_t available_vertices(uint64_t buffer_bytes, uint32_t vertex_size, uint32_t stride);

// A DrawPrimitive of `count` vertices from `start` over `available` vertices.
bool resident_vertex_range_fits(uint32_t available, uint32_t start, uint32_t count);

// What a DrawIndexedPrimitive names, checked against the bound buffers
// before the index values are looked at.
struct ResidentIndexedDraw {
  uint32_t available_vertices = 0;  // in stream 0
  uint32_t base_vertex = 0;
  uint32_t min_index = 0;
  uint32_t vertex_count = 0;
  uint64_t index_buffer_bytes = 0;
  uint32_t index_format = kIndexFormat16;
  uint32_t start_index = 0;
  uint32_t index_count = 0;
};
bool resident_indexed_range_fits(const ResidentIndexedDraw& draw);

// The smallest and largest index value the draw reads must lie in
// [min index, min index + vertex count).
bool index_values_in_range(uint32_t smallest, uint32_t largest, uint32_t min_index, uint32_t vertex_count);

// A user-memory fixed-function draw: the game's vertex (and index) memory
// with its decoded vertex format.
struct UserDrawSource {
  uint32_t type = kTriangleList;
  uint32_t primitives = 0;
  const void* vertices = nullptr;
  uint32_t stride = 0;
  FvfLayout layout{};
  const void* indices = nullptr;  // none for DrawPrimitiveUP
  uint32_t index_format = 0;
  uint32_t min_index = 0;
  uint32_t vertex_count = 0;
};

// Builds the renderer's triangle list of a user-memory fixed-function draw.
// Its buffers are kept from draw to draw, so that steady drawing allocates
// nothing; std::bad_alloc passes through.
class UserVertexExpansion {
 public:
  // False, with the triangle list emptied and `failure` saying why, when the
  // stride, the index data, an index, a source vertex number or a vertex
  // value is refused (a non-finite position, normal or texture coordinate,
  // an RHW not above 0).
  bool expand(const UserDrawSource& source);
  const std::vector<Vertex>& triangles() const { return triangles_; }
  const char* failure() const { return failure_; }

 private:
  bool refuse(const char* reason) {
    triangles_.clear();
    failure_ = reason;
    return false;
  }

  std::vector<Vertex> sequence_;
  std::vector<Vertex> triangles_;
  const char* failure_ = "";
};

// How a programmable draw converted on the CPU reaches the renderer.
struct ProgrammableConversionPlan {
  // Range mode: the vertices first_vertex .. first_vertex + vertex_count - 1
  // are converted once and `indices` index them. Per-index mode: one vertex
  // is converted per entry of `indices` (source vertex numbers, relative to
  // the base vertex) and drawn in order without indices.
  bool range_mode = false;
  uint32_t first_vertex = 0;
  uint32_t vertex_count = 0;
  std::vector<uint32_t> indices;
};

enum class ConversionPlanResult : uint8_t {
  Planned,
  OutsideBudget,        // not a drawn topology, or primitives not 1 to kMaxConvertedPrimitives
  IndexCountMismatch,   // source indices that are not the topology's count
  TooManyVertices,      // the range would overflow or convert too many vertices
};

// Expands the draw into a triangle list of source vertex numbers (through
// `source_indices` when given, else the positions themselves) and chooses
// range mode when the converted range costs fewer bytes than one converted
// vertex per index: 4 bytes an index plus 256 a range vertex against 256 an
// index. Sparse indices into a large buffer thus never convert the range.
ConversionPlanResult plan_programmable_conversion(uint32_t type, uint32_t primitives,
                                                  const uint32_t* source_indices, uint32_t source_count,
                                                  uint32_t base_vertex, ProgrammableConversionPlan& plan);

}  // namespace vorla::vk
