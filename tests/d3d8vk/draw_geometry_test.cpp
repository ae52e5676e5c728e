// The geometry rules of the device's draw calls: topology counts, the
// range checks of resident draws, the expansion of user-memory draws and
// the plan of programmable conversions.

#include "runtime/d3d8vk/draw_geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace vorla::vk {
namespace {

// Checks the draw geometry code with small vertex arrays and hand-computed results; no device is
// involved. User-memory draws go through one path: a fixture fills a UserDrawSource,
// UserVertexExpansion turns it into a triangle list, and the test reads the corners back, often as
// source vertex numbers carried in x. Resident draws are checked by plain range functions, and
// programmable conversions by the plan they fill in. Expansions and plans are reused from call to
// call on purpose, so that anything left over from an earlier draw shows up in the next
// expectation.
constexpr uint32_t kPointList = 1;
constexpr uint32_t kLineList = 2;
constexpr uint32_t kLineStrip = 3;

// FVF bits used by the fixtures.
constexpr uint32_t kXyz = 0x002;
constexpr uint32_t kXyzRhw = 0x004;
constexpr uint32_t kNormal = 0x010;
constexpr uint32_t kDiffuse = 0x040;
constexpr uint32_t kSpecular = 0x080;
// The set count sits from bit 8 up, so three sets give 0x300.
constexpr uint32_t tex_count(uint32_t n) { return n << 8; }
// Each set has a two-bit size code from bit 16 up, and code 3 means one float. For set 1 that is 3
// << 18 = 0xC0000. A set whose code stays 0 has two floats, which is how set 0 of the rich vertex
// gets its size.
constexpr uint32_t tex_size1(uint32_t set) { return 3u << (16 + 2 * set); }
// Code 1 means three floats; for set 2 it is 1 << 20 = 0x100000.
constexpr uint32_t tex_size3(uint32_t set) { return 1u << (16 + 2 * set); }

struct XyzVertex {
  float x, y, z;
};

// A vertex of XYZ | NORMAL | DIFFUSE | SPECULAR | TEX3 with set 0 of two,
// set 1 of one and set 2 of three floats.
struct RichVertex {
  float position[3];
  float normal[3];
  uint32_t diffuse;
  uint32_t specular;
  float set0[2];
  float set1[1];
  float set2[3];
};
// Comes to 0x1C03D2 and must describe RichVertex field by field: 12 + 12 + 4 + 4 + 8 + 4 + 12 = 56
// bytes. Changing one without the other shifts the offsets that the expansion reads from.
constexpr uint32_t kRichFvf = kXyz | kNormal | kDiffuse | kSpecular | tex_count(3) | tex_size1(1) | tex_size3(2);

struct RhwVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
};
constexpr uint32_t kRhwFvf = kXyzRhw | kDiffuse;

// Vertices whose x is their own number, so that a triangle list can be read
// back as the source vertex numbers it uses.
std::vector<XyzVertex> numbered_vertices(uint32_t count) {
  std::vector<XyzVertex> vertices(count);
  for (uint32_t i = 0; i < count; ++i) vertices[i] = {static_cast<float>(i), 0.5f, 0.25f};
  return vertices;
}

// Keeps a bare pointer to the vertices, so the vector must live until expand has returned. The
// index fields stay at their defaults, which makes this a draw without indices.
UserDrawSource xyz_draw(uint32_t type, uint32_t primitives, const std::vector<XyzVertex>& vertices) {
  UserDrawSource source;
  source.type = type;
  source.primitives = primitives;
  source.vertices = vertices.data();
  source.stride = sizeof(XyzVertex);
  source.layout = decode_fvf_layout(kXyz);
  return source;
}

// Reads x back as a number. The fixtures use small whole numbers, which a float holds exactly, so
// the cast loses nothing.
std::vector<uint32_t> source_numbers(const UserVertexExpansion& expansion) {
  std::vector<uint32_t> numbers;
  for (const Vertex& vertex : expansion.triangles()) numbers.push_back(static_cast<uint32_t>(vertex.position[0]));
  return numbers;
}

TEST(DrawGeometry, OnlyTrianglesAreDrawnAndCountTheirVertices) {
  struct Case {
    uint32_t type, primitives, vertices;
  };
  // A list needs three vertices per triangle (5461 * 3 = 16383), a strip or fan two more than its
  // triangles. The fan of 65536 gives 65538, which would be cut to 2 in a 16-bit count. Zero
  // stands for a type that isn't drawn, including the values 0 and 7 that name no topology here.
  constexpr Case kCases[] = {
      {kTriangleList, 1, 3},      {kTriangleList, 5461, 16383}, {kTriangleStrip, 1, 3}, {kTriangleStrip, 2, 4},
      {kTriangleFan, 3, 5},       {kTriangleFan, 65536, 65538},  {kPointList, 4, 0},     {kLineList, 4, 0},
      {kLineStrip, 4, 0},         {0, 4, 0},                     {7, 4, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(topology_vertex_count(c.type, c.primitives), c.vertices) << "type " << c.type;
    // The predicate and the count must agree: a type is a triangle topology exactly when its count
    // isn't zero.
    EXPECT_EQ(is_triangle_topology(c.type), c.vertices != 0) << "type " << c.type;
  }
}

// Flat shading takes its colour from a triangle's first corner, so strip triangle i must start at
// i and fan triangle i at i + 1. Odd strip triangles come out as (i, i + 2, i + 1) to undo the
// strip's alternating winding. Fans become (i + 1, i + 2, 0), a rotation of the usual order, which
// leaves the winding alone.
TEST(DrawGeometry, TrianglesStartAtTheirFlatShadingVertexAndKeepTheirWinding) {
  using Triangle = std::array<uint32_t, 3>;
  auto triangle = [](uint32_t type, uint32_t i) {
    return Triangle{triangle_corner(type, i, 0), triangle_corner(type, i, 1), triangle_corner(type, i, 2)};
  };
  EXPECT_EQ(triangle(kTriangleStrip, 0), (Triangle{0, 1, 2}));
  EXPECT_EQ(triangle(kTriangleStrip, 1), (Triangle{1, 3, 2})) << "the winding of (2, 1, 3)";
  EXPECT_EQ(triangle(kTriangleStrip, 2), (Triangle{2, 3, 4}));
  EXPECT_EQ(triangle(kTriangleStrip, 3), (Triangle{3, 5, 4}));
  EXPECT_EQ(triangle(kTriangleFan, 0), (Triangle{1, 2, 0})) << "the winding of (0, 1, 2)";
  EXPECT_EQ(triangle(kTriangleFan, 2), (Triangle{3, 4, 0}));
  EXPECT_EQ(triangle(kTriangleList, 2), (Triangle{6, 7, 8}));
}

TEST(DrawGeometry, UserStripOfTwoTrianglesBecomesTheTriangleList) {
  const std::vector<XyzVertex> vertices = numbered_vertices(4);
  UserVertexExpansion expansion;
  ASSERT_TRUE(expansion.expand(xyz_draw(kTriangleStrip, 2, vertices)));
  EXPECT_EQ(source_numbers(expansion), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));

  // The vertices are a temporary that is gone when the statement ends, so the expansion must hold
  // its own copies for the next line to read.
  ASSERT_TRUE(expansion.expand(xyz_draw(kTriangleFan, 3, numbered_vertices(5))));
  EXPECT_EQ(source_numbers(expansion), (std::vector<uint32_t>{1, 2, 0, 2, 3, 0, 3, 4, 0}));

  // The list yields six corners after the fan's nine; corners left from the fan would make the
  // result too long.
  const std::vector<XyzVertex> list = numbered_vertices(6);
  ASSERT_TRUE(expansion.expand(xyz_draw(kTriangleList, 2, list)));
  EXPECT_EQ(source_numbers(expansion), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(DrawGeometry, UserDrawsOfPointsAndLinesAreRefused) {
  const std::vector<XyzVertex> vertices = numbered_vertices(8);
  UserVertexExpansion expansion;
  // Fills the expansion first, so the empty result in the loop shows that a refused draw clears
  // the triangles of the one before it.
  ASSERT_TRUE(expansion.expand(xyz_draw(kTriangleList, 1, vertices)));
  for (uint32_t type : {kPointList, kLineList, kLineStrip, 0u, 7u}) {
    EXPECT_FALSE(expansion.expand(xyz_draw(type, 2, vertices))) << "type " << type;
    EXPECT_TRUE(expansion.triangles().empty());
  }
}

// Runs a vertex with all its declared fields through the expansion, then a bare position through
// the same object, to check both the copied values and the defaults.
TEST(DrawGeometry, UserVertexTakesEveryDeclaredFieldAndDefaultsTheRest) {
  RichVertex rich{};
  const float position[3] = {1.0f, -2.0f, 3.5f};
  const float normal[3] = {0.0f, 0.0f, -1.0f};
  std::memcpy(rich.position, position, sizeof(position));
  std::memcpy(rich.normal, normal, sizeof(normal));
  rich.diffuse = 0x80402010u;
  rich.specular = 0x01020304u;
  rich.set0[0] = 0.25f;
  rich.set0[1] = 0.75f;
  rich.set1[0] = 9.0f;
  rich.set2[0] = 4.0f;
  rich.set2[1] = 5.0f;
  rich.set2[2] = 6.0f;
  const std::vector<RichVertex> vertices(3, rich);

  UserDrawSource source;
  source.type = kTriangleList;
  source.primitives = 1;
  source.vertices = vertices.data();
  source.stride = sizeof(RichVertex);
  source.layout = decode_fvf_layout(kRichFvf);
  // The offsets decoded from the format are right for this struct only while both sizes agree, so
  // a mismatch stops the test before any vertex is read.
  ASSERT_EQ(source.layout.stride, sizeof(RichVertex));
  UserVertexExpansion expansion;
  ASSERT_TRUE(expansion.expand(source));
  ASSERT_EQ(expansion.triangles().size(), 3u);
  // Refers into the expansion's triangles, which the next expand rebuilds, so it isn't read after
  // that call.
  const Vertex& vertex = expansion.triangles()[0];
  EXPECT_EQ(vertex.position[0], 1.0f);
  EXPECT_EQ(vertex.position[1], -2.0f);
  EXPECT_EQ(vertex.position[2], 3.5f);
  EXPECT_EQ(vertex.position[3], 1.0f) << "untransformed positions get w = 1";
  EXPECT_EQ(vertex.normal[2], -1.0f);
  EXPECT_EQ(vertex.diffuse, 0x80402010u);
  EXPECT_EQ(vertex.specular, 0x01020304u);
  // Missing components are filled from (0, 0, 0, 1). Set 1 has one float and becomes (9, 0, 0, 1),
  // set 2 has three and keeps w = 1, and the five undeclared sets are all default.
  const float expected_sets[8][4] = {
      {0.25f, 0.75f, 0.0f, 1.0f}, {9.0f, 0.0f, 0.0f, 1.0f}, {4.0f, 5.0f, 6.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f},
      {0.0f, 0.0f, 0.0f, 1.0f},   {0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f},
  };
  for (int set = 0; set < 8; ++set) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(vertex.texcoords[set][c], expected_sets[set][c]) << set << "," << c;
  }

  // Without diffuse, specular and normal: white, zero and zero. Built where
  // the rich draw's vertices lay, it keeps nothing of theirs.
  const std::vector<XyzVertex> plain = numbered_vertices(3);
  ASSERT_TRUE(expansion.expand(xyz_draw(kTriangleList, 1, plain)));
  const Vertex& reused = expansion.triangles()[1];
  EXPECT_EQ(reused.diffuse, 0xFFFFFFFFu);
  EXPECT_EQ(reused.specular, 0u);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(reused.normal[c], 0.0f) << c;
  // Looks at sets 0 to 2 because the rich draw left other values than the defaults there.
  for (int set = 0; set < 3; ++set) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(reused.texcoords[set][c], c == 3 ? 1.0f : 0.0f) << set << "," << c;
  }
}

// A pre-transformed vertex needs a finite rhw above zero and finite coordinates. One bad vertex of
// the three is enough to refuse the whole draw.
TEST(DrawGeometry, UserVerticesWithPoisonedValuesAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float rhw;
    float x;
    bool accepted;
  };
  const Case kCases[] = {
      {"rhw 1", 1.0f, 0.0f, true},       {"rhw 0", 0.0f, 0.0f, false},     {"rhw -1", -1.0f, 0.0f, false},
      {"rhw nan", nan, 0.0f, false},     {"rhw inf", inf, 0.0f, false},    {"x inf", 1.0f, inf, false},
      {"x nan", 1.0f, nan, false},
  };
  UserVertexExpansion expansion;
  for (const Case& c : kCases) {
    std::vector<RhwVertex> vertices(3, RhwVertex{1.0f, 2.0f, 0.5f, 1.0f, 0xFF00FF00u});
    // The middle vertex is changed while its neighbours stay valid, so a check of the first vertex
    // alone would miss it.
    vertices[1].rhw = c.rhw;
    vertices[1].x = c.x;
    UserDrawSource source;
    source.type = kTriangleList;
    source.primitives = 1;
    source.vertices = vertices.data();
    source.stride = sizeof(RhwVertex);
    source.layout = decode_fvf_layout(kRhwFvf);
    EXPECT_EQ(expansion.expand(source), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(expansion.triangles()[1].position[3], 1.0f) << "RHW is kept";
    }
  }

  // All zeros is valid input: zero normals, colours and coordinates are accepted, so the refusals
  // below come from the single value changed each time. The type isn't set and stays at the
  // default of UserDrawSource.
  RichVertex rich{};
  std::vector<RichVertex> rich_vertices(3, rich);
  UserDrawSource source;
  source.primitives = 1;
  source.vertices = rich_vertices.data();
  source.stride = sizeof(RichVertex);
  source.layout = decode_fvf_layout(kRichFvf);
  ASSERT_TRUE(expansion.expand(source));
  rich_vertices[2].normal[1] = inf;
  EXPECT_FALSE(expansion.expand(source)) << "infinite normal";
  // Puts the normal right again, so that the NaN alone can cause the next refusal. It sits in the
  // last float of the vertex, the third component of set 2.
  rich_vertices[2].normal[1] = 0.0f;
  rich_vertices[0].set2[2] = nan;
  EXPECT_FALSE(expansion.expand(source)) << "NaN texture coordinate";
}

TEST(DrawGeometry, UserStrideMustHoldTheVertexAndStayBelow4097) {
  // Large enough for three vertices even at the refused stride of 4097, so no stride in the loop
  // could read past the end.
  std::vector<unsigned char> bytes(3 * 4097 + 16, 0);
  UserDrawSource source;
  source.primitives = 1;
  source.vertices = bytes.data();
  source.layout = decode_fvf_layout(kXyz);
  UserVertexExpansion expansion;
  // XYZ takes 12 bytes: 11 would make neighbouring vertices overlap, 12 is packed, and 4096 is the
  // largest stride accepted.
  for (auto [stride, accepted] : {std::pair{11u, false}, {12u, true}, {4096u, true}, {4097u, false}}) {
    source.stride = stride;
    EXPECT_EQ(expansion.expand(source), accepted) << "stride " << stride;
  }
  // Back to a valid stride, so that the null pointer is what gets refused.
  source.stride = 12;
  source.vertices = nullptr;
  EXPECT_FALSE(expansion.expand(source)) << "no vertex data";
  source.vertices = bytes.data();
  // Has neither the XYZ nor the XYZRHW bit, so the layout has no position to read.
  source.layout = decode_fvf_layout(0x001);
  EXPECT_FALSE(expansion.expand(source)) << "refused vertex format";
}

// Indices are absolute vertex numbers, not offsets from min_index: with a minimum of 10 and a
// count of 4, the values 10 to 13 are allowed and select those same vertices. The strip corners
// (0, 1, 2) and (1, 3, 2) are positions in the index array.
TEST(DrawGeometry, UserIndicesSelectSourceVerticesWithinTheDeclaredRange) {
  const std::vector<XyzVertex> vertices = numbered_vertices(16);
  const uint16_t indices16[] = {10, 11, 12, 13};
  const uint32_t indices32[] = {13, 12, 11, 10};
  UserDrawSource source = xyz_draw(kTriangleStrip, 2, vertices);
  source.min_index = 10;
  source.vertex_count = 4;
  UserVertexExpansion expansion;

  source.indices = indices16;
  source.index_format = kIndexFormat16;
  ASSERT_TRUE(expansion.expand(source));
  EXPECT_EQ(source_numbers(expansion), (std::vector<uint32_t>{10, 11, 12, 11, 13, 12}));

  source.indices = indices32;
  source.index_format = kIndexFormat32;
  ASSERT_TRUE(expansion.expand(source));
  EXPECT_EQ(source_numbers(expansion), (std::vector<uint32_t>{13, 12, 11, 12, 10, 11}));

  struct Case {
    const char* name;
    uint32_t min_index, vertex_count, format;
  };
  // The 32-bit indices 13 to 10 stay bound throughout. A minimum of 11 shuts out index 10, and the
  // range of three from 10 ends at 12 and shuts out 13.
  const Case kRefused[] = {
      {"index below min", 11, 3, kIndexFormat32},
      {"index at min + count", 10, 3, kIndexFormat32},
      {"empty vertex range", 10, 0, kIndexFormat32},
      {"not an index format", 10, 4, 80},
      {"min above the limit", kMaxUserVertex + 1, 4, kIndexFormat32},
      {"range past the limit", kMaxUserVertex - 3, 4, kIndexFormat32},
  };
  for (const Case& c : kRefused) {
    source.min_index = c.min_index;
    source.vertex_count = c.vertex_count;
    source.index_format = c.format;
    EXPECT_FALSE(expansion.expand(source)) << c.name;
  }
}

TEST(DrawGeometry, ResidentVertexRanges) {
  struct Case {
    uint64_t bytes;
    uint32_t vertex_size, stride, available;
  };
  // The last vertex needs its own size, not a full stride: with size 12 and stride 16, vertices
  // start at 0, 16 and 32, and the third ends exactly at byte 44. A zero stride gives no vertices
  // instead of a division by zero.
  constexpr Case kAvailable[] = {
      {0, 12, 12, 0}, {11, 12, 12, 0}, {12, 12, 12, 1}, {35, 12, 12, 2}, {36, 12, 12, 3},
      {44, 12, 16, 3}, {100, 12, 0, 0},
  };
  for (const Case& c : kAvailable) {
    EXPECT_EQ(available_vertices(c.bytes, c.vertex_size, c.stride), c.available) << c.bytes << "/" << c.stride;
  }
  EXPECT_TRUE(resident_vertex_range_fits(6, 0, 6));
  EXPECT_TRUE(resident_vertex_range_fits(6, 3, 3));
  EXPECT_FALSE(resident_vertex_range_fits(6, 4, 3));
  // The first vertex must lie inside the buffer even when the range is empty.
  EXPECT_FALSE(resident_vertex_range_fits(6, 6, 0));
  // In 32 bits 0xFFFFFFFF + 3 is 2, which would seem to fit into six vertices.
  EXPECT_FALSE(resident_vertex_range_fits(6, 0xFFFFFFFFu, 3)) << "no wrap-around";
}

TEST(DrawGeometry, ResidentIndexedRanges) {
  // Touches both limits exactly: base 2 + minimum 1 + count 7 = 10 available vertices, and start 6
  // + count 6 = 12 indices. Each change below can therefore break the draw by itself.
  ResidentIndexedDraw fits;
  fits.available_vertices = 10;
  fits.base_vertex = 2;
  fits.min_index = 1;
  fits.vertex_count = 7;
  fits.index_buffer_bytes = 24;  // 12 16-bit indices
  fits.index_format = kIndexFormat16;
  fits.start_index = 6;
  fits.index_count = 6;
  EXPECT_TRUE(resident_indexed_range_fits(fits));

  struct Case {
    const char* name;
    void (*change)(ResidentIndexedDraw&);
  };
  // A start at the end of either buffer is refused, even with no indices to read. As 32-bit values
  // the 24 bytes hold six indices, so a start of 6 is already past the end.
  const Case kRefused[] = {
      {"base at available", [](ResidentIndexedDraw& d) { d.base_vertex = 10; }},
      {"min at available - base", [](ResidentIndexedDraw& d) { d.min_index = 8; }},
      {"empty vertex range", [](ResidentIndexedDraw& d) { d.vertex_count = 0; }},
      {"vertex range past the buffer", [](ResidentIndexedDraw& d) { d.vertex_count = 8; }},
      {"indices past the buffer", [](ResidentIndexedDraw& d) { d.start_index = 7; }},
      {"start past the buffer", [](ResidentIndexedDraw& d) { d.start_index = 12, d.index_count = 0; }},
      {"32-bit indices halve the count", [](ResidentIndexedDraw& d) { d.index_format = kIndexFormat32; }},
  };
  for (const Case& c : kRefused) {
    // Starts from a fresh copy, so the changes don't add up from case to case.
    ResidentIndexedDraw draw = fits;
    c.change(draw);
    EXPECT_FALSE(resident_indexed_range_fits(draw)) << c.name;
  }

  // Takes the smallest and largest index used, then the declared minimum and count. Minimum 3 with
  // count 7 allows 3 to 9; 10 is the first value outside.
  EXPECT_TRUE(index_values_in_range(3, 9, 3, 7));
  EXPECT_FALSE(index_values_in_range(2, 9, 3, 7)) << "below min index";
  EXPECT_FALSE(index_values_in_range(3, 10, 3, 7)) << "at min index + vertex count";
}

// Range mode converts the span from the smallest to the largest vertex once and indexes into it;
// per-index mode converts one vertex for each corner. The plan takes the range when that means
// fewer vertices.
TEST(DrawGeometry, ProgrammableConversionChoosesRangeOrPerIndex) {
  ProgrammableConversionPlan plan;
  // A dense strip: its four vertices are converted once and indexed.
  const uint32_t dense[] = {40, 41, 42, 43};
  ASSERT_EQ(plan_programmable_conversion(kTriangleStrip, 2, dense, 4, 100, plan), ConversionPlanResult::Planned);
  EXPECT_TRUE(plan.range_mode);
  // Base 100 plus the smallest index 40. The plan's indices are counted from there, so 40 becomes
  // 0, and four conversions replace six.
  EXPECT_EQ(plan.first_vertex, 140u);
  EXPECT_EQ(plan.vertex_count, 4u);
  EXPECT_EQ(plan.indices, (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));

  // Sparse indices into a large buffer: one vertex per index, in order.
  const uint32_t sparse[] = {0, 50000, 7};
  ASSERT_EQ(plan_programmable_conversion(kTriangleList, 1, sparse, 3, 5, plan), ConversionPlanResult::Planned);
  EXPECT_FALSE(plan.range_mode);
  EXPECT_EQ(plan.vertex_count, 3u);
  EXPECT_EQ(plan.indices, (std::vector<uint32_t>{0, 50000, 7}));

  // Without indices a fan reads its own positions: range mode from the base.
  ASSERT_EQ(plan_programmable_conversion(kTriangleFan, 3, nullptr, 0, 9, plan), ConversionPlanResult::Planned);
  EXPECT_TRUE(plan.range_mode);
  EXPECT_EQ(plan.first_vertex, 9u);
  EXPECT_EQ(plan.vertex_count, 5u);
  EXPECT_EQ(plan.indices, (std::vector<uint32_t>{1, 2, 0, 2, 3, 0, 3, 4, 0}));

  // A list that uses each vertex once costs the same either way: per index.
  ASSERT_EQ(plan_programmable_conversion(kTriangleList, 2, nullptr, 0, 0, plan), ConversionPlanResult::Planned);
  EXPECT_FALSE(plan.range_mode);
  EXPECT_EQ(plan.vertex_count, 6u);
}

// Checks the limits on primitives and index counts, and that the sum of base and index is tested
// before it can overflow.
TEST(DrawGeometry, ProgrammableConversionBudgetAndRefusals) {
  ProgrammableConversionPlan plan;
  EXPECT_EQ(plan_programmable_conversion(kTriangleList, kMaxConvertedPrimitives, nullptr, 0, 0, plan),
            ConversionPlanResult::Planned);
  EXPECT_EQ(plan.indices.size(), 16383u);
  EXPECT_EQ(plan_programmable_conversion(kTriangleList, kMaxConvertedPrimitives + 1, nullptr, 0, 0, plan),
            ConversionPlanResult::OutsideBudget);
  // The call before filled the plan with 16383 indices; a refusal must empty it so that no caller
  // draws with old ones.
  EXPECT_TRUE(plan.indices.empty());
  EXPECT_EQ(plan_programmable_conversion(kTriangleList, 0, nullptr, 0, 0, plan), ConversionPlanResult::OutsideBudget);
  for (uint32_t type : {kPointList, kLineList, kLineStrip}) {
    EXPECT_EQ(plan_programmable_conversion(type, 1, nullptr, 0, 0, plan), ConversionPlanResult::OutsideBudget);
  }

  // One list triangle uses three indices. A fourth is refused as well, so the count must match
  // exactly.
  const uint32_t four[] = {0, 1, 2, 3};
  EXPECT_EQ(plan_programmable_conversion(kTriangleList, 1, four, 4, 0, plan),
            ConversionPlanResult::IndexCountMismatch);

  // base + largest must not wrap.
  const uint32_t high[] = {0xFFFFFFF0u, 0xFFFFFFF1u, 0xFFFFFFF2u, 0xFFFFFFF3u};
  EXPECT_EQ(plan_programmable_conversion(kTriangleStrip, 2, high, 4, 0x10, plan),
            ConversionPlanResult::TooManyVertices);
  // 0xC + 0xFFFFFFF3 = 0xFFFFFFFF, the last vertex number that fits in 32 bits. With a base of
  // 0x10 even the smallest index passes 2^32.
  EXPECT_EQ(plan_programmable_conversion(kTriangleStrip, 2, high, 4, 0xC, plan), ConversionPlanResult::Planned);
  EXPECT_EQ(plan.first_vertex, 0xFFFFFFFCu);
}

}  // namespace
}  // namespace vorla::vk
