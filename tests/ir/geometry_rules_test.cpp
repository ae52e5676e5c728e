#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "runtime/ir/record_rules.h"
#include "tests/ir/ir_fixtures.h"
#include "tests/ir/rule_table.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

TEST(GeometryRules, ElementCountFitsTheTopology) {
  struct Case {
    std::uint8_t topology;
    std::uint32_t count;
    bool accepted;
  };
  const Case cases[] = {
      {0, 1, true},  {0, 0, false}, {1, 2, true},  {1, 3, false}, {1, 4, true},
      {2, 2, true},  {2, 1, false}, {2, 3, true},  {3, 3, true},  {3, 4, false},
      {3, 6, true},  {3, 7, false}, {4, 3, true},  {4, 2, false}, {4, 4, true},
      {5, 3, true},  {5, 2, false}, {5, 4, true},  {6, 3, false}, {255, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "topology " << int(c.topology) << " count " << c.count);
    Geometry geometry = points(c.count, 16);
    geometry.topology = c.topology;
    if (c.accepted) EXPECT_VERDICT(validate_geometry(geometry, context()), 0, "", -1);
    else
      EXPECT_VERDICT(validate_geometry(geometry, context()), 10,
                     "Invalid geometry kind, topology, count or stream mask", -1);
  }
}

using GeometryCase = RuleCase<Geometry>;

CommandVerdict geometry_verdict(const Geometry& geometry) { return validate_geometry(geometry, context()); }

TEST(GeometryRules, KindMaskAndLayoutTable) {
  const char* const shape = "Invalid geometry kind, topology, count or stream mask";
  const char* const layout = "Invalid semantic fixed vertex layout";
  const char* const stream_zero = "Canonical/fixed geometry requires stream zero only";
  const GeometryCase cases[] = {
      {"one canonical point", [] { return points(); }, 0, "", -1},
      {"geometry kind 5", [] { Geometry g = points(); g.geometry_kind = 5; return g; }, 10, shape, -1},
      {"no stream", [] { Geometry g = points(); g.stream_mask = 0; return g; }, 10, shape, -1},
      {"index format 3", [] { Geometry g = points(); g.index_format = 3; return g; }, 10, shape, -1},
      {"canonical with streams 0 and 1",
       [] { Geometry g = points(); g.stream_mask = 3; return g; }, 10, stream_zero, -1},
      {"canonical legacy on stream 1 alone",
       [] { Geometry g = points(); g.geometry_kind = 2; g.stream_mask = 2; return g; }, 10, stream_zero, -1},
      {"fixed layout on streams 0 and 2",
       [] { Geometry g = fixed_layout(48, 48); g.stream_mask = 5; return g; }, 10, stream_zero, -1},
      {"legacy programmable may use several streams", [] { return legacy_two_streams(); }, 0, "", -1},
      {"fixed layout with its exact stride", [] { return fixed_layout(48, 48); }, 0, "", -1},
      {"fixed position kind 2",
       [] { Geometry g = fixed_layout(48, 48); g.fixed_layout.position_kind = 2; return g; }, 10, layout, -1},
      {"transformed position with a normal",
       [] { Geometry g = fixed_layout(64, 64); g.fixed_layout.position_kind = 1; return g; }, 10, layout, -1},
      {"nine texture sets",
       [] { Geometry g = fixed_layout(256, 256); g.fixed_layout.texcoord_count = 9; return g; }, 10, layout, -1},
      {"used texture set of 0 components",
       [] { Geometry g = fixed_layout(48, 48); g.fixed_layout.texcoord_dimensions[1] = 0; return g; }, 10, layout, -1},
      {"used texture set of 5 components",
       [] { Geometry g = fixed_layout(64, 64); g.fixed_layout.texcoord_dimensions[0] = 5; return g; }, 10, layout, -1},
      {"fixed stride one byte short of the layout",
       [] { return fixed_layout(47, 4096); }, 10, "Fixed stream stride is too small", 0},
      {"fixed stride wider than the layout reads only the layout",
       [] { Geometry g = fixed_layout(100, 48); return g; }, 0, "", -1},
      {"fixed storage one byte short of the layout",
       [] { return fixed_layout(48, 47); }, 11, "Vertex byte window exceeds storage", 0},
      {"canonical fixed stride 160",
       [] { Geometry g = points(); g.streams[0].stride = 160; return g; }, 10, "Canonical stream has the wrong stride", 0},
      {"canonical legacy stride 164",
       [] { Geometry g = points(); g.geometry_kind = 2; return g; }, 10, "Canonical stream has the wrong stride", 0},
      {"canonical legacy stride 256",
       [] {
         Geometry g = points();
         g.geometry_kind = 2;
         g.streams[0].stride = 256;
         g.streams[0].storage_bytes = 256;
         return g;
       },
       0, "", -1},
      {"input layout of the wrong kind",
       [] { Geometry g = points(); g.input_layout = ref(ResourceKind::Program); return g; }, 8,
       "Resource kind does not match its use", -1},
      {"input layout of another session",
       [] { Geometry g = points(); g.input_layout = ref(ResourceKind::InputLayout, 5, 1, 1, kSession + 1); return g; },
       3, "Resource belongs to another session", -1},
      {"input layout named",
       [] { Geometry g = points(); g.input_layout = ref(ResourceKind::InputLayout); return g; }, 0, "", -1},
  };
  expect_verdicts(cases, geometry_verdict);
}

TEST(GeometryRules, FixedLayoutBytes) {
  struct Size {
    FixedVertexLayout layout;
    std::uint32_t bytes;
  };
  FixedVertexLayout transformed;
  transformed.position_kind = 1;
  transformed.has_diffuse = 1;
  transformed.has_specular = 1;
  FixedVertexLayout full;
  full.has_normal = 1;
  full.has_diffuse = 1;
  full.has_specular = 1;
  full.texcoord_count = 8;
  for (std::uint8_t& dimensions : full.texcoord_dimensions) dimensions = 4;
  const Size sizes[] = {{FixedVertexLayout{}, 12}, {transformed, 24}, {full, 12 + 12 + 4 + 4 + 8 * 16},
                        {fixed_layout(48, 48).fixed_layout, 48}};
  for (const Size& size : sizes) EXPECT_EQ(fixed_vertex_layout_bytes(size.layout), size.bytes);
}

TEST(GeometryRules, VertexWindowsTable) {
  const char* const exceeds = "Vertex byte window exceeds storage";
  const char* const nonindexed = "Nonindexed geometry has index storage or a base vertex";
  const GeometryCase cases[] = {
      {"nonindexed window starts at the first vertex, not at 0",
       [] { Geometry g = points(1, 3); g.first_index = 2; return g; }, 0, "", -1},
      {"nonindexed window one byte past its storage",
       [] {
         Geometry g = points(1, 3);
         g.first_index = 2;
         g.streams[0].storage_bytes -= 1;
         return g;
       },
       11, exceeds, 0},
      {"base offset moves the window",
       [] { Geometry g = points(); g.streams[0].base_offset = 1; return g; }, 11, exceeds, 0},
      {"nonindexed with a base vertex",
       [] { Geometry g = points(); g.base_vertex = 1; return g; }, 10, nonindexed, -1},
      {"nonindexed with an index buffer",
       [] { Geometry g = points(); g.index_buffer = ref(ResourceKind::Buffer, 31); return g; }, 10, nonindexed, -1},
      {"nonindexed with captured index bytes",
       [] {
         static const std::uint8_t bytes[2] = {};
         Geometry g = points();
         g.captured_index_data = bytes;
         g.captured_index_bytes = 2;
         return g;
       },
       10, nonindexed, -1},
      {"captured stream bytes stand in for an empty buffer",
       [] {
         static const std::uint8_t bytes[kVertex] = {};
         Geometry g = points();
         g.streams[0].buffer = ResourceRef{};
         g.streams[0].storage_bytes = 0;
         g.streams[0].captured_data = bytes;
         g.streams[0].captured_bytes = kVertex;
         return g;
       },
       0, "", -1},
      {"captured bytes bound the window, not the resident storage",
       [] {
         static const std::uint8_t bytes[kVertex - 1] = {};
         Geometry g = points(1, 100);
         g.streams[0].captured_data = bytes;
         g.streams[0].captured_bytes = kVertex - 1;
         return g;
       },
       11, exceeds, 0},
      {"resident stream without byte extent",
       [] { Geometry g = points(); g.streams[0].storage_bytes = 0; return g; }, 11,
       "Resident buffer has no byte extent", 0},
      {"resident stream without a buffer",
       [] { Geometry g = points(); g.streams[0].buffer = ResourceRef{}; return g; }, 5,
       "Incomplete resource identity/version", 0},
      {"stream buffer of the wrong kind",
       [] { Geometry g = legacy_two_streams(); g.streams[5].buffer.kind = ResourceKind::Image; return g; }, 8,
       "Resource kind does not match its use", 5},
      {"second stream with no attribute extent",
       [] { Geometry g = legacy_two_streams(); g.streams[5].attribute_extent = 0; return g; }, 11,
       "Empty vertex window or attribute extent", 5},
      {"second stream one byte short",
       [] { Geometry g = legacy_two_streams(); g.streams[5].storage_bytes -= 1; return g; }, 11, exceeds, 5},
      {"streams outside the mask are not read",
       [] { Geometry g = legacy_two_streams(); g.streams[3].stride = 7; g.streams[3].storage_bytes = 0; return g; }, 0,
       "", -1},
      {"base offset at the top of 64 bits",
       [] { Geometry g = points(); g.streams[0].base_offset = ~0ull - 10; return g; }, 12,
       "Vertex byte window overflows", 0},
  };
  expect_verdicts(cases, geometry_verdict);
}

TEST(GeometryRules, IndexWindowsTable) {
  const char* const negative = "Base vertex makes a referenced vertex negative";
  const char* const bounds = "Indexed geometry needs bounds for its captured storage version";
  const char* const index_exceeds = "Index byte window exceeds storage";
  const GeometryCase cases[] = {
      {"indexed triangle", [] { return indexed_triangle(); }, 0, "", -1},
      {"index buffer without byte extent",
       [] { Geometry g = indexed_triangle(); g.index_storage_bytes = 0; return g; }, 11,
       "Resident buffer has no byte extent", -1},
      {"indexed draw without an index buffer",
       [] { Geometry g = indexed_triangle(); g.index_buffer = ResourceRef{}; return g; }, 5,
       "Incomplete resource identity/version", -1},
      {"index offset past the storage",
       [] { Geometry g = indexed_triangle(); g.index_offset = 2; return g; }, 11, index_exceeds, -1},
      {"first index past the storage",
       [] { Geometry g = indexed_triangle(); g.first_index = 1; return g; }, 11, index_exceeds, -1},
      {"32-bit indices need twice the bytes",
       [] { Geometry g = indexed_triangle(); g.index_format = 2; return g; }, 11, index_exceeds, -1},
      {"32-bit indices with their bytes",
       [] {
         Geometry g = indexed_triangle();
         g.index_format = 2;
         g.index_storage_bytes = 12;
         return g;
       },
       0, "", -1},
      {"captured index bytes bound the window",
       [] {
         static const std::uint8_t bytes[4] = {};
         Geometry g = indexed_triangle();
         g.index_storage_bytes = 1000;
         g.captured_index_data = bytes;
         g.captured_index_bytes = 4;
         return g;
       },
       11, index_exceeds, -1},
      {"index offset at the top of 64 bits",
       [] { Geometry g = indexed_triangle(); g.index_offset = ~0ull - 1; return g; }, 12,
       "Index byte window overflows", -1},
      {"no index bounds", [] { Geometry g = indexed_triangle(); g.has_index_bounds = 0; return g; }, 11, bounds, -1},
      {"min index above max index",
       [] {
         Geometry g = indexed_triangle();
         g.min_index = 3;
         g.max_index = 2;
         return g;
       },
       11, bounds, -1},
      {"base vertex -1 with min index 0",
       [] { Geometry g = indexed_triangle(); g.base_vertex = -1; return g; }, 11, negative, -1},
      {"base vertex -1 with min index 1 starts at vertex 0", [] { return indexed_triangle_at(-1, 1, 3); }, 0, "", -1},
      {"base vertex -5 with min index 4", [] { return indexed_triangle_at(-5, 4, 6); }, 11, negative, -1},
      {"base vertex -5 with min index 5", [] { return indexed_triangle_at(-5, 5, 7); }, 0, "", -1},
      {"most negative base vertex",
       [] { return indexed_triangle_at(std::numeric_limits<std::int64_t>::min(), 0xFFFFFFFFu, 0xFFFFFFFFu); }, 11,
       negative, -1},
      {"positive base vertex moves the window past the storage",
       [] { Geometry g = indexed_triangle(); g.base_vertex = 1; return g; }, 11, "Vertex byte window exceeds storage",
       0},
      {"positive base vertex with the storage it needs",
       [] {
         Geometry g = indexed_triangle();
         g.base_vertex = 2;
         g.streams[0].storage_bytes = 5 * kVertex;
         return g;
       },
       0, "", -1},
      {"largest base vertex and index overflow the vertex bytes",
       [] { return indexed_triangle_at(std::numeric_limits<std::int64_t>::max(), 0xFFFFFFFFu, 0xFFFFFFFFu); }, 12,
       "Vertex byte window overflows", 0},
      {"bounds, not the index count, size the vertex window",
       [] {
         Geometry g = indexed_triangle();
         g.max_index = 3;  // four vertices referenced by three indices
         return g;
       },
       11, "Vertex byte window exceeds storage", 0},
  };
  expect_verdicts(cases, geometry_verdict);
}

}  // namespace
}  // namespace vorla::ir
