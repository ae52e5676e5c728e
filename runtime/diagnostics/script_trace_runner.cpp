/*
 * Decides whether a script trace is wanted, hooks it into the loaded game modules, services it
 * once a frame and takes it out again. The start step reads the settings once, then tries to
 * install on each call until the modules are loaded, and ends in an installed or a refused state.
 * The tick step does nothing until the installation is complete; after that it counts frames,
 * watches for the marker key and reports at intervals, and unhooks when the session has ended. One
 * mutex guards these steps, while the hooks share their data with them through
 * script_trace_context().
 */
#include "runtime/diagnostics/script_trace_runner.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "runtime/core/hooks/module_digest.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/core/trace/trace_session.h"
#include "runtime/diagnostics/diagnostics_gate.h"
#include "runtime/diagnostics/script_trace_context.h"
#include "runtime/diagnostics/script_trace_modules.h"
#include "runtime/diagnostics/script_trace_rules.h"
#include "runtime/diagnostics/script_trace_testing.h"

namespace vorla {
namespace {

// Each library is paired with the digest its file must match before an export of it is looked up.
// The decorated names go to GetProcAddress as they stand, so one changed character makes a lookup
// fail. The null stands in the executable's place: GetModuleHandleW answers null with the module
// that started the process.
constexpr ScriptTraceModules kGameModules = {
    {L"X_MessageMFC.dll", "0cb2b59eec07c6fec01e5390f2a06977c8bfd733005eca87218477baec2649de"},
    {L"X_GameObjectsMFC.dll",
     "98823044e9ba0e9dfd61c0008c1831a2372cfccd7a287314cc93e50b30ae2628"},
    {L"X_LevelRuntimeMFC.dll",
     "42565f3579eaf1f2d592cd4b60db9257d1bb1cc5d9f6de17d4a57545c14252b3"},
    {L"X_BasicModesMFC.dll", "7812180685d6cc1821b94c71739226ecd461052e2c204e46b824b486bdaf6895"},
    nullptr,
    "?sm_pMQVPostedMessages@X_MessageQueue@@0PAVX_MessageQueueVerbose@@A",
    "?sm_pMQVSentMessages@X_MessageQueue@@0PAVX_MessageQueueVerbose@@A",
    "?sm_pMQVWarnings@X_MessageQueue@@0PAVX_MessageQueueVerbose@@A",
    "?sm_rnlMessageQueue@X_MessageQueue@@2V?$R_ReusableNodeList@PAVX_Message@@V?$R_DLList@"
    "PAVX_Message@@@@@@A",
    "?sm_vecVerboseFilters@X_MessageQueue@@0V?$vector@HV?$R_Allocator@H@@@std@@A",
    "?sm_iReferenceCount@X_MessageLock@@0HA",
    "?setSentMessagesObject@X_MessageQueue@@SIXPAVX_MessageQueueVerbose@@@Z",
    "?clearSentMessagesObject@X_MessageQueue@@SIXXZ",
    "?setWarningsObject@X_MessageQueue@@SIXPAVX_MessageQueueVerbose@@@Z",
    "?clearWarningsObject@X_MessageQueue@@SIXXZ",
    "?getName@X_LevelRuntimeObjectBase@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_"
    "Allocator@D@@@std@@XZ",
    "?sendMessages@X_FSMComposite@@QAEXXZ",
    "?sendFSMCommand@X_LevelRuntimeFSM@@QAE_NABV?$basic_string@DU?$char_traits@D@std@@V?$R_"
    "Allocator@D@@@std@@@Z",
};

// Indexed like sink_slots in try_install, so "delivered" at index 1 labels the sent-messages
// pointer. Both orders must change together.
constexpr const char* kSinkNames[kScriptSinkCount] = {"posted", "delivered", "native_warning"};

// Loaded once at the top of an installation attempt, so a new description counts from the next
// attempt and leaves installed hooks as they are.
std::atomic<const ScriptTraceModules*> g_modules{&kGameModules};

uint64_t system_ticks() { return GetTickCount64(); }
std::atomic<uint64_t (*)()> g_clock{&system_ticks};
// Zero means no override, in which case the configured MiB cap applies.
std::atomic<uint64_t> g_cap_bytes_override{0};
std::atomic<void (*)()> g_before_hooks{nullptr};

// The first start leads from Undecided to NotWanted or Waiting. Waiting lasts while a module is
// not loaded and ends in Installed or Refused. Installed turns into Refused when the session
// reports an error, and forget() is the way back to Undecided.
enum class Phase : uint8_t { Undecided, NotWanted, Waiting, Installed, Refused };

void* resolve(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

// With FROM_ADDRESS the name parameter is read as an address inside the module, hence the cast.
// PIN keeps that module loaded until the process ends, so there is no matching release.
bool pin_module_of(const void* address) {
  HMODULE pinned = nullptr;
  return GetModuleHandleExW(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
             static_cast<LPCWSTR>(address), &pinned) != 0;
}

// Exchanging null for null leaves the slot's value as it was and returns it. This makes it an
// atomic read of a pointer that the game may change at the same moment.
void* exported_pointer(void** slot) {
  return InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(slot), nullptr,
                                           nullptr);
}

// Swaps only while the slot still holds `expected`, and tells whether it did. Installation and
// removal both rely on this to leave alone a pointer that somebody else has put there.
bool exchange_pointer(void** slot, void* expected, void* replacement) {
  return InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(slot), replacement,
                                           expected) == expected;
}

// The private methods take no lock themselves and expect mutex_ to be held by start, tick or
// forget. The phase is atomic so that calls with nothing to do can return before locking.
class ScriptTrace {
 public:
  void start() {
    // Settled phases leave without the mutex. Undecided and Waiting are looked at again under the
    // lock, because another thread may have moved the phase in between.
    const Phase phase = phase_.load(std::memory_order_acquire);
    if (phase == Phase::NotWanted || phase == Phase::Installed || phase == Phase::Refused)
      return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // The settings are read in this phase alone, so changing them later has no effect until
    // forget().
    if (phase_.load() == Phase::Undecided) {
      const bool wanted =
          diagnostics_enabled() && read_setting_int(L"Diagnostics", L"ScriptTrace", 0) != 0;
      phase_.store(wanted ? Phase::Waiting : Phase::NotWanted);
    }
    // Runs in the same call as a positive decision. When a module is still missing the phase stays
    // Waiting and the next start tries again.
    if (phase_.load() == Phase::Waiting) try_install();
  }

  void tick() {
    if (phase_.load(std::memory_order_acquire) != Phase::Installed) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    ScriptTraceContext& context = script_trace_context();
    TraceSession* session = context.session.load();
    // Checked again under the lock, since forget() may have removed everything after the first
    // look.
    if (phase_.load() != Phase::Installed || session == nullptr) return;
    // fetch_add returns the old value, so adding one gives this frame's own number: from a counter
    // of 0 the first tick is frame 1.
    const uint64_t frame = context.frame.fetch_add(1) + 1;
    mark_reproduction(*session, frame);
    const uint64_t now = g_clock.load()();
    // What follows runs at most once a period, so a session that has ended is noticed at the next
    // report and not in the next frame.
    if (now - last_status_ms_ < kScriptStatusPeriodMs) return;
    last_status_ms_ = now;
    // Reporting comes before the removal so that the session's error is still logged: once the
    // phase is Refused, tick returns at its first line.
    report_status(*session);
    if (session->error() != 0) {
      // The capture ended (file cap or write failure): the game gets its
      // own functions back; what was written stays.
      remove_all();
      // Refused, not Waiting, so that a later start does not install again. The closed session
      // object stays alive because the context still points to it.
      phase_.store(Phase::Refused);
    }
  }

  void forget() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Must come first: remove_all needs each sink's downstream pointer to restore the game's own,
    // and those pointers are cleared below.
    if (phase_.load() == Phase::Installed) remove_all();
    ScriptTraceContext& context = script_trace_context();
    // Cleared before the reset frees the object, so the context is not left with a dangling
    // pointer.
    context.session.store(nullptr);
    session_.reset();
    for (ScriptSink& sink : context.sinks) sink.downstream.store(nullptr);
    context.inspection_errors.store(0);
    context.foreign_thread_snapshots.store(0);
    context.frame.store(0);
    context.cache.clear();
    last_status_ms_ = 0;
    f8_was_down_ = false;
    lost_sinks_ = 0;
    reported_error_ = 0;
    reported_dropped_ = 0;
    phase_.store(Phase::Undecided);
  }

 private:
  // A null message adds no log line, as for the session failures, which log their error code
  // before calling. Refused is final until forget().
  void refuse(const char* message) {
    if (message != nullptr) log_message(LogLevel::Error, "%s", message);
    phase_.store(Phase::Refused);
  }

  // Everything up to the before_hooks call looks up, checks and opens; no import slot or sink
  // pointer has changed by then, so a refusal has nothing to undo. From there on, each failure
  // first takes back the swaps already made.
  void try_install() {
    const ScriptTraceModules& modules = *g_modules.load();
    // GetModuleHandleW finds modules that are already loaded and adds no reference, so asking
    // loads nothing. The pins further down do the holding.
    const HMODULE message = GetModuleHandleW(modules.message.name);
    const HMODULE objects = GetModuleHandleW(modules.game_objects.name);
    const HMODULE level = GetModuleHandleW(modules.level_runtime.name);
    const HMODULE console = GetModuleHandleW(modules.basic_modes.name);
    const HMODULE executable = GetModuleHandleW(modules.executable);
    // This is no refusal: the phase remains Waiting. The digests below are thus computed only once
    // all five handles exist, not on every waiting call.
    if (!message || !objects || !level || !console || !executable) return;
    if (!module_file_digest_equals(message, modules.message.digest) ||
        !module_file_digest_equals(objects, modules.game_objects.digest) ||
        !module_file_digest_equals(level, modules.level_runtime.digest) ||
        !module_file_digest_equals(console, modules.basic_modes.digest)) {
      refuse("Script trace refused: original message/FSM module identity mismatch");
      return;
    }

    ScriptTraceContext& context = script_trace_context();
    void* const sink_slots[kScriptSinkCount] = {resolve(message, modules.posted_sink),
                                                resolve(message, modules.sent_sink),
                                                resolve(message, modules.warnings_sink)};
    struct PatchSource {
      HMODULE importer;
      HMODULE exporter;
      const char* name;
    };
    // The order must follow ScriptPatchIndex, because the loop below casts the index to choose the
    // hook. The executable's calls into the game objects are patched for the first two, the
    // console's calls into the message module for the other four.
    const PatchSource sources[kScriptPatchCount] = {
        {executable, objects, modules.send_messages},
        {executable, objects, modules.send_fsm_command},
        {console, message, modules.set_sent},
        {console, message, modules.clear_sent},
        {console, message, modules.set_warnings},
        {console, message, modules.clear_warnings},
    };
    ImportPatch patches[kScriptPatchCount] = {};
    bool complete = true;
    // The loop runs through even after a miss, and `complete` collects the result. An export that
    // does not resolve gives a null slot, so it counts as incomplete too.
    for (uint32_t i = 0; i < kScriptPatchCount; ++i) {
      void* const function = resolve(sources[i].exporter, sources[i].name);
      void** const slot =
          function ? find_unique_import_slot(sources[i].importer, sources[i].name, function)
                   : nullptr;
      patches[i] = {slot, function, script_trace_hook(static_cast<ScriptPatchIndex>(i))};
      complete &= slot != nullptr;
    }
    // This function is called, not patched, so its address is enough and no import slot is looked
    // for.
    void* const get_name = resolve(level, modules.get_name);
    for (void* slot : sink_slots) complete &= slot != nullptr;
    if (!complete || get_name == nullptr) {
      refuse(
          "Script trace refused: native sinks, console registrations or unique script imports "
          "unavailable");
      return;
    }
    // Each sink is filled in completely here because its own address later goes into the game's
    // pointer, and the game may call through it from that moment.
    for (uint32_t i = 0; i < kScriptSinkCount; ++i) {
      ScriptSink& sink = context.sinks[i];
      sink.table = script_sink_table();
      sink.name = kSinkNames[i];
      sink.slot = static_cast<void**>(sink_slots[i]);
      // What the slot holds now is both what the later swap expects to find and what removal puts
      // back.
      sink.downstream.store(exported_pointer(sink.slot));
    }
    for (uint32_t i = 0; i < kScriptPatchCount; ++i) context.patches[i] = patches[i];
    context.get_name = reinterpret_cast<GameGetName>(get_name);
    context.pending_list = resolve(message, modules.pending_list);
    context.verbose_filters = resolve(message, modules.verbose_filters);
    context.lock_depth = resolve(message, modules.lock_depth);

    // The hooks point into this library and call into the game's modules:
    // none of them may leave while a hook can run.
    if (!pin_module_of(reinterpret_cast<const void*>(&script_trace_start_step)) ||
        !pin_module_of(message) || !pin_module_of(objects) || !pin_module_of(console)) {
      refuse(nullptr);
      return;
    }

    const std::wstring folder = diagnostics_output_directory();
    if (folder.empty()) {
      refuse("Script trace refused: no diagnostics directory configured");
      return;
    }
    wchar_t file_name[96];
    // The process id and the tick count keep the names of separate captures apart. The longest
    // result is 18 + 10 + 1 + 20 + 6 = 55 characters, well within the 96 of the buffer.
    std::swprintf(file_name, 96, L"VORLA-ScriptTrace-%lu-%llu.jsonl",
                  static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long long>(GetTickCount64()));
    // No separator is added between the two parts, so the folder string must end in one.
    const std::wstring path = folder + file_name;
    // The cast comes before the clamp, so a setting of -1 reaches the clamp as 4294967295.
    const uint32_t cap_mib = clamp_script_trace_cap_mib(static_cast<uint32_t>(
        read_setting_int(L"Diagnostics", L"ScriptTraceMaxMiB", kDefaultScriptTraceMaxMiB)));
    const uint32_t snapshot_ms = clamp_script_snapshot_interval_ms(static_cast<uint32_t>(
        read_setting_int(L"Diagnostics", L"ScriptSnapshotMs", kDefaultScriptSnapshotMs)));
    const uint64_t cap_override = g_cap_bytes_override.load();
    // Widened to 64 bits before the shift: 64 MiB gives 67108864 bytes, and 4096 MiB gives
    // 4294967296, which 32 bits could not hold.
    const uint64_t cap_bytes =
        cap_override != 0 ? cap_override : static_cast<uint64_t>(cap_mib) << 20;

    // With nothrow a failed allocation ends in a refusal instead of an exception passing through
    // the caller. The 8 logged below is the Windows code for too little memory.
    std::unique_ptr<TraceSession> session(new (std::nothrow) TraceSession());
    if (!session) {
      log_message(LogLevel::Error, "Script trace file initialization failed: %lu", 8ul);
      refuse(nullptr);
      return;
    }
    if (!session->open(path.c_str(), cap_bytes)) {
      log_message(LogLevel::Error, "Script trace file initialization failed: %lu",
                  static_cast<unsigned long>(session->error()));
      refuse(nullptr);
      return;
    }
    // Session, interval, clock and thread are all in place before the first hook, because a hook
    // may run as soon as its slot is swapped.
    session_ = std::move(session);
    context.session.store(session_.get());
    context.snapshot_interval_ms = snapshot_ms;
    context.clock.store(g_clock.load());
    // The thread that installs becomes the trace thread. The marker key later works only while the
    // foreground window belongs to this thread, so the start step has to run on the thread that
    // owns the game's window.
    context.trace_thread = GetCurrentThreadId();
    if (void (*const before_hooks)() = g_before_hooks.load()) before_hooks();

    for (uint32_t i = 0; i < kScriptPatchCount; ++i) {
      // On a failure the inner loop starts one below the failing index: if patch 3 fails, patches
      // 2, 1 and 0 are reverted. Wrapping the unsigned index past 0 does no harm, as the function
      // returns right after.
      if (patch_import(context.patches[i], true)) continue;
      while (i-- > 0) patch_import(context.patches[i], false);
      // Hooks may have run: the session object stays for them, closed.
      session_->close();
      refuse("Script trace import ownership changed; installation rolled back");
      return;
    }
    for (uint32_t i = 0; i < kScriptSinkCount; ++i) {
      ScriptSink& sink = context.sinks[i];
      // Succeeds only if the pointer is still the one saved as downstream. Otherwise the sinks
      // before this one are restored, then the patches, which is the reverse of the installation.
      if (exchange_pointer(sink.slot, sink.downstream.load(), &sink)) continue;
      while (i-- > 0) {
        ScriptSink& installed = context.sinks[i];
        exchange_pointer(installed.slot, &installed, installed.downstream.load());
      }
      remove_patches();
      session_->close();
      refuse("Script trace sink ownership changed; installation rolled back");
      return;
    }

    // Starts the first period now, so the first regular report comes one full period later; the
    // opening coverage and queue records are written here for that reason.
    last_status_ms_ = context.clock.load()();
    context.installed.store(true);
    phase_.store(Phase::Installed);
    append_script_record("coverage", kScriptCoverageText);
    append_script_queue_status();
    log_message(LogLevel::Info,
                "Script trace enabled: file=%ls cap_mib=%u snapshot_ms=%u; native callbacks "
                "forwarded; F8 adds marker; gameplay timing unchanged",
                path.c_str(), cap_mib, snapshot_ms);
  }

  void remove_patches() {
    ScriptTraceContext& context = script_trace_context();
    // The decrement sits in the condition so that an unsigned index visits the last patch down to
    // 0 and then stops.
    for (uint32_t i = kScriptPatchCount; i-- > 0;) patch_import(context.patches[i], false);
  }

  // Undoes the installation backwards: the flag, the sinks, the patches and then the session. A
  // sink pointer that somebody has replaced stays as it is, because the exchange no longer finds
  // ours. The session is closed but not destroyed, and the caller sets the phase.
  void remove_all() {
    ScriptTraceContext& context = script_trace_context();
    context.installed.store(false);
    for (uint32_t i = kScriptSinkCount; i-- > 0;) {
      ScriptSink& sink = context.sinks[i];
      exchange_pointer(sink.slot, &sink, sink.downstream.load());
    }
    remove_patches();
    if (session_) session_->close();
  }

  void mark_reproduction(TraceSession& session, uint64_t frame) {
    // The high bit means that the key is down now. Comparing it with the last frame makes one
    // marker of one press, however many frames the key is held.
    const bool down = (GetAsyncKeyState(VK_F8) & 0x8000) != 0;
    const bool pressed = down && !f8_was_down_;
    // Updated before the window check, so a press made in another window is used up there and
    // gives no marker when the game comes to the front with the key still held.
    f8_was_down_ = down;
    if (!pressed) return;
    // GetAsyncKeyState reports the key whichever window has the focus, so the foreground window
    // has to be checked separately.
    const HWND front = GetForegroundWindow();
    if (front == nullptr ||
        GetWindowThreadProcessId(front, nullptr) != script_trace_context().trace_thread)
      return;
    append_script_record("marker", kScriptMarkerText);
    session.wake_writer();
    log_message(LogLevel::Info, "Script trace marker: frame=%llu written=%llu dropped=%llu",
                static_cast<unsigned long long>(frame),
                static_cast<unsigned long long>(session.written()),
                static_cast<unsigned long long>(session.dropped()));
  }

  // Runs once a period, but a lost sink, an error or a drop count is logged only when it is new;
  // the remembered values below make that comparison possible.
  void report_status(TraceSession& session) {
    ScriptTraceContext& context = script_trace_context();
    append_script_queue_status();
    for (uint32_t i = 0; i < kScriptSinkCount; ++i) {
      ScriptSink& sink = context.sinks[i];
      // One bit for each sink, never cleared while installed, so a loss is recorded once: a mask
      // of 5 means that sinks 0 and 2 have been replaced.
      const uint32_t bit = 1u << i;
      if ((lost_sinks_ & bit) != 0 || exported_pointer(sink.slot) == &sink) continue;
      lost_sinks_ |= bit;
      append_script_record("coverage_lost", sink.name);
      log_message(LogLevel::Error,
                  "Script trace native sink replaced: %s; capture coverage incomplete",
                  sink.name);
    }
    const uint32_t error = session.error();
    if (error != 0 && error != reported_error_) {
      reported_error_ = error;
      log_message(LogLevel::Error,
                  "Script trace stopped: error=%lu (223=file cap) written=%llu; existing "
                  "capture preserved",
                  static_cast<unsigned long>(error),
                  static_cast<unsigned long long>(session.written()));
    }
    const uint64_t dropped = session.dropped();
    // The count is the running total, so a line appears only in periods in which it has moved, and
    // it shows the total and not the increase.
    if (dropped != reported_dropped_) {
      reported_dropped_ = dropped;
      log_message(LogLevel::Error, "Script trace overflow: dropped=%llu; sequence gaps are explicit",
                  static_cast<unsigned long long>(dropped));
    }
    log_message(LogLevel::Debug,
                "Script trace status: written=%llu dropped=%llu inspection_errors=%u "
                "foreign_thread_snapshots_skipped=%u history_evictions=%llu",
                static_cast<unsigned long long>(session.written()),
                static_cast<unsigned long long>(dropped),
                static_cast<unsigned>(context.inspection_errors.load()),
                static_cast<unsigned>(context.foreign_thread_snapshots.load()),
                static_cast<unsigned long long>(context.cache.evictions()));
  }

  std::atomic<Phase> phase_{Phase::Undecided};
  std::mutex mutex_;
  // Owns the session that context.session points to. It outlives the hooks' removal and is freed
  // by forget() or replaced by a new installation.
  std::unique_ptr<TraceSession> session_;
  uint64_t last_status_ms_ = 0;
  bool f8_was_down_ = false;
  uint32_t lost_sinks_ = 0;
  uint32_t reported_error_ = 0;
  uint64_t reported_dropped_ = 0;
};

ScriptTrace& trace() {
  static ScriptTrace instance;
  return instance;
}

}  // namespace

const ScriptTraceModules& script_trace_game_modules() { return kGameModules; }

void script_trace_start_step() { trace().start(); }
void script_trace_tick_step() { trace().tick(); }

#if defined(VORLA_TEST_SEAMS)
void forget_script_trace_for_testing() { trace().forget(); }

void set_script_trace_modules_for_testing(const ScriptTraceModules* modules) {
  g_modules.store(modules != nullptr ? modules : &kGameModules);
}

// tick() reads this clock on each report, while the context keeps the one copied at installation.
// Set it before the start step so that both agree.
void set_script_trace_clock_for_testing(uint64_t (*clock)()) {
  g_clock.store(clock != nullptr ? clock : &system_ticks);
}

void set_script_trace_cap_bytes_for_testing(uint64_t bytes) { g_cap_bytes_override.store(bytes); }

void set_script_trace_before_hooks_for_testing(void (*before_hooks)()) {
  g_before_hooks.store(before_hooks);
}
#endif

}  // namespace vorla
