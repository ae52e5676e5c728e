#pragma once
// The remastered HUD and fonts as the device proxy sees them: scoped draw
// states built around each draw (each one's end restores the device state it
// changed), the installers run at device creation and after Reset, and the
// per-frame and reset steps.
//
// The font atlases, their installer and their draw state are the game
// fonts' (runtime/artwork/fonts/game_fonts.h); the rest is a placeholder for
// now: those draw states change nothing and those installers install
// nothing (see hud_draw_states.cpp).

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

#include "runtime/artwork/fonts/game_fonts.h"

namespace vorla::artwork {

class HudIconDrawBinding {
 public:
  explicit HudIconDrawBinding(IDirect3DDevice8* device);
  ~HudIconDrawBinding();
  HudIconDrawBinding(const HudIconDrawBinding&) = delete;
  HudIconDrawBinding& operator=(const HudIconDrawBinding&) = delete;

 private:
  IDirect3DDevice8* device_;
};

class HudScopeDrawState {
 public:
  explicit HudScopeDrawState(IDirect3DDevice8* device);
  ~HudScopeDrawState();
  HudScopeDrawState(const HudScopeDrawState&) = delete;
  HudScopeDrawState& operator=(const HudScopeDrawState&) = delete;

  // After the game's draw, with its result.
  void draw_soft_shadow(HRESULT draw_result);

 private:
  IDirect3DDevice8* device_;
};

void end_hud_frame();
void reset_hud_state();
void reset_hud_icons();

// Device-creation installers for a back buffer of this size; false when
// refused (each refusal is logged).
bool install_hud_aspect(uint32_t width, uint32_t height);
bool configure_remastered_hud(IDirect3DDevice8* device);

}  // namespace vorla::artwork
