/*
 * Maps the mode text and the switches to a verdict: a known mode decides alone, an unknown one
 * closes the gate and is flagged, and an empty one leaves the decision to the switches.
 */
#include "runtime/diagnostics/diagnostics_gate_rule.h"

namespace vorla {
namespace {

wchar_t fold_ascii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// Case is ignored for ASCII letters only: the names compared are ASCII.
bool equals_ignoring_case(std::wstring_view text, std::wstring_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (fold_ascii(text[i]) != fold_ascii(name[i])) return false;
  }
  return true;
}

}  // namespace

DiagnosticsGateVerdict evaluate_diagnostics_gate(const DiagnosticsGateSettings& settings) {
  // substr stops at the end of a shorter text; of a 40-character mode the first 31 are compared.
  const std::wstring_view mode = settings.mode.substr(0, kDiagnosticsModeLength);
  if (equals_ignoring_case(mode, L"Overlay") || equals_ignoring_case(mode, L"Diagnostics"))
    return {true, false};
  if (equals_ignoring_case(mode, L"None")) return {false, false};
  if (!mode.empty()) return {false, true};
  const bool any_switch = settings.overlay != 0 || settings.render_trace != 0 ||
                          settings.script_trace != 0 || settings.diagnostic_capture != 0;
  return {any_switch, false};
}

}  // namespace vorla
