/*
 * Drives the input probe from one call per frame. A step first settles whether the probe is
 * wanted, then waits for the input module to load, checks its digest and resolves its exports;
 * from then on it samples at most every 250 ms until ten minutes after set-up. The phase moves
 * from waiting to running to ended, or straight to ended when the module is refused, and the test
 * reset is what takes it back.
 */
#include "runtime/diagnostics/input_probe_runner.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "runtime/core/hooks/module_digest.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/diagnostics/diagnostics_gate.h"
#include "runtime/diagnostics/diagnostics_testing.h"
#include "runtime/diagnostics/input_probe_rules.h"
#include "runtime/diagnostics/input_probe_sampler.h"

namespace vorla {
namespace {

// The export names are in decorated form and must match the module's export table exactly, since
// GetProcAddress compares them character by character.
constexpr InputProbeModuleDescription kGameInputModule = {
    L"X_Inputmfc.dll",
    "196dd65447d6614c7ede82fb6f4bf902712df1dbfe15df2589d99247dd69c27c",
    "?s_pKeyboard@X_Input@@0PAVX_InputDeviceKeyboard@@A",
    "?s_bApplicationActive@X_Input@@0_NA",
    "?sm_hWnd@X_InputDevice@@1PAUHWND__@@A",
    "??_7X_InputDeviceKeyboard@@6B@",
};

std::atomic<const InputProbeModuleDescription*> g_module{&kGameInputModule};

uint64_t system_ticks() { return GetTickCount64(); }
std::atomic<uint64_t (*)()> g_clock{&system_ticks};

enum class Phase { WaitingForModule, Running, Ended };

// Everything but the once-only decision lives on the game thread.
class InputProbe {
 public:
  void step() {
    if (!wanted()) return;
    // Checked every frame: with Info logging off nothing is set up or sampled, but once the probe
    // runs its ten minutes keep passing.
    if (!log_level_enabled(LogLevel::Info) || phase_ == Phase::Ended) return;
    if (phase_ == Phase::WaitingForModule && !set_up()) return;
    const uint64_t now = g_clock.load()();
    if (now - start_ >= kInputProbeDurationMs) {
      log_message(LogLevel::Info, "Input probe finished: samples=%u", samples_);
      phase_ = Phase::Ended;
      return;
    }
    // An attempt at 1000 ms blocks those up to 1249 ms; the next may come at 1250 ms.
    if (last_attempt_ && now - *last_attempt_ < kInputProbeIntervalMs) return;
    // Noted before sampling, so an attempt that yields no sample also waits out the interval.
    last_attempt_ = now;
    InputProbeSample sample;
    if (take_input_probe_sample(exports_, sample)) {
      // Counted before the logging test, which expects the first sample to be number 1, and before
      // log_sample, which prints the counter.
      ++samples_;
      if (input_probe_sample_is_logged(samples_, previous_ ? &*previous_ : nullptr, sample))
        log_sample(sample);
      // Kept even when it was not logged, so the next sample is compared with its direct
      // predecessor.
      previous_ = sample;
    } else if (!last_waiting_line_ || now - *last_waiting_line_ >= kInputProbeWaitingLogMs) {
      last_waiting_line_ = now;
      log_message(LogLevel::Info, "Input probe waiting: reason=%s",
                  sample.reason != nullptr ? sample.reason : "unknown");
    }
  }

  // Puts back the decision and the sampling state; a module or clock set by a test stays in place.
  void forget() {
    const std::lock_guard<std::mutex> lock(deciding_);
    decision_.store(kUndecided);
    phase_ = Phase::WaitingForModule;
    exports_ = InputProbeExports{};
    start_ = 0;
    samples_ = 0;
    last_attempt_.reset();
    last_waiting_line_.reset();
    previous_.reset();
  }

 private:
  enum : uint8_t { kUndecided = 0, kNotWanted = 1, kWanted = 2 };

  bool wanted() {
    uint8_t decision = decision_.load(std::memory_order_acquire);
    if (decision == kUndecided) {
      const std::lock_guard<std::mutex> lock(deciding_);
      decision = decision_.load(std::memory_order_acquire);
      if (decision == kUndecided) {
        // The probe's own switch is read after the gate has opened; a closed gate rules the probe
        // out whatever the switch says.
        const bool wanted =
            diagnostics_enabled() && read_setting_int(L"Diagnostics", L"InputProbe", 0) != 0;
        decision = wanted ? kWanted : kNotWanted;
        decision_.store(decision, std::memory_order_release);
      }
    }
    return decision == kWanted;
  }

  // False while the module is not loaded (tried again next frame) and when
  // the probe refused it (ended).
  bool set_up() {
    const InputProbeModuleDescription& module = *g_module.load();
    const HMODULE handle = GetModuleHandleW(module.module_name);
    if (handle == nullptr) return false;
    if (!module_file_digest_equals(handle, module.digest)) {
      log_message(LogLevel::Error, "Input probe refused: unsupported game input module hash");
      // Ending here keeps the digest from being computed again on each following frame.
      phase_ = Phase::Ended;
      return false;
    }
    const auto resolve = [&](const char* name) -> const void* {
      return reinterpret_cast<const void*>(GetProcAddress(handle, name));
    };
    InputProbeExports exports;
    exports.keyboard_slot = resolve(module.keyboard_export);
    exports.active_flag = resolve(module.active_export);
    exports.window_slot = resolve(module.window_export);
    exports.keyboard_table = resolve(module.keyboard_table_export);
    if (!exports.keyboard_slot || !exports.active_flag || !exports.window_slot ||
        !exports.keyboard_table) {
      log_message(LogLevel::Error, "Input probe refused: required game exports absent");
      phase_ = Phase::Ended;
      return false;
    }
    // Stored once all four exports are found, so a running probe never holds a partial set.
    exports_ = exports;
    start_ = g_clock.load()();
    phase_ = Phase::Running;
    log_message(LogLevel::Info,
                "Input probe enabled: foreground game thread only; interval_ms=250 "
                "duration_ms=600000 key_bits=W,A,S,D,Space,Esc; no acquisition or "
                "buffered-event consumption");
    return true;
  }

  void log_sample(const InputProbeSample& sample) const {
    log_message(LogLevel::Info,
                "Input probe: sample=%u active=%d GetDeviceState=0x%08lx windows=0x%x "
                "cached=0x%x device=0x%x interface=%p method=%p",
                samples_, static_cast<int>(sample.active),
                static_cast<unsigned long>(static_cast<uint32_t>(sample.result)),
                sample.windows_bits, sample.cached_bits, sample.device_bits, sample.device,
                sample.method);
  }

  std::atomic<uint8_t> decision_{kUndecided};
  std::mutex deciding_;
  Phase phase_ = Phase::WaitingForModule;
  InputProbeExports exports_;
  uint64_t start_ = 0;
  uint32_t samples_ = 0;
  std::optional<uint64_t> last_attempt_;
  std::optional<uint64_t> last_waiting_line_;
  std::optional<InputProbeSample> previous_;
};

InputProbe& probe() {
  static InputProbe instance;
  return instance;
}

}  // namespace

void input_probe_step() { probe().step(); }

#if defined(VORLA_TEST_SEAMS)
void forget_input_probe_for_testing() { probe().forget(); }

void set_input_probe_module_for_testing(const InputProbeModuleDescription* description) {
  g_module.store(description != nullptr ? description : &kGameInputModule);
}

void set_input_probe_clock_for_testing(uint64_t (*clock)()) {
  g_clock.store(clock != nullptr ? clock : &system_ticks);
}
#endif

}  // namespace vorla
