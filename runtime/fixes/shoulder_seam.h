#pragma once
// The seam of the shoot-dodge shoulder correction in KF2MFC.dll: the call
// of the game's palette function is rewritten to reach
// on_palette_publication, which lets the game fill the skinning palette
// and then corrects the player's arm entries before the game uses them.

#include <cstdint>

#include "runtime/core/game_abi.h"
#include "runtime/core/hooks/module_digest.h"
#include "runtime/fixes/shoulder_palette.h"

namespace vorla::fixes {

// The character functions the correction calls (bound by the binding from
// X_GameObjectsMFC.dll): the properties' shoot-dodge flag and the aim setup.
using ShootDodgingFunction = uint8_t(VORLA_GAME_THISCALL*)(const void* properties);
using AimSetupFunction = void*(VORLA_GAME_THISCALL*)(const void* character);

struct ShoulderActorFunctions {
  ShootDodgingFunction is_shoot_dodging;
  AimSetupFunction aim_setup;
};

// The game's palette function and the KF2MFC.dll exports the correction calls.
using PaletteFunction = void(VORLA_GAME_THISCALL*)(void* vertex_animation);
using SkeletonFunction = void*(VORLA_GAME_THISCALL*)(const void* vertex_animation);
using TotalMeshesFunction = uint32_t(VORLA_GAME_THISCALL*)(const void* skeleton);
using MeshFunction = void*(VORLA_GAME_THISCALL*)(const void* skeleton, uint32_t index);
using SkinDataFunction = void*(VORLA_GAME_THISCALL*)(const void* vertex_animation);
using BoneWeightedFunction = uint8_t(VORLA_GAME_THISCALL*)(const void* skin, const char* bone);

// Checks e2mfc.dll's build and KF2MFC.dll's bytes, pins e2mfc.dll and
// rewrites the call; false leaves the game's code as it was.
bool install_palette_seam(ModuleHandle kf2_module, const ShoulderActorFunctions& functions, uint32_t owner_thread);

// The rewritten call's target: thiscall on the vertex animation, no arguments.
void VORLA_GAME_THISCALL on_palette_publication(void* vertex_animation);

// From the character hooks on the owner thread.
void note_player_actor(void* character);
// Once per Present on the owner thread, with the frame's tick count.
void advance_shoulder_frame(uint32_t frame_number, uint64_t now_ms);

// For the animation trace: the correction's samples go to `callback` until
// the deadline (null stops them), and the counters so far.
void arm_skin_sampling(SkinSampleCallback callback, uint64_t deadline_ms);
ShoulderCounters snapshot_shoulder_counters();

}  // namespace vorla::fixes
