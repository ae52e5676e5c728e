#pragma once
// A scripted world of boxes and floors that answers the game's collision
// query as the AI movement recovery uses it: a body segment hits when it
// passes through a box; a vertical floor segment hits the highest floor
// under it between its ends, with that floor's height and normal.

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/fixes/route_geometry.h"

namespace vorla::fixes::testing_world {

struct Box {
  Vector3 min;
  Vector3 max;
};

// A level rectangle at height y; `normal_y` is the normal it reports.
struct Floor {
  float min_x, max_x, min_z, max_z, y;
  float normal_y = 1.0f;
};

class ScriptedWorld {
 public:
  std::vector<Box> boxes;
  std::vector<Floor> floors;
  std::vector<std::pair<Vector3, Vector3>> body_segments;  // every body test asked
  size_t floor_tests = 0;

  // A floor of 40 m by 40 m at height 0 around the origin.
  static ScriptedWorld open_ground() {
    ScriptedWorld world;
    world.floors.push_back({-20.0f, 20.0f, -20.0f, 20.0f, 0.0f});
    return world;
  }

  bool body_hit(const Vector3& a, const Vector3& b) {
    body_segments.emplace_back(a, b);
    return std::any_of(boxes.begin(), boxes.end(), [&](const Box& box) { return crosses(box, a, b); });
  }

  bool floor_hit(const Vector3& top, const Vector3& bottom, Vector3& hit, Vector3& normal) {
    ++floor_tests;
    const Floor* best = nullptr;
    for (const Floor& floor : floors) {
      if (top.x < floor.min_x || top.x > floor.max_x || top.z < floor.min_z || top.z > floor.max_z) continue;
      if (floor.y > top.y || floor.y < bottom.y) continue;
      if (!best || floor.y > best->y) best = &floor;
    }
    if (!best) return false;
    hit = {top.x, best->y, top.z};
    const float side = std::sqrt(std::max(0.0f, 1.0f - best->normal_y * best->normal_y));
    normal = {side, best->normal_y, 0.0f};
    return true;
  }

 private:
  // The segment meets the box (slab test).
  static bool crosses(const Box& box, const Vector3& a, const Vector3& b) {
    float enter = 0.0f;
    float leave = 1.0f;
    const float from[3] = {a.x, a.y, a.z};
    const float to[3] = {b.x, b.y, b.z};
    const float low[3] = {box.min.x, box.min.y, box.min.z};
    const float high[3] = {box.max.x, box.max.y, box.max.z};
    for (int axis = 0; axis < 3; ++axis) {
      const float d = to[axis] - from[axis];
      if (std::fabs(d) < 1e-9f) {
        if (from[axis] < low[axis] || from[axis] > high[axis]) return false;
        continue;
      }
      float t0 = (low[axis] - from[axis]) / d;
      float t1 = (high[axis] - from[axis]) / d;
      if (t0 > t1) std::swap(t0, t1);
      enter = std::max(enter, t0);
      leave = std::min(leave, t1);
      if (enter > leave) return false;
    }
    return true;
  }
};

}  // namespace vorla::fixes::testing_world
