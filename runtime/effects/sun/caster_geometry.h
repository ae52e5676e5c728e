#pragma once
// The CPU side of sun caster geometry: stitching several index windows of one
// source into one index list, expanding an indexed window into a triangle
// list with per-corner attributes for the receiver-correction mesh, and
// repairing that list's normals. Every operation answers bad geometry with
// false and never reads outside the byte spans it is given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/effects/sun/sun_vectors.h"

namespace vorla::vk::sun {

// A window of a 16-bit index list.
struct SourceWindow {
  uint32_t first = 0;
  uint32_t count = 0;

  friend bool operator==(const SourceWindow&, const SourceWindow&) = default;
};

// One corner of a collected triangle; also the vertex layout of the
// receiver-correction mesh that the caster vertex shader reads.
struct CasterVertex {
  float position[3] = {};
  float uv[2] = {};                    // 0 without an alpha coordinate
  float triangle_positions[3][3] = {};  // corners 0, 1, 2 of the triangle
  float triangle_normals[3][3] = {};    // unit normals of corners 0, 1, 2
  float barycentric[3] = {};            // 1 in this corner's slot
};
static_assert(sizeof(CasterVertex) == 104);
static_assert(offsetof(CasterVertex, uv) == 12 && offsetof(CasterVertex, triangle_positions) == 20);
static_assert(offsetof(CasterVertex, triangle_normals) == 56 && offsetof(CasterVertex, barycentric) == 92);

// One caster source as the capture describes it; the spans are the CPU
// copies of its buffers.
struct CasterSourceView {
  std::span<const uint8_t> vertices;
  std::span<const uint8_t> indices;  // 16-bit
  std::span<const uint8_t> normals;
  uint32_t stride = 0;
  uint32_t vertex_start = 0;
  uint32_t position_offset = 0;
  uint32_t uv_offset = 0;
  uint32_t normal_stride = 0;
  uint32_t normal_offset = 0;
  uint32_t first_index = 0;
  uint32_t index_count = 0;
  uint32_t topology = 4;  // 4 triangle list, 5 triangle strip
  int32_t base_vertex = 0;
  bool has_uv = false;
};

// What one index of a source's window fetches.
struct CasterCorner {
  Float3 position{};
  Float3 normal{};  // unit length
  float uv[2] = {};
};

// Bytes of a collected triangle: its three 104-byte corners.
inline constexpr uint64_t kCasterTriangleBytes = 3 * sizeof(CasterVertex);

// The length of the joined list: the sum of the counts for lists; for
// strips each later window also takes the degenerate joint (two indices,
// three when the list so far has odd length, keeping the winding).
uint64_t count_window_indices(std::span<const SourceWindow> windows, uint32_t topology);

// Joins the windows of `indices` (16-bit, `indices.size()` bytes) into
// `out`; false when a window is malformed or lies outside the bytes, or the
// joined length exceeds `limit`.
bool join_window_indices(std::span<const uint8_t> indices, std::span<const SourceWindow> windows, uint32_t topology,
                         std::vector<uint16_t>& out, uint64_t limit);

// The corner at `index_position` within the view's window.
bool fetch_caster_vertex(const CasterSourceView& view, uint32_t index_position, CasterCorner& out);

// The window's triangles as three corners each, with repaired normals;
// false when the source is malformed, a corner fails to fetch or the list
// would exceed `byte_budget`.
bool collect_caster_triangles(const CasterSourceView& view, std::vector<CasterVertex>& out, uint64_t byte_budget);

// Replaces source normals by face normals where the surface has a crease,
// so that the receiver correction does not bend around hard edges.
void repair_caster_normals(std::vector<CasterVertex>& triangles);

// The source normal of the triangle's corner at exactly `point`; zero when
// no corner lies there.
Float3 find_corner_normal(const std::vector<CasterVertex>& triangles, size_t triangle, const Float3& point);

// The address of `length` bytes of an attribute at `attribute_offset` of
// vertex `vertex`; null when they do not lie inside the vertex bytes.
const uint8_t* vertex_attribute_address(const CasterSourceView& view, uint32_t attribute_offset, uint32_t length,
                                        uint64_t vertex);

}  // namespace vorla::vk::sun
