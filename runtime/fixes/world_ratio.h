#pragma once
// The world on wide screens: the game builds its 3D views for a 4:3
// picture; on a wider back buffer this fix widens the horizontal field of
// view of the level cameras and of the views derived from them (sky,
// portals, mirrors) by (3 × width) / (4 × height), leaving the vertical
// framing, the authored field of view and the camera transforms as the game
// computes them. Six hooks in the engine and object modules, installed in
// one all-or-nothing code transaction; counters the device proxy reads.

#include <cstdint>

#include "runtime/core/game_abi.h"

namespace vorla::fixes {

// What the device proxy reads after each Present.
struct WorldRatioStatus {
  uint32_t matched = 0;            // level-camera validations corrected
  uint32_t other = 0;              // validations of cameras that are not level cameras
  uint32_t invalid = 0;            // values left as the game computed them
  float horizontal_scale = 1.0f;   // 1 until the first resolution
  uint8_t installed = 0;
  uint32_t cone = 0;
  uint32_t rectangle = 0;
};

// Installs the hooks (once per process) for a back buffer of this size, or
// when installed only follows the size; false when refused (logged).
bool install_world_ratio(uint32_t width, uint32_t height, uint32_t enabled);
// At every Present: the status lines, each once per resolution.
void update_world_ratio_status();
void snapshot_world_ratio_status(WorldRatioStatus& status);

// One hooked site: its address and hook as game words, the bytes it must
// hold, its length (5 or 6) and the branch written there (E9 jump, E8 call).
struct CodePatchSite {
  uint32_t site;
  uint32_t hook;
  uint8_t expected[12];
  uint32_t length;
  uint8_t opcode;
  uint8_t reserved[3];
};
static_assert(sizeof(CodePatchSite) == 28);

// Writes every site or none (logged); true once the code is patched.
bool apply_code_transaction(const CodePatchSite* sites, uint32_t count);

// Whether the camera member (the object at 0x84 of a camera) belongs to the
// game's level camera class or a class deriving from it at displacement 0.
bool is_level_camera(uint32_t member);

// The corrections the jump stubs call (cdecl): the camera member and the
// addresses of its horizontal and vertical tangents, as game words.
void world_validate_correction(uint32_t member, uint32_t horizontal, uint32_t vertical);
void world_cone_correction(uint32_t member, uint32_t horizontal, uint32_t vertical);
void world_rectangle_correction(uint32_t member, uint32_t horizontal, uint32_t vertical);

// The game's routines the call sites called, and the hooks in their place:
// the mirror bounds (five stack arguments) and texture projection (three),
// the first argument pointing to the float the hook corrects afterwards.
using GameMirrorBounds = uint32_t(VORLA_GAME_THISCALL*)(void* self, float* value, uint32_t a2, uint32_t a3,
                                                         uint32_t a4, uint32_t a5);
using GameTextureProjection = uint32_t(VORLA_GAME_THISCALL*)(void* self, float* value, uint32_t a2, uint32_t a3);
// The world-sphere renderer's entry (three stack arguments).
using GameWorldSphereRender = uint32_t(VORLA_GAME_THISCALL*)(void* renderer, uint32_t a1, uint32_t a2,
                                                              uint32_t a3);
// The engine's camera walk: the first camera member, then the next ones.
using GameCameraWalk = uint32_t (*)();

uint32_t VORLA_GAME_THISCALL world_mirror_bounds_hook(void* self, float* value, uint32_t a2, uint32_t a3,
                                                       uint32_t a4, uint32_t a5);
uint32_t VORLA_GAME_THISCALL world_texture_projection_hook(void* self, float* value, uint32_t a2, uint32_t a3);
uint32_t VORLA_GAME_THISCALL world_sphere_hook(void* renderer, uint32_t a1, uint32_t a2, uint32_t a3);

}  // namespace vorla::fixes
