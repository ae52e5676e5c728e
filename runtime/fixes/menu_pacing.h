#pragma once
// Menu and comic page screens capped to one frame per refresh period of the
// monitor the device presents on. The wait runs on the presentation thread
// inside two render boundaries of the game: its import of the menu modes'
// render, and the table slot of the mode render routine that draws the
// comic pages (which also carries the comic page render callback).
// Gameplay pacing is not touched.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

#include "runtime/core/game_abi.h"

namespace vorla::fixes {

// Binds the cap to the calling thread and the device's monitor and installs
// the boundaries (once per process); false when refused (logged). Called
// after device creation and after every successful Reset.
bool install_menu_pacing(IDirect3DDevice8* device);
// After the inner Present: the next frame may wait again.
void end_menu_pacing_present();
// At the device's final release and before Reset: the cap lets go of the
// device until the next binding (the timer stays).
void reset_menu_pacing();

// The game's menu render (a member without arguments) and its mode render
// routine (a member without arguments answering a word).
using GameMenuRender = void(VORLA_GAME_THISCALL*)(void* mode);
using GameModeRender = uint32_t(VORLA_GAME_THISCALL*)(void* mode);
// Renders a comic page in place of the game's routine, which it may call.
using ComicPageRenderCallback = uint32_t (*)(void* mode, GameModeRender game_render);

// The comic boundary's game routine and table slot: true only on the
// boundary's owner thread while the slot still holds the boundary.
bool current_menu_render_hook(void** routine, void** slot);
// Registers the comic page render callback under the same conditions; a
// second, different callback is refused.
bool set_comic_render_callback(ComicPageRenderCallback callback);

// The boundaries and the pacing step they call (1: carry on, 0: the cap is
// off after a timer failure).
void VORLA_GAME_THISCALL menu_render_boundary(void* mode);
uint32_t VORLA_GAME_THISCALL comic_render_boundary(void* mode);
uint8_t pace_menu_render();

}  // namespace vorla::fixes
