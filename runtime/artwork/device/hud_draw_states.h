#pragma once
// The remastered HUD and fonts as the device proxy sees them: scoped draw
// states built around each draw (each one's end restores the device state it
// changed), the installers run at device creation and after Reset, and the
// per-frame and reset steps.
//
// The font atlases, their installer and their draw state are the game
// fonts' (runtime/artwork/fonts/game_fonts.h); the HUD aspect hooks, the
// frame summary and the reset are the HUD's (runtime/artwork/hud/hud_hooks.h).
// The icon and scope draw states are placeholders for now: they change
// nothing, and the icon configuration installs nothing (see
// hud_draw_states.cpp).

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

#include "runtime/artwork/fonts/game_fonts.h"
#include "runtime/artwork/hud/hud_hooks.h"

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

void reset_hud_icons();

// At device creation; false when refused (each refusal is logged).
bool configure_remastered_hud(IDirect3DDevice8* device);

}  // namespace vorla::artwork
