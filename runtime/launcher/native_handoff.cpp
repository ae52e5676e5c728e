// The native launcher handoff's lifecycle: Play arms a four-site patch of the
// game's startup code, cancel takes it back, and the patched code calls the
// entries below as the game's startup runs.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <exception>
#include <new>
#include <optional>

#include "runtime/core/log.h"
#include "runtime/core/hooks/x86_handover.h"
#include "runtime/launcher/game_application_layout.h"
#include "runtime/launcher/native_handoff.h"
#include "runtime/launcher/native_handoff_state.h"
#include "runtime/launcher/native_handoff_testing.h"

namespace vorla::launcher {
namespace {

constexpr uint32_t kDisplaySettingsOffset = 0xF6;  // five words: width, height, bits, buffers, samples

constexpr size_t kLongestDisplayName = 128;
constexpr size_t kLongestCustomGame = 240;
constexpr DWORD kHandoverException = 0xE04D5032;

constexpr char kPatchLabel[] = "MP2 static native launcher";
constexpr char kCancelLabel[] = "MP2 static native launcher cancellation";
constexpr char kPatchRefused[] = "MP2 native launcher handoff patch transaction was refused.";

uint32_t current_thread() { return GetCurrentThreadId(); }

bool on_owner_thread(const NativeHandoffState& state) {
  return state.owner_thread.load() == current_thread();
}

bool valid_selection(const NativeLauncherSelection& s) {
  const size_t name = s.display_device_name.size();
  return s.catalog_generation != 0 && name >= 1 && name <= kLongestDisplayName && s.adapter < 256 &&
         s.width >= 640 && s.width <= 65535 && s.height >= 480 && s.height <= 65535 &&
         s.bits_per_pixel == 32 && (s.samples == 0 || (s.samples >= 2 && s.samples <= 16));
}

bool has_archive_suffix(std::wstring_view name) {
  constexpr std::wstring_view kSuffix = L".mp2m";
  if (name.size() < kSuffix.size()) return false;
  const std::wstring_view tail = name.substr(name.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(),
                    [](wchar_t a, wchar_t b) { return std::towlower(a) == b; });
}

// The code the patched sites lead to when no test stands in: the runtime's
// entries, and a small page of emitted i686 code (the immediate return and
// the hand-over trampoline) that stays for the life of the process.
std::optional<HandoffTargets> runtime_targets(uintptr_t continuation) {
  constexpr size_t kPage = 4096;
  constexpr size_t kTrampolineOffset = 16;
  static uint8_t* const code =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!code) return std::nullopt;
  const auto at = reinterpret_cast<uintptr_t>(code);
  const std::optional<X86Code> trampoline = encode_handover_trampoline(
      at + kTrampolineOffset, reinterpret_cast<uintptr_t>(&hand_over_engine_selection), continuation);
  DWORD previous = 0;
  if (!trampoline || !VirtualProtect(code, kPage, PAGE_READWRITE, &previous)) return std::nullopt;
  code[0] = kX86Return;
  std::copy_n(trampoline->bytes.begin(), trampoline->length, code + kTrampolineOffset);
  if (!VirtualProtect(code, kPage, PAGE_EXECUTE_READ, &previous)) return std::nullopt;
  FlushInstructionCache(GetCurrentProcess(), code, kPage);
  return HandoffTargets{reinterpret_cast<uintptr_t>(&native_startup_reached), at,
                        reinterpret_cast<uintptr_t>(&run_static_launcher_handoff), at + kTrampolineOffset};
}

bool pin_runtime_module() {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&native_startup_reached), &module) != FALSE;
}

template <size_t N>
PatchSite site_with(uintptr_t address, const std::array<uint8_t, N>& expected,
                    const std::optional<X86Code>& replacement, uint32_t length) {
  PatchSite site{};
  site.address = reinterpret_cast<void*>(address);
  site.length = length;
  std::copy_n(expected.begin(), length, site.expected);
  std::copy_n(replacement->bytes.begin(), length, site.replacement);
  return site;
}

// The four sites of the table, or none when a displacement cannot reach.
std::optional<std::array<PatchSite, 4>> build_patch_sites(uintptr_t base, const LauncherHandoffProfile& p,
                                                          const HandoffTargets& targets) {
  const uintptr_t reached = base + p.startup_reached_rva;
  const uintptr_t skipped = base + p.skipped_call_rva;
  const uintptr_t dialog = base + p.dialog_routine_rva;
  const uintptr_t handover = base + p.handover_rva;
  const auto reached_call = encode_call_rel32(reached, targets.startup_reached);
  const auto skipped_call = encode_call_rel32(skipped, targets.skipped_call);
  const auto dialog_jump = encode_jump_rel32(dialog, targets.dialog_routine, 9);
  const auto handover_jump = encode_jump_rel32(handover, targets.handover, 6);
  if (!reached_call || !skipped_call || !dialog_jump || !handover_jump) return std::nullopt;
  return std::array<PatchSite, 4>{
      site_with(reached, p.startup_reached_bytes, reached_call, 5),
      site_with(skipped, p.skipped_call_bytes, skipped_call, 5),
      site_with(dialog, p.dialog_routine_bytes, dialog_jump, 9),
      site_with(handover, p.handover_bytes, handover_jump, 6),
  };
}

struct InstallRequest {
  const NativeLauncherSelection& selection;
  const std::string& archive_name;
  std::string_view identity_digest;
  uintptr_t load_base;
  uint32_t image_size;
  const LauncherHandoffProfile& profile;
  uintptr_t application;
};

bool install_static_launcher_patch(const HandoffEnvironment& environment, const InstallRequest& request,
                                   std::string& reason) {
  NativeHandoffState& state = handoff_state();
  if (state.state.load() != kHandoffNone) {
    const bool repeat = on_owner_thread(state) && state.state.load() == kHandoffArmed &&
                        state.load_base == request.load_base && state.application == request.application &&
                        state.profile == &request.profile && state.identity_digest == request.identity_digest &&
                        request.selection.catalog_generation >= state.selection.catalog_generation;
    if (!repeat)
      return set_handoff_failure(reason, "MP2 native launcher handoff is already owned by a native startup.");
    state.selection = request.selection;
    state.archive_name = request.archive_name;
    return true;
  }
  if (!check_loaded_startup_contract(request.load_base, request.image_size, request.profile, reason) ||
      !check_application_owner(request.application, request.load_base, request.profile, reason))
    return false;

  const uintptr_t continuation = request.load_base + request.profile.continuation_rva;
  const std::optional<HandoffTargets> targets =
      environment.targets ? std::optional<HandoffTargets>(*environment.targets) : runtime_targets(continuation);
  // Game code jumps into this module for as long as the process lives.
  if (!targets || !pin_runtime_module())
    return set_handoff_failure(reason, "MP2 native launcher handoff module could not be retained.");
  std::optional<std::array<PatchSite, 4>> sites = build_patch_sites(request.load_base, request.profile, *targets);
  if (!sites) return set_handoff_failure(reason, kPatchRefused);

  state.selection = request.selection;
  state.archive_name = request.archive_name;
  state.load_base = request.load_base;
  state.image_size = request.image_size;
  state.profile = &request.profile;
  state.identity_digest = request.identity_digest;
  state.application = request.application;
  state.owner_thread.store(current_thread());
  state.continuation = continuation;
  if (!apply_patch_transaction(sites->data(), sites->size(), kPatchLabel)) {
    state.reset();
    return set_handoff_failure(reason, kPatchRefused);
  }
  state.sites = *sites;
  state.state.store(kHandoffArmed);
  reason.clear();
  return true;
}

void fail_handoff(const char* reason) {
  log_message(LogLevel::Error, "%s", reason);
  handoff_state().state.store(kHandoffFailed);
}

}  // namespace

void NativeHandoffState::reset() {
  state.store(kHandoffNone);
  owner_thread.store(0);
  load_base = 0;
  image_size = 0;
  profile = nullptr;
  identity_digest.clear();
  application = 0;
  selection = NativeLauncherSelection{};
  archive_name.clear();
  engine = EngineInterface{};
  resolution = NativeHandoffResolution{};
  sites = {};
  interface_resolved = false;
  continuation = 0;
}

NativeHandoffState& handoff_state() {
  static NativeHandoffState state;
  return state;
}

bool make_custom_game_archive_name(std::wstring_view custom_game, std::string& name, std::string& reason) {
  name.clear();
  if (custom_game.empty()) return true;
  const bool refused = custom_game.size() > kLongestCustomGame || custom_game == L"." || custom_game == L".." ||
                       std::any_of(custom_game.begin(), custom_game.end(), [](wchar_t c) {
                         return c == L'\\' || c == L'/' || c == L':' || c < 0x20;
                       });
  if (refused) return set_handoff_failure(reason, "MP2 custom game must be a root-folder mod basename.");
  std::wstring file(custom_game);
  if (!has_archive_suffix(file)) file += L".MP2M";

  const int length = static_cast<int>(file.size());
  BOOL defaulted = FALSE;
  const int size =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, file.data(), length, nullptr, 0, nullptr, &defaulted);
  if (size <= 0 || defaulted)
    return set_handoff_failure(
        reason, "MP2 custom-game filename cannot be represented by the native resource API.");
  std::string converted(static_cast<size_t>(size), '\0');
  defaulted = FALSE;
  const int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, file.data(), length, converted.data(),
                                          size, nullptr, &defaulted);
  if (written != size || defaulted)
    return set_handoff_failure(reason, "MP2 custom-game filename conversion failed.");
  name = std::move(converted);
  return true;
}

bool begin_native_launcher_handoff(const NativeLauncherSelection& selection, std::string& reason) {
  reason.clear();
  try {
    if (!valid_selection(selection))
      return set_handoff_failure(
          reason, "MP2 native launcher handoff: invalid display, mode, sample type or catalog generation.");
    std::string archive_name;
    if (!make_custom_game_archive_name(selection.custom_game, archive_name, reason)) return false;

    const HandoffEnvironment environment = handoff_environment();
    uint32_t image_size = 0;
    const std::string_view digest = checked_identity_digest(
        environment, image_size, reason, "MP2 native launcher handoff: unsupported executable identity or load base.");
    if (digest.empty()) return false;
    const ContractMatch match = find_complete_contract(environment, digest, image_size, reason);
    if (!match.profile) return false;
    reason.clear();
    return install_static_launcher_patch(environment,
                                         {selection, archive_name, digest, environment.required_load_base,
                                          image_size, *match.profile, match.application},
                                         reason);
  } catch (const std::bad_alloc&) {
    return set_handoff_failure(reason, "MP2 native launcher handoff could not retain the selected settings.");
  }
}

void cancel_native_launcher_handoff() {
  NativeHandoffState& state = handoff_state();
  const int32_t current = state.state.load();
  if (current == kHandoffNone || !on_owner_thread(state)) return;
  if (current != kHandoffArmed) {
    // The game has run past the first patched site: the patch stays.
    state.state.store(kHandoffFailed);
    return;
  }
  std::array<PatchSite, 4> restore = state.sites;
  for (PatchSite& site : restore) {
    std::swap(site.expected, site.replacement);
    site.saved_protection = 0;
  }
  if (apply_patch_transaction(restore.data(), restore.size(), kCancelLabel))
    state.reset();
  else
    state.state.store(kHandoffFailed);
}

uint32_t __stdcall native_startup_reached(uint32_t, uint32_t) {
  // Only an armed patch moves on: after a refused cancel the user has given
  // up the selection, and the handoff must not run with it.
  int32_t armed = kHandoffArmed;
  handoff_state().state.compare_exchange_strong(armed, kHandoffStartupReached);
  return 0;
}

// The game's startup code calls this: no exception may unwind into it.
uint8_t VORLA_GAME_THISCALL run_static_launcher_handoff(uintptr_t application) try {
  NativeHandoffState& state = handoff_state();
  if (!on_owner_thread(state) || state.state.load() != kHandoffStartupReached) return 0;
  const HandoffEnvironment environment = handoff_environment();
  std::string reason;
  NativeHandoffResolution resolution;
  if (!check_engine_driver_abi(environment, reason) ||
      !resolve_native_selection(application, resolution, reason)) {
    fail_handoff(reason.c_str());
    return 0;
  }
  const uintptr_t capabilities = state.load_base + kCapabilityRecordRva;
  const uintptr_t display_settings = application + kDisplaySettingsOffset;
  GameWord published[5];
  uint8_t capability_record[8];
  if (!memory_range_accessible(display_settings, sizeof published, true) ||
      !memory_range_accessible(capabilities, sizeof capability_record, true)) {
    fail_handoff("MP2 native launcher handoff: startup publication storage is not writable");
    return 0;
  }
  if (!state.archive_name.empty())
    state.engine.enable_priority_archive(state.engine.file_object, state.archive_name.c_str());

  const NativeLauncherSelection& selection = state.selection;
  std::memcpy(capability_record, &resolution.sample_mask, 4);
  capability_record[4] = 1;
  capability_record[5] = resolution.capability_a;
  capability_record[6] = resolution.capability_b;
  capability_record[7] = resolution.texture32;
  published[0] = selection.width;
  published[1] = selection.height;
  published[2] = selection.bits_per_pixel;
  published[3] = selection.triple_buffering ? 3 : 2;
  published[4] = selection.samples;
  if (!write_game_bytes(capabilities, capability_record, sizeof capability_record) ||
      !write_game_bytes(display_settings, published, sizeof published)) {
    fail_handoff("MP2 native launcher handoff: startup publication storage is unavailable");
    return 0;
  }
  state.resolution = resolution;
  state.state.store(kHandoffHandedOver);
  log_message(LogLevel::Info,
              "MP2 static launcher native handoff: profile=%s conditional_layout=%u generation=%llu "
              "frontend_adapter=%u mode=%ux%ux%u buffers=%u msaa=%u cpu_id=%u hardware_id=%u original_dialog=0",
              state.profile->name, state.identity_digest == kRussianEditionDigest ? 1u : 0u,
              static_cast<unsigned long long>(selection.catalog_generation), selection.adapter, selection.width,
              selection.height, selection.bits_per_pixel, published[3], selection.samples,
              resolution.cpu_driver_id, resolution.acceleration_level);
  return 1;
} catch (const std::exception& error) {
  log_message(LogLevel::Error, "MP2 native launcher handoff failed: %s", error.what());
  handoff_state().state.store(kHandoffFailed);
  return 0;
}

GameWord __stdcall hand_over_engine_selection(uintptr_t application, HandoverRegisters* registers) {
  NativeHandoffState& state = handoff_state();
  GameWord owner = 0;
  if (on_owner_thread(state) && state.state.load() == kHandoffHandedOver &&
      read_game_word(application + kEngineOwnerOffset, owner) && owner == state.resolution.engine_owner) {
    state.state.store(kHandoffEngineRunning);
    const NativeHandoffResolution& r = state.resolution;
    *registers = {r.acceleration_level, r.cpu_driver_id};
    const GameWord result = state.engine.engine_routine(r.engine_owner, r.driver_item, r.cpu_driver_id,
                                                        r.acceleration_level);
    state.state.store(kHandoffDone);
    return result;
  }
  // The game's code after the hand-over site needs the engine started with
  // a resolved selection; without one it must not run on.
  RaiseException(kHandoverException, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 0;
}

#if defined(VORLA_TEST_SEAMS)
void reset_native_handoff_for_testing() { handoff_state().reset(); }
#endif

#if defined(__i386__)
static_assert(std::is_same_v<decltype(&native_startup_reached), uint32_t(__stdcall*)(uint32_t, uint32_t)>);
static_assert(std::is_same_v<decltype(&run_static_launcher_handoff),
                             uint8_t(__attribute__((thiscall))*)(uintptr_t)>);
static_assert(std::is_same_v<decltype(&hand_over_engine_selection), HandoverHandler>);
#endif

}  // namespace vorla::launcher
