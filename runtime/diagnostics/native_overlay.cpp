// This build has no diagnostic overlay to draw: the native overlay stays
// disabled, so the game's back buffer is never touched.

#include "runtime/diagnostics/native_overlay.h"

namespace vorla {

void read_diagnostics_mode(NativeOverlay& overlay) {
  overlay.enabled = 0;
  overlay.disabled_until_reset = 0;
  overlay.presents = 0;
}
void draw_native_overlay(NativeOverlay&, IDirect3DDevice8*, bool, bool) {}
void note_native_present(NativeOverlay&, HRESULT) {}
void reset_native_overlay(NativeOverlay& overlay) {
  overlay.disabled_until_reset = 0;
  overlay.presents = 0;
}

}  // namespace vorla
