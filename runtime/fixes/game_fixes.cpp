// The fixes not yet part of the runtime: no installer has anything to
// install (so none has a refusal to report), every per-frame step has
// nothing to drive and the counters stay at zero.

#include "runtime/fixes/game_fixes.h"

namespace vorla::fixes {

void install_letterbox_removal() {}
void ensure_ai_recovery() {}
void install_game_keyboard() {}
void ensure_raw_mouse() {}

bool install_menu_pacing(IDirect3DDevice8*) { return false; }
void end_menu_pacing_present() {}
void reset_menu_pacing() {}
bool current_menu_render_hook(ModeRenderRoutine&, void*&) { return false; }
bool set_comic_render_callback(ComicRenderCallback) { return false; }

void install_world_aspect(uint32_t, uint32_t, uint32_t) {}
WorldAspectStatus world_aspect_status() { return {}; }

void update_animation_fix(HWND) {}

void log_ai_recovery_totals() {}
void log_letterbox_removal() {}
void update_world_aspect_status() {}

bool is_game_keyboard_hooked(const void*) { return false; }

}  // namespace vorla::fixes
