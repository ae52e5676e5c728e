/*
 * Binds the recovery to the running game: it locates and checks the game's functions, points one
 * call instruction at ai_movement_hook, and from then on runs AiRecovery after the game's own
 * movement update. ensure_ai_recovery must come first; log_ai_recovery_totals then reopens the
 * probe budget each frame. The atomics in g_recovery_fix gate both paths, and the thread that
 * installs is the one that may touch g_recovery, which has no lock. A recovery that faults or asks
 * to stop sets disabled, after which the hook merely forwards to the game's function.
 */
#include "runtime/fixes/ai_recovery.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/core/last_error.h"
#include "runtime/core/log.h"
#include "runtime/fixes/ai_recovery_run.h"
#include "runtime/fixes/ai_recovery_sites.h"
#include "runtime/fixes/ai_recovery_testing.h"
#include "runtime/fixes/code_digest.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/module_image.h"

namespace vorla::fixes {

#if defined(__i386__)
// The hook replaces a call of the movement function and is called the same
// way: thiscall with seven stack arguments, popped on return (ret 0x1C).
static_assert(std::is_same_v<decltype(&ai_movement_hook), AiMovementFunction>);
#endif

namespace {

// Exact decorated name of the export. The install requires the pointer in the import slot to equal
// the address this name resolves to, so a mismatch refuses the whole recovery.
constexpr char kFrameTimeExport[] = "?getRelativeTime@X_TimeUpdate@@QBEMXZ";
// In milliseconds, the unit of recovery_tick.
constexpr uint64_t kRecoveryTotalsInterval = 10000;
constexpr uint32_t kBodyTest = 1;
constexpr uint32_t kFloorTest = 0;
// Passed unchanged as the filter argument by both the body and the floor test.
constexpr uint32_t kQueryFilter = 9;
// Reported for a game object the recovery could not read or write.
constexpr uint32_t kAccessViolation = 0xC0000005;

// claimed is set by the first install attempt and stays set when that attempt is refused, so there
// is no retry. functions is a plain struct: it has to be complete before the call site is
// rewritten, because the hook reads it without checking installed. next_totals is plain too and is
// touched on the owner thread.
struct RecoveryFix {
  std::atomic<bool> claimed{false};
  std::atomic<bool> installed{false};
  std::atomic<bool> disabled{false};
  std::atomic<DWORD> owner{0};
  AiRecoveryFunctions functions{};
  uint64_t next_totals = 0;
};

RecoveryFix g_recovery_fix;
// The characters' records: one static table for the process.
AiRecovery g_recovery;
// Null means the bound functions are used.
std::atomic<const AiRecoveryFunctions*> g_test_recovery_functions{nullptr};
// An empty span means the built-in contract table is used.
std::span<const CodeContract> g_test_contracts;
std::atomic<uint64_t (*)()> g_test_recovery_tick{nullptr};

// Looked up on every use, so a test table takes effect at once, also for a hook that is already
// installed. The reference points into the caller's table, which must outlive its use.
const AiRecoveryFunctions& recovery_functions() {
  const AiRecoveryFunctions* test = g_test_recovery_functions.load(std::memory_order_acquire);
  return test ? *test : g_recovery_fix.functions;
}

std::span<const CodeContract> contracts() {
  return g_test_contracts.empty() ? ai_recovery_contracts() : g_test_contracts;
}

// One clock serves both the slot lifetimes, through BoundGame::now_ms, and the totals interval, so
// a test tick moves the two together.
uint64_t recovery_tick() {
  const auto tick = g_test_recovery_tick.load();
  return tick ? tick() : GetTickCount64();
}

// The game as the recovery reaches it: guarded reads, and calls of the
// bound functions (run under the hook's guard).
class BoundGame final : public AiRecoveryGame {
 public:
  bool read(uint32_t address, void* out, size_t length) override {
    return read_memory(game_pointer(address), out, length);
  }
  // Unlike read, this reports no failure of its own: a bad address raises a fault that ends the
  // whole call in the guard of run_ai_recovery. It must therefore not be called outside that
  // guard.
  bool write(uint32_t address, const void* in, size_t length) override {
    std::memcpy(game_pointer(address), in, length);
    return true;
  }
  float frame_time(uint32_t time_object) override { return recovery_functions().frame_time(game_pointer(time_object)); }
  bool has_route_steering() override { return recovery_functions().steering != nullptr; }
  Vector3 route_steering(uint32_t system) override {
    // The game's function fills this buffer; the pointer it also returns is not needed. Starting
    // from zero gives a defined value for any component it leaves alone.
    float direction[3] = {0.0f, 0.0f, 0.0f};
    recovery_functions().steering(game_pointer(system), direction);
    return {direction[0], direction[1], direction[2]};
  }
  uint64_t now_ms() override { return recovery_tick(); }
  bool body_hit(uint32_t world, const Vector3& start, const Vector3& end) override {
    const float from[3] = {start.x, start.y, start.z};
    const float to[3] = {end.x, end.y, end.z};
    // The body test needs no contact point, so both output pointers are null.
    return recovery_functions().query(game_pointer(world), from, to, kBodyTest, kQueryFilter, 0, 0, nullptr, nullptr) !=
           0;
  }
  // hit and normal are assigned whatever the answer. Without a hit they hold zeros or whatever the
  // query left there, so callers must look at the return value first.
  bool floor_hit(uint32_t world, const Vector3& start, const Vector3& end, Vector3& hit, Vector3& normal) override {
    const float from[3] = {start.x, start.y, start.z};
    const float to[3] = {end.x, end.y, end.z};
    float position[3] = {0.0f, 0.0f, 0.0f};
    float facing[3] = {0.0f, 0.0f, 0.0f};
    const bool hits = recovery_functions().query(game_pointer(world), from, to, kFloorTest, kQueryFilter, 0, 0,
                                                 position, facing) != 0;
    hit = {position[0], position[1], position[2]};
    normal = {facing[0], facing[1], facing[2]};
    return hits;
  }
};

// One recovery call (run_ai_recovery); false when the recovery must stop,
// with the code of the fault (0 when it stopped on its own and said why).
bool run_ai_recovery(const AiMovementCall& call, uint32_t& fault_code) {
  // BoundGame has no state of its own, so a fresh one per call costs nothing and leaves nothing
  // behind after a fault.
  BoundGame game;
  AiRecoveryOutcome outcome = AiRecoveryOutcome::Done;
  // GameMemoryFault is caught inside AiRecovery::run, so a failed read arrives here as an outcome,
  // while a hardware fault in a game function or a write makes call_guarded return false.
  if (!call_guarded([&] { outcome = g_recovery.run(game, call); }, fault_code)) return false;
  // A failed guarded read raised no exception and has no code of its own, so it gets one.
  // NonfiniteSteering gets none, which tells the hook that the reason is already in the log.
  if (outcome == AiRecoveryOutcome::Fault) fault_code = kAccessViolation;
  return outcome == AiRecoveryOutcome::Done;
}

// Rewrites the movement call to reach the hook: written and flushed, or
// left as it was.
bool rewrite_movement_call(uint8_t* site) {
  GameProcess& process = game_process();
  // The call is encoded relative to its own address, so the bytes are valid at this site alone. An
  // empty result ends the attempt before anything is touched.
  const auto call = encode_call_rel32(reinterpret_cast<uintptr_t>(site), reinterpret_cast<uintptr_t>(&ai_movement_hook));
  if (!call) return false;
  uint32_t previous = 0;
  if (!process.protect(site, call->size(), PAGE_EXECUTE_READWRITE, &previous)) return false;
  // The original five bytes, kept so that each later failure can restore the game's own call.
  std::array<uint8_t, 5> saved{};
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(*call)>> == saved.size());
  std::memcpy(saved.data(), site, saved.size());
  std::memcpy(site, call->data(), call->size());
  // Flushed while the page is still writable, so that the old bytes can be put back if the flush
  // fails.
  const bool flushed = process.flush_instruction_cache(site, call->size());
  const auto put_back = [&] {
    std::memcpy(site, saved.data(), saved.size());
    process.flush_instruction_cache(site, saved.size());
  };
  if (!flushed) put_back();
  uint32_t ignored = 0;
  // If the old protection cannot be restored, the rewrite is undone while the page still accepts
  // writes, and the protection is tried once more. After a failed flush the bytes are already
  // back, hence the test of flushed.
  if (!process.protect(site, call->size(), previous, &ignored)) {
    if (flushed) put_back();
    process.protect(site, call->size(), previous, &ignored);
    return false;
  }
  return flushed;
}

// Works from checks to effects: every return before rewrite_movement_call leaves the game's code
// untouched. The order is image, binding verdict, frame time function, function table, and the
// call site last.
bool install_ai_recovery() {
  GameProcess& process = game_process();
  const ModuleHandle image = process.process_image();
  LoadedModuleImage loaded;
  if (!image || !open_loaded_module_image(loaded, image)) return false;
  const std::optional<ModuleImageView> view = module_image_view(loaded);
  if (!view) return false;

  // Gives a verdict together with the sites it found; the sites are used for binding only after
  // the verdict Bound, and otherwise at most printed.
  const AiBinding binding = bind_ai_recovery_sites(*view, contracts(), sha256_hex_equals);
  const AiRecoverySites& s = binding.sites;
  switch (binding.verdict) {
    case AiBindingVerdict::SitesNotUnique:
      log_message(LogLevel::Error,
                  "AI recovery binding rejected: movement_site=%p collision_site=%p steering_site=%p (requires "
                  "unique audited instructions)",
                  static_cast<const void*>(s.movement_site), static_cast<const void*>(s.collision_site),
                  static_cast<const void*>(s.steering_site));
      return false;
    case AiBindingVerdict::ContractDiffers:
      log_message(LogLevel::Error,
                  "AI recovery refused: movement/collision/steering code contract differs; native movement "
                  "preserved");
      return false;
    case AiBindingVerdict::Refused:
      return false;
    case AiBindingVerdict::Bound:
      break;
  }
  // Offsets from the image base stay comparable between runs, whatever address the module was
  // loaded at.
  const auto rva = [&](const uint8_t* at) { return static_cast<unsigned long>(at - view->base); };
  log_message(LogLevel::Info,
              "AI recovery ABI verified: relocation-aware full function contracts and callee prefixes; "
              "movement_rva=%lx query_rva=%lx steering_rva=%lx",
              rva(s.movement), rva(s.query), rva(s.steering));

  // The frame time function: the one the movement code calls through its
  // import slot, and the export of the module that holds it.
  const auto slot = reinterpret_cast<uintptr_t>(s.time_slot);
  const auto base = reinterpret_cast<uintptr_t>(view->base);
  // The order keeps the unsigned subtractions from wrapping: first slot is at or above base, then
  // its offset is within the image, then four bytes remain. With an image size of 0x1000, offset
  // 0xFFC leaves 4 bytes and passes, while 0xFFD leaves 3 and is refused.
  if (slot < base || slot - base > view->image_size || view->image_size - (slot - base) < 4) return false;
  uint32_t frame_time_word = 0;
  if (!read_value(s.time_slot, frame_time_word)) return false;
  void* frame_time = game_pointer(frame_time_word);
  const ModuleHandle owner = process.module_containing(frame_time);
  // Being inside some module is not enough: the address must be exactly that module's export, so a
  // slot redirected elsewhere refuses the install.
  if (!owner || process.find_export(owner, kFrameTimeExport) != frame_time) return false;

  // Filled before the site is rewritten. The hook may be entered as soon as the new call is in
  // place, and it calls movement through this table at once.
  g_recovery_fix.functions = {reinterpret_cast<AiMovementFunction>(const_cast<uint8_t*>(s.movement)),
                              reinterpret_cast<CollisionQueryFunction>(const_cast<uint8_t*>(s.query)),
                              reinterpret_cast<RouteSteeringFunction>(const_cast<uint8_t*>(s.steering)),
                              reinterpret_cast<FrameTimeFunction>(frame_time)};
  // The matched instructions begin at movement_site; the call to rewrite lies kMovementCall bytes
  // further on.
  uint8_t* site = const_cast<uint8_t*>(s.movement_site) + kMovementCall;
  if (!rewrite_movement_call(site)) return false;
  log_message(LogLevel::Info,
              "AI recovery installed: call=%p movement=%p collision=%p route_steering=%p owner=%lu; 3s stall, 3 "
              "attempts, standing-envelope bypass and guarded route resumption",
              static_cast<const void*>(site), static_cast<const void*>(s.movement), static_cast<const void*>(s.query),
              static_cast<const void*>(s.steering), static_cast<unsigned long>(g_recovery_fix.owner.load()));
  return true;
}

}  // namespace

// The exchange lets a single caller through, even when several threads arrive together.
void ensure_ai_recovery() {
  if (g_recovery_fix.claimed.exchange(true)) return;
  // Stored before the install, because the rewritten call can run before this function returns and
  // the hook compares its thread with the owner.
  g_recovery_fix.owner.store(GetCurrentThreadId());
  bool installed = false;
  // installed stays false when the guard stops a fault halfway, so a fault and a plain refusal end
  // in the same log line.
  if (!call_guarded([&] { installed = install_ai_recovery(); }) || !installed) {
    log_message(LogLevel::Error, "AI recovery refused: native binding validation/install failed; no recovery active");
    return;
  }
  g_recovery_fix.installed.store(true, std::memory_order_release);
}

void log_ai_recovery_totals() {
  if (!g_recovery_fix.installed.load(std::memory_order_acquire) || GetCurrentThreadId() != g_recovery_fix.owner.load())
    return;
  // Has to come before the interval test. Placed after it, the probe budget would be renewed once
  // per ten seconds instead of once per frame.
  g_recovery.begin_frame();
  const uint64_t now = recovery_tick();
  if (now < g_recovery_fix.next_totals) return;
  // Counted from the present tick, not from the missed deadline: totals logged at 50000 come again
  // at 60000 or later, and a long pause causes no burst.
  g_recovery_fix.next_totals = now + kRecoveryTotalsInterval;
  const AiRecoveryTotals totals = g_recovery.totals();
  log_message(LogLevel::Debug,
              "AI recovery totals: calls=%llu queries=%llu detours=%llu reached=%llu failures=%llu "
              "disabled_after_fault=%u",
              static_cast<unsigned long long>(totals.calls), static_cast<unsigned long long>(totals.queries),
              static_cast<unsigned long long>(totals.detours), static_cast<unsigned long long>(totals.reached),
              static_cast<unsigned long long>(totals.failures), g_recovery_fix.disabled.load() ? 1u : 0u);
}

void VORLA_GAME_THISCALL ai_movement_hook(void* movement_system, void* time_update, uint32_t task, float* position,
                                          float* ground, void* goal, int32_t* mode, uint32_t pushed) {
  // The game's update runs first and unconditionally, on any thread and also after the recovery is
  // disabled. The recovery needs its results, since it overrides the steering and mode the update
  // left behind.
  recovery_functions().movement(movement_system, time_update, task, position, ground, goal, mode, pushed);
  if (g_recovery_fix.disabled.load(std::memory_order_acquire) || GetCurrentThreadId() != g_recovery_fix.owner.load())
    return;
  // Created after the game's update, so its scope spans the recovery and its logging but not the
  // update itself.
  const LastErrorKeeper keeper;
  const AiMovementCall call{game_word_or_zero(movement_system),
                            game_word_or_zero(time_update),
                            task,
                            game_word_or_zero(position),
                            game_word_or_zero(ground),
                            game_word_or_zero(goal),
                            game_word_or_zero(mode),
                            pushed};
  uint32_t fault_code = 0;
  if (run_ai_recovery(call, fault_code)) return;
  // Stays set for the rest of the process. The call site is not changed back; later calls simply
  // stop at the test above.
  g_recovery_fix.disabled.store(true, std::memory_order_release);
  if (fault_code != 0)
    log_message(LogLevel::Error,
                "AI recovery disabled after native-layout/query exception=%08lx; original movement remains active",
                static_cast<unsigned long>(fault_code));
}

#if defined(VORLA_TEST_SEAMS)
// Resets the state, not the code: a rewritten call site stays rewritten, and the test tables set
// below keep their values.
void forget_ai_recovery_for_testing() {
  g_recovery_fix.claimed.store(false);
  g_recovery_fix.installed.store(false);
  g_recovery_fix.disabled.store(false);
  g_recovery_fix.owner.store(0);
  g_recovery_fix.functions = {};
  g_recovery_fix.next_totals = 0;
  g_recovery.clear();
}

// The span is kept, not its elements, so the table must outlive its use. An empty span selects the
// built-in contracts again.
void set_ai_recovery_contracts_for_testing(std::span<const CodeContract> table) { g_test_contracts = table; }
// Null selects the bound functions again.
void set_ai_recovery_functions_for_testing(const AiRecoveryFunctions* table) { g_test_recovery_functions.store(table); }
void set_ai_recovery_tick_for_testing(uint64_t (*tick)()) { g_test_recovery_tick.store(tick); }
AiRecoveryTotals ai_recovery_totals_for_testing() { return g_recovery.totals(); }
bool ai_recovery_disabled_for_testing() { return g_recovery_fix.disabled.load(); }
#endif

}  // namespace vorla::fixes
