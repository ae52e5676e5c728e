#pragma once
// The game module fixes as the device proxy sees them: installers it calls
// at device creation and after Reset, and the per-frame steps of Present.
// Every installer checks the game's modules itself, installs at most once
// per process and is safe to call every frame.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

#include "runtime/fixes/ai_recovery.h"
#include "runtime/fixes/animation_binding.h"
#include "runtime/fixes/character_step.h"
#include "runtime/fixes/game_keyboard.h"
#include "runtime/fixes/letterbox_removal.h"
#include "runtime/fixes/menu_pacing.h"
#include "runtime/fixes/ragdoll_collisions.h"
#include "runtime/fixes/raw_mouse.h"
#include "runtime/fixes/world_ratio.h"
