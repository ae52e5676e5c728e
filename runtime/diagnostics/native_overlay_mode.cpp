#include "runtime/diagnostics/native_overlay_mode.h"

#include "runtime/diagnostics/diagnostics_gate_rule.h"

namespace vorla {

NativeOverlayMode native_overlay_mode(std::wstring_view mode, int overlay_switch) {
  // The shared gate decides which texts are known and what an empty mode
  // falls back to; with only the Overlay switch given, its fallback is ours.
  DiagnosticsGateSettings settings;
  settings.mode = mode;
  settings.overlay = overlay_switch;
  const DiagnosticsGateVerdict gate = evaluate_diagnostics_gate(settings);
  if (gate.unknown_mode) return NativeOverlayMode::Unknown;
  const std::wstring_view known = mode.substr(0, kDiagnosticsModeLength);
  if (known.empty()) return gate.open ? NativeOverlayMode::On : NativeOverlayMode::Off;
  constexpr std::wstring_view kOverlay = L"overlay";
  if (known.size() != kOverlay.size()) return NativeOverlayMode::Off;
  for (size_t i = 0; i < known.size(); ++i) {
    const wchar_t c = known[i];
    const wchar_t folded = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    if (folded != kOverlay[i]) return NativeOverlayMode::Off;
  }
  return NativeOverlayMode::On;
}

}  // namespace vorla
