#pragma once
// The comic and menu page hooks: on a 16:9 canvas the game's comic pages
// are measured once per page and laid out at their own aspect, the game's
// 2D sprites and text are moved for the duration of each draw (a native
// geometry layer), and the comic page controls, drawn moved, get the mouse
// point mapped back before the game's own hit test runs.
//
// Installed once per process on the game thread, from the HUD aspect hooks;
// every entry point answers for the game thread only. The compositor reads
// the layout and suspends or resets it.

#include <cstdint>

#include "runtime/artwork/pages/comic_layout.h"
#include "runtime/core/game_abi.h"
#include "runtime/core/hooks/module_digest.h"

namespace vorla::artwork {

// The game's mode render routine (a member function without arguments).
using ComicRenderEntry = uint32_t(VORLA_GAME_THISCALL*)(void* mode);
// The game's control hit test: is the point (two floats) on the control?
using ComicHitTest = uint8_t(VORLA_GAME_THISCALL*)(void* control, const float* point);

inline constexpr uint32_t kMaxComicControls = 16;

// The controls layout with the controls it was measured from (4-byte game
// addresses).
struct ComicControls {
  ComicControlsLayout layout;
  uint32_t controls[kMaxComicControls] = {};
  uint32_t count = 0;
};

// A game object's logical place as the game set it, kept across one draw.
struct NativeGeometrySave {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  uint8_t applied = 0;
};

// At each device creation and successful Reset once the HUD aspect hooks
// are in place: follows the canvas and the setting, and installs the hooks
// the first time the game's engine and driver are loaded.
void install_comic_hooks(uint32_t backbuffer_width, uint32_t backbuffer_height, bool hud_aspect_installed);

// The installation proper, for verified engine and driver modules.
bool patch_comic_page_code(ModuleHandle engine, ModuleHandle driver);

// Renders the mode's page with its measured layout in force; answers what
// the game's routine answers.
uint32_t render_comic_page(void* mode, ComicRenderEntry game_render);

// Measures the mode's current page, or keeps its cached layout.
void commit_comic_page_layout(void* mode);
// The layout of a page in front of the current page camera; the identity
// layout when anything about it does not hold.
ComicPageLayout compute_comic_page_layout(void* page);
// The page controls' layout under a page whose bottom is `page_bottom`.
bool collect_comic_controls(void* mode, float page_bottom, ComicControls& working);
// The mode's current page, or null.
void* current_comic_page(void* mode);

// Moves a game sprite or text object for one draw; false (and the object
// untouched) when no layer applies. The restore puts back what was saved.
bool apply_native_geometry_layer(void* object, bool text, NativeGeometrySave& save);
void restore_native_geometry_layer(void* object, bool text, const NativeGeometrySave& save);

// Stands at the game's hit test: maps the point of a moved control back to
// the control's native place, then runs the game's test.
uint8_t VORLA_GAME_THISCALL map_comic_control_point(void* control, const float* point);

// Enabled, 16:9, not suspended and on the game thread.
bool comic_layout_active();
// The page's layout while one renders with the hooks active; else identity.
ComicPageLayout current_comic_layout();
void suspend_comic_layout();
// Clears the suspension, the layouts and everything logged per page.
void reset_comic_page_layout();

}  // namespace vorla::artwork
