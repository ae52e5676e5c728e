#include "runtime/fixes/animation_binding.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/import_slot.h"
#include "runtime/core/last_error.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/fixes/animation_binding_testing.h"
#include "runtime/fixes/bone_matrix.h"
#include "runtime/fixes/game_process.h"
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

struct ModuleIdentity {
  const wchar_t* name;
  const char* digest;
};
constexpr std::array<ModuleIdentity, 3> kModules = {{
    {kObjectsModule, "98823044e9ba0e9dfd61c0008c1831a2372cfccd7a287314cc93e50b30ae2628"},
    {kSharedModule, "02684e6465ea6097a50d01a48d785d98b3197df1966f4ccb1d18e3b576375c54"},
    {kAnimationModule, "ae16ab1360d20c1478334e9d55b989b782baf6db8a3f5a67d95537f882b469ee"},
}};

// The game's functions bound by name, in the order they are resolved: the
// character's (the two hooked updates first), then each bone family's.
constexpr const char* kUpdate2DAiming = "?update2DAiming@X_Character@@QAEXABV?$M_Matrix4x3Template@M@@@Z";
constexpr const char* kUpdateWeapons =
    "?updateWeapons@X_Character@@QAEXABVX_TimeUpdate@@ABV?$M_Matrix4x3Template@M@@@Z";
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
constexpr size_t kAimSetupExport = 3;
constexpr size_t kShootDodgingExport = 6;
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

constexpr char kRefused[] = "Native animation integration refused: module identity/export/import ownership unavailable";

struct ImportSlotHook {
  void** slot = nullptr;
  void* game = nullptr;  // the export the slot held
  void* hook = nullptr;
};

enum class Binding : uint32_t { Unconfigured, Off, Refused, Bound };

struct AnimationFixState {
  std::atomic<DWORD> owner{0};
  Binding binding = Binding::Unconfigured;
  bool shoulders_enabled = false;
  HWND window = nullptr;
  uint32_t frame = 0;
  void* aim_actor = nullptr;
  uint32_t aim_frame = 0;
  Matrix4x3 aim{};
  uint32_t faults = 0;
  ImportSlotHook aim_hook;
  ImportSlotHook weapons_hook;
};

AnimationFixState g_state;
std::atomic<const AnimationHookFunctions*> g_test_functions{nullptr};

Update2DAimingFunction game_update_2d_aiming() {
  const AnimationHookFunctions* test = g_test_functions.load(std::memory_order_acquire);
  return test ? test->update_2d_aiming : reinterpret_cast<Update2DAimingFunction>(g_state.aim_hook.game);
}
UpdateWeaponsFunction game_update_weapons() {
  const AnimationHookFunctions* test = g_test_functions.load(std::memory_order_acquire);
  return test ? test->update_weapons : reinterpret_cast<UpdateWeaponsFunction>(g_state.weapons_hook.game);
}

bool on_owner_thread() { return GetCurrentThreadId() == g_state.owner.load(std::memory_order_acquire); }

// One compare-exchange of the slot's word: the game's function for the hook
// or back. False when the slot did not hold what was expected.
bool swap_import_slot(const ImportSlotHook& hook, bool install) {
  GameProcess& process = game_process();
  uint32_t previous = 0;
  if (!process.protect(hook.slot, sizeof(void*), PAGE_READWRITE, &previous)) return false;
  void* expected = install ? hook.game : hook.hook;
  const bool swapped =
      std::atomic_ref<void*>(*hook.slot).compare_exchange_strong(expected, install ? hook.hook : hook.game);
  uint32_t ignored = 0;
  if (!process.protect(hook.slot, sizeof(void*), previous, &ignored))
    log_message(LogLevel::Error, "Animation trace import protection restore failed: %lu",
                static_cast<unsigned long>(GetLastError()));
  return swapped;
}

bool install_animation_observation() {
  GameProcess& process = game_process();
  std::array<ModuleHandle, 3> modules{};
  for (size_t i = 0; i < kModules.size(); ++i) {
    modules[i] = process.module(kModules[i].name);
    if (!modules[i] || !process.module_file_digest_equals(modules[i], kModules[i].digest)) return false;
  }
  std::array<void*, kCharacterExports.size()> character{};
  for (size_t i = 0; i < character.size(); ++i)
    if (!(character[i] = process.find_export(modules[0], kCharacterExports[i]))) return false;
  for (const char* name : kSkeletonExports)
    if (!process.find_export(modules[1], name)) return false;

  LoadedModuleImage executable;
  if (!open_loaded_module_image(executable, process.process_image())) return false;
  ImportSlotHook aim{find_module_import_slot(executable, character[0], kUpdate2DAiming), character[0],
                     reinterpret_cast<void*>(&on_update_2d_aiming)};
  ImportSlotHook weapons{find_module_import_slot(executable, character[1], kUpdateWeapons), character[1],
                         reinterpret_cast<void*>(&on_update_weapons)};
  if (!aim.slot || !weapons.slot) return false;
  for (const ModuleHandle module : modules)
    if (!process.pin_module_at(module)) return false;

  g_state.aim_hook = aim;
  g_state.weapons_hook = weapons;
  if (!swap_import_slot(aim, true)) return false;
  if (!swap_import_slot(weapons, true)) {
    if (!swap_import_slot(aim, false)) log_message(LogLevel::Error, "Animation trace rollback lost import ownership");
    return false;
  }
  if (g_state.shoulders_enabled) {
    const ShoulderActorFunctions actor{reinterpret_cast<ShootDodgingFunction>(character[kShootDodgingExport]),
                                       reinterpret_cast<AimSetupFunction>(character[kAimSetupExport])};
    g_state.shoulders_enabled = install_palette_seam(modules[2], actor, g_state.owner.load());
    if (g_state.shoulders_enabled)
      log_message(LogLevel::Info,
                  "Shootdodge shoulder skin candidate ready: current bind/palette poses, native aim limit retained");
    else
      log_message(LogLevel::Error, "Shootdodge shoulder candidate installation refused: native palette seam unavailable");
  }
  return true;
}

// The first call: the keys, the runtime's pin and the binding.
void configure() {
  const bool trace = read_setting_int(L"Diagnostics", L"AnimationTrace", 0) != 0;
  g_state.shoulders_enabled = read_setting_int(L"Fixes", L"ShootdodgeShoulders", 0) != 0;
  g_state.binding = Binding::Off;
  if (!trace && !g_state.shoulders_enabled) return;
  g_state.binding = Binding::Refused;
  if (!game_process().pin_module_at(reinterpret_cast<const void*>(&update_animation_fix))) {
    log_message(LogLevel::Error, "Native animation module lifetime could not be pinned");
    return;
  }
  bool bound = false;
  if (!call_guarded([&] { bound = install_animation_observation(); }) || !bound) {
    log_message(LogLevel::Error, "%s", kRefused);
    return;
  }
  g_state.binding = Binding::Bound;
  log_message(LogLevel::Info, "Native animation observation ready");
}

}  // namespace

void update_animation_fix(HWND__* device_window) {
  DWORD expected = 0;
  const DWORD self = GetCurrentThreadId();
  if (!g_state.owner.compare_exchange_strong(expected, self) && expected != self) return;
  g_state.window = device_window;
  if (g_state.binding == Binding::Unconfigured) configure();
  if (g_state.binding != Binding::Bound) return;
  ++g_state.frame;
  if (g_state.shoulders_enabled) advance_shoulder_frame(g_state.frame);
}

void VORLA_GAME_THISCALL on_update_2d_aiming(void* character, const float* aim) {
  game_update_2d_aiming()(character, aim);
  if (g_state.binding != Binding::Bound || !on_owner_thread()) return;
  const LastErrorKeeper keeper;
  g_state.aim_actor = character;
  g_state.aim_frame = g_state.frame;
  if (!call_guarded([&] { std::memcpy(&g_state.aim, aim, sizeof g_state.aim); })) {
    g_state.aim_actor = nullptr;
    ++g_state.faults;
  }
  if (g_state.aim_actor && g_state.shoulders_enabled) note_player_actor(character);
}

void VORLA_GAME_THISCALL on_update_weapons(void* character, const void* time_update, const float* aim) {
  game_update_weapons()(character, time_update, aim);
  if (g_state.binding != Binding::Bound || !on_owner_thread() || character != g_state.aim_actor ||
      g_state.frame - g_state.aim_frame > 1)
    return;
  const LastErrorKeeper keeper;
  if (g_state.shoulders_enabled) note_player_actor(character);
}

#if defined(VORLA_TEST_SEAMS)
void forget_animation_binding_for_testing() {
  g_state.owner.store(0);
  g_state.binding = Binding::Unconfigured;
  g_state.shoulders_enabled = false;
  g_state.window = nullptr;
  g_state.frame = 0;
  g_state.aim_actor = nullptr;
  g_state.aim_frame = 0;
  g_state.aim = {};
  g_state.faults = 0;
  g_state.aim_hook = {};
  g_state.weapons_hook = {};
}

void set_animation_hook_functions_for_testing(const AnimationHookFunctions* table) { g_test_functions.store(table); }

AnimationBindingStatus animation_binding_status_for_testing() {
  return {g_state.binding != Binding::Unconfigured, g_state.binding == Binding::Bound, g_state.shoulders_enabled,
          g_state.frame,                            g_state.aim_actor,                   g_state.faults};
}
#endif

}  // namespace vorla::fixes
