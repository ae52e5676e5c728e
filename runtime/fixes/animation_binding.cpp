/*
 * Redirects two of the executable's imports, the character's aiming and weapon updates, to record
 * the player's pose and to tell the shoulder correction which actor is the player. The first call
 * of update_animation_fix claims its thread as owner and configures everything once; later calls
 * advance the frame number and the capture. The aiming hook stores the actor and a copy of its aim
 * matrix, and the weapons hook samples a pose only for that actor while the copy is fresh. They
 * share g_binding without a lock: apart from forwarding to the game, they do their work on the
 * owner thread alone.
 */
#include "runtime/fixes/animation_binding.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/import_slot.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/last_error.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/core/trace/trace_session.h"
#include "runtime/fixes/animation_binding_testing.h"
#include "runtime/fixes/animation_trace.h"
#include "runtime/fixes/bone_matrix.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"
#include "runtime/fixes/shoulder_seam.h"

namespace vorla::fixes {

#if defined(__i386__)
// Each hook replaces the game's function through its import slot and is
// called the same way: thiscall with one and two stack arguments.
static_assert(std::is_same_v<decltype(&on_update_2d_aiming), Update2DAimingFunction>);
static_assert(std::is_same_v<decltype(&on_update_weapons), UpdateWeaponsFunction>);
#endif

namespace {

constexpr wchar_t kObjectsModule[] = L"X_GameObjectsMFC.dll";
constexpr wchar_t kSharedModule[] = L"X_SharedDBMFC.dll";
constexpr wchar_t kAnimationModule[] = L"KF2MFC.dll";

// The name finds the loaded module; the digest is compared with that of its file before any export
// is used.
struct ModuleIdentity {
  const wchar_t* name;
  const char* digest;
};
// The order counts: the character exports are looked up in entry 0 and the skeleton exports in
// entry 1, and entry 2 is handed to the palette seam.
constexpr std::array<ModuleIdentity, 3> kModules = {{
    {kObjectsModule, "98823044e9ba0e9dfd61c0008c1831a2372cfccd7a287314cc93e50b30ae2628"},
    {kSharedModule, "02684e6465ea6097a50d01a48d785d98b3197df1966f4ccb1d18e3b576375c54"},
    {kAnimationModule, "ae16ab1360d20c1478334e9d55b989b782baf6db8a3f5a67d95537f882b469ee"},
}};

// The game's functions bound by name, in the order they are resolved: the
// character's (the two hooked updates first), then each bone family's.
constexpr const char* kUpdate2DAiming = "?update2DAiming@X_Character@@QAEXABV?$M_Matrix4x3Template@M@@@Z";
// Used twice, as the export's name in the table below and as the import's name when the
// executable's slot is looked up. Decorated names carry the parameter types, so a function with
// another signature would not be found.
constexpr const char* kUpdateWeapons =
    "?updateWeapons@X_Character@@QAEXABVX_TimeUpdate@@ABV?$M_Matrix4x3Template@M@@@Z";
// install_animation_observation takes entries 0 and 1 directly as the hooked functions and reaches
// the others through the indices below, so a new name belongs at the end.
constexpr std::array<const char*, 10> kCharacterExports = {
    kUpdate2DAiming,
    kUpdateWeapons,
    "?getSharedDBSkeleton@X_Character@@QBEPBVX_SharedDBSkeleton@@XZ",
    "?getAimSetupObject@X_Character@@QBEPAVX_AimSetup@@XZ",
    "?getBoneOffset@X_Character@@QBEXPBDAAV?$M_Matrix4x3Template@M@@@Z",
    "?getCurrentWeapon@X_CharacterProperties@@QBEHXZ",
    "?isShootDodging@X_CharacterProperties@@QBE_NXZ",
    "?useTwoHandedBoneGroups@X_CharacterProperties@@QBE_NXZ",
    "?getShootDodgingRatio@X_CharacterProperties@@QBEMXZ",
    "?getShootDodgeFacingDirection@X_CharacterProperties@@QBEMXZ",
};
constexpr size_t kSkeletonExportIndex = 2;
constexpr size_t kAimSetupExport = 3;
constexpr size_t kBoneOffsetExport = 4;
constexpr size_t kCurrentWeaponExport = 5;
constexpr size_t kShootDodgingExport = 6;
constexpr size_t kTwoHandedExport = 7;
constexpr size_t kDodgingRatioExport = 8;
constexpr size_t kFacingExport = 9;
// Per family: the gun bone, the aiming pivot, the upper-body count and name.
constexpr std::array<const char*, 8> kSkeletonExports = {
    "?getRightHandGunBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@XZ",
    "?getOneHandedAimingPivotBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@XZ",
    "?getOneHandedUpperBodyBoneCount@X_SharedDBSkeleton@@QBEHXZ",
    "?getOneHandedUpperBodyBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@H@Z",
    "?getLeftHandGunBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@XZ",
    "?getTwoHandedAimingPivotBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@XZ",
    "?getTwoHandedUpperBodyBoneCount@X_SharedDBSkeleton@@QBEHXZ",
    "?getTwoHandedUpperBodyBoneName@X_SharedDBSkeleton@@QBEABV?$basic_string@DU?$char_traits@D@std@@V?$R_Allocator@D@@@std@@H@Z",
};

// The one message for an installation that was refused or faulted, whichever step it was.
constexpr char kBindingRefused[] =
    "Native animation integration refused: module identity/export/import ownership unavailable";

constexpr wchar_t kTraceFileFormat[] = L"%lsVORLA-AnimationTrace-%lu-%llu.jsonl";
constexpr size_t kTracePathCharacters = 32768;
// 64 << 20 is 67,108,864 bytes, or 64 MiB. It is the limit given to the session unless a test sets
// another.
constexpr uint64_t kTraceBytes = 64ull << 20;

// The slot holds `game` before the installation and `hook` after it. `game` is kept because the
// hook forwards to it and a rollback writes it back.
struct ImportSlotHook {
  void** slot = nullptr;
  void* game = nullptr;  // the export the slot held
  void* hook = nullptr;
};

// Leaves Unconfigured on the first owner call, so configure runs once. Off means that neither
// setting asked for the fix; the hooks do their own work only in Bound.
enum class Binding : uint32_t { Unconfigured, Off, Refused, Bound };

struct AnimationFixState {
  // Zero means unclaimed, which works because Windows gives no thread the id 0. It is atomic
  // because hooks on any thread compare themselves with it.
  std::atomic<DWORD> owner{0};
  Binding binding = Binding::Unconfigured;
  // Holds the setting at first, then whether the palette seam could really be installed.
  bool shoulders_enabled = false;
  HWND window = nullptr;
  // Counts owner calls while bound. It may wrap, so ages are taken by unsigned subtraction.
  uint32_t frame = 0;
  // The character of the latest aiming update, or null when copying its matrix faulted.
  void* aim_actor = nullptr;
  uint32_t aim_frame = 0;
  Matrix4x3 aim{};
  ImportSlotHook aim_hook;
  ImportSlotHook weapons_hook;
  AnimationGameFunctions functions{};
  // Allocated once when the trace is on and never freed: a closed session
  // only stops taking records.
  TraceSession* session = nullptr;
  AnimationTrace trace;  // its faults count the aim copies that faulted too
};

AnimationFixState g_binding;
// Static because of its size, and because the ready message prints the path after
// open_animation_trace has returned.
wchar_t g_trace_path[kTracePathCharacters];
// The test overrides are null or zero in normal runs. The two tables are kept by pointer, so a
// test's table has to outlive its use.
std::atomic<const AnimationHookFunctions*> g_test_binding_functions{nullptr};
std::atomic<const AnimationGameFunctions*> g_test_game_functions{nullptr};
std::atomic<uint64_t (*)()> g_test_clock{nullptr};
std::atomic<uint64_t> g_test_trace_bytes{0};

// The 64-bit tick does not wrap after 49.7 days as the 32-bit one does, so deadlines can be
// compared directly.
uint64_t now_ms() {
  uint64_t (*const clock)() = g_test_clock.load();
  return clock ? clock() : GetTickCount64();
}

const AnimationGameFunctions& game_functions() {
  const AnimationGameFunctions* test = g_test_game_functions.load(std::memory_order_acquire);
  return test ? *test : g_binding.functions;
}

// The trace file is the session's.
class SessionOutput final : public TraceOutput {
 public:
  // Only this method tolerates a missing session. The others dereference it, so is_open has to be
  // asked first.
  bool is_open() const override { return g_binding.session != nullptr && g_binding.session->is_open(); }
  void append(const char* kind, const char* text, uint64_t frame) override {
    g_binding.session->append(kind, text, frame);
  }
  void wake_writer() override { g_binding.session->wake_writer(); }
  uint64_t dropped() const override { return g_binding.session->dropped(); }
  uint32_t writer_error() const override { return g_binding.session->error(); }
};

// A plain function, since the sampler is handed over as a function pointer without a context; it
// reaches the trace through g_binding.
void record_skin_sample(const ShoulderSkinSample& sample) { g_binding.trace.record_skin_sample(sample); }

// The samples come from the palette seam's correction.
class SeamSampling final : public SkinSampling {
 public:
  // The fixes:: prefix is needed: inside the class the bare name would find this method, not the
  // function in the namespace.
  void arm_skin_sampling(uint64_t deadline_ms) override { fixes::arm_skin_sampling(&record_skin_sample, deadline_ms); }
  void disarm_skin_sampling() override { fixes::arm_skin_sampling(nullptr, 0); }
  ShoulderCounters snapshot_shoulder_counters() override { return fixes::snapshot_shoulder_counters(); }
};

// The trace is given the addresses of these two objects, so they have static storage.
SessionOutput g_output;
SeamSampling g_sampling;

// The player's pose through the bound functions, with guarded reads.
class BoundPoseGame final : public PoseGame {
 public:
  bool read(uint32_t address, void* out, size_t length) override {
    return read_memory(game_pointer(address), out, length);
  }
  uint32_t shared_skeleton(uint32_t actor) override {
    return game_word_or_zero(f().shared_skeleton(game_pointer(actor)));
  }
  uint32_t aim_setup(uint32_t actor) override { return game_word_or_zero(f().aim_setup(game_pointer(actor))); }
  // Passes the first float of the matrix as the output address, so Matrix4x3 has to keep its
  // twelve floats contiguous and in the game's row order.
  void bone_offset(uint32_t actor, const char* name, Matrix4x3& world) override {
    f().bone_offset(game_pointer(actor), name, &world.rows[0].x);
  }
  int32_t current_weapon(uint32_t properties) override { return f().current_weapon(game_pointer(properties)); }
  bool is_shoot_dodging(uint32_t properties) override { return f().is_shoot_dodging(game_pointer(properties)) != 0; }
  bool uses_two_handed_bones(uint32_t properties) override {
    return f().uses_two_handed_bones(game_pointer(properties)) != 0;
  }
  float shoot_dodging_ratio(uint32_t properties) override { return f().shoot_dodging_ratio(game_pointer(properties)); }
  float shoot_dodge_facing(uint32_t properties) override { return f().shoot_dodge_facing(game_pointer(properties)); }
  // Family 0 is the right-hand gun bone with the one-handed names, family 1 the left-hand gun bone
  // with the two-handed names. The value indexes an array of two without a check.
  uint32_t gun_bone_name(uint32_t skeleton, uint32_t family) override {
    return game_word_or_zero(f().families[family].gun_bone(game_pointer(skeleton)));
  }
  uint32_t aiming_pivot_name(uint32_t skeleton, uint32_t family) override {
    return game_word_or_zero(f().families[family].aiming_pivot(game_pointer(skeleton)));
  }
  int32_t upper_body_bone_count(uint32_t skeleton, uint32_t family) override {
    return f().families[family].upper_body_count(game_pointer(skeleton));
  }
  // The index goes to the game as it is, so the caller has to keep it from 0 to below
  // upper_body_bone_count.
  uint32_t upper_body_bone_name(uint32_t skeleton, uint32_t family, int32_t index) override {
    return game_word_or_zero(f().families[family].upper_body_bone(game_pointer(skeleton), index));
  }
  // Zero stands for a call that ended without a fault, as the code starts at zero.
  uint32_t run_guarded(void (*call)(void*), void* context) override {
    uint32_t fault_code = 0;
    call_guarded(call, context, fault_code);
    return fault_code;
  }

 private:
  static const AnimationGameFunctions& f() { return game_functions(); }
};

// Shift counts only while the game's window is in front.
bool shift_held() {
  // The high bit of the key state tells that the key is down now. The low bit, which can report an
  // earlier press, is masked out.
  return g_binding.window != nullptr && GetForegroundWindow() == g_binding.window &&
         (GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0;
}

// A failure here costs only the trace: configure goes on to install the hooks, which the shoulder
// correction may still need.
void open_animation_trace() {
  const std::wstring folder = diagnostics_output_directory();
  if (folder.empty()) {
    log_message(LogLevel::Error, "Animation trace refused: diagnostics destination is disabled");
    return;
  }
  TraceSession* session = new (std::nothrow) TraceSession();
  if (!session) return;
  // Stored before the attachment, because g_output finds the session through g_binding.
  g_binding.session = session;
  // Attached without skin sampling for now, since it is not yet known whether the palette seam can
  // be installed; configure attaches again once it is.
  g_binding.trace.attach(&g_output, nullptr);
  // The folder ends with its separator.
  const int length = std::swprintf(g_trace_path, std::size(g_trace_path), kTraceFileFormat, folder.c_str(),
                                   static_cast<unsigned long>(GetCurrentProcessId()),
                                   static_cast<unsigned long long>(now_ms()));
  const uint64_t test_bytes = g_test_trace_bytes.load();
  // swprintf gives a negative length when the path does not fit, and the open is then skipped. The
  // closed session stays allocated, so g_output can still ask it whether it is open.
  if (length < 0 || !session->open(g_trace_path, test_bytes != 0 ? test_bytes : kTraceBytes)) {
    log_message(LogLevel::Error, "Animation trace output failed: %lu", static_cast<unsigned long>(session->error()));
    session->close();
  }
}

// The hooks call the game through this, never through the import slot, which would lead back into
// the hook.
Update2DAimingFunction game_update_2d_aiming() {
  const AnimationHookFunctions* test = g_test_binding_functions.load(std::memory_order_acquire);
  return test ? test->update_2d_aiming : reinterpret_cast<Update2DAimingFunction>(g_binding.aim_hook.game);
}
UpdateWeaponsFunction game_update_weapons() {
  const AnimationHookFunctions* test = g_test_binding_functions.load(std::memory_order_acquire);
  return test ? test->update_weapons : reinterpret_cast<UpdateWeaponsFunction>(g_binding.weapons_hook.game);
}

bool on_binding_owner_thread() { return GetCurrentThreadId() == g_binding.owner.load(std::memory_order_acquire); }

// One compare-exchange of the slot's word: the game's function for the hook
// or back. False when the slot did not hold what was expected.
bool swap_import_slot(const ImportSlotHook& hook, bool install) {
  GameProcess& process = game_process();
  uint32_t previous = 0;
  // Import slots commonly lie in read-only pages, so the word is made writable for the exchange.
  // If that fails, the slot is left untouched.
  if (!process.protect(hook.slot, sizeof(void*), PAGE_READWRITE, &previous)) return false;
  // Installing expects the game's function and writes the hook; removing expects the hook and
  // writes the game's function. A slot that has meanwhile been redirected elsewhere matches
  // neither and keeps its value.
  void* expected = install ? hook.game : hook.hook;
  const bool swapped =
      std::atomic_ref<void*>(*hook.slot).compare_exchange_strong(expected, install ? hook.hook : hook.game);
  uint32_t ignored = 0;
  // A failed restore is only logged. The result still reports the exchange, because the caller
  // must know whether the slot now holds the hook.
  if (!process.protect(hook.slot, sizeof(void*), previous, &ignored))
    log_message(LogLevel::Error, "Animation trace import protection restore failed: %lu",
                static_cast<unsigned long>(GetLastError()));
  return swapped;
}

// Checks, lookups and pins all come before the first slot is changed, so a refusal among them
// leaves the executable's imports as they were.
bool install_animation_observation() {
  GameProcess& process = game_process();
  std::array<ModuleHandle, 3> modules{};
  for (size_t i = 0; i < kModules.size(); ++i) {
    modules[i] = process.module(kModules[i].name);
    if (!modules[i] || !process.module_file_digest_equals(modules[i], kModules[i].digest)) return false;
  }
  // One missing export refuses the whole installation, so the function table is never filled in
  // part.
  std::array<void*, kCharacterExports.size()> character{};
  for (size_t i = 0; i < character.size(); ++i)
    if (!(character[i] = process.find_export(modules[0], kCharacterExports[i]))) return false;
  std::array<void*, kSkeletonExports.size()> skeleton{};
  for (size_t i = 0; i < skeleton.size(); ++i)
    if (!(skeleton[i] = process.find_export(modules[1], kSkeletonExports[i]))) return false;

  LoadedModuleImage executable;
  if (!open_loaded_module_image(executable, process.process_image())) return false;
  // The slots belong to the executable, so the hooks see the calls it makes through its imports,
  // not calls made inside the character module itself.
  ImportSlotHook aim{find_module_import_slot(executable, character[0], kUpdate2DAiming), character[0],
                     reinterpret_cast<void*>(&on_update_2d_aiming)};
  ImportSlotHook weapons{find_module_import_slot(executable, character[1], kUpdateWeapons), character[1],
                         reinterpret_cast<void*>(&on_update_weapons)};
  if (!aim.slot || !weapons.slot) return false;
  // The bound addresses are kept for the rest of the run and would dangle if one of the modules
  // were unloaded.
  for (const ModuleHandle module : modules)
    if (!process.pin_module_at(module)) return false;

  // The records and the function table are filled before the first swap: another thread may enter
  // a hook as soon as its slot changes, and the hook then needs the saved export to forward to.
  g_binding.aim_hook = aim;
  g_binding.weapons_hook = weapons;
  AnimationGameFunctions& bound = g_binding.functions;
  bound.shared_skeleton = reinterpret_cast<CharacterPartFunction>(character[kSkeletonExportIndex]);
  bound.aim_setup = reinterpret_cast<CharacterPartFunction>(character[kAimSetupExport]);
  bound.bone_offset = reinterpret_cast<BoneOffsetFunction>(character[kBoneOffsetExport]);
  bound.current_weapon = reinterpret_cast<PropertyNumberFunction>(character[kCurrentWeaponExport]);
  bound.is_shoot_dodging = reinterpret_cast<PropertyFlagFunction>(character[kShootDodgingExport]);
  bound.uses_two_handed_bones = reinterpret_cast<PropertyFlagFunction>(character[kTwoHandedExport]);
  bound.shoot_dodging_ratio = reinterpret_cast<PropertyRatioFunction>(character[kDodgingRatioExport]);
  bound.shoot_dodge_facing = reinterpret_cast<PropertyRatioFunction>(character[kFacingExport]);
  for (size_t family = 0; family < 2; ++family) {
    // Each family takes four names in a row, so family 1 starts at entry 4 and its bone count is
    // entry 4 + 2 = 6.
    void* const* names = &skeleton[family * 4];
    bound.families[family] = {reinterpret_cast<BoneNameFunction>(names[0]),
                              reinterpret_cast<BoneNameFunction>(names[1]),
                              reinterpret_cast<BoneCountFunction>(names[2]),
                              reinterpret_cast<IndexedBoneNameFunction>(names[3])};
  }
  if (!swap_import_slot(aim, true)) return false;
  // Both hooks or none: when the second swap fails, the first is undone. Should that fail too, the
  // aiming hook stays reachable but merely forwards, because the binding remains Refused.
  if (!swap_import_slot(weapons, true)) {
    if (!swap_import_slot(aim, false)) log_message(LogLevel::Error, "Animation trace rollback lost import ownership");
    return false;
  }
  // The shoulder correction is optional. If its seam is refused, the flag is cleared and the pose
  // observation still counts as installed.
  if (g_binding.shoulders_enabled) {
    const ShoulderActorFunctions actor{reinterpret_cast<ShootDodgingFunction>(bound.is_shoot_dodging),
                                       reinterpret_cast<AimSetupFunction>(bound.aim_setup)};
    g_binding.shoulders_enabled = install_palette_seam(modules[2], actor, g_binding.owner.load());
    if (g_binding.shoulders_enabled)
      log_message(LogLevel::Info,
                  "Shootdodge shoulder skin candidate ready: current bind/palette poses, native aim limit retained");
    else
      log_message(LogLevel::Error, "Shootdodge shoulder candidate installation refused: native palette seam unavailable");
  }
  return true;
}

// The first call: the keys, the runtime's pin and the binding.
void configure() {
  // Both settings default to 0, so without an entry nothing is pinned or hooked.
  const bool trace = read_setting_int(L"Diagnostics", L"AnimationTrace", 0) != 0;
  g_binding.shoulders_enabled = read_setting_int(L"Fixes", L"ShootdodgeShoulders", 0) != 0;
  g_binding.binding = Binding::Off;
  if (!trace && !g_binding.shoulders_enabled) return;
  // Set in advance, so the early returns below leave the binding refused.
  g_binding.binding = Binding::Refused;
  // The import slots will point into this module, so it must not be unloaded while the game runs.
  // An address inside it is enough to name it.
  if (!game_process().pin_module_at(reinterpret_cast<const void*>(&update_animation_fix))) {
    log_message(LogLevel::Error, "Native animation module lifetime could not be pinned");
    return;
  }
  if (trace) open_animation_trace();
  bool bound = false;
  // `bound` is set inside the guarded call and stays false after a fault, so one condition covers
  // both a fault and an ordinary refusal.
  if (!call_guarded([&] { bound = install_animation_observation(); }) || !bound) {
    if (g_binding.session) g_binding.session->close();
    log_message(LogLevel::Error, "%s", kBindingRefused);
    return;
  }
  // Set after both slots are swapped. A hook entered before this point forwards the call and does
  // nothing more.
  g_binding.binding = Binding::Bound;
  log_message(LogLevel::Info, "Native animation observation ready");
  if (g_output.is_open())
    log_message(LogLevel::Info,
                "Animation trace ready: Shift records 4 seconds / at most %u player poses; output: %ls",
                kMostCapturePoses, g_trace_path);
  // The second attachment adds skin sampling only if the shoulder correction survived its
  // installation, since the samples come from that seam.
  if (g_binding.session) g_binding.trace.attach(&g_output, g_binding.shoulders_enabled ? &g_sampling : nullptr);
}

}  // namespace

// Meant to be called once per frame: each call on the owner thread counts as one frame once the
// binding stands.
void update_animation_fix(HWND__* device_window) {
  DWORD expected = 0;
  const DWORD self = GetCurrentThreadId();
  // A failed exchange leaves the present owner in `expected`. If thread 40 came first, its next
  // call fails the exchange, reads 40 and goes on, while thread 52 also reads 40 and returns.
  if (!g_binding.owner.compare_exchange_strong(expected, self) && expected != self) return;
  g_binding.window = device_window;
  if (g_binding.binding == Binding::Unconfigured) configure();
  if (g_binding.binding != Binding::Bound) return;
  // Advanced before its uses, so the calls below and the hooks that follow see the same number.
  ++g_binding.frame;
  const uint64_t now = now_ms();
  if (g_binding.shoulders_enabled) advance_shoulder_frame(g_binding.frame, now);
  // Ending comes before polling, so a capture that is due is closed before a held Shift is looked
  // at.
  g_binding.trace.end_capture_if_due(now, g_binding.frame);
  g_binding.trace.poll_capture_trigger(shift_held(), now, g_binding.frame);
}

// The game's function runs first and on every thread, whatever the state of the binding. Only the
// observation after it is conditional.
void VORLA_GAME_THISCALL on_update_2d_aiming(void* character, const float* aim) {
  game_update_2d_aiming()(character, aim);
  if (g_binding.binding != Binding::Bound || !on_binding_owner_thread()) return;
  const LastErrorKeeper keeper;
  g_binding.aim_actor = character;
  g_binding.aim_frame = g_binding.frame;
  // The copy is guarded because the matrix belongs to the game. After a fault the copy may be
  // incomplete, so the actor is cleared and the weapons hook has nothing to match.
  if (!call_guarded([&] { std::memcpy(&g_binding.aim, aim, sizeof g_binding.aim); })) {
    g_binding.aim_actor = nullptr;
    g_binding.trace.add_fault();
  }
  if (g_binding.aim_actor && g_binding.shoulders_enabled) note_player_actor(character);
}

void VORLA_GAME_THISCALL on_update_weapons(void* character, const void* time_update, const float* aim) {
  game_update_weapons()(character, time_update, aim);
  // An aim from this frame or the one before is accepted: stored at 10, it passes at 11 and is too
  // old at 12. The unsigned difference also holds across the wrap, as 0 - 0xFFFFFFFF is 1.
  if (g_binding.binding != Binding::Bound || !on_binding_owner_thread() || character != g_binding.aim_actor ||
      g_binding.frame - g_binding.aim_frame > 1)
    return;
  const LastErrorKeeper keeper;
  const uint64_t now = now_ms();
  if (g_binding.shoulders_enabled) note_player_actor(character);
  // A counted fault stops the trigger and the sampling here, while the player actor above is still
  // reported to the shoulder correction.
  if (g_binding.trace.faults() != 0) return;
  // Polled here as well as once per frame, so a capture can start with this very update.
  g_binding.trace.poll_capture_trigger(shift_held(), now, g_binding.frame);
  BoundPoseGame game;
  // Hands over the copy made by the aiming hook, not this call's own `aim` argument.
  g_binding.trace.sample_pose_if_due(game, game_word_or_zero(character), g_binding.aim, now, g_binding.frame);
}

#if defined(VORLA_TEST_SEAMS)
// Clears the binding's state but does not put the import slots back or reset the test overrides.
// The hook records are empty afterwards, so a hook still in a slot can forward only through a test
// table.
void forget_animation_binding_for_testing() {
  g_binding.owner.store(0);
  g_binding.binding = Binding::Unconfigured;
  g_binding.shoulders_enabled = false;
  g_binding.window = nullptr;
  g_binding.frame = 0;
  g_binding.aim_actor = nullptr;
  g_binding.aim_frame = 0;
  g_binding.aim = {};
  g_binding.aim_hook = {};
  g_binding.weapons_hook = {};
  g_binding.functions = {};
  // Freed only here, where a test starts over; a normal run keeps the closed session.
  delete g_binding.session;
  g_binding.session = nullptr;
  g_binding.trace = AnimationTrace();
  g_trace_path[0] = L'\0';
}

// Null returns to the exports saved at installation.
void set_animation_hook_functions_for_testing(const AnimationHookFunctions* table) {
  g_test_binding_functions.store(table);
}
void set_animation_game_functions_for_testing(const AnimationGameFunctions* table) {
  g_test_game_functions.store(table);
}
void set_animation_clock_for_testing(uint64_t (*clock)()) { g_test_clock.store(clock); }
// Zero returns to the usual limit, kTraceBytes.
void set_animation_trace_bytes_for_testing(uint64_t bytes) { g_test_trace_bytes.store(bytes); }

// The first flag tells that configure has run, so it is also true for Off and Refused; the second
// is true for Bound alone.
AnimationBindingStatus animation_binding_status_for_testing() {
  return {g_binding.binding != Binding::Unconfigured,
          g_binding.binding == Binding::Bound,
          g_binding.shoulders_enabled,
          g_binding.frame,
          g_binding.aim_actor,
          g_binding.trace.faults()};
}
#endif

}  // namespace vorla::fixes
