/*
 * Checks how index windows are joined into one index run, and how an indexed strip or list becomes
 * a flat array of caster vertices. The joining tests write the index bytes by hand and compare the
 * whole output. The triangle tests start from a five-vertex strip, spoil one thing at a time and
 * expect a refusal. A CasterSourceView points into the fixture's bytes, so the fixture must
 * outlive it, and a new view is taken after its vectors change.
 */
#include "runtime/effects/sun/caster_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace vorla::vk::sun {
namespace {

std::vector<uint8_t> index_bytes(const std::vector<uint16_t>& indices) {
  std::vector<uint8_t> bytes(indices.size() * 2);
  std::memcpy(bytes.data(), indices.data(), bytes.size());
  return bytes;
}

template <typename T>
std::vector<uint8_t> float_bytes(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A strip flips its winding with every triangle, so a window keeps its own winding only if it
// starts at an even position of the joined run. Five indices plus three joint entries put the next
// window at 8; four plus two put it at 6.
TEST(SunWindowJoin, StripWindowsJoinWithDegenerateJoints) {
  const std::vector<uint8_t> bytes = index_bytes({10, 11, 12, 13, 14, 20, 21, 22, 23, 30, 31, 32, 33});
  struct Case {
    std::vector<SourceWindow> windows;
    std::vector<uint16_t> joined;
  };
  const Case cases[] = {
      // 5 then 4: the last index twice (odd length so far), then the next first.
      {{{0, 5}, {5, 4}}, {10, 11, 12, 13, 14, 14, 14, 20, 20, 21, 22, 23}},
      // 4 then 4: even length, one repeat.
      {{{5, 4}, {9, 4}}, {20, 21, 22, 23, 23, 30, 30, 31, 32, 33}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> out;
    ASSERT_TRUE(join_window_indices(bytes, c.windows, 5, out, 1000));
    EXPECT_EQ(out, c.joined);
    // The count is worked out from the windows alone and has to agree with the joined size, 12 and
    // 10 here.
    EXPECT_EQ(count_window_indices(c.windows, 5), c.joined.size());
  }
}

TEST(SunWindowJoin, ListWindowsConcatenate) {
  const std::vector<uint8_t> bytes = index_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const std::vector<SourceWindow> windows{{6, 3}, {0, 3}};
  std::vector<uint16_t> out;
  ASSERT_TRUE(join_window_indices(bytes, windows, 4, out, 6));
  EXPECT_EQ(out, (std::vector<uint16_t>{7, 8, 9, 1, 2, 3}));
  // The limit counts indices, not bytes: six fit exactly in 6, while 5 refuses the join and clears
  // the earlier output.
  EXPECT_FALSE(join_window_indices(bytes, windows, 4, out, 5));
  EXPECT_TRUE(out.empty());
}

TEST(SunWindowJoin, MalformedWindowsAreRefused) {
  const std::vector<uint8_t> bytes = index_bytes({1, 2, 3, 4, 5, 6});
  // Starts non-empty so that the check after the first refusal proves the output was cleared.
  std::vector<uint16_t> out{9};
  const std::vector<SourceWindow> none;
  EXPECT_FALSE(join_window_indices(bytes, none, 4, out, 100));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(join_window_indices(bytes, std::vector<SourceWindow>{{0, 3}}, 6, out, 100));
  EXPECT_FALSE(join_window_indices(bytes, std::vector<SourceWindow>{{0, 4}}, 4, out, 100));  // not triangles
  EXPECT_TRUE(join_window_indices(bytes, std::vector<SourceWindow>{{0, 4}}, 5, out, 100));
  EXPECT_FALSE(join_window_indices(bytes, std::vector<SourceWindow>{{0, 2}}, 5, out, 100));
  EXPECT_FALSE(join_window_indices(bytes, std::vector<SourceWindow>{{4, 3}}, 5, out, 100));  // past the bytes
  // In 32 bits 0xFFFFFFFE + 3 wraps to 1, which would pass a plain end check against six indices.
  EXPECT_FALSE(join_window_indices(bytes, std::vector<SourceWindow>{{0xFFFFFFFEu, 3}}, 5, out, 100));
}

// A strip or list over positions with stride 20 (position, then uv) and a
// separate normal stream.
struct CasterFixture {
  std::vector<uint8_t> vertices;
  std::vector<uint8_t> indices;
  std::vector<uint8_t> normals;

  CasterSourceView view(uint32_t topology) const {
    CasterSourceView v;
    v.vertices = vertices;
    v.indices = indices;
    v.normals = normals;
    v.stride = 20;
    v.uv_offset = 12;
    v.normal_stride = 12;
    v.index_count = static_cast<uint32_t>(indices.size() / 2);
    v.topology = topology;
    v.has_uv = true;
    return v;
  }
};

CasterFixture strip_of_five() {
  CasterFixture f;
  std::vector<float> vertex_floats;
  std::vector<float> normal_floats;
  for (int i = 0; i < 5; ++i) {
    vertex_floats.insert(vertex_floats.end(), {float(i / 2), float(i % 2), 0.0f, float(i) * 0.25f, 0.5f});
    normal_floats.insert(normal_floats.end(), {0.0f, 0.0f, 2.0f});  // not unit: fetched normals are normalised
  }
  f.vertices = float_bytes(vertex_floats);
  f.normals = float_bytes(normal_floats);
  f.indices = index_bytes({0, 1, 2, 3, 4});
  return f;
}

TEST(SunCasterTriangles, StripAlternatesItsWinding) {
  const CasterFixture f = strip_of_five();
  std::vector<CasterVertex> out;
  ASSERT_TRUE(collect_caster_triangles(f.view(5), out, 1 << 20));
  ASSERT_EQ(out.size(), 9u);
  // Triangles (0 1 2), (2 1 3), (2 3 4): the second has its first two swapped.
  const float expected_x[3][3] = {{0, 0, 1}, {1, 0, 1}, {1, 1, 2}};
  const float expected_y[3][3] = {{0, 1, 0}, {0, 1, 1}, {0, 1, 0}};
  for (size_t t = 0; t < 3; ++t) {
    for (size_t j = 0; j < 3; ++j) {
      const CasterVertex& v = out[3 * t + j];
      EXPECT_EQ(v.position[0], expected_x[t][j]) << t << j;
      EXPECT_EQ(v.position[1], expected_y[t][j]) << t << j;
      EXPECT_EQ(v.triangle_positions[j][0], expected_x[t][j]);
      // Vertex j of a triangle has weight one on corner j and zero on the next, so interpolation
      // across the triangle yields its barycentrics.
      EXPECT_EQ(v.barycentric[j], 1.0f);
      EXPECT_EQ(v.barycentric[(j + 1) % 3], 0.0f);
      EXPECT_EQ(v.triangle_normals[j][2], 1.0f);
    }
  }
  EXPECT_EQ(out[3].uv[0], 0.5f);  // vertex 2 of the second triangle
  EXPECT_EQ(out[4].uv[0], 0.25f);
}

TEST(SunCasterTriangles, RefusesMalformedSourcesAndSmallBudgets) {
  CasterFixture f = strip_of_five();
  std::vector<CasterVertex> out;
  f.indices = index_bytes({0, 1, 2, 3, 4, 0, 1});
  EXPECT_FALSE(collect_caster_triangles(f.view(4), out, 1 << 20));  // a list of 7
  f.indices = index_bytes({0, 1, 2});
  // The budget is in bytes: one triangle needs 312, which is 104 for each of its three vertices.
  EXPECT_FALSE(collect_caster_triangles(f.view(4), out, 311));
  EXPECT_TRUE(collect_caster_triangles(f.view(4), out, 312));
  f.indices = index_bytes({0, 1, 5});  // vertex 5 does not exist
  EXPECT_FALSE(collect_caster_triangles(f.view(4), out, 1 << 20));
  EXPECT_TRUE(out.empty());

  f = strip_of_five();
  // Five normals of length zero: they have no direction, so they cannot be normalised.
  std::vector<float> zero_normal(15, 0.0f);
  f.normals = float_bytes(zero_normal);
  EXPECT_FALSE(collect_caster_triangles(f.view(5), out, 1 << 20));
  f = strip_of_five();
  f.normals.resize(f.normals.size() - 1);  // the last normal is cut short
  EXPECT_FALSE(collect_caster_triangles(f.view(5), out, 1 << 20));
  f = strip_of_five();
  CasterSourceView v = f.view(5);
  // An 8-byte uv at 13 would end at 21, beyond the 20-byte stride.
  v.uv_offset = 13;
  EXPECT_FALSE(collect_caster_triangles(v, out, 1 << 20));
  v = f.view(5);
  v.normal_stride = 0;
  EXPECT_FALSE(collect_caster_triangles(v, out, 1 << 20));
}

TEST(SunCasterTriangles, VertexAttributeAddressStaysInsideTheBytes) {
  const CasterFixture f = strip_of_five();
  const CasterSourceView v = f.view(5);
  // The read ends at 4 * 20 + 12 + 8 = 100, exactly the size of five vertices; the next check asks
  // for one byte more.
  EXPECT_EQ(vertex_attribute_address(v, 12, 8, 4), f.vertices.data() + 4 * 20 + 12);
  EXPECT_EQ(vertex_attribute_address(v, 12, 9, 4), nullptr);
  EXPECT_EQ(vertex_attribute_address(v, 0, 12, 5), nullptr);
  // Multiplying this vertex number by the stride wraps in 64 bits, so the bound has to hold
  // without trusting the product.
  EXPECT_EQ(vertex_attribute_address(v, 0, 12, ~uint64_t{0}), nullptr);
  EXPECT_EQ(vertex_attribute_address(v, 0xFFFFFFFFu, 1, 0), nullptr);
}

}  // namespace
}  // namespace vorla::vk::sun
