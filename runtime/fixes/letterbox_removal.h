#pragma once
// Cutscenes without black bars: the game paints two bars over the picture by
// two clears through the engine's screen clear, called from one proven spot
// of the executable. The executable's import of that clear is swapped for a
// hook that skips exactly those two clears and forwards every other one, so
// the camera and the subtitles stay as the game draws them. On while
// [Visuals] DisableCutsceneLetterbox is nonzero, in the game's process.

#include <cstdint>

#include "runtime/core/game_abi.h"

namespace vorla::fixes {

// One attempt per process: true once installed; false when the flag is off
// or the attempt was made before (its refusal was logged then).
bool install_letterbox_removal();

// Once per process, the first time a bar clear was skipped.
void log_letterbox_removal();

// The engine's screen clear: a member of the driver taking the rectangle
// (left, top, right, bottom as signed 32-bit), the clearing mode and the
// colour (its first word 0xFF000000 for opaque black).
using GameClearScreen = void(VORLA_GAME_THISCALL*)(void* driver, const void* rect, uint32_t mode,
                                                    const void* colour);

void VORLA_GAME_THISCALL letterbox_clear_hook(void* driver, const void* rect, uint32_t mode, const void* colour);

}  // namespace vorla::fixes
