// Until the remastered HUD icons and scope are part of the runtime their draw
// states change no device state, so there is nothing to restore, and the
// icon configuration has nothing to install (so no refusal to report).

#include "runtime/artwork/device/hud_draw_states.h"

namespace vorla::artwork {

HudIconDrawBinding::HudIconDrawBinding(IDirect3DDevice8* device) : device_(device) {}
HudIconDrawBinding::~HudIconDrawBinding() = default;

HudScopeDrawState::HudScopeDrawState(IDirect3DDevice8* device) : device_(device) {}
HudScopeDrawState::~HudScopeDrawState() = default;
void HudScopeDrawState::draw_soft_shadow(HRESULT) {}

void reset_hud_icons() {}

bool configure_remastered_hud(IDirect3DDevice8*) { return false; }

}  // namespace vorla::artwork
