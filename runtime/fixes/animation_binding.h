#pragma once
// The shoot-dodge shoulders' binding into the game's character code: the
// configuration, the owner thread, the identity of the game's modules, the
// game functions bound by name, the two import-slot hooks on the
// character's aim and weapon updates in maxpayne2.exe, the palette seam,
// the animation trace's file and captures, and the per-frame driver that
// the device proxy's Present calls.

#include <cstdint>

#include "runtime/core/game_abi.h"

struct HWND__;

namespace vorla::fixes {

// Every Present, before the inner device's: binds once (the first call),
// then advances the frame on the owner thread.
void update_animation_fix(HWND__* device_window);

// The game's character updates the hooks replace through their import slots.
using Update2DAimingFunction = void(VORLA_GAME_THISCALL*)(void* character, const float* aim);
using UpdateWeaponsFunction = void(VORLA_GAME_THISCALL*)(void* character, const void* time_update, const float* aim);

// The game's character and skeleton functions the animation trace calls.
// Bone names come back as the game's string objects.
using CharacterPartFunction = void*(VORLA_GAME_THISCALL*)(const void* character);
using BoneOffsetFunction = void(VORLA_GAME_THISCALL*)(const void* character, const char* bone, float* world);
using PropertyNumberFunction = int32_t(VORLA_GAME_THISCALL*)(const void* properties);
using PropertyFlagFunction = uint8_t(VORLA_GAME_THISCALL*)(const void* properties);
using PropertyRatioFunction = float(VORLA_GAME_THISCALL*)(const void* properties);
using BoneNameFunction = const void*(VORLA_GAME_THISCALL*)(const void* skeleton);
using BoneCountFunction = int32_t(VORLA_GAME_THISCALL*)(const void* skeleton);
using IndexedBoneNameFunction = const void*(VORLA_GAME_THISCALL*)(const void* skeleton, int32_t index);

// One bone family of the skeleton: 0 one-handed (right hand), 1 two-handed.
struct BoneFamilyFunctions {
  BoneNameFunction gun_bone;
  BoneNameFunction aiming_pivot;
  BoneCountFunction upper_body_count;
  IndexedBoneNameFunction upper_body_bone;
};

struct AnimationGameFunctions {
  CharacterPartFunction shared_skeleton;  // getSharedDBSkeleton
  CharacterPartFunction aim_setup;        // getAimSetupObject
  BoneOffsetFunction bone_offset;
  PropertyNumberFunction current_weapon;
  PropertyFlagFunction is_shoot_dodging;
  PropertyFlagFunction uses_two_handed_bones;
  PropertyRatioFunction shoot_dodging_ratio;
  PropertyRatioFunction shoot_dodge_facing;
  BoneFamilyFunctions families[2];
};

void VORLA_GAME_THISCALL on_update_2d_aiming(void* character, const float* aim);
void VORLA_GAME_THISCALL on_update_weapons(void* character, const void* time_update, const float* aim);

}  // namespace vorla::fixes
