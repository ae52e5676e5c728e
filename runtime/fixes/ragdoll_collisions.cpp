/*
 * Lets bones of different ragdolls collide by replacing the physics module's pair filter with one
 * that reconsiders the game's rejections. ensure_ragdoll_collisions decides once under a lock: it
 * checks the module's digest and loaded bytes, stores what the filter needs and then swaps the
 * slot. From then on ragdoll_pair_filter asks the game's filter first and, on a 0, has
 * judge_rejected_pair walk from collidable to body, bone link and owner. The verdicts feed atomic
 * counters, which log_ragdoll_collision_stats reports at intervals. The decision, the filter's
 * data and the counters share g_ragdoll.
 */
#include "runtime/fixes/ragdoll_collisions.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/core/srw_lock.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/physics_module.h"
#include "runtime/fixes/ragdoll_collisions_testing.h"

namespace vorla::fixes {

#if defined(__i386__)
// The slot holds the game's filter; ours must be called the same way.
static_assert(std::is_same_v<decltype(&ragdoll_pair_filter), GamePairFilter>);
#endif

namespace {

// Where the fix reads the physics module (offsets into its image).
constexpr uint32_t kGameFilter = 0x47190;
constexpr uint32_t kLinkIdentity = 0xA1814;        // the bone link objects' virtual table
constexpr uint32_t kLinkIdentitySecondSlot = 0xA1818;
constexpr uint32_t kLinkSecondMethod = 0x17790;
constexpr uint32_t kFilterSlot = 0xA2510;

struct LayoutBytes {
  uint32_t offset;
  uint8_t length;
  uint8_t bytes[27];
};
constexpr std::array<LayoutBytes, 5> kLayout{{
    {kGameFilter, 27, {0x8B, 0x44, 0x24, 0x08, 0x8B, 0x50, 0x0C, 0x89, 0x54, 0x24, 0x08, 0x8B, 0x44, 0x24,
                       0x04, 0x8B, 0x50, 0x0C, 0x89, 0x54, 0x24, 0x04, 0xE9, 0x35, 0xFD, 0xFF, 0xFF}},
    {0x24900, 4, {0x8B, 0x41, 0x1C, 0xC3}},
    {0x248E0, 4, {0x8B, 0x41, 0x08, 0xC3}},
    {kLinkSecondMethod, 6, {0xB8, 0x08, 0x00, 0x00, 0x00, 0xC3}},
    {0x7E2AD, 6, {0x8B, 0x56, 0x08, 0x89, 0x50, 0x20}},
}};
static_assert(sizeof(LayoutBytes) == 32);

// Fields of the game's objects.
constexpr uint32_t kFilterConfiguration = 0x64;
constexpr uint32_t kStockFilterConfiguration = 0x1000081;
constexpr uint32_t kCollidableType = 0x0C;
constexpr uint32_t kRigidBodyCollidable = 0x800000;
constexpr uint32_t kCollidableBody = 0x1C;
constexpr uint32_t kBodyCollidable = 0x14;
constexpr uint32_t kBodyProperties = 0x78;
constexpr uint32_t kBodyPropertyCount = 0x7C;
// Bounds the property loop, so that a garbage count cannot send it far through memory: 64 entries
// of 8 bytes are 512 bytes.
constexpr uint32_t kMaxProperties = 64;
constexpr uint32_t kBoneLinkKey = 0;
constexpr uint32_t kLinkBody = 0x08;
constexpr uint32_t kLinkOwner = 0x1C;
constexpr uint32_t kLinkEnabled = 0x20;
constexpr uint32_t kOwnerLinksBegin = 0x08;
constexpr uint32_t kOwnerLinksEnd = 0x0C;
constexpr uint32_t kOwnerActive = 0x84;
// At 4 bytes a link this admits 128 links, which also bounds the search in bone_owner.
constexpr uint32_t kMaxLinkBytes = 512;

constexpr uint32_t kRagdollCounterInterval = 5000;

// Undecided is the one state that ensure_ragdoll_collisions moves on from; the other three stay
// until the test reset.
enum class RagdollFixState : uint32_t { Undecided = 0, Disabled = 1, Installed = 2, Refused = 3 };

struct PropertyEntry {
  uint32_t key;
  uint32_t value;
};
static_assert(sizeof(PropertyEntry) == 8);

struct Counts {
  std::atomic<uint32_t> admitted{0};
  std::atomic<uint32_t> same_owner_rejected{0};
  std::atomic<uint32_t> invalid_identity{0};
  std::atomic<uint32_t> modified_filter_preserved{0};
  // The four loads are separate, so a snapshot taken while the filter runs can mix counts from
  // slightly different moments.
  RagdollCollisionCounts snapshot() const {
    return {admitted.load(), same_owner_rejected.load(), invalid_identity.load(),
            modified_filter_preserved.load()};
  }
};

// The lock guards the decision and the key. The filter does not take it and relies on the atomics
// and on fields written before the slot swap.
struct RagdollFix {
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<RagdollFixState> state{RagdollFixState::Undecided};
  int key = -1;  // unread
  // Written before the slot swap, read by the filter after it.
  std::atomic<bool> active{false};
  GamePairFilter game_filter = nullptr;
  uint32_t link_identity = 0;
  Counts counts;
  // The counter line's memory: owned by the Present thread.
  RagdollCollisionCounts last_logged{};
  uint32_t last_line_tick = 0;
  bool logged_a_line = false;
};

RagdollFix g_ragdoll;
// Null unless a test sets them; then they stand in for the game's filter and the system tick.
std::atomic<GamePairFilter> g_test_game_filter{nullptr};
std::atomic<uint32_t (*)()> g_test_ragdoll_tick{nullptr};

uint32_t ragdoll_tick() {
  const auto tick = g_test_ragdoll_tick.load();
  return tick ? tick() : GetTickCount();
}

// A field of a game object, read plainly: the filter reads a pair's objects
// under one fault guard (judge_rejected_pair).
template <typename T>
T field(uint32_t object, uint32_t offset) {
  T value;
  std::memcpy(&value, game_pointer(object + offset), sizeof value);
  return value;
}

// The digest covers the module's file; this covers its bytes as loaded, which can differ from the
// file once something has patched them. One unreadable or different run is enough to refuse.
bool layout_holds(const uint8_t* module) {
  for (const LayoutBytes& expected : kLayout) {
    uint8_t present[sizeof expected.bytes];
    if (!read_memory(module + expected.offset, present, expected.length) ||
        std::memcmp(present, expected.bytes, expected.length) != 0)
      return false;
  }
  // The second table word is an address and moves with the module, so it is compared with the
  // method's place under the actual base rather than with a constant.
  uint32_t second_slot = 0;
  const std::optional<uint32_t> method = game_word_of(module + kLinkSecondMethod);
  return read_value(module + kLinkIdentitySecondSlot, second_slot) && method && second_slot == *method;
}

// What the filter makes of a pair the game rejected.
enum class PairVerdict { ModifiedFilter, NotRagdoll, Admit, SameOwner, Invalid };

// The validated ragdoll that owns the collidable's body; 0 when any link of
// the chain does not hold.
uint32_t bone_owner(uint32_t collidable, uint32_t link_identity) {
  const auto body = field<uint32_t>(collidable, kCollidableBody);
  // The body must point back to the same collidable; a pointer in one direction alone does not
  // prove that the two belong together.
  if (body == 0 || field<uint32_t>(body, kBodyCollidable) != collidable) return 0;
  const auto properties = field<uint32_t>(body, kBodyProperties);
  const auto count = field<uint32_t>(body, kBodyPropertyCount);
  if (properties == 0 || count < 1 || count > kMaxProperties) return 0;
  uint32_t link = 0;
  uint32_t links_found = 0;
  // Runs to the end instead of stopping at the first hit, because two entries with the bone key
  // leave the identity ambiguous and must give 0.
  for (uint32_t i = 0; i < count; ++i) {
    const auto entry = field<PropertyEntry>(properties, i * sizeof(PropertyEntry));
    if (entry.key != kBoneLinkKey) continue;
    link = entry.value;
    ++links_found;
  }
  if (links_found != 1 || link == 0) return 0;
  // The link must start with the expected virtual table address, point back to this body and be
  // enabled. A disabled bone therefore keeps the game's rejection.
  if (field<uint32_t>(link, 0) != link_identity || field<uint32_t>(link, kLinkBody) != body ||
      field<uint8_t>(link, kLinkEnabled) != 1)
    return 0;

  const auto owner = field<uint32_t>(link, kLinkOwner);
  if (owner == 0 || field<uint8_t>(owner, kOwnerActive) != 1) return 0;
  const auto begin = field<uint32_t>(owner, kOwnerLinksBegin);
  const auto end = field<uint32_t>(owner, kOwnerLinksEnd);
  // An end below the begin is a broken array, not a huge one.
  if (begin == 0 || end < begin || (end - begin) % 4 != 0 || end - begin > kMaxLinkBytes) return 0;
  // Naming an owner is not enough: the link must also stand in that owner's array. With begin
  // 0x1000 and end 0x1010 up to four words are compared; an empty array falls through to 0.
  for (uint32_t at = begin; at < end; at += 4) {
    if (field<uint32_t>(at, 0) == link) return owner;
  }
  return 0;
}

// A null or a type other than rigid body gives NotRagdoll, which is not counted. Two rigid bodies
// of which either lacks a validated owner give Invalid, and that includes an ordinary body without
// a bone link.
PairVerdict classify_pair(uint32_t first, uint32_t second, uint32_t link_identity) {
  if (first == 0 || second == 0) return PairVerdict::NotRagdoll;
  if (field<uint32_t>(first, kCollidableType) != kRigidBodyCollidable ||
      field<uint32_t>(second, kCollidableType) != kRigidBodyCollidable)
    return PairVerdict::NotRagdoll;
  const uint32_t first_owner = bone_owner(first, link_identity);
  const uint32_t second_owner = bone_owner(second, link_identity);
  if (first_owner == 0 || second_owner == 0) return PairVerdict::Invalid;
  return first_owner == second_owner ? PairVerdict::SameOwner : PairVerdict::Admit;
}

// Judges a pair the game rejected. The physics threads ask about many pairs
// each step, so the objects are read with plain loads under one fault guard
// rather than a guarded system read each; a fault counts as what the read
// that faulted would have decided: the filter's configuration as modified,
// a pair's objects as invalid.
PairVerdict judge_rejected_pair(uint32_t filter_object, uint32_t first, uint32_t second) {
  // Volatile because a fault leaves the lambda midway, and the last value stored before it must be
  // the one returned.
  volatile PairVerdict verdict = PairVerdict::ModifiedFilter;
  call_guarded([&] {
    if (field<uint32_t>(filter_object, kFilterConfiguration) != kStockFilterConfiguration) return;
    // Stored before the walk begins, so that a fault inside classify_pair leaves Invalid rather
    // than ModifiedFilter.
    verdict = PairVerdict::Invalid;
    verdict = classify_pair(first, second, g_ragdoll.link_identity);
  });
  return verdict;
}

bool refuse_collisions(const char* format, DWORD error = 0) {
  log_message(LogLevel::Error, format, static_cast<unsigned long>(error));
  return false;
}

// Puts the filter into the slot by compare-and-swap, so that another
// component that took the slot first keeps it.
bool swap_slot(uint8_t* slot, uint32_t game_filter, uint32_t filter) {
  GameProcess& process = game_process();
  uint32_t previous = 0;
  if (!process.protect(slot, 4, PAGE_READWRITE, &previous))
    return refuse_collisions("Ragdoll collision hook: callback protection failed (%lu)", GetLastError());
  uint32_t expected = game_filter;
  // When the slot no longer holds the game's filter, nothing is written. The page protection goes
  // back in either case before the outcome is reported.
  const bool swapped = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot))
                           .compare_exchange_strong(expected, filter);
  uint32_t ignored = 0;
  if (!process.protect(slot, 4, previous, &ignored))
    log_message(LogLevel::Error, "Ragdoll collision hook: callback page protection restore failed (%lu)",
                static_cast<unsigned long>(GetLastError()));
  if (!swapped) return refuse_collisions("Ragdoll collision hook: callback ownership changed; slot preserved");
  return true;
}

bool install_collisions(ModuleHandle module) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  // The digest comes first, since the offsets that layout_holds reads belong to that one build.
  if (!physics_module_identity_holds(module) || !layout_holds(base))
    return refuse_collisions(
        "Ragdoll collisions refused: original physics module hash or loaded ABI signature mismatch");
  GameProcess& process = game_process();
  // Once swapped, the slot points into this module and the filter calls into the physics module,
  // so neither may be unloaded. Both are pinned before the slot is written.
  if (!process.pin_module_at(reinterpret_cast<const void*>(&ragdoll_pair_filter)) ||
      !process.pin_module_at(base))
    return refuse_collisions("Ragdoll collisions refused: module lifetime pin failed (%lu)", GetLastError());

  // The slot holds 4-byte words: the filter must be addressable by the game.
  const std::optional<uint32_t> filter = game_word_of(reinterpret_cast<const void*>(&ragdoll_pair_filter));
  const std::optional<uint32_t> game_filter = game_word_of(base + kGameFilter);
  const std::optional<uint32_t> identity = game_word_of(base + kLinkIdentity);
  if (!filter || !game_filter || !identity)
    return refuse_collisions(
        "Ragdoll collisions refused: original physics module hash or loaded ABI signature mismatch");
  g_ragdoll.link_identity = *identity;
  g_ragdoll.game_filter = reinterpret_cast<GamePairFilter>(base + kGameFilter);
  // Physics threads can enter the filter as soon as the slot changes, so game_filter,
  // link_identity and active are set before the swap. In the reverse order the filter could call a
  // null game_filter.
  g_ragdoll.active.store(true, std::memory_order_release);
  if (!swap_slot(base + kFilterSlot, *game_filter, *filter)) {
    g_ragdoll.active.store(false);
    return false;
  }
  log_message(LogLevel::Info,
              "Ragdoll collisions installed: distinct validated owners only; self-collision and disabled "
              "bones retain stock behavior; callback=%p",
              static_cast<void*>(base + kGameFilter));
  return true;
}

}  // namespace

bool ensure_ragdoll_collisions() {
  // Once decided, calls return here without the lock; the acquire pairs with the release stores of
  // the state below.
  const RagdollFixState decided = g_ragdoll.state.load(std::memory_order_acquire);
  if (decided != RagdollFixState::Undecided) return decided == RagdollFixState::Installed;
  const ExclusiveLock hold(g_ragdoll.lock);
  // Checked again because another thread may have decided while this one waited for the lock.
  if (g_ragdoll.state.load() != RagdollFixState::Undecided) return g_ragdoll.state.load() == RagdollFixState::Installed;
  if (g_ragdoll.key < 0) g_ragdoll.key = read_setting_int(L"Overhaul", L"RagdollCollisions", 0);
  if (g_ragdoll.key == 0) {
    log_message(LogLevel::Info, "Ragdoll collisions disabled: stock physics filter retained");
    g_ragdoll.state.store(RagdollFixState::Disabled, std::memory_order_release);
    return false;
  }
  const ModuleHandle module = loaded_physics_module();
  if (!module) return false;  // decided once the game loads it
  const bool installed = install_collisions(module);
  // A refusal is final too: later calls return false without trying or logging again.
  g_ragdoll.state.store(installed ? RagdollFixState::Installed : RagdollFixState::Refused, std::memory_order_release);
  return installed;
}

// Stands in the game's slot, so it must keep the game's calling convention. The game's filter runs
// first and a nonzero answer passes unchanged: this can turn a rejection into an acceptance, never
// the reverse.
uint8_t VORLA_GAME_THISCALL ragdoll_pair_filter(void* filter_object, void* first, void* second) {
  const GamePairFilter test_filter = g_test_game_filter.load(std::memory_order_relaxed);
  const GamePairFilter game_filter = test_filter ? test_filter : g_ragdoll.game_filter;
  const uint8_t answer = game_filter(filter_object, first, second);
  if (answer != 0 || !g_ragdoll.active.load(std::memory_order_acquire)) return answer;

  // The game's objects hold 4-byte pointers.
  const std::optional<uint32_t> object = game_word_of(filter_object);
  const std::optional<uint32_t> first_word = game_word_of(first);
  const std::optional<uint32_t> second_word = game_word_of(second);
  // A null filter object, or one without a 4-byte address, has no configuration to read and counts
  // as modified; a collidable without such an address makes the pair invalid.
  const PairVerdict pair = !object || *object == 0 ? PairVerdict::ModifiedFilter
                           : first_word && second_word
                               ? judge_rejected_pair(*object, *first_word, *second_word)
                               : PairVerdict::Invalid;
  switch (pair) {
    case PairVerdict::ModifiedFilter:
      g_ragdoll.counts.modified_filter_preserved.fetch_add(1);
      return 0;
    case PairVerdict::Admit:
      g_ragdoll.counts.admitted.fetch_add(1);
      return 1;
    case PairVerdict::SameOwner:
      g_ragdoll.counts.same_owner_rejected.fetch_add(1);
      return 0;
    case PairVerdict::Invalid:
      g_ragdoll.counts.invalid_identity.fetch_add(1);
      return 0;
    case PairVerdict::NotRagdoll:
      break;
  }
  return 0;
}

void log_ragdoll_collision_stats() {
  if (!g_ragdoll.active.load(std::memory_order_acquire)) return;
  const uint32_t now = ragdoll_tick();
  // Unsigned subtraction survives the tick's wrap: from 0xFFFFFF00 to 0x1000 it gives 0x1100 =
  // 4352 ms, still under the 5000 ms interval. The first line does not wait.
  if (g_ragdoll.logged_a_line && now - g_ragdoll.last_line_tick < kRagdollCounterInterval) return;
  const RagdollCollisionCounts counts = g_ragdoll.counts.snapshot();
  const RagdollCollisionCounts& last = g_ragdoll.last_logged;
  // Unchanged counts return without touching last_line_tick, so after a quiet spell longer than
  // the interval the next change is logged at once.
  if (std::memcmp(&counts, &last, sizeof counts) == 0) return;
  log_message(LogLevel::Info,
              "Ragdoll collision pairs: admitted=%u same_owner_rejected=%u invalid_identity=%u "
              "modified_filter_preserved=%u",
              counts.admitted, counts.same_owner_rejected, counts.invalid_identity,
              counts.modified_filter_preserved);
  // The line above gives totals, this one the increase since the previous report: 120 then and 125
  // now logs 5.
  if (counts.invalid_identity != last.invalid_identity ||
      counts.modified_filter_preserved != last.modified_filter_preserved)
    log_message(LogLevel::Debug,
                "Ragdoll collision interval: invalid_identity=%u modified_filter=%u; original rejection "
                "preserved",
                counts.invalid_identity - last.invalid_identity,
                counts.modified_filter_preserved - last.modified_filter_preserved);
  g_ragdoll.last_logged = counts;
  g_ragdoll.last_line_tick = now;
  g_ragdoll.logged_a_line = true;
}

#if defined(VORLA_TEST_SEAMS)
// Resets this state but not the module's slot. game_filter is null afterwards, so before the
// filter is called again a test filter must be set or an install must have run.
void forget_ragdoll_collisions_for_testing() {
  const ExclusiveLock hold(g_ragdoll.lock);
  g_ragdoll.state.store(RagdollFixState::Undecided);
  g_ragdoll.key = -1;
  g_ragdoll.active.store(false);
  g_ragdoll.game_filter = nullptr;
  g_ragdoll.link_identity = 0;
  g_ragdoll.counts.admitted.store(0);
  g_ragdoll.counts.same_owner_rejected.store(0);
  g_ragdoll.counts.invalid_identity.store(0);
  g_ragdoll.counts.modified_filter_preserved.store(0);
  g_ragdoll.last_logged = {};
  g_ragdoll.last_line_tick = 0;
  g_ragdoll.logged_a_line = false;
}

void set_ragdoll_game_filter_for_testing(GamePairFilter filter) { g_test_game_filter.store(filter); }
void set_ragdoll_tick_for_testing(uint32_t (*tick)()) { g_test_ragdoll_tick.store(tick); }
RagdollCollisionCounts ragdoll_collision_counts_for_testing() { return g_ragdoll.counts.snapshot(); }
#endif

}  // namespace vorla::fixes
