/*
 * Holds back the game's menu and comic page renders until the next refresh deadline, by pointing
 * two words of the game at boundary routines that wait and then forward. install_menu_pacing binds
 * the calling thread and the device's monitor and patches the words; from then on a boundary calls
 * pace_menu_render, which checks the refresh rate, waits on a timer and sets the next deadline.
 * g_pacing has no lock and belongs to the bound thread, while g_boundaries keeps what the single
 * patch attempt recorded. After a paced render, end_menu_pacing_present must run before another
 * render can wait.
 */
#include "runtime/fixes/menu_pacing.h"

#include <atomic>
#include <optional>
#include <type_traits>

#include "runtime/core/hooks/patch_transaction.h"
#include "runtime/core/log.h"
#include "runtime/core/qpc.h"
#include "runtime/core/window/window_state_manager.h"
#include "runtime/fixes/frame_schedule.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/menu_pacing_testing.h"
#include "runtime/fixes/modes_modules.h"
#include "runtime/fixes/module_image.h"
#include "runtime/launcher/executable_identity.h"

namespace vorla::fixes {

#if defined(__i386__)
// The boundaries take the place of the game's routines in their slots.
static_assert(std::is_same_v<decltype(&menu_render_boundary), GameMenuRender>);
static_assert(std::is_same_v<decltype(&comic_render_boundary), GameModeRender>);
#endif

namespace {

using modes_modules::kBasicModesDigest;
using modes_modules::kBasicModesModule;
using modes_modules::kModesModule;

constexpr char kRenderModeExport[] = "?renderMode@X_MenuModeBase@@UAEXXZ";
constexpr char kVideoInterfaceExport[] = "?getVideoInterface@X_ModeBase@@QBEPAVX_VideoInterface@@XZ";

// The menu mode's render routine; bytes 5 to 8 address the executable's
// import slot of the video interface getter.
constexpr char kModeRenderSignature[] =
    "51 56 57 8B 3D ?? ?? ?? ?? 8B F1 FF D7 8B 10 8B C8 FF 52 04 8B CE FF D7 32 C9 88 4C 24 0A 88 4C 24 09 88 4C "
    "24 08 8D 4C 24 08 51 C6 44 24 0F FF 8B 10 6A 03 8B C8 FF 52 08 8B CE FF D7 8B 8E CA 00 00 00 8B 10 51 8B 8E "
    "C6 00 00 00 51 8B C8 FF 52 0C 8B CE FF D7 8B 10 8B C8 FF 52 10 5F 5E 59 C3";
// Three one-byte pushes and the opcode bytes 8B 3D fill offsets 0 to 4. The signature leaves the
// address open, so install_comic_boundary compares it separately.
constexpr uint32_t kVideoInterfaceOperand = 5;

constexpr uint64_t kRefreshCheckInterval = 1000;  // ms
// Bounds a single wait, so a timer that does not fire cannot hold the presentation thread for
// good: running into it counts as a timer failure and turns the cap off.
constexpr uint32_t kLongestWait = 2000;           // ms
constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

int64_t system_counter() { return static_cast<int64_t>(qpc_now()); }
int64_t system_counter_frequency() { return static_cast<int64_t>(qpc_frequency()); }
uint64_t system_tick_count() { return GetTickCount64(); }
HANDLE system_create_timer(bool high_resolution) {
  return CreateWaitableTimerExW(nullptr, nullptr, high_resolution ? kHighResolutionTimer : 0,
                                SYNCHRONIZE | TIMER_MODIFY_STATE);
}
bool system_set_timer(HANDLE timer, int64_t due_time) {
  LARGE_INTEGER due;
  due.QuadPart = due_time;
  return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
}
uint32_t system_wait_timer(HANDLE timer, uint32_t timeout_ms) { return WaitForSingleObject(timer, timeout_ms); }
void system_close_timer(HANDLE timer) { CloseHandle(timer); }

constexpr PacingSystem kSystem{system_counter,      system_counter_frequency, system_tick_count,
                               query_monitor_refresh_rate, system_create_timer, system_set_timer,
                               system_wait_timer,   system_close_timer};
std::atomic<const PacingSystem*> g_system{&kSystem};

// Owner thread only, but for the owner and the enabled flag that a binding
// on another thread reads. The timer is never closed at process exit:
// nothing runs at detach in this runtime, and the system closes it.
struct MenuPacingState {
  std::atomic<DWORD> owner_thread{0};
  std::atomic<bool> enabled{false};
  HMONITOR monitor = nullptr;
  // The rate that period and timer were built for. Clearing it makes the next check see a change
  // and call configure_rate, even if the monitor's rate is the same as before.
  RefreshRate refresh{};
  HANDLE timer = nullptr;
  int64_t frequency = 0;
  uint64_t period = 0;
  int64_t deadline = 0;
  bool deadline_set = false;
  uint64_t next_refresh_check = 0;
  bool disabled = false;
  bool unavailable_logged = false;
  // Raised by the first paced render of a frame and lowered after Present, so further renders in
  // the same frame do not wait again.
  bool in_present = false;
};

struct Boundaries {
  std::optional<bool> installed;  // the attempt's result, once per process
  // Menu boundary: recorded before its slot is patched.
  bool menu_installed = false;
  // menu_render_boundary calls this without a null check, so it must be in place before a call can
  // arrive through the patched slot.
  GameMenuRender game_render_mode = nullptr;
  std::atomic<uint8_t (*)()> menu_pacing{nullptr};
  // Comic boundary.
  bool comic_installed = false;
  GameModeRender comic_routine = nullptr;
  uint8_t* comic_slot = nullptr;
  // The thread that installed the comic boundary. Later bindings do not change it, unlike the
  // owner thread in g_pacing.
  DWORD comic_owner = 0;
  std::atomic<uint8_t (*)()> comic_pacing{nullptr};
  std::atomic<ComicPageRenderCallback> comic_callback{nullptr};
};

MenuPacingState g_pacing;
Boundaries g_boundaries;
std::atomic<int> g_test_identity{-1};  // -1: the launcher's
std::atomic<GameModeRender> g_test_comic_render{nullptr};

const PacingSystem& pacing_system() { return *g_system.load(std::memory_order_acquire); }

bool executable_known() {
  const int known = g_test_identity.load();
  return known < 0 ? launcher::match_executable_identity() != nullptr : known != 0;
}

bool owner_thread() { return g_pacing.owner_thread.load() == GetCurrentThreadId(); }

void close_timer() {
  if (g_pacing.timer) pacing_system().close_timer(g_pacing.timer);
  g_pacing.timer = nullptr;
}

uint8_t disable(const char* reason) {
  log_message(LogLevel::Error, "MP2 menu render cap disabled until device reconfiguration: %s", reason);
  g_pacing.disabled = true;
  return 0;
}

// A new rate: a new period and a new timer. False when the cap is disabled.
bool configure_rate(RefreshRate rate) {
  const PacingSystem& system = pacing_system();
  g_pacing.period = 0;
  g_pacing.deadline = 0;
  g_pacing.deadline_set = false;
  close_timer();
  g_pacing.frequency = system.counter_frequency();
  const std::optional<uint64_t> period = refresh_period_ticks(rate.numerator, rate.denominator, g_pacing.frequency);
  bool high_resolution = true;
  // A system that does not know the high-resolution flag refuses the timer; the plain one then
  // still paces, with coarser wake-ups.
  g_pacing.timer = system.create_timer(true);
  if (!g_pacing.timer) {
    high_resolution = false;
    g_pacing.timer = system.create_timer(false);
  }
  const bool ready = g_pacing.timer && period;
  log_message(g_pacing.timer ? LogLevel::Info : LogLevel::Error,
              "VORLA frame limiter: rate=%u/%u Hz high_resolution_timer=%d ready=%d", rate.numerator, rate.denominator,
              high_resolution && g_pacing.timer ? 1 : 0, ready ? 1 : 0);
  if (!ready) {
    disable("timer configuration failed");
    return false;
  }
  g_pacing.period = *period;
  g_pacing.refresh = rate;
  log_message(LogLevel::Info,
              "MP2 menu render cap: refresh=%u/%u Hz selected_monitor=%p producer_thread=%lu "
              "boundary=native_menu_or_comic_render; gameplay pacing unchanged",
              rate.numerator, rate.denominator, static_cast<void*>(g_pacing.monitor),
              static_cast<unsigned long>(g_pacing.owner_thread.load()));
  return true;
}

// Reads the monitor's rate at most once a second. False when the frame
// goes unpaced; `answer` is then what the pacing step answers.
bool refresh_rate_in_use(uint8_t& answer) {
  const PacingSystem& system = pacing_system();
  const uint64_t now = system.tick_count();
  if (now >= g_pacing.next_refresh_check) {
    // Moved on before the query, so a monitor without a valid rate is also asked once per
    // interval: a check at 5,000 ms puts the next at 6,000 ms.
    g_pacing.next_refresh_check = now + kRefreshCheckInterval;
    const RefreshRate rate = system.refresh_rate(g_pacing.monitor);
    if (!refresh_rate_valid(rate)) {
      // Without a stored rate the last line of this function keeps later renders unpaced between
      // checks, and the rate's return rebuilds the period and timer. The answer is 1 because this
      // is not a timer failure.
      g_pacing.refresh = {};
      g_pacing.deadline_set = false;
      if (!g_pacing.unavailable_logged) {
        g_pacing.unavailable_logged = true;
        log_message(LogLevel::Error,
                    "MP2 menu render cap unavailable: selected monitor=%p has no active refresh; gameplay "
                    "pacing unchanged",
                    static_cast<void*>(g_pacing.monitor));
      }
      answer = 1;
      return false;
    }
    g_pacing.unavailable_logged = false;
    // The two parts are compared as they are, so 60/1 and 120/2 count as different rates; that
    // costs a new timer and a restarted schedule.
    if (rate.numerator != g_pacing.refresh.numerator || rate.denominator != g_pacing.refresh.denominator) {
      if (!configure_rate(rate)) {
        answer = 0;
        return false;
      }
    }
  }
  answer = 1;
  return refresh_rate_valid(g_pacing.refresh) && g_pacing.period != 0;
}

// Waits on the timer until the deadline; false (the cap disabled) when the
// timer fails.
bool wait_for_deadline(int64_t& now) {
  const PacingSystem& system = pacing_system();
  // A wake-up can come before the counter reaches the deadline, so the time is read again and the
  // rest is waited for. With 10,000,000 ticks a second, 100,000 missing ticks are 10 ms, a due
  // time of -100,000; waking 50 ticks early arms the timer once more.
  while (g_pacing.deadline_set && now < g_pacing.deadline) {
    const bool set = system.set_timer(g_pacing.timer, relative_due_time(g_pacing.deadline - now, g_pacing.frequency));
    const uint32_t waited = set ? system.wait_timer(g_pacing.timer, kLongestWait) : WAIT_FAILED;
    if (waited != WAIT_OBJECT_0) {
      // Read before the log call, which could overwrite the thread's last error. A timeout sets no
      // error, so the wait result itself is logged then.
      const DWORD error = !set || waited == WAIT_FAILED ? GetLastError() : waited;
      log_message(LogLevel::Error, "VORLA frame limiter wait failed error=%lu", static_cast<unsigned long>(error));
      disable("timer wait failed");
      return false;
    }
    now = system.counter();
  }
  return true;
}

// Keeps the timer, the period and the owner thread. The patched words stay too: with enabled
// false, pace_menu_render answers 1 and the boundaries forward without a wait.
void release_state() {
  g_pacing.enabled.store(false);
  g_pacing.disabled = false;
  g_pacing.unavailable_logged = false;
  g_pacing.in_present = false;
  g_pacing.monitor = nullptr;
  g_pacing.refresh = {};
  g_pacing.deadline_set = false;
  g_pacing.next_refresh_check = 0;
}

// The monitor of the adapter the device was created on, not of the window's present position. Null
// on failure, which install_menu_pacing stores as it is.
HMONITOR device_monitor(IDirect3DDevice8* device) {
  if (!device) return nullptr;
  D3DDEVICE_CREATION_PARAMETERS parameters{};
  IDirect3D8* factory = nullptr;
  if (FAILED(device->GetCreationParameters(&parameters)) || FAILED(device->GetDirect3D(&factory)) || !factory)
    return nullptr;
  const HMONITOR monitor = factory->GetAdapterMonitor(parameters.AdapterOrdinal);
  factory->Release();
  return monitor;
}

// One 4-byte word of game code or data from `expected` to `replacement`.
bool patch_word(void* at, uint32_t expected, uint32_t replacement, const char* label) {
  PatchSite site{at, {}, {}, 4, 0};
  write_game_word(site.expected, expected);
  write_game_word(site.replacement, replacement);
  return apply_patch_transaction(&site, 1, label);
}

// Redirects the executable's own import of the export and leaves the module's code alone. A failed
// lookup, or an address that has no 4-byte game word, returns before anything is recorded.
void install_menu_boundary(const LoadedModuleImage& image, ModuleHandle basic_modes, uint8_t (*pacing)()) {
  void* render_mode = game_process().find_export(basic_modes, kRenderModeExport);
  void** slot = render_mode ? find_module_import_slot(image, render_mode, kRenderModeExport) : nullptr;
  const std::optional<uint32_t> expected = game_word_of(render_mode);
  const std::optional<uint32_t> boundary = game_word_of(reinterpret_cast<const void*>(&menu_render_boundary));
  if (!slot || !expected || !boundary) return;
  g_boundaries.game_render_mode = reinterpret_cast<GameMenuRender>(render_mode);
  g_boundaries.menu_pacing.store(pacing);
  g_boundaries.menu_installed = patch_word(slot, *expected, *boundary, "MP2 menu render boundary");
  if (!g_boundaries.menu_installed) g_boundaries.menu_pacing.store(nullptr);
}

void install_comic_boundary(const LoadedModuleImage& image, uint8_t (*pacing)()) {
  GameProcess& process = game_process();
  const ModuleHandle modes = process.module(kModesModule);
  void* getter = modes ? process.find_export(modes, kVideoInterfaceExport) : nullptr;
  void** getter_slot = getter ? find_module_import_slot(image, getter, kVideoInterfaceExport) : nullptr;
  const std::optional<uint32_t> getter_slot_word = game_word_of(getter_slot);
  if (!getter_slot || !getter_slot_word) return;
  const std::optional<CodeReference> found = find_unique_code_reference(kModeRenderSignature, image);
  // The signature accepts any four bytes here, so a routine of the same shape that calls through
  // another import slot would match too; this comparison rejects it.
  if (!found || read_game_word(found->function + kVideoInterfaceOperand) != *getter_slot_word) return;
  const std::optional<uint32_t> routine = game_word_of(found->function);
  const std::optional<uint32_t> boundary = game_word_of(reinterpret_cast<const void*>(&comic_render_boundary));
  if (!routine || !boundary) return;
  auto* slot = const_cast<uint8_t*>(found->reference);
  g_boundaries.comic_routine = reinterpret_cast<GameModeRender>(const_cast<uint8_t*>(found->function));
  g_boundaries.comic_slot = slot;
  g_boundaries.comic_owner = GetCurrentThreadId();
  g_boundaries.comic_pacing.store(pacing);
  g_boundaries.comic_installed = patch_word(slot, *routine, *boundary, "MP2 comic render boundary");
  if (g_boundaries.comic_installed) return;
  g_boundaries.comic_routine = nullptr;
  g_boundaries.comic_slot = nullptr;
  g_boundaries.comic_owner = 0;
  g_boundaries.comic_pacing.store(nullptr);
}

// Reads the slot anew on each call, because other code may have replaced the word since.
// comic_installed is tested first: without an installed boundary comic_slot is null.
bool comic_slot_ours() {
  const std::optional<uint32_t> boundary = game_word_of(reinterpret_cast<const void*>(&comic_render_boundary));
  return g_boundaries.comic_installed && boundary && read_game_word(g_boundaries.comic_slot) == *boundary;
}

bool comic_boundary_usable() {
  return comic_slot_ours() && GetCurrentThreadId() == g_boundaries.comic_owner;
}

bool install_boundaries(uint8_t (*pacing)()) {
  // A repeated binding hands over the pacing step and gets the first result back, a refusal
  // included. A comic slot that was replaced meanwhile, or a call from another thread, leaves the
  // comic pacing as it was.
  if (g_boundaries.installed) {
    if (g_boundaries.menu_installed) g_boundaries.menu_pacing.store(pacing);
    if (comic_boundary_usable()) g_boundaries.comic_pacing.store(pacing);
    return *g_boundaries.installed;
  }
  GameProcess& process = game_process();
  const ModuleHandle basic_modes = process.module(kBasicModesModule);
  // The digest comes last, so it is not asked of a missing module. A module that is not loaded yet
  // counts as a refusal for the rest of the process.
  if (!executable_known() || !basic_modes || !process.module_file_digest_equals(basic_modes, kBasicModesDigest)) {
    log_message(LogLevel::Error,
                "MP2 menu render cap unavailable: unsupported native menu/executable identity; gameplay pacing "
                "unchanged");
    g_boundaries.installed = false;
    return false;
  }
  // The patched words are not restored here, so the module that holds the boundaries must stay
  // loaded; otherwise the game would call into unmapped memory.
  if (!process.pin_module_at(reinterpret_cast<const void*>(&menu_render_boundary))) {
    g_boundaries.installed = false;
    return false;
  }
  LoadedModuleImage image;
  if (open_loaded_module_image(image, process.process_image())) {
    install_menu_boundary(image, basic_modes, pacing);
    install_comic_boundary(image, pacing);
  }
  log_message(g_boundaries.comic_installed ? LogLevel::Info : LogLevel::Error,
              "MP2 comic render boundary: installed=%u original_render=1 artwork_option_independent=1",
              g_boundaries.comic_installed ? 1u : 0u);
  log_message(g_boundaries.menu_installed ? LogLevel::Info : LogLevel::Error,
              "MP2 menu render boundary: installed=%u source=X_MenuModeBase::renderMode named_import=1; "
              "gameplay and input mode transitions unchanged",
              g_boundaries.menu_installed ? 1u : 0u);
  g_boundaries.installed = g_boundaries.menu_installed || g_boundaries.comic_installed;
  return *g_boundaries.installed;
}

}  // namespace

bool install_menu_pacing(IDirect3DDevice8* device) {
  const HMONITOR monitor = device_monitor(device);
  const DWORD thread = GetCurrentThreadId();
  // While a binding is live, a second thread is refused, since the plain fields below have no
  // lock. After reset_menu_pacing on the owner thread, another thread may bind.
  if (g_pacing.enabled.load() && g_pacing.owner_thread.load() != thread) {
    log_error_thinned("mp2_menu_pacing_thread",
                      "MP2 menu render cap publication refused: presentation owner thread changed; original "
                      "rendering retained");
    return false;
  }
  g_pacing.owner_thread.store(thread);
  g_pacing.monitor = monitor;
  // Period and timer are left over from the last binding; the empty rate and the zero check time
  // make the first paced render rebuild them.
  g_pacing.refresh = {};
  g_pacing.deadline = 0;
  g_pacing.deadline_set = false;
  g_pacing.next_refresh_check = 0;
  g_pacing.disabled = false;
  g_pacing.unavailable_logged = false;
  g_pacing.in_present = false;
  g_pacing.enabled.store(true);
  if (install_boundaries(pace_menu_render)) return true;
  release_state();
  return false;
}

void end_menu_pacing_present() {
  if (owner_thread()) g_pacing.in_present = false;
}

void reset_menu_pacing() {
  if (owner_thread()) release_state();
}

uint8_t pace_menu_render() {
  // The two atomics are read first: the fields after them may be touched on the owner thread
  // alone. An unbound or foreign caller is told to carry on.
  if (!g_pacing.enabled.load() || !owner_thread()) return 1;
  if (g_pacing.disabled) return 0;
  if (g_pacing.in_present) return 1;
  g_pacing.in_present = true;

  uint8_t answer = 1;
  if (!refresh_rate_in_use(answer)) return answer;
  int64_t now = pacing_system().counter();
  // The first render after a binding or a rate change has no deadline: it passes at once and
  // starts the schedule.
  if (!wait_for_deadline(now)) return 0;
  g_pacing.deadline = next_frame_deadline(g_pacing.deadline_set, g_pacing.deadline, now, g_pacing.period);
  g_pacing.deadline_set = true;
  return 1;
}

// Ignores the pacing answer: the game's render runs even when the cap is off. The thread is
// checked in pace_menu_render, not here.
void VORLA_GAME_THISCALL menu_render_boundary(void* mode) {
  if (const auto pacing = g_boundaries.menu_pacing.load()) pacing();
  g_boundaries.game_render_mode(mode);
}

// The wait comes before the callback, so a page drawn by the callback is paced as well. The
// callback gets the routine to forward to, not the slot, which would lead back into this boundary.
uint32_t VORLA_GAME_THISCALL comic_render_boundary(void* mode) {
  const GameModeRender test_render = g_test_comic_render.load();
  const GameModeRender game_render = test_render ? test_render : g_boundaries.comic_routine;
  if (GetCurrentThreadId() != g_boundaries.comic_owner) return game_render(mode);
  if (const auto pacing = g_boundaries.comic_pacing.load()) pacing();
  if (const ComicPageRenderCallback callback = g_boundaries.comic_callback.load()) return callback(mode, game_render);
  return game_render(mode);
}

bool current_menu_render_hook(void** routine, void** slot) {
  if (!comic_boundary_usable()) return false;
  if (routine) *routine = reinterpret_cast<void*>(g_boundaries.comic_routine);
  if (slot) *slot = g_boundaries.comic_slot;
  return true;
}

bool set_comic_render_callback(ComicPageRenderCallback callback) {
  if (!callback || !comic_boundary_usable()) return false;
  ComicPageRenderCallback expected = nullptr;
  // Succeeds for the first callback and for the same one registered again: on failure the exchange
  // loads the current callback into expected, which is then compared.
  return g_boundaries.comic_callback.compare_exchange_strong(expected, callback) || expected == callback;
}

#if defined(VORLA_TEST_SEAMS)
const PacingSystem& system_pacing_for_testing() { return kSystem; }
void set_pacing_system_for_testing(const PacingSystem* system) { g_system.store(system ? system : &kSystem); }
void set_menu_executable_known_for_testing(std::optional<bool> known) {
  g_test_identity.store(known ? (*known ? 1 : 0) : -1);
}
void set_comic_game_render_for_testing(GameModeRender render) { g_test_comic_render.store(render); }

// Patched words are not put back, and the system, identity and render set through the other seams
// stay. The timer is closed through the current PacingSystem, so call this before swapping out the
// one that made it.
void forget_menu_pacing_for_testing() {
  release_state();
  close_timer();
  g_pacing.owner_thread.store(0);
  g_pacing.frequency = 0;
  g_pacing.period = 0;
  g_pacing.deadline = 0;
  g_boundaries.installed.reset();
  g_boundaries.menu_installed = false;
  g_boundaries.game_render_mode = nullptr;
  g_boundaries.menu_pacing.store(nullptr);
  g_boundaries.comic_installed = false;
  g_boundaries.comic_routine = nullptr;
  g_boundaries.comic_slot = nullptr;
  g_boundaries.comic_owner = 0;
  g_boundaries.comic_pacing.store(nullptr);
  g_boundaries.comic_callback.store(nullptr);
}

MenuPacingSnapshot menu_pacing_state_for_testing() {
  return {g_pacing.enabled.load(), g_pacing.disabled,         g_pacing.period, g_pacing.deadline,
          g_pacing.deadline_set,   g_pacing.timer != nullptr, g_pacing.monitor};
}
#endif

}  // namespace vorla::fixes
