/*
 * Patches three places in the physics module and steers its grounded test by what a lookahead
 * found. step_move_hook opens a thread-local context for one move, step_update_hook stores its
 * verdict there before the game's update runs, and step_grounded_hook turns a no into a yes only
 * while that verdict stands and the controller's fields still agree. The hooks reach the game's
 * routines through one table, which must be complete before the patches go live. The first counted
 * fault ends later lookaheads, and the hooks then just pass calls on.
 */
#include "runtime/fixes/character_step.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/character_step_sites.h"
#include "runtime/fixes/character_step_testing.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/module_image.h"
#include "runtime/fixes/physics_module.h"
#include "runtime/fixes/restore_scope.h"
#include "runtime/fixes/step_cast.h"
#include "runtime/fixes/step_lookahead.h"

namespace vorla::fixes {

#if defined(__i386__)
// Each hook replaces a call of the game's routine and is called the same way.
static_assert(std::is_same_v<decltype(&step_move_hook), StepMoveRoutine>);
static_assert(std::is_same_v<decltype(&step_update_hook), StepUpdateRoutine>);
static_assert(std::is_same_v<decltype(&step_grounded_hook), StepGroundedTest>);
#endif

namespace {

constexpr char kPositionExport[] = "?getPosition@X_RigidBodyPhantom@@QBEABVhkVector4@@XZ";
constexpr char kBoxExport[] = "?getAABB@X_RigidBodyPhantom@@UBEXAAV?$M_Vector3Template@M@@0@Z";
// Looked up for its address alone: is_static_room compares it with a virtual table slot and does
// not call it.
constexpr char kRoomTypeExport[] = "?getType@X_RigidBodyRoom@@UBE?AW4Type@X_RigidBodyType@@XZ";
constexpr char kStepRefused[] =
    "Character step lookahead refused: physics module hash or native binding/install failed";

// The character controller's fields.
constexpr uint32_t kStandingBody = 0x70;
// Three floats; ground_override_holds reads the Y component by itself, 4 bytes further on at 0x84.
constexpr uint32_t kContactNormal = 0x80;
constexpr uint32_t kSupportOffset = 0x90;
constexpr uint32_t kPhantom = 0xA0;
constexpr uint32_t kStateRecord = 0xA4;
constexpr uint32_t kMotionRecord = 0xA8;
constexpr uint32_t kSupportHeight = 0xB0;
// This offset and the next two count from the state and motion records that the controller points
// to, not from the controller.
constexpr uint32_t kStateValue = 0x38;
constexpr uint32_t kStateFlag = 0x3C;
constexpr uint32_t kMotionValue = 0x10;

constexpr uint64_t kStepCounterInterval = 5000;
constexpr uint32_t kLoggedDecisions = 8;
// Room for the 11 bytes that encode_step_trampoline returns.
constexpr size_t kTrampolineSize = 16;

// Undecided is left once: for Disabled when the setting is zero, otherwise for Refused, which
// becomes Installed only after the whole installation has succeeded.
enum class StepFixState : uint32_t { Undecided = 0, Disabled = 1, Installed = 2, Refused = 3 };

// What the hooks share during one move on one thread. The accepted byte is the message from
// step_update_hook to step_grounded_hook.
struct StepContext {
  void* controller;
  float frame_time;
  uint8_t flags[3];
  uint8_t accepted;
  float floor_height;
};
// With 4-byte pointers the fields add up to 4 + 4 + 3 + 1 + 4 = 16 bytes without padding; builds
// with 8-byte pointers are exempt.
static_assert(sizeof(StepContext) == 16 || sizeof(void*) == 8);

struct Counters {
  std::atomic<uint32_t> candidates{0};
  std::atomic<uint32_t> accepted{0};
  std::atomic<uint32_t> landing_rejections{0};
  std::atomic<uint32_t> nonaccepted_updates{0};
  std::atomic<uint32_t> ground_overrides{0};
  // More than a statistic: step_update_hook looks ahead only while this is zero.
  std::atomic<uint32_t> faults{0};
};

struct StepFix {
  std::atomic<StepFixState> state{StepFixState::Undecided};
  // The thread that installed the hooks, and the only one that looks ahead or writes the counter
  // line.
  std::atomic<DWORD> owner{0};
  StepRoutines routines{};
  uint8_t* trampoline = nullptr;
  Counters counters;
  // Not atomic: log_character_step_counters touches it only after its owner-thread check.
  uint64_t next_line = 0;
};

StepFix g_step;
std::atomic<const StepRoutines*> g_test_step_routines{nullptr};
std::atomic<uint64_t (*)()> g_test_step_tick{nullptr};
thread_local StepContext t_context{};

// A test table replaces the whole set at once, so it must supply each routine that the hooks under
// test will call.
const StepRoutines& routines() {
  const StepRoutines* test = g_test_step_routines.load(std::memory_order_acquire);
  return test ? *test : g_step.routines;
}

template <typename T>
bool read_field(const void* object, uint32_t offset, T& out) {
  // A null object fails here, before the offset could turn it into a small bogus address.
  return object && read_value(static_cast<const uint8_t*>(object) + offset, out);
}

bool read_vector(const void* at, Vector3& out) { return at && read_value(at, out); }

// A body whose virtual table's second slot is the static room's type query.
bool is_static_room(const void* body) {
  uint32_t table = 0;
  uint32_t type_query = 0;
  // The body's first word points to its virtual table; with 4-byte entries the second slot lies at
  // offset 4. Either read failing means the body does not count as a static room.
  if (!read_field(body, 0, table) || !read_field(game_pointer(table), 4, type_query)) return false;
  const std::optional<uint32_t> room = game_word_of(routines().room_get_type);
  return room && type_query == *room;
}

// An unreadable field comes back as null, so callers need a single null check for both cases.
void* controller_pointer(void* controller, uint32_t offset) {
  uint32_t word = 0;
  return read_field(controller, offset, word) ? game_pointer(word) : nullptr;
}

// Carries the phantom through the untyped context pointer of the cast callback.
struct CastContext {
  void* phantom;
};

CastHit cast_down(void* context, const CastProbe& probe) {
  auto& cast = *static_cast<CastContext*>(context);
  const StepCastResult result = cast_step_probe(routines().cast, cast.phantom, probe);
  CastHit hit{};
  hit.body = game_pointer(result.body);
  hit.normal = result.normal;
  hit.distance = result.distance;
  // A probe that hit nothing has no body to examine, so the type test is skipped and the hit stays
  // non-static.
  hit.static_room = hit.body && is_static_room(hit.body);
  return hit;
}

void count_candidate(void*) { g_step.counters.candidates.fetch_add(1); }

void log_decision(void* controller, const StepDecision& decision, const StepInputs& in) {
  if (decision.verdict == StepVerdict::Accepted) {
    // step_update_hook raises the accepted counter after look_ahead has returned, so the values 0
    // to 7 seen here belong to the first eight acceptances.
    if (g_step.counters.accepted.load() < kLoggedDecisions)
      log_message(LogLevel::Info,
                  "Character step candidate accepted: controller=%p dt=%.6f probe=%.4fm pos=(%.4f,%.4f,%.4f) "
                  "floor=%.4f slope_y=%.4f; native collision solver remains authoritative",
                  controller, in.frame_time, decision.probe_distance, in.position.x, in.position.y,
                  in.position.z, decision.floor_height, in.contact_normal.y);
    return;
  }
  // fetch_add returns the old count, so adding 1 gives this rejection its own number. Numbers 1 to
  // 8 are logged, and later ones are only counted.
  const uint32_t rejections = g_step.counters.landing_rejections.fetch_add(1) + 1;
  if (rejections <= kLoggedDecisions)
    log_message(LogLevel::Info,
                "Character step landing rejected: controller=%p probe=%.4fm side=%.2f floor=%.4f hit=%.4f "
                "normal_y=%.4f body=%p static_room=%u mask=%x; native behavior retained",
                controller, decision.probe_distance, decision.side, decision.floor_height, decision.hit_height,
                decision.hit_normal_y, decision.hit_body, decision.hit_static_room ? 1u : 0u, decision.mask);
}

// Reads the controller for one update and looks ahead.
bool look_ahead(void* controller, const float* desired, StepContext& context) {
  // A nonzero third flag of the move rules the lookahead out for its updates.
  if (controller != context.controller || context.flags[2] != 0) return false;
  const StepRoutines& game = routines();
  // The table's entry is the trampoline, not the hooked address, so this is the game's own answer.
  // A controller that is already grounded needs no help.
  if (game.grounded(controller) != 0) return false;
  void* phantom = controller_pointer(controller, kPhantom);
  void* state = controller_pointer(controller, kStateRecord);
  void* motion = controller_pointer(controller, kMotionRecord);
  if (!phantom || !state || !motion) return false;

  StepInputs in{};
  in.frame_time = context.frame_time;
  std::copy(std::begin(context.flags), std::end(context.flags), in.flags);
  // One unreadable field abandons the lookahead for this update, so no decision is made from
  // partly filled inputs.
  if (!read_vector(game.position(phantom), in.position) ||
      !read_field(controller, kContactNormal, in.contact_normal) || !read_vector(desired, in.desired_velocity) ||
      !read_field(motion, 0, in.base_velocity) || !read_field(controller, kSupportOffset, in.support_offset) ||
      !read_field(controller, kSupportHeight, in.support_height) ||
      !read_field(state, kStateValue, in.state_value) || !read_field(state, kStateFlag, in.state_flag) ||
      !read_field(motion, kMotionValue, in.motion_value))
    return false;
  // An unreadable or null standing body just gives false here; it is an input to the decision and
  // does not end the lookahead.
  in.standing_on_static_room = is_static_room(controller_pointer(controller, kStandingBody));
  float minimum[3] = {};
  float maximum[3] = {};
  game.box(phantom, minimum, maximum);
  in.box_min = {minimum[0], minimum[1], minimum[2]};
  in.box_max = {maximum[0], maximum[1], maximum[2]};

  CastContext cast{phantom};
  const StepDecision decision = look_ahead_for_step(in, cast_down, &cast, count_candidate);
  // These two verdicts end without a log line; the remaining ones go through log_decision, which
  // also counts landing rejections.
  if (decision.verdict == StepVerdict::NotCandidate || decision.verdict == StepVerdict::CandidateRefused)
    return false;
  log_decision(controller, decision, in);
  if (decision.verdict != StepVerdict::Accepted) return false;
  context.floor_height = decision.floor_height;
  return true;
}

// Reads the controller afresh, because its state may have moved on since the lookahead accepted
// the step. It must still stand on a static room, with its support offset within kFloorTolerance
// of the support height and a contact normal that points up steeply enough.
bool ground_override_holds(void* controller) {
  float support_offset = 0;
  float support_height = 0;
  float normal_y = 0;
  if (!is_static_room(controller_pointer(controller, kStandingBody)) ||
      !read_field(controller, kSupportOffset, support_offset) ||
      !read_field(controller, kSupportHeight, support_height) ||
      !read_field(controller, kContactNormal + 4, normal_y))
    return false;
  // A NaN in the normal also fails, since its comparison is false.
  return std::isfinite(support_offset) && std::isfinite(support_height) &&
         std::fabs(support_offset - support_height) <= kFloorTolerance && normal_y > kLeastContactNormalY;
}

// One site of the three-site rewrite.
struct Site {
  uint8_t* address;
  // How many bytes of the two arrays are in use. A near call takes five, so the sixth byte of a
  // call site's arrays is left alone.
  uint32_t length;
  std::array<uint8_t, 6> saved;
  std::array<uint8_t, 6> replacement;
  uint32_t protection;
};

// Copies straight into the module's code, so the three pages must already be writable.
bool write_sites(std::array<Site, 3>& sites, bool replacement) {
  for (Site& site : sites)
    std::memcpy(site.address, replacement ? site.replacement.data() : site.saved.data(), site.length);
  // The bytes are in place whatever the flush answers; on false the caller has to write the saved
  // ones back.
  return game_process().flush_instruction_cache(nullptr, 0);
}

// Works out the new bytes for all three sites and saves the old ones without changing the module.
// A hook that cannot be encoded as a relative branch from its site refuses the whole set.
std::optional<std::array<Site, 3>> prepare_sites(const StepSites& found) {
  const auto site_a = encode_call_rel32(reinterpret_cast<uintptr_t>(found.call_site_a),
                                        reinterpret_cast<uintptr_t>(&step_move_hook));
  const auto site_b = encode_call_rel32(reinterpret_cast<uintptr_t>(found.call_site_b),
                                        reinterpret_cast<uintptr_t>(&step_update_hook));
  // The two calls are redirected where they are made, but the grounded test is patched at its
  // entry, so its other callers reach the hook too.
  const auto entry = encode_jump_rel32_padded(reinterpret_cast<uintptr_t>(found.grounded_test),
                                              reinterpret_cast<uintptr_t>(&step_grounded_hook));
  if (!site_a || !site_b || !entry) return std::nullopt;
  std::array<Site, 3> sites{};
  const auto fill = [](Site& site, const uint8_t* address, const auto& bytes) {
    site.address = const_cast<uint8_t*>(address);
    site.length = static_cast<uint32_t>(bytes.size());
    std::memcpy(site.saved.data(), address, site.length);
    std::memcpy(site.replacement.data(), bytes.data(), site.length);
  };
  fill(sites[0], found.call_site_a, *site_a);
  fill(sites[1], found.call_site_b, *site_b);
  fill(sites[2], found.grounded_test, *entry);
  return sites;
}

void restore_step_protections(std::array<Site, 3>& sites, size_t count) {
  // Undone last to first because sites can share a page. If the first two do, site 0 saved the
  // original protection and site 1 saved the writable one, so site 0 must be restored last. A
  // count of zero skips the loop.
  for (size_t i = count; i-- > 0;) {
    uint32_t ignored = 0;
    if (!game_process().protect(sites[i].address, sites[i].length, sites[i].protection, &ignored))
      log_message(LogLevel::Error, "Character step: page protection restore failed error=%lu",
                  static_cast<unsigned long>(GetLastError()));
  }
}

// Does the lookups, bindings and encodings before the first write, so a refusal up to that point
// leaves the module's code bytes unchanged. After that, success means that all three sites were
// written and flushed; otherwise the saved bytes go back.
bool install_step(ModuleHandle module) {
  GameProcess& process = game_process();
  LoadedModuleImage image;
  uint16_t machine = 0;
  // The tests run in this order because nt_headers is usable only once the image has been opened.
  // The machine word follows the 4-byte PE signature.
  if (!physics_module_identity_holds(module) || !open_loaded_module_image(image, module) ||
      !read_value(image.nt_headers + 4, machine) || machine != kGameImageMachine)
    return false;
  const std::optional<StepSites> found = find_step_sites(image.base, image.size);
  if (!found) return false;
  StepRoutines bound{};
  bound.move = reinterpret_cast<StepMoveRoutine>(found->move_routine);
  bound.update = reinterpret_cast<StepUpdateRoutine>(found->step_routine);
  bound.cast = reinterpret_cast<StepShapeCast>(found->shape_cast);
  bound.position = reinterpret_cast<PhantomPosition>(process.find_export(module, kPositionExport));
  bound.box = reinterpret_cast<PhantomBox>(process.find_export(module, kBoxExport));
  bound.room_get_type = process.find_export(module, kRoomTypeExport);
  if (!bound.position || !bound.box || !bound.room_get_type) return false;

  CodeBlock trampoline(kTrampolineSize);
  // The trampoline holds the entry bytes that the patch overwrites and then a jump to the byte
  // after them, so calling it runs the game's grounded test without entering the hook.
  const auto trampoline_bytes =
      encode_step_trampoline(reinterpret_cast<uintptr_t>(trampoline.data()),
                             reinterpret_cast<uintptr_t>(found->grounded_test + kGroundedEntry.size()));
  uint32_t ignored = 0;
  // A null block is caught only here, which is early enough: the encoding above calculates with
  // the address and writes nothing to it.
  if (!trampoline.data() || !trampoline_bytes) return false;
  std::memcpy(trampoline.data(), trampoline_bytes->data(), trampoline_bytes->size());
  // Follows the copy, since the block is no longer writable under this protection.
  if (!process.protect(trampoline.data(), kTrampolineSize, PAGE_EXECUTE_READ, &ignored) ||
      !process.flush_instruction_cache(trampoline.data(), kTrampolineSize))
    return false;
  bound.grounded = reinterpret_cast<StepGroundedTest>(trampoline.data());

  std::optional<std::array<Site, 3>> sites = prepare_sites(*found);
  if (!sites) return false;
  for (size_t i = 0; i < sites->size(); ++i) {
    Site& site = (*sites)[i];
    if (!process.protect(site.address, site.length, PAGE_EXECUTE_READWRITE, &site.protection)) {
      // Site i itself was not changed, so only the i sites before it are restored.
      restore_step_protections(*sites, i);
      return false;
    }
  }
  // Everything the hooks call is bound before the first of them can run.
  g_step.routines = bound;
  // The patched code jumps into the module that holds the hooks, and the hooks call back into the
  // physics module. Both must stay loaded, or those addresses would lead nowhere.
  const bool pinned = process.pin_module_at(reinterpret_cast<const void*>(&step_move_hook)) &&
                      process.pin_module_at(image.base);
  bool written = pinned && write_sites(*sites, true);
  // Undoes a write whose flush failed. When pinning failed nothing was written, and this puts the
  // same bytes back over themselves.
  if (!written) write_sites(*sites, false);
  restore_step_protections(*sites, sites->size());
  if (!written) return false;
  // The patched entry can no longer run by itself, so the trampoline has to last as long as the
  // patch does.
  g_step.trampoline = trampoline.keep();
  log_message(LogLevel::Info,
              "Character step lookahead installed: horizon=1/30s base-speed distance max-rise=0.15m "
              "calls=%p/%p grounded=%p; native dt, collision volume and route preserved",
              static_cast<const void*>(found->call_site_a), static_cast<const void*>(found->call_site_b),
              static_cast<const void*>(found->grounded_test));
  return true;
}

uint64_t step_tick() {
  const auto tick = g_test_step_tick.load();
  return tick ? tick() : GetTickCount64();
}

}  // namespace

void ensure_character_step_lookahead() {
  if (g_step.state.load(std::memory_order_acquire) != StepFixState::Undecided) return;
  if (read_setting_int(L"Gameplay", L"CharacterStepLookahead", 0) == 0) {
    g_step.state.exchange(StepFixState::Disabled);
    return;
  }
  const ModuleHandle module = loaded_physics_module();
  if (!module) return;  // decided once the game loads it
  StepFixState expected = StepFixState::Undecided;
  // Claims the decision for one thread and records the pessimistic result first, so the failure
  // paths below need not set the state.
  if (!g_step.state.compare_exchange_strong(expected, StepFixState::Refused)) return;
  // Stored before the installation, because a hook may run as soon as its site is written and
  // compares its thread with this one.
  g_step.owner.store(GetCurrentThreadId());
  bool installed = false;
  uint32_t fault = 0;
  // A fault during the installation counts as a refusal, just like a false result.
  if (!call_guarded([&] { installed = install_step(module); }, fault) || !installed) {
    log_message(LogLevel::Error, "%s", kStepRefused);
    return;
  }
  g_step.state.store(StepFixState::Installed, std::memory_order_release);
}

void log_character_step_counters() {
  if (g_step.state.load(std::memory_order_acquire) != StepFixState::Installed ||
      GetCurrentThreadId() != g_step.owner.load())
    return;
  const uint64_t now = step_tick();
  if (now < g_step.next_line) return;
  // Counted from this line, not from the previous deadline, so a long pause is followed by one
  // line rather than several. A line at tick 7000 allows the next at 12000.
  g_step.next_line = now + kStepCounterInterval;
  const Counters& c = g_step.counters;
  log_message(LogLevel::Info,
              "Character step lookahead: candidates=%u accepted=%u landing_rejections=%u "
              "nonaccepted_updates=%u ground_overrides=%u faults=%u",
              c.candidates.load(), c.accepted.load(), c.landing_rejections.load(), c.nonaccepted_updates.load(),
              c.ground_overrides.load(), c.faults.load());
}

uint32_t VORLA_GAME_THISCALL step_move_hook(void* controller, float frame_time, uint32_t first_flag,
                                            uint32_t second_flag, uint32_t third_flag) {
  // Nested moves (and moves on other threads) keep their own context.
  const StepContext outer = t_context;
  // Puts the outer context back when the hook is left, so a verdict cannot outlive the move it was
  // made for.
  auto restore = [&outer] { t_context = outer; };
  const RestoreScope scope(restore);
  // Starts with accepted at 0. The context keeps just the low byte of each flag, while the game's
  // routine gets the full words.
  t_context = {controller,
               frame_time,
               {static_cast<uint8_t>(first_flag), static_cast<uint8_t>(second_flag),
                static_cast<uint8_t>(third_flag)},
               0,
               0.0f};
  return routines().move(controller, frame_time, first_flag, second_flag, third_flag);
}

// The verdict must be in the context before the game's update is called, because that routine asks
// the grounded test. The update is called with the same arguments whether or not a lookahead took
// place.
uint32_t VORLA_GAME_THISCALL step_update_hook(void* controller, const float* desired_velocity) {
  StepContext& context = t_context;
  // The controller must be the one whose move is open on this thread; outside a move the context's
  // controller is null.
  if (g_step.counters.faults.load() == 0 && GetCurrentThreadId() == g_step.owner.load() &&
      controller == context.controller) {
    bool accepted = false;
    uint32_t fault = 0;
    if (!call_guarded([&] { accepted = look_ahead(controller, desired_velocity, context); }, fault)) {
      g_step.counters.faults.fetch_add(1);
      accepted = false;
    }
    // Overwritten at each lookahead, so an earlier yes does not carry into the next update. A
    // rejected landing counts twice: in landing_rejections and as a nonaccepted update.
    context.accepted = accepted ? 1 : 0;
    (accepted ? g_step.counters.accepted : g_step.counters.nonaccepted_updates).fetch_add(1);
  }
  return routines().update(controller, desired_velocity);
}

uint8_t VORLA_GAME_THISCALL step_grounded_hook(void* controller) {
  const uint8_t answer = routines().grounded(controller);
  // The hook can turn a no into a yes but does not take back a yes from the game.
  if (answer != 0) return answer;
  StepContext& context = t_context;
  // Only step_update_hook on the owner thread sets accepted, so calls on other threads end here,
  // as do questions about another controller.
  if (!context.accepted || controller != context.controller) return 0;
  bool holds = false;
  uint32_t fault = 0;
  if (!call_guarded([&] { holds = ground_override_holds(controller); }, fault)) {
    // Further questions in this update get the game's plain answer, and the raised fault count
    // stops later lookaheads.
    context.accepted = 0;
    g_step.counters.faults.fetch_add(1);
    return 0;
  }
  if (!holds) return 0;
  // Counts answers, not updates: an update that asks twice and is overridden twice adds 2.
  g_step.counters.ground_overrides.fetch_add(1);
  return 1;
}

#if defined(VORLA_TEST_SEAMS)
// Clears the bookkeeping only. Patched sites stay patched, and the test table and test clock stay
// set.
void forget_character_step_lookahead_for_testing() {
  g_step.state.store(StepFixState::Undecided);
  g_step.owner.store(0);
  g_step.routines = {};
  g_step.trampoline = nullptr;
  g_step.next_line = 0;
  for (std::atomic<uint32_t>* counter :
       {&g_step.counters.candidates, &g_step.counters.accepted, &g_step.counters.landing_rejections,
        &g_step.counters.nonaccepted_updates, &g_step.counters.ground_overrides, &g_step.counters.faults})
    counter->store(0);
  t_context = {};
}

// Keeps the pointer, not a copy, so the table must outlive its use; null returns to the bound
// routines.
void set_character_step_routines_for_testing(const StepRoutines* routines) { g_test_step_routines.store(routines); }
void set_character_step_tick_for_testing(uint64_t (*tick)()) { g_test_step_tick.store(tick); }

CharacterStepCounts character_step_counts_for_testing() {
  const Counters& c = g_step.counters;
  return {c.candidates.load(),          c.accepted.load(),         c.landing_rejections.load(),
          c.nonaccepted_updates.load(), c.ground_overrides.load(), c.faults.load()};
}

// Null until an installation has succeeded.
const uint8_t* character_step_trampoline_for_testing() { return g_step.trampoline; }
#endif

}  // namespace vorla::fixes
