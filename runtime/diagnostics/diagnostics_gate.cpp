/*
 * Reads the mode text and the switches, hands them to the pure rule and caches the verdict in one
 * atomic byte that goes from undecided to open or closed. Once it is decided, callers need just
 * the acquire load; the mutex serves those that arrive before that.
 */
#include "runtime/diagnostics/diagnostics_gate.h"

#include <atomic>
#include <mutex>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/diagnostics/diagnostics_gate_rule.h"
#include "runtime/diagnostics/diagnostics_testing.h"

namespace vorla {
namespace {

enum : uint8_t { kUndecided = 0, kClosed = 1, kOpen = 2 };

std::atomic<uint8_t> g_decision{kUndecided};
std::mutex g_deciding;

}  // namespace

bool diagnostics_gate_from_settings() {
  const std::wstring mode = read_setting_string(L"Diagnostics", L"Mode", L"");
  DiagnosticsGateSettings settings;
  // The settings hold a view, so the string it points into has to live until the rule has been
  // evaluated.
  settings.mode = mode;
  settings.overlay = read_setting_int(L"Diagnostics", L"Overlay", 0);
  settings.render_trace = read_setting_int(L"Diagnostics", L"RenderTrace", 0);
  settings.script_trace = read_setting_int(L"Diagnostics", L"ScriptTrace", 0);
  settings.diagnostic_capture = read_setting_int(L"Audio", L"DiagnosticCapture", 0);
  const DiagnosticsGateVerdict verdict = evaluate_diagnostics_gate(settings);
  if (verdict.unknown_mode) log_message(LogLevel::Error, "%s", kUnknownDiagnosticsModeMessage);
  return verdict.open;
}

bool diagnostics_enabled() {
  uint8_t decision = g_decision.load(std::memory_order_acquire);
  if (decision == kUndecided) {
    // Serialised so that the settings are read, and the error logged, once.
    const std::lock_guard<std::mutex> lock(g_deciding);
    // Another thread may have decided while this one waited for the lock.
    decision = g_decision.load(std::memory_order_acquire);
    if (decision == kUndecided) {
      decision = diagnostics_gate_from_settings() ? kOpen : kClosed;
      g_decision.store(decision, std::memory_order_release);
    }
  }
  return decision == kOpen;
}

#if defined(VORLA_TEST_SEAMS)
void forget_diagnostics_gate_for_testing() {
  const std::lock_guard<std::mutex> lock(g_deciding);
  g_decision.store(kUndecided, std::memory_order_release);
}
#endif

}  // namespace vorla
