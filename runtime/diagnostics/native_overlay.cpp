// Until the diagnostic overlay is part of the runtime the native overlay
// stays disabled: it reads no setting, draws nothing and never touches the
// game's back buffer.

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
