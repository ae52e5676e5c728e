#pragma once
// The rule that opens or closes the diagnostic UI, the hotkeys and the
// probes, from the Diagnostics.Mode text and the older per-feature switches.
// Plain data in, verdict out: the callers read the settings and log.

#include <cstddef>
#include <string_view>

namespace vorla {

struct DiagnosticsGateSettings {
  std::wstring_view mode;  // [Diagnostics] Mode, as read
  int overlay = 0;             // [Diagnostics] Overlay
  int render_trace = 0;        // [Diagnostics] RenderTrace
  int script_trace = 0;        // [Diagnostics] ScriptTrace
  int diagnostic_capture = 0;  // [Audio] DiagnosticCapture
};

struct DiagnosticsGateVerdict {
  bool open = false;
  bool unknown_mode = false;  // the caller logs the unknown-mode error
};

// The mode is read through a 32-character buffer, so at most this many
// characters of it take part.
inline constexpr size_t kDiagnosticsModeLength = 31;

DiagnosticsGateVerdict evaluate_diagnostics_gate(const DiagnosticsGateSettings& settings);

inline constexpr char kUnknownDiagnosticsModeMessage[] =
    "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys";

}  // namespace vorla
