// The geometry of a draw: its kind, topology and count, the fixed vertex
// layout, and the index and vertex windows that must lie inside the bytes the
// draw reads. Every window is computed in 64 bits with a test before each step.

#include <iterator>

#include "runtime/ir/record_rule_support.h"
#include "runtime/ir/record_rules.h"
#include "runtime/ir/shared_checks.h"

namespace vorla::ir {
namespace {

using namespace verdict_code;
using rules::at_index;

// The two strides that check_stream demands exactly; a stream of a canonical kind with a wider
// stride is refused as well.
constexpr std::uint32_t kCanonicalFixedStride = 164;
constexpr std::uint32_t kCanonicalLegacyStride = 256;
constexpr std::uint8_t kLargestIndexFormat = 2;

// Smallest count and the multiple it must be, per topology: point list, line
// list, line strip, triangle list, triangle strip, triangle fan.
struct TopologyCount {
  std::uint32_t minimum;
  std::uint32_t multiple;
};
// Indexed by the topology code, so the row order is fixed. A triangle list {3, 3} takes 6 vertices
// but not 5, while a strip {3, 1} takes either.
constexpr TopologyCount kTopologyCounts[] = {{1, 1}, {2, 2}, {2, 1}, {3, 3}, {3, 1}, {3, 1}};
static_assert(std::size(kTopologyCounts) == 6);

// The minimum is what refuses a count of zero, since zero passes the multiple test for every row.
bool count_fits_topology(std::uint8_t topology, std::uint32_t count) {
  if (topology >= std::size(kTopologyCounts)) return false;
  const TopologyCount& rule = kTopologyCounts[topology];
  return count >= rule.minimum && count % rule.multiple == 0;
}

constexpr std::uint8_t kPositionTransformed = 1;
constexpr std::uint8_t kMaxTexcoordSets = 8;

// validate_geometry runs this before check_stream sizes the layout, so that size is built from
// known position kinds and set dimensions of 1 to 4.
bool fixed_layout_valid(const FixedVertexLayout& layout) {
  if (layout.position_kind > kPositionTransformed || layout.texcoord_count > kMaxTexcoordSets) return false;
  if (layout.position_kind == kPositionTransformed && layout.has_normal != 0) return false;
  for (std::uint32_t set = 0; set < layout.texcoord_count; ++set)
    if (layout.texcoord_dimensions[set] < 1 || layout.texcoord_dimensions[set] > 4) return false;
  return true;
}

// The vertices a draw reads: count vertices from first.
struct VertexWindow {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// A nonzero captured size replaces the storage size as the limit, even when it is the smaller of
// the two.
std::uint64_t storage_of(std::uint32_t captured_bytes, std::uint64_t storage_bytes) {
  return captured_bytes != 0 ? captured_bytes : storage_bytes;
}

// Proves that the indices lie inside their bytes, then turns the index bounds and base vertex into
// the vertex window that check_stream tests. The index values are not read here; the window rests
// on min_index and max_index alone.
CommandVerdict check_index_window(const Geometry& geometry, const CommandValidationContext& context,
                                  VertexWindow& window) {
  const CommandVerdict binding = validate_buffer_binding(
      geometry.index_buffer, geometry.captured_index_bytes, geometry.index_storage_bytes, context);
  if (!binding.accepted()) return binding;
  if (geometry.element_count == 0) return refuse(kEmptyOrUnfit, "Invalid indexed window");
  const std::uint64_t index_size = geometry.index_format == 1 ? 2 : 4;
  // One past the last index read. With first_index 6, three 2-byte indices and index_offset 100,
  // the window ends at (6 + 3) * 2 + 100 = 118.
  const std::uint64_t last_index = std::uint64_t{geometry.first_index} + geometry.element_count;
  std::uint64_t index_bytes = 0;
  std::uint64_t end = 0;
  if (!checked_mul(last_index, index_size, index_bytes) ||
      !checked_add(geometry.index_offset, index_bytes, end))
    return refuse(kOverflow, "Index byte window overflows");
  if (end > storage_of(geometry.captured_index_bytes, geometry.index_storage_bytes))
    return refuse(kEmptyOrUnfit, "Index byte window exceeds storage");
  if (geometry.has_index_bounds == 0 || geometry.min_index > geometry.max_index)
    return refuse(kEmptyOrUnfit, "Indexed geometry needs bounds for its captured storage version");
  const std::int64_t base = geometry.base_vertex;
  // With base_vertex -5 the magnitude is 5: a min_index of 8 gives first vertex 3, while a
  // min_index of 4 is refused because the subtraction would wrap.
  if (base < 0) {
    // -(base + 1) + 1 is |base| without negating INT64_MIN.
    const std::uint64_t magnitude = static_cast<std::uint64_t>(-(base + 1)) + 1;
    if (magnitude > geometry.min_index)
      return refuse(kEmptyOrUnfit, "Base vertex makes a referenced vertex negative");
    window.first = geometry.min_index - magnitude;
  } else if (!checked_add(geometry.min_index, static_cast<std::uint64_t>(base), window.first)) {
    return refuse(kOverflow, "Base vertex overflows");
  }
  // Both bounds are inclusive, hence the + 1. Widening first matters: bounds 0 and 4294967295 give
  // 4294967296 vertices, which would wrap to 0 in 32 bits.
  window.count = std::uint64_t{geometry.max_index} - geometry.min_index + 1;
  return accept();
}

CommandVerdict check_stream(const Geometry& geometry, const VertexStream& stream,
                            const VertexWindow& window, const CommandValidationContext& context) {
  const CommandVerdict binding =
      validate_buffer_binding(stream.buffer, stream.captured_bytes, stream.storage_bytes, context);
  if (!binding.accepted()) return binding;
  // The bytes that must be present at the last vertex. attribute_extent counts only for kinds that
  // reach the default case; the canonical kinds use the whole stride and the fixed layout its
  // computed size.
  std::uint64_t extent = stream.attribute_extent;
  switch (geometry.geometry_kind) {
    case kGeometryCanonicalFixed:
    case kGeometryLegacyCanonical: {
      const std::uint32_t canonical =
          geometry.geometry_kind == kGeometryCanonicalFixed ? kCanonicalFixedStride : kCanonicalLegacyStride;
      if (stream.stride != canonical) return refuse(kInconsistentBinding, "Canonical stream has the wrong stride");
      extent = stream.stride;
      break;
    }
    case kGeometryFixedLayout:
      extent = fixed_vertex_layout_bytes(geometry.fixed_layout);
      if (stream.stride < extent) return refuse(kInconsistentBinding, "Fixed stream stride is too small");
      break;
    default:
      break;
  }
  // Must come before the window arithmetic, where count - 1 would wrap for an empty window.
  if (window.count == 0 || extent == 0) return refuse(kEmptyOrUnfit, "Empty vertex window or attribute extent");
  std::uint64_t last_vertex = 0;
  std::uint64_t last_offset = 0;
  std::uint64_t end = 0;
  // The last vertex needs extent bytes, not a full stride, so trailing padding may be absent. With
  // first 2, count 3, stride 32, base_offset 16 and extent 20, the last vertex is 4 and the end is
  // 16 + 128 + 20 = 164.
  if (!checked_add(window.first, window.count - 1, last_vertex) ||
      !checked_mul(last_vertex, stream.stride, last_offset) ||
      !checked_add(stream.base_offset, last_offset, end) || !checked_add(end, extent, end))
    return refuse(kOverflow, "Vertex byte window overflows");
  if (end > storage_of(stream.captured_bytes, stream.storage_bytes))
    return refuse(kEmptyOrUnfit, "Vertex byte window exceeds storage");
  return accept();
}

}  // namespace

// Packed size without padding: an untransformed position, a normal, a diffuse colour and one
// two-dimensional texcoord set take 12 + 12 + 4 + 8 = 36 bytes.
std::uint32_t fixed_vertex_layout_bytes(const FixedVertexLayout& layout) {
  std::uint32_t bytes = layout.position_kind == kPositionTransformed ? 16 : 12;
  if (layout.has_normal != 0) bytes += 12;
  if (layout.has_diffuse != 0) bytes += 4;
  if (layout.has_specular != 0) bytes += 4;
  const std::uint32_t sets = layout.texcoord_count < kMaxTexcoordSets ? layout.texcoord_count : kMaxTexcoordSets;
  for (std::uint32_t set = 0; set < sets; ++set) bytes += 4u * layout.texcoord_dimensions[set];
  return bytes;
}

// The field tests come first because later steps rely on them, such as a nonzero count and a valid
// fixed layout. The vertex window is then computed once, and each stream in the mask is tested
// against it.
CommandVerdict validate_geometry(const Geometry& geometry, const CommandValidationContext& context) {
  if (geometry.geometry_kind > kLargestGeometryKind ||
      !count_fits_topology(geometry.topology, geometry.element_count) || geometry.stream_mask == 0 ||
      geometry.index_format > kLargestIndexFormat)
    return refuse(kInconsistentBinding, "Invalid geometry kind, topology, count or stream mask");
  if (geometry.geometry_kind == kGeometryFixedLayout && !fixed_layout_valid(geometry.fixed_layout))
    return refuse(kInconsistentBinding, "Invalid semantic fixed vertex layout");
  if (geometry.geometry_kind <= kGeometryLegacyCanonical && geometry.stream_mask != 1)
    return refuse(kInconsistentBinding, "Canonical/fixed geometry requires stream zero only");
  CommandVerdict verdict = validate_resource_ref(geometry.input_layout, context, ResourceKind::InputLayout, true);
  if (!verdict.accepted()) return verdict;

  VertexWindow window;
  if (geometry.index_format == 0) {
    if (geometry.base_vertex != 0 || geometry.captured_index_bytes != 0 || !is_empty(geometry.index_buffer))
      return refuse(kInconsistentBinding, "Nonindexed geometry has index storage or a base vertex");
    // Without indices, first_index serves as the first vertex number.
    window.first = geometry.first_index;
    window.count = geometry.element_count;
  } else {
    verdict = check_index_window(geometry, context, window);
    if (!verdict.accepted()) return verdict;
  }

  for (std::uint32_t i = 0; i < kVertexStreamCount; ++i) {
    if ((geometry.stream_mask & (1u << i)) == 0) continue;
    verdict = check_stream(geometry, geometry.streams[i], window, context);
    if (!verdict.accepted()) return at_index(verdict, i);
  }
  return accept();
}

}  // namespace vorla::ir
