// Until the remastered HUD and fonts are part of the runtime the draw states
// change no device state, so there is nothing to restore, and no installer
// has anything to install (so none has a refusal to report).

#include "runtime/artwork/device/hud_draw_states.h"

namespace vorla::artwork {

HudIconDrawBinding::HudIconDrawBinding(IDirect3DDevice8* device) : device_(device) {}
HudIconDrawBinding::~HudIconDrawBinding() = default;

HudScopeDrawState::HudScopeDrawState(IDirect3DDevice8* device) : device_(device) {}
HudScopeDrawState::~HudScopeDrawState() = default;
void HudScopeDrawState::draw_soft_shadow(HRESULT) {}

void end_hud_frame() {}
void reset_hud_state() {}
void reset_hud_icons() {}

bool install_hud_aspect(uint32_t, uint32_t) { return false; }
bool configure_remastered_hud(IDirect3DDevice8*) { return false; }

}  // namespace vorla::artwork
