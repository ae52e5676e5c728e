#pragma once
// Test seams of the world ratio fix. Compiled into test builds only.

#include "runtime/fixes/world_ratio.h"

namespace vorla::fixes {

// Not installed: nothing recorded, counted, cached or logged.
void forget_world_ratio_for_testing();

// The game's routines the hooks call, in place of the i686 code the
// installation bound; a null entry uses the bound one.
struct WorldRatioRoutines {
  GameCameraWalk first_camera;
  GameCameraWalk next_camera;
  GameMirrorBounds mirror_bounds;
  GameTextureProjection texture_projection;
  GameWorldSphereRender world_sphere;
};
void set_world_ratio_routines_for_testing(const WorldRatioRoutines& routines);

// The camera a world-sphere render is under way for (0 outside one).
uint32_t world_sphere_camera_for_testing();
// The counters of the derived views.
struct WorldRatioCounters {
  uint32_t sky;
  uint32_t bounds;
  uint32_t projection;
};
WorldRatioCounters world_ratio_counters_for_testing();

}  // namespace vorla::fixes
