// Normal repair of collected caster triangles. Source normals are kept
// across smooth surfaces; a triangle on a crease (a hard edge, a
// non-manifold edge, or a small face against a much larger one) takes its
// face normal, because a normal interpolated across a hard edge would pull
// the receiver correction into the neighbouring face.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "runtime/effects/sun/caster_geometry.h"

namespace vorla::vk::sun {
namespace {

constexpr double kCoplanarDot = 0.999999;
constexpr double kCreaseDot = 0.25881904510252074;  // cos 75 degrees
constexpr double kSharpDot = 0.8660254037844386;    // cos 30 degrees
// Compared between the summed areas of coplanar groups, not between single triangles, so how
// finely a flat surface is split does not matter.
constexpr double kAreaRatio = 4.0;
// About 0.8 degrees, the most by which two source normals may differ at a shared corner and still
// count as one.
constexpr double kParallelDot = 0.9999;

using Vector = std::array<double, 3>;

Vector to_vector(const float (&v)[3]) { return {v[0], v[1], v[2]}; }

// Disjoint sets of triangle indices. The larger root is always hung under the smaller, so a set's
// root is its lowest index and does not depend on join order; find shortens the path as it walks.
class UnionFind {
 public:
  explicit UnionFind(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }
  size_t find(size_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void join(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<size_t> parent_;
};

struct Face {
  Vector normal{};  // unit
  double area = 0.0;
  bool valid = false;
  bool creased = false;
  bool non_manifold = false;
};

// The endpoints are stored in sorted order, so two neighbours that walk the edge in opposite
// directions yield equal keys.
struct Edge {
  Float3 a{};
  Float3 b{};
  size_t triangle = 0;
};

bool point_less(const Float3& a, const Float3& b) { return a < b; }

// Exact float comparison: triangles are neighbours by position, not by index, so duplicated
// vertices still connect, while corners differing in the last bit do not.
bool same_edge(const Edge& x, const Edge& y) { return x.a == y.a && x.b == y.b; }

// Reading the first of the three vertices is enough, as each carries all corners of its triangle.
// The list must keep the three-per-triangle layout of collect_caster_triangles.
Float3 corner_position(const std::vector<CasterVertex>& list, size_t triangle, size_t corner) {
  const float(&p)[3] = list[3 * triangle].triangle_positions[corner];
  return {p[0], p[1], p[2]};
}

// Runs of equal edges: calls `visit` with the triangles sharing each edge.
template <typename Visit>
void for_each_shared_edge(const std::vector<Edge>& edges, Visit visit) {
  // Relies on sorted edges, or equal ones would fall into separate runs. Border edges arrive as
  // runs of one, so each visitor has to test the run length itself.
  for (size_t begin = 0; begin < edges.size();) {
    size_t end = begin + 1;
    while (end < edges.size() && same_edge(edges[begin], edges[end])) ++end;
    visit(begin, end);
    begin = end;
  }
}

bool parallel_normals(const Float3& a, const Float3& b) {
  const Vector x{a[0], a[1], a[2]};
  const Vector y{b[0], b[1], b[2]};
  const double xx = dot(x, x);
  const double yy = dot(y, y);
  // A zero normal is parallel to nothing. Scaling the threshold by both lengths spares normalizing
  // the inputs.
  if (!(xx > 1e-20) || !(yy > 1e-20)) return false;
  return dot(x, y) >= kParallelDot * std::sqrt(xx) * std::sqrt(yy);
}

}  // namespace

Float3 find_corner_normal(const std::vector<CasterVertex>& triangles, size_t triangle, const Float3& point) {
  for (size_t corner = 0; corner < 3; ++corner) {
    if (corner_position(triangles, triangle, corner) == point) {
      const float(&n)[3] = triangles[3 * triangle].triangle_normals[corner];
      return {n[0], n[1], n[2]};
    }
  }
  return {};
}

// Works in passes that depend on their order: face normals, sorted edges, coplanar groups, group
// areas, area creases, smooth sets, then the rewrite. Source normals are only read until the last
// pass, so no decision sees a normal that was already replaced.
void repair_caster_normals(std::vector<CasterVertex>& triangles) {
  const size_t count = triangles.size() / 3;
  std::vector<Face> faces(count);
  for (size_t t = 0; t < count; ++t) {
    const CasterVertex& v = triangles[3 * t];
    const Vector p0 = to_vector(v.triangle_positions[0]);
    const Vector p1 = to_vector(v.triangle_positions[1]);
    const Vector p2 = to_vector(v.triangle_positions[2]);
    const Vector e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const Vector e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const Vector n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    // The cross product is twice the area long. Corners (0,0,0), (3,0,0) and (0,4,0) give n = (0,
    // 0, 12), so the normal is (0, 0, 1) and the area 6.
    const double length = std::sqrt(dot(n, n));
    if (!std::isfinite(length) || !(length > 1e-20)) continue;
    faces[t] = Face{{n[0] / length, n[1] / length, n[2] / length}, 0.5 * length, true, false, false};
  }

  // Degenerate triangles have no normal to compare and join no group.
  std::vector<Edge> edges;
  edges.reserve(count * 3);
  for (size_t t = 0; t < count; ++t) {
    if (!faces[t].valid) continue;
    for (size_t j = 0; j < 3; ++j) {
      Float3 a = corner_position(triangles, t, j);
      Float3 b = corner_position(triangles, t, (j + 1) % 3);
      if (point_less(b, a)) std::swap(a, b);
      edges.push_back({a, b, t});
    }
  }
  // Brings equal edges together for for_each_shared_edge; the triangle index breaks ties so the
  // order is fully determined.
  std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) {
    if (x.a != y.a) return point_less(x.a, y.a);
    if (x.b != y.b) return point_less(x.b, y.b);
    return x.triangle < y.triangle;
  });

  UnionFind coplanar(count);
  for_each_shared_edge(edges, [&](size_t begin, size_t end) {
    // Exactly two triangles make an ordinary edge: nearly equal normals merge them, and 75 degrees
    // or more, opposed normals included, creases both. Three or more are non-manifold and crease
    // all of them. A border edge changes nothing.
    if (end - begin == 2) {
      Face& f = faces[edges[begin].triangle];
      Face& g = faces[edges[begin + 1].triangle];
      const double d = dot(f.normal, g.normal);
      if (d >= kCoplanarDot) coplanar.join(edges[begin].triangle, edges[begin + 1].triangle);
      if (d <= kCreaseDot) f.creased = g.creased = true;
    } else if (end - begin > 2) {
      for (size_t e = begin; e < end; ++e) {
        faces[edges[e].triangle].creased = true;
        faces[edges[e].triangle].non_manifold = true;
      }
    }
  });

  std::vector<double> group_area(count, 0.0);
  std::vector<char> group_creased(count, 0);
  std::vector<char> group_non_manifold(count, 0);
  // Areas are summed at the roots, so this has to wait until no more coplanar joins can move a
  // root.
  for (size_t t = 0; t < count; ++t) {
    if (faces[t].valid) group_area[coplanar.find(t)] += faces[t].area;
  }

  // A small face against a much larger one at a sharp angle is a crease
  // even below the crease angle.
  for_each_shared_edge(edges, [&](size_t begin, size_t end) {
    if (end - begin != 2) return;
    const size_t t = edges[begin].triangle;
    const size_t u = edges[begin + 1].triangle;
    const size_t g = coplanar.find(t);
    const size_t h = coplanar.find(u);
    // Neighbours less than 30 degrees apart are left alone whatever their sizes.
    if (g == h || dot(faces[t].normal, faces[u].normal) > kSharpDot) return;
    // The mark goes to the larger group: areas 8 and 2 mark the one with 8, since 8 >= 4 * 2.
    // Areas 6 and 2 mark neither.
    if (group_area[h] > 0.0 && group_area[g] >= kAreaRatio * group_area[h]) group_creased[g] = 1;
    if (group_area[g] > 0.0 && group_area[h] >= kAreaRatio * group_area[g]) group_creased[h] = 1;
  });

  // Joins coplanar groups, not triangles, into smooth surfaces. An edge qualifies when its faces
  // meet below the crease angle, neither group has 4 times the other's area, and the source
  // normals agree at both endpoints.
  UnionFind smooth(count);
  for_each_shared_edge(edges, [&](size_t begin, size_t end) {
    if (end - begin != 2) return;
    const Edge& edge = edges[begin];
    const size_t t = edge.triangle;
    const size_t u = edges[begin + 1].triangle;
    const size_t g = coplanar.find(t);
    const size_t h = coplanar.find(u);
    const double d = dot(faces[t].normal, faces[u].normal);
    if (g == h || !(d > kCreaseDot && d < kCoplanarDot)) return;
    if (!(group_area[g] > 0.0 && group_area[h] > 0.0 && group_area[g] < kAreaRatio * group_area[h] &&
          group_area[h] < kAreaRatio * group_area[g]))
      return;
    for (const Float3& point : {edge.a, edge.b}) {
      if (!parallel_normals(find_corner_normal(triangles, t, point), find_corner_normal(triangles, u, point))) return;
    }
    smooth.join(g, h);
  });

  std::vector<uint32_t> groups_in_smooth(count, 0);
  for (size_t t = 0; t < count; ++t) {
    // Only a group's root is counted, so a flat quad of two triangles adds one, not two.
    if (faces[t].valid && coplanar.find(t) == t) ++groups_in_smooth[smooth.find(t)];
  }
  // One creased or non-manifold triangle marks its whole coplanar group, so a flat surface is
  // rewritten as a unit or not at all.
  for (size_t t = 0; t < count; ++t) {
    if (!faces[t].valid) continue;
    const size_t g = coplanar.find(t);
    if (faces[t].creased) group_creased[g] = 1;
    if (faces[t].non_manifold) group_non_manifold[g] = 1;
  }

  // Of creased groups without a non-manifold edge, those in a smooth set of three or more keep
  // their source normals, while those in a set of one or two are flattened. Degenerate triangles
  // are passed over and keep what they had.
  for (size_t t = 0; t < count; ++t) {
    if (!faces[t].valid) continue;
    const size_t g = coplanar.find(t);
    if (group_creased[g] == 0) continue;
    // A crease inside a smooth surface of several faces keeps its source
    // normals; only a non-manifold edge overrides that.
    if (group_non_manifold[g] == 0 && groups_in_smooth[smooth.find(g)] > 2) continue;
    // Each of the three vertices holds its own copy of all three corner normals, so nine normals
    // are written; updating fewer would leave the copies in disagreement.
    for (size_t j = 0; j < 3; ++j) {
      CasterVertex& vertex = triangles[3 * t + j];
      for (auto& normal : vertex.triangle_normals) {
        for (size_t c = 0; c < 3; ++c) normal[c] = static_cast<float>(faces[t].normal[c]);
      }
    }
  }
}

}  // namespace vorla::vk::sun
