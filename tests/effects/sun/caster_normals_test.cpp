/*
 * Checks when repair_caster_normals replaces a triangle's source normals with its face normal and
 * when it leaves them alone. Each repair test describes triangles as corners, expands them into
 * the vertex layout the repair works on, repairs that list in place and reads the normals back.
 * The last test covers find_corner_normal, which looks a normal up by corner position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/effects/sun/caster_geometry.h"

namespace vorla::vk::sun {
namespace {

struct Corner {
  Float3 position;
  Float3 normal;
};

// A triangle list of the given corners, each triangle carrying its corners'
// source normals as collect_caster_triangles would.
std::vector<CasterVertex> triangles(const std::vector<std::array<Corner, 3>>& list) {
  std::vector<CasterVertex> out;
  for (const auto& corners : list) {
    for (size_t j = 0; j < 3; ++j) {
      CasterVertex v;
      for (size_t c = 0; c < 3; ++c) {
        v.position[c] = corners[j].position[c];
        // Every vertex holds the data of all three corners, so each triangle's normals are stored
        // three times.
        for (size_t t = 0; t < 3; ++t) {
          v.triangle_positions[t][c] = corners[t].position[c];
          v.triangle_normals[t][c] = corners[t].normal[c];
        }
      }
      v.barycentric[j] = 1.0f;
      out.push_back(v);
    }
  }
  return out;
}

Float3 normal_of(const std::vector<CasterVertex>& list, size_t triangle, size_t corner) {
  // Reads the copy held by the triangle's middle vertex; the other two copies are not looked at.
  const float(&n)[3] = list[3 * triangle + 1].triangle_normals[corner];
  return {n[0], n[1], n[2]};
}

// Unit length (0.36 + 0.64 = 1) but along no axis, so a kept source normal cannot be mistaken for
// the face normal of a floor or wall.
const Float3 kTilted{0.6f, 0.0f, 0.8f};

// The corners lie on one line, so the cross product of the edges is zero and there is no face
// normal to fall back on.
TEST(SunCasterNormals, ZeroAreaTriangleKeepsItsSourceNormals) {
  std::vector<CasterVertex> list = triangles({{{{{0, 0, 0}, kTilted}, {{1, 0, 0}, kTilted}, {{2, 0, 0}, kTilted}}}});
  repair_caster_normals(list);
  EXPECT_EQ(normal_of(list, 0, 0), kTilted);
  EXPECT_EQ(normal_of(list, 0, 2), kTilted);
}

TEST(SunCasterNormals, RightAngleCreaseTakesFaceNormals) {
  // Two coplanar triangles of the floor (z = 0) and a wall (x = 1) meeting
  // the second along the edge (1,0,0)-(1,1,0); every source normal tilted.
  std::vector<CasterVertex> list = triangles({
      {{{{0, 0, 0}, kTilted}, {{1, 0, 0}, kTilted}, {{0, 1, 0}, kTilted}}},
      {{{{1, 0, 0}, kTilted}, {{1, 1, 0}, kTilted}, {{0, 1, 0}, kTilted}}},
      {{{{1, 0, 0}, kTilted}, {{1, 0, 1}, kTilted}, {{1, 1, 0}, kTilted}}},
  });
  repair_caster_normals(list);
  // The first floor triangle touches the wall only at the corner (1,0,0), not along an edge, yet
  // it must end with the floor normal as well. The absolute value accepts either facing.
  for (size_t t = 0; t < 2; ++t) {
    for (size_t j = 0; j < 3; ++j) {
      const Float3 n = normal_of(list, t, j);
      EXPECT_NEAR(std::fabs(n[2]), 1.0f, 1e-6) << t;
      EXPECT_NEAR(n[0], 0.0f, 1e-6) << t;
    }
  }
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(std::fabs(normal_of(list, 2, j)[0]), 1.0f, 1e-6);
  }
}

TEST(SunCasterNormals, SmoothCurvedStripKeepsMatchingSourceNormals) {
  // A cylinder section bent 10 degrees per quad, source normals pointing
  // radially: no edge is a crease.
  std::vector<std::array<Corner, 3>> list;
  const double step = 10.0 * 3.14159265358979 / 180.0;
  for (int i = 0; i < 6; ++i) {
    const double a0 = i * step;
    const double a1 = (i + 1) * step;
    const Float3 n0{float(std::sin(a0)), 0.0f, float(std::cos(a0))};
    const Float3 n1{float(std::sin(a1)), 0.0f, float(std::cos(a1))};
    const Float3 p00{n0[0] * 5, 0.0f, n0[2] * 5};
    const Float3 p01{n0[0] * 5, 3.0f, n0[2] * 5};
    const Float3 p10{n1[0] * 5, 0.0f, n1[2] * 5};
    const Float3 p11{n1[0] * 5, 3.0f, n1[2] * 5};
    list.push_back({{{p00, n0}, {p10, n1}, {p01, n0}}});
    list.push_back({{{p10, n1}, {p11, n1}, {p01, n0}}});
  }
  std::vector<CasterVertex> repaired = triangles(list);
  // The repair works in place, so a copy is needed to compare against. The comparison is exact
  // because untouched normals must not even be renormalised. Each flat face is only 5 degrees from
  // its corner normals.
  const std::vector<CasterVertex> before = repaired;
  repair_caster_normals(repaired);
  for (size_t i = 0; i < repaired.size(); ++i) {
    for (size_t j = 0; j < 3; ++j) {
      for (size_t c = 0; c < 3; ++c) EXPECT_EQ(repaired[i].triangle_normals[j][c], before[i].triangle_normals[j][c]);
    }
  }
}

TEST(SunCasterNormals, EdgeOfThreeTrianglesIsNonManifold) {
  // Three fins on one edge at 0, 100 and 200 degrees around it.
  std::vector<CasterVertex> list = triangles({
      {{{{0, 0, 0}, kTilted}, {{0, 1, 0}, kTilted}, {{1, 0, 0}, kTilted}}},
      {{{{0, 0, 0}, kTilted}, {{0, 1, 0}, kTilted}, {{-0.17f, 0, 0.98f}, kTilted}}},
      {{{{0, 0, 0}, kTilted}, {{0, 1, 0}, kTilted}, {{-0.94f, 0, -0.34f}, kTilted}}},
  });
  repair_caster_normals(list);
  for (size_t t = 0; t < 3; ++t) EXPECT_NEAR(normal_of(list, t, 0)[1], 0.0f, 1e-6);
  // The first fin lies in the z = 0 plane, so its face normal is along z; the tilted source would
  // give 0.8 here.
  EXPECT_NEAR(std::fabs(normal_of(list, 0, 0)[2]), 1.0f, 1e-6);
}

TEST(SunCasterNormals, CornerNormalIsFoundByExactPosition) {
  const std::vector<CasterVertex> list =
      triangles({{{{{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, 1}}}}});
  EXPECT_EQ(find_corner_normal(list, 0, {1, 0, 0}), (Float3{0, 1, 0}));
  // A corner off by 0.0001 is no match, and no match is reported as a zero vector.
  EXPECT_EQ(find_corner_normal(list, 0, {1, 0, 0.0001f}), (Float3{0, 0, 0}));
}

}  // namespace
}  // namespace vorla::vk::sun
