#pragma once
// The remastered HUD and fonts as the device proxy sees them: scoped draw
// states built around each draw (each one's end restores the device state it
// changed), the installers run at device creation and after Reset, and the
// per-frame and reset steps.
//
// The font atlases, their installer and their draw state are the game
// fonts' (runtime/artwork/fonts/game_fonts.h); the HUD aspect hooks, the
// frame summary and the reset are the HUD's (runtime/artwork/hud/hud_hooks.h),
// the icon and scope draw states and the icon configuration its artwork's
// (runtime/artwork/hud/hud_artwork.h).

#include "runtime/artwork/fonts/game_fonts.h"
#include "runtime/artwork/hud/hud_artwork.h"
#include "runtime/artwork/hud/hud_hooks.h"
