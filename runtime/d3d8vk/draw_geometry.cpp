/*
 * Checks draw ranges and turns triangle lists, strips and fans into plain triangle lists.
 * UserVertexExpansion reads vertices from caller memory, fills in missing components and keeps the
 * result in buffers reused between draws. plan_programmable_conversion produces only indices and a
 * vertex range, choosing the cheaper of two ways to convert. Both rely on triangle_corner for the
 * corner order. The remaining functions test whether vertices and indices lie inside their
 * buffers.
 */
#include "runtime/d3d8vk/draw_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorla::vk {
namespace {

// Held in 64 bits so that comparisons with it happen at that width and sums above 32 bits are
// seen.
constexpr uint64_t kUint32Limit = std::numeric_limits<uint32_t>::max();

// Copies the bytes because a vertex or index may start at any address, where reading through a
// cast pointer would be undefined.
template <typename T>
T read_unaligned(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

bool all_finite(const float* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

bool index_format_known(uint32_t format) { return format == kIndexFormat16 || format == kIndexFormat32; }

// One renderer vertex from the source vertex at `bytes`, or false when a
// value would poison the draw (non-finite components, RHW not above 0).
bool build_vertex(const unsigned char* bytes, const FvfLayout& layout, Vertex& vertex) {
  // A transformed position brings its own fourth float, RHW; otherwise only three are read and the
  // fourth is set to 1.
  const uint32_t position_floats = layout.pre_transformed ? 4 : 3;
  std::memcpy(vertex.position, bytes, position_floats * sizeof(float));
  if (!layout.pre_transformed) vertex.position[3] = 1.0f;
  // Missing colours become opaque white for diffuse and zero for specular.
  vertex.diffuse = layout.diffuse_offset >= 0 ? read_unaligned<uint32_t>(bytes + layout.diffuse_offset) : 0xFFFFFFFFu;
  vertex.specular = layout.specular_offset >= 0 ? read_unaligned<uint32_t>(bytes + layout.specular_offset) : 0u;
  if (layout.normal_offset >= 0) {
    std::memcpy(vertex.normal, bytes + layout.normal_offset, sizeof(vertex.normal));
  } else {
    vertex.normal[0] = vertex.normal[1] = vertex.normal[2] = 0.0f;
  }
  for (uint32_t set = 0; set < 8; ++set) {
    float* coordinates = vertex.texcoords[set];
    // Defaults go in first and the source overwrites as many floats as it has: a two-float set
    // ends as (u, v, 0, 1).
    coordinates[0] = coordinates[1] = coordinates[2] = 0.0f;
    coordinates[3] = 1.0f;
    if (set < layout.texture_set_count) {
      std::memcpy(coordinates, bytes + layout.texture_offsets[set], layout.texture_sizes[set] * sizeof(float));
    }
  }
  if (!all_finite(vertex.position, 4) || !all_finite(vertex.normal, 3) ||
      !all_finite(&vertex.texcoords[0][0], 8 * 4)) {
    return false;
  }
  return !layout.pre_transformed || vertex.position[3] > 0.0f;
}

}  // namespace

bool is_triangle_topology(uint32_t type) { return type >= kTriangleList && type <= kTriangleFan; }

// Four triangles need 12 vertices as a list but 6 as a strip or fan. Other topologies give 0.
uint32_t topology_vertex_count(uint32_t type, uint32_t primitives) {
  if (!is_triangle_topology(type)) return 0;
  return type == kTriangleList ? 3 * primitives : primitives + 2;
}

uint32_t triangle_corner(uint32_t type, uint32_t triangle, uint32_t corner) {
  switch (type) {
    case kTriangleStrip: {
      // Odd triangles run (t, t + 2, t + 1): the strip's winding, from t.
      const uint32_t step = (triangle & 1) == 0 || corner == 0 ? corner : 3 - corner;
      return triangle + step;
    }
    case kTriangleFan:
      // The shared vertex 0 comes last: triangle 2 is (3, 4, 0), a rotation of (0, 3, 4) with the
      // same winding.
      return corner == 2 ? 0 : triangle + 1 + corner;
    default:
      return 3 * triangle + corner;
  }
}

// A format other than the 16-bit one is read as 32-bit, so UserVertexExpansion::expand checks the
// format beforehand.
uint32_t read_index(const void* indices, uint32_t format, uint32_t position) {
  const auto* bytes = static_cast<const unsigned char*>(indices);
  if (format == kIndexFormat16) return read_unaligned<uint16_t>(bytes + 2 * static_cast<size_t>(position));
  return read_unaligned<uint32_t>(bytes + 4 * static_cast<size_t>(position));
}

uint32_t available_vertices(uint64_t buffer_bytes, uint32_t vertex_size, uint32_t stride) {
  if (stride == 0 || buffer_bytes < vertex_size) return 0;
  // The last vertex needs only its own bytes, not a full stride. With 100 bytes, size 20 and
  // stride 32 the result is 80 / 32 + 1 = 3: the third ends at byte 84.
  return static_cast<uint32_t>(std::min<uint64_t>((buffer_bytes - vertex_size) / stride + 1, kUint32Limit));
}

bool resident_vertex_range_fits(uint32_t available, uint32_t start, uint32_t count) {
  // The first test keeps the subtraction from wrapping below zero.
  return start < available && available - start >= count;
}

bool resident_indexed_range_fits(const ResidentIndexedDraw& draw) {
  if (draw.base_vertex >= draw.available_vertices) return false;
  // Each step subtracts only after a comparison. With 100 vertices, base 40 and minimum index 10,
  // 60 and then 50 remain, so a count of 51 is refused.
  const uint32_t available = draw.available_vertices - draw.base_vertex;
  if (draw.min_index >= available) return false;
  if (draw.vertex_count == 0 || draw.vertex_count > available - draw.min_index) return false;
  const uint64_t indices = draw.index_buffer_bytes / index_byte_size(draw.index_format);
  return draw.start_index < indices && indices - draw.start_index >= draw.index_count;
}

bool index_values_in_range(uint32_t smallest, uint32_t largest, uint32_t min_index, uint32_t vertex_count) {
  // Minimum 10 with count 5 accepts indices 10 to 14. Testing against the minimum first keeps the
  // subtraction from wrapping.
  return smallest >= min_index && largest >= min_index && largest - min_index < vertex_count;
}

bool UserVertexExpansion::expand(const UserDrawSource& source) {
  const FvfLayout& layout = source.layout;
  const uint32_t count = topology_vertex_count(source.type, source.primitives);
  if (layout.valid != 1 || count == 0 || source.vertices == nullptr) {
    return refuse("no vertex data, primitives or vertex format");
  }
  if (source.stride < layout.stride || source.stride >= kUserStrideLimit) {
    return refuse("stride below the vertex format or above 4096");
  }
  if (source.indices != nullptr) {
    if (!index_format_known(source.index_format) || source.vertex_count == 0 ||
        source.min_index > kMaxUserVertex ||
        static_cast<uint64_t>(source.min_index) + source.vertex_count > kMaxUserVertex) {
      return refuse("index format or declared vertex range refused");
    }
  }

  const auto* vertices = static_cast<const unsigned char*>(source.vertices);
  // A triangle list is built where it is handed out. Each list is resized,
  // never emptied first: a draw of the size of the one before writes its
  // vertices once, instead of clearing them before.
  std::vector<Vertex>& sequence = source.type == kTriangleList ? triangles_ : sequence_;
  sequence.resize(count);
  for (uint32_t position = 0; position < count; ++position) {
    uint32_t vertex = position;
    if (source.indices != nullptr) {
      vertex = read_index(source.indices, source.index_format, position);
      // The declared range is a check only: the index still counts from the start of the vertex
      // data, with no minimum subtracted.
      if (vertex < source.min_index || vertex - source.min_index >= source.vertex_count) {
        return refuse("index outside the declared vertex range");
      }
    }
    // Multiplied in 64 bits so that the reach test below sees the true offset.
    const uint64_t offset = static_cast<uint64_t>(vertex) * source.stride;
    if (vertex > kMaxUserVertex || offset + layout.stride > kUint32Limit) return refuse("vertex beyond reach");
    if (!build_vertex(vertices + offset, layout, sequence[position])) {
      return refuse("non-finite vertex value or RHW not above 0");
    }
  }

  if (source.type == kTriangleList) return true;
  // Strips and fans were read and checked once per source vertex; corners are now copied from
  // that. Four strip triangles turn 6 vertices into 12.
  triangles_.resize(3 * static_cast<size_t>(source.primitives));
  for (uint32_t triangle = 0; triangle < source.primitives; ++triangle) {
    for (uint32_t corner = 0; corner < 3; ++corner) {
      triangles_[3 * triangle + corner] = sequence_[triangle_corner(source.type, triangle, corner)];
    }
  }
  return true;
}

ConversionPlanResult plan_programmable_conversion(uint32_t type, uint32_t primitives,
                                                  const uint32_t* source_indices, uint32_t source_count,
                                                  uint32_t base_vertex, ProgrammableConversionPlan& plan) {
  // Clears an earlier plan first. After a refusal the contents are not a usable plan, so callers
  // must go by the result.
  plan.range_mode = false;
  plan.first_vertex = 0;
  plan.vertex_count = 0;
  plan.indices.clear();
  if (!is_triangle_topology(type) || primitives == 0 || primitives > kMaxConvertedPrimitives) {
    return ConversionPlanResult::OutsideBudget;
  }
  if (source_indices != nullptr && source_count != topology_vertex_count(type, primitives)) {
    return ConversionPlanResult::IndexCountMismatch;
  }

  const uint32_t expanded = 3 * primitives;
  plan.indices.resize(expanded);
  uint32_t smallest = std::numeric_limits<uint32_t>::max();
  uint32_t largest = 0;
  for (uint32_t i = 0; i < expanded; ++i) {
    const uint32_t position = triangle_corner(type, i / 3, i % 3);
    const uint32_t vertex = source_indices != nullptr ? source_indices[position] : position;
    plan.indices[i] = vertex;
    smallest = std::min(smallest, vertex);
    largest = std::max(largest, vertex);
  }

  // Compares two costs in 64 bits. Six corners over vertices 100 to 103 give 24 + 1024 = 1048
  // against 1536, so the range is used. Three corners at 0, 500 and 1000 give 256268 against 768,
  // so it is not.
  const uint64_t range = static_cast<uint64_t>(largest) - smallest + 1;
  const uint64_t range_cost = 4 * static_cast<uint64_t>(expanded) + 256 * range;
  const uint64_t per_index_cost = 256 * static_cast<uint64_t>(expanded);
  if (range_cost < per_index_cost) {
    // Keeps the highest vertex within 32 bits, so first_vertex cannot wrap either.
    if (static_cast<uint64_t>(base_vertex) + largest > kUint32Limit || range > kMaxConvertedVertices) {
      return ConversionPlanResult::TooManyVertices;
    }
    plan.range_mode = true;
    plan.first_vertex = base_vertex + smallest;
    plan.vertex_count = static_cast<uint32_t>(range);
    // Indices become relative to first_vertex: 100 to 103 turn into 0 to 3.
    for (uint32_t& index : plan.indices) index -= smallest;
  } else {
    // One vertex per corner, repeats included. The indices keep their source values, without
    // base_vertex added.
    plan.vertex_count = expanded;
  }
  return ConversionPlanResult::Planned;
}

}  // namespace vorla::vk
