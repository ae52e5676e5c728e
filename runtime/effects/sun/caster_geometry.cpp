/*
 * Turns 16-bit index windows and raw vertex bytes into index lists and triangle lists.
 * join_window_indices stitches windows into one list whose length count_window_indices predicts.
 * collect_caster_triangles validates the view, fetches corners through fetch_caster_vertex,
 * expands them into vertices that each carry their whole triangle, and passes the finished list to
 * repair_caster_normals. Index positions and attribute offsets are checked before the bytes behind
 * them are read. Nothing is kept between calls.
 */
#include "runtime/effects/sun/caster_geometry.h"

#include <cmath>
#include <limits>

#include "runtime/effects/sun/source_proof_cache.h"
#include "runtime/effects/sun/vertex_fetch.h"

namespace vorla::vk::sun {
namespace {

// The sum is taken in 64 bits, so two 32-bit inputs cannot wrap. An odd trailing byte holds no
// index: 9 bytes give 4 indices, so first 1 with count 3 just fits.
bool window_inside(uint64_t first, uint64_t count, uint64_t index_bytes) {
  const uint64_t end = first + count;
  return end <= std::numeric_limits<uint32_t>::max() && end <= index_bytes / 2;
}

bool read_float3(std::span<const uint8_t> bytes, uint64_t base, uint64_t stride, int64_t vertex, Float3& out) {
  uint64_t offset = 0;
  if (!attribute_byte_offset(bytes.size(), base, stride, vertex, 12, offset)) return false;
  for (size_t k = 0; k < 3; ++k) {
    out[k] = read_float_at(bytes.data(), offset + 4 * k);
    // The negated comparison also refuses a coordinate equal to the limit. On failure `out` may
    // already hold some components, so callers must drop it.
    if (!std::isfinite(out[k]) || !(std::fabs(static_cast<double>(out[k])) < kMaxCasterCoordinate)) return false;
  }
  return true;
}

}  // namespace

uint64_t count_window_indices(std::span<const SourceWindow> windows, uint32_t topology) {
  uint64_t total = 0;
  for (const SourceWindow& window : windows) {
    // Must match the joints join_window_indices writes. Strips of 5 and 4 indices give 5 + 3 + 4 =
    // 12; the second window then starts at position 8, and an even start preserves its winding.
    if (topology == 5 && total != 0) total += 2 + total % 2;
    total += window.count;
  }
  return total;
}

bool join_window_indices(std::span<const uint8_t> indices, std::span<const SourceWindow> windows, uint32_t topology,
                         std::vector<uint16_t>& out, uint64_t limit) {
  out.clear();
  if (windows.empty() || (topology != 4 && topology != 5)) return false;
  const uint64_t joined = count_window_indices(windows, topology);
  // The limit and every window are checked before the reserve, so a bad request allocates nothing
  // and leaves `out` empty.
  if (joined > limit) return false;
  for (const SourceWindow& window : windows) {
    if (window.count < 3 || (topology == 4 && window.count % 3 != 0)) return false;
    if (!window_inside(window.first, window.count, indices.size())) return false;
  }
  out.reserve(joined);
  for (const SourceWindow& window : windows) {
    if (topology == 5 && !out.empty()) {
      // Degenerate triangles join the strips; an odd length so far takes one
      // more so that the next window keeps its winding.
      const bool odd = out.size() % 2 != 0;
      out.push_back(out.back());
      if (odd) out.push_back(out.back());
      out.push_back(read_index_at(indices.data(), window.first));
    }
    for (uint32_t i = 0; i < window.count; ++i) out.push_back(read_index_at(indices.data(), uint64_t{window.first} + i));
  }
  return out.size() == joined;
}

bool fetch_caster_vertex(const CasterSourceView& view, uint32_t index_position, CasterCorner& out) {
  // Checked against the whole index list and not against index_count; keeping index_position
  // inside the window is the caller's part.
  const uint64_t position_in_list = uint64_t{view.first_index} + index_position;
  if (position_in_list >= view.indices.size() / 2) return false;
  // Signed 64-bit arithmetic lets a negative base_vertex work without wrapping: base -2 and index
  // 5 give vertex 3. Positions, normals and texture coordinates share this number, though normals
  // have their own bytes, offset and stride.
  const int64_t vertex = int64_t{view.base_vertex} + read_index_at(view.indices.data(), position_in_list);
  if (!read_float3(view.vertices, uint64_t{view.vertex_start} + view.position_offset, view.stride, vertex,
                   out.position) ||
      !read_float3(view.normals, view.normal_offset, view.normal_stride, vertex, out.normal))
    return false;
  const double x = out.normal[0];
  const double y = out.normal[1];
  const double z = out.normal[2];
  const double squared = x * x + y * y + z * z;
  // A normal no longer than 1e-10 has no usable direction, and dividing by its length could give
  // infinities or NaN, so the corner is refused.
  if (!(squared > 1e-20)) return false;
  const double length = std::sqrt(squared);
  out.normal = {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
  out.uv[0] = 0.0f;
  out.uv[1] = 0.0f;
  if (view.has_uv) {
    uint64_t offset = 0;
    if (!attribute_byte_offset(view.vertices.size(), uint64_t{view.vertex_start} + view.uv_offset, view.stride,
                               vertex, 8, offset))
      return false;
    out.uv[0] = read_float_at(view.vertices.data(), offset);
    out.uv[1] = read_float_at(view.vertices.data(), offset + 4);
    if (!std::isfinite(out.uv[0]) || !std::isfinite(out.uv[1])) return false;
  }
  return true;
}

bool collect_caster_triangles(const CasterSourceView& view, std::vector<CasterVertex>& out, uint64_t byte_budget) {
  out.clear();
  if (view.topology != 4 && view.topology != 5) return false;
  if (view.index_count < 3 || (view.topology == 4 && view.index_count % 3 != 0)) return false;
  // The offset is compared with the stride first because the unsigned subtraction would wrap
  // otherwise. Stride 32 with position_offset 20 leaves exactly the 12 bytes a position takes.
  if (view.stride < 1 || view.stride > 256 || view.position_offset > view.stride ||
      view.stride - view.position_offset < 12)
    return false;
  if (view.normal_stride < 1 || view.normal_stride > 256) return false;
  if (!window_inside(view.first_index, view.index_count, view.indices.size())) return false;
  if (view.has_uv && (view.uv_offset > view.stride || view.stride - view.uv_offset < 8)) return false;

  // Twelve indices make 4 list triangles or 10 strip triangles. The count check above keeps the
  // strip subtraction from wrapping.
  const uint64_t triangles = view.topology == 4 ? view.index_count / 3 : view.index_count - 2;
  // Dividing the budget avoids a product that could overflow. At 312 bytes a triangle, a budget of
  // 1000 admits 3.
  if (byte_budget / kCasterTriangleBytes < triangles) return false;

  // Built aside and moved out only at the end, so a corner that fails halfway leaves `out` empty
  // and not partly filled.
  std::vector<CasterVertex> list;
  list.reserve(triangles * 3);
  for (uint64_t k = 0; k < triangles; ++k) {
    uint32_t order[3];
    if (view.topology == 4) {
      order[0] = static_cast<uint32_t>(3 * k);
      order[1] = static_cast<uint32_t>(3 * k + 1);
      order[2] = static_cast<uint32_t>(3 * k + 2);
    } else {
      // Every odd strip triangle is wound the other way; swapping its first
      // two corners keeps one winding across the list.
      const bool odd = k % 2 != 0;
      order[0] = static_cast<uint32_t>(odd ? k + 1 : k);
      order[1] = static_cast<uint32_t>(odd ? k : k + 1);
      order[2] = static_cast<uint32_t>(k + 2);
    }
    // All three corners are fetched before a vertex is written, since every vertex stores the
    // positions and normals of the whole triangle.
    CasterCorner corners[3];
    for (size_t j = 0; j < 3; ++j) {
      if (!fetch_caster_vertex(view, order[j], corners[j])) return false;
    }
    for (size_t j = 0; j < 3; ++j) {
      CasterVertex vertex;
      for (size_t c = 0; c < 3; ++c) {
        vertex.position[c] = corners[j].position[c];
        for (size_t t = 0; t < 3; ++t) {
          vertex.triangle_positions[t][c] = corners[t].position[c];
          vertex.triangle_normals[t][c] = corners[t].normal[c];
        }
      }
      vertex.uv[0] = corners[j].uv[0];
      vertex.uv[1] = corners[j].uv[1];
      vertex.barycentric[j] = 1.0f;
      list.push_back(vertex);
    }
  }
  // Needs the complete list, because creases are found by comparing triangles that share an edge.
  repair_caster_normals(list);
  out = std::move(list);
  return true;
}

const uint8_t* vertex_attribute_address(const CasterSourceView& view, uint32_t attribute_offset, uint32_t length,
                                        uint64_t vertex) {
  // A larger number would turn negative in the signed cast below.
  if (vertex > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return nullptr;
  uint64_t offset = 0;
  if (!attribute_byte_offset(view.vertices.size(), uint64_t{view.vertex_start} + attribute_offset, view.stride,
                             static_cast<int64_t>(vertex), length, offset))
    return nullptr;
  // Points into the view's own bytes, so it is valid only as long as they are.
  return view.vertices.data() + offset;
}

}  // namespace vorla::vk::sun
