// The checks that decide whether the native launcher handoff may take over
// the game's startup: guarded access to game memory, checked exports, the
// loaded startup code, the game's application object, and the engine and
// driver interface; and the early probe.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "runtime/core/hooks/readable_memory.h"
#include "runtime/launcher/game_application_layout.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/native_handoff_state.h"
#include "runtime/launcher/native_handoff_testing.h"

namespace vorla::launcher {
namespace {

#if defined(_WIN64)
constexpr uint16_t kNativeImageMagic = kPe32PlusMagic;
#else
constexpr uint16_t kNativeImageMagic = kPe32Magic;
#endif

constexpr uint32_t kSmallestImage = 248;
constexpr uint32_t kLargestImage = 0x0FFFFFFF;
// The handoff is refused when the executable sits at another base, see checked_identity_digest.
constexpr uintptr_t kGameLoadBase = 0x400000;

// The capability record and the smallest image that holds it.
constexpr uint32_t kCapabilityRecordLength = 8;
// 0x156980 + 8 = 0x156988 bytes; in a smaller image the record would reach past the end.
constexpr uint32_t kSmallestGameImage = kCapabilityRecordRva + kCapabilityRecordLength;

// The Direct3D driver's and CPU driver's class tables in the driver module.
constexpr uint32_t kDriverClassTableRva = 0x5A41C;
constexpr uint32_t kCpuDriverClassTableRva = 0x595A4;

constexpr uint16_t kModuleStateOrdinal = 1084;

constexpr char kClassLibraryDigest[] = "4da5efdc46d126b45daeee8bc69c0ba2aa243589046b7dfd12a7e21b9bee6a32";
constexpr char kResourcesDigest[] = "68e4d7d99d8db08bd05d414fa224eae921a72760ed8b93e377f8c51597ea2e61";

// check_engine_driver_abi assigns the resolved addresses by position, 0 to 5, so this order must
// match the assignments there.
constexpr const char* kEnumerationExports[] = {
    "?getFirstDriver@P_Device@@QBEPAVP_Driver@@XZ",
    "?getNextDriver@P_Device@@QBEPAVP_Driver@@PAV2@@Z",
    "?getFirstCPUDriver@P_Device@@QBEPAVP_CPUDriver@@XZ",
    "?getNextCPUDriver@P_Device@@QBEPAVP_CPUDriver@@PAV2@@Z",
    "?getFirstHWAccelerationLevel@P_Driver@@QBEPBVP_HWAccelerationLevel@1@XZ",
    "?getNextHWAccelerationLevel@P_Driver@@QBEPBVP_HWAccelerationLevel@1@PBV21@@Z",
};
constexpr char kTexture32Export[] = "?supports32BitTextures@P_DisplayMode@@QBE_NXZ";
constexpr char kFileObjectExport[] = "?File@@3PAVR_File@@A";
constexpr char kPriorityArchiveExport[] = "?enablePriorityArchive@R_File@@QAEXPBD@Z";

constexpr char kUnknownIdentity[] = "MP2 native launcher handoff: unknown executable identity.";
constexpr char kOtherExecutable[] =
    "MP2 native launcher handoff: a different executable already owns startup.";
constexpr char kNoCompleteContract[] =
    "MP2 native launcher handoff: no complete compatible loaded contract.";

std::atomic<const HandoffEnvironment*> g_test_environment{nullptr};

ModuleHandle loaded_module(const wchar_t* name) { return GetModuleHandleW(name); }

// Casts through void*: exports and game code are functions of other types.
template <typename Function>
Function as_function(uintptr_t address) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

// Compares the loaded code at an RVA with the expected bytes. False also covers a site that leaves
// the image, memory that cannot be read and a pattern longer than the 64-byte buffer.
bool loaded_bytes_equal(uintptr_t load_base, uint32_t image_size, uint32_t rva,
                        std::span<const uint8_t> expected) {
  // Testing rva first keeps image_size - rva from wrapping. With an image of 0x1000 bytes, a
  // 5-byte site at 0xFFB fits exactly and one at 0xFFC does not.
  if (rva > image_size || expected.size() > image_size - rva) return false;
  uint8_t loaded[64];
  static_assert(sizeof loaded >= sizeof LauncherHandoffProfile::handover_bytes);
  if (expected.size() > sizeof loaded) return false;
  return read_game_bytes(load_base + rva, loaded, expected.size()) &&
         std::equal(expected.begin(), expected.end(), loaded);
}

}  // namespace

// Walks the range region by region, as it may span several with different protection; each must be
// committed, without guard or no-access flags and, when asked, writable. The answer holds only for
// the moment of the query.
bool memory_range_accessible(uintptr_t address, size_t length, bool writable) {
  if (address == 0 || length == 0) return false;
  // The last byte, not the end, is kept, so a range that finishes on the highest address does not
  // overflow.
  const uintptr_t last = address + (length - 1);
  if (last < address) return false;  // wraps past the end of the address space
  constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                              PAGE_EXECUTE_WRITECOPY;
  for (uintptr_t at = address;;) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) return false;
    if (region.State != MEM_COMMIT) return false;
    // Touching a guard page raises an exception and clears its guard, so such a page counts as
    // inaccessible.
    if ((region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return false;
    if (writable && (region.Protect & kWritable) == 0) return false;
    const uintptr_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (end - 1 >= last) return true;  // also when the region ends at the top of the space
    at = end;
  }
}

bool read_game_bytes(uintptr_t address, void* out, size_t length) {
  // The query alone is no guard against another thread freeing the page: the
  // read itself goes through the guarded reader.
  return memory_range_accessible(address, length, false) &&
         read_memory(reinterpret_cast<const void*>(address), out, length);
}

bool read_game_word(uintptr_t address, GameWord& out) { return read_game_bytes(address, &out, sizeof out); }

bool read_game_byte(uintptr_t address, uint8_t& out) { return read_game_bytes(address, &out, sizeof out); }

// The pages must already be writable, as protection is not changed here. WriteProcessMemory on the
// own process turns a fault into a failure result, and a partial write also counts as failure,
// though some bytes may then have changed.
bool write_game_bytes(uintptr_t address, const void* bytes, size_t length) {
  SIZE_T written = 0;
  return memory_range_accessible(address, length, true) &&
         WriteProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(address), bytes, length,
                            &written) &&
         written == length;
}

// Returns the image size from the headers, or 0 for a null base, unreadable headers, the wrong
// bitness or a size out of bounds, so callers need only test for 0.
uint32_t checked_image_size(uintptr_t base) {
  if (base == 0) return 0;
  const std::optional<PeHeaders> headers = read_module_headers(reinterpret_cast<const void*>(base));
  if (!headers || headers->magic != kNativeImageMagic) return 0;
  const uint32_t size = headers->size_of_image;
  return size >= kSmallestImage && size <= kLargestImage ? size : 0;
}

namespace {

// Accepts an address only inside the module it was asked of. GetProcAddress follows forwarded
// exports into other modules, and such a result is turned into 0 here.
uintptr_t checked_address(ModuleHandle module, FARPROC found) {
  const auto base = reinterpret_cast<uintptr_t>(module);
  const auto address = reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(found));
  const uint32_t size = checked_image_size(base);
  // address < base is tested first, since the unsigned subtraction would wrap for an address below
  // the module.
  if (address == 0 || size == 0 || address < base || address - base >= size) return 0;
  return address;
}

}  // namespace

uintptr_t get_checked_export(ModuleHandle module, const char* name) {
  if (!module || !name) return 0;
  return checked_address(module, GetProcAddress(module, name));
}

uintptr_t get_checked_export(ModuleHandle module, uint16_t ordinal) {
  if (!module) return 0;
  return checked_address(module, GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
}

// Takes a fresh snapshot at each call. The initializers are positional and must follow the member
// order of HandoffEnvironment. GetModuleHandleW loads nothing and takes no reference, so a library
// that is not loaded yet appears as null.
HandoffEnvironment handoff_environment() {
  if (const HandoffEnvironment* fixture = g_test_environment.load()) return *fixture;
  return {reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)),
          kGameLoadBase,
          match_executable_identity(),
          handoff_profiles(),
          loaded_module(L"mfc71.dll"),
          loaded_module(L"e2mfc.dll"),
          loaded_module(L"e2_d3d8_driver_mfc.dll"),
          loaded_module(L"rlmfc.dll"),
          kClassLibraryDigest,
          kResourcesDigest,
          nullptr};
}

bool set_handoff_failure(std::string& reason, const char* text) {
  reason = text;
  return false;
}

// Confirms that the layout fits the code in memory, which the file digest alone cannot do: the
// five sites must hold the expected bytes and the capability record must be writable. Nothing is
// changed.
bool check_loaded_startup_contract(uintptr_t load_base, uint32_t image_size,
                                   const LauncherHandoffProfile& profile, std::string& reason) {
  // Too small an image cannot be the game's: no site is read.
  bool loaded = image_size >= kSmallestGameImage;
  const std::pair<uint32_t, std::span<const uint8_t>> sites[] = {
      {profile.startup_reached_rva, profile.startup_reached_bytes},
      {profile.skipped_call_rva, profile.skipped_call_bytes},
      {profile.dialog_routine_rva, profile.dialog_routine_bytes},
      {profile.handover_rva, profile.handover_bytes},
      {profile.engine_routine_rva, profile.engine_routine_bytes},
  };
  for (const auto& [rva, bytes] : sites)
    loaded = loaded && loaded_bytes_equal(load_base, image_size, rva, bytes);
  if (!loaded)
    return set_handoff_failure(
        reason, "MP2 native launcher handoff: loaded startup instructions are not the admitted contract.");
  if (!memory_range_accessible(load_base + kCapabilityRecordRva, kCapabilityRecordLength, true))
    return set_handoff_failure(reason,
                               "MP2 native launcher handoff: native capability storage is unavailable.");
  return true;
}

// Accepts the application object only if its first word is the profile's class table and startup
// has not begun. The class table is tested before the two other words are read, so their offsets
// are applied only to an object of the known class.
bool check_application_owner(uintptr_t application, uintptr_t load_base,
                             const LauncherHandoffProfile& profile, std::string& reason) {
  GameWord class_table = 0;
  GameWord launcher_dialog = 1;
  GameWord engine_owner = 1;
  const bool owned = read_game_word(application, class_table) &&
                     class_table == static_cast<GameWord>(load_base + profile.application_class_table_rva) &&
                     read_game_word(application + kLauncherDialogOffset, launcher_dialog) &&
                     read_game_word(application + kEngineOwnerOffset, engine_owner);
  // Both still 0: the game has built neither its launcher dialog nor its
  // engine owner, so its startup has not begun.
  if (owned && launcher_dialog == 0 && engine_owner == 0) return true;
  return set_handoff_failure(reason,
                             "MP2 native launcher handoff was requested after original startup "
                             "construction or from an unknown application.");
}

// Returns the address of the game's application object, or 0 with a reason. The class library's
// digest, the export and the import slot are checked before the export is called, since the call
// and the record layout read after it are known only for that library file.
uintptr_t check_mfc_application_abi(const HandoffEnvironment& environment, uintptr_t load_base,
                                    const LauncherHandoffProfile& profile, std::string& reason) {
  if (!environment.class_library ||
      !module_file_digest_equals(environment.class_library, environment.class_library_digest)) {
    set_handoff_failure(reason, "MP2 native launcher handoff: unsupported MFC application ABI.");
    return 0;
  }
  const uintptr_t module_state = get_checked_export(environment.class_library, kModuleStateOrdinal);
  // The executable must really import it: its slot holds that very address.
  uintptr_t slot = 0;
  if (module_state != 0 &&
      read_game_bytes(load_base + profile.module_state_slot_rva, &slot, sizeof slot) &&
      slot == module_state) {
    using ModuleStateFunction = uintptr_t(__stdcall*)();
    const uintptr_t record = as_function<ModuleStateFunction>(module_state)();
    GameWord application = 0;
    if (read_game_word(record + 4, application) && application != 0) {
      if (!check_application_owner(application, load_base, profile, reason)) return 0;
      return application;
    }
  }
  if (reason.empty())
    set_handoff_failure(reason, "MP2 native launcher handoff: original application owner is unavailable.");
  return 0;
}

// Resolves the engine's functions and the driver's class tables once and stores them in the shared
// state. The state's profile, load base and archive name must be set before, as the engine
// routine's address and the need for the resource module come from them.
bool check_engine_driver_abi(const HandoffEnvironment& environment, std::string& reason) {
  NativeHandoffState& state = handoff_state();
  if (state.interface_resolved) return true;
  if (!module_matches_digest(environment.engine, GameModuleKind::EngineCore) ||
      !module_matches_digest(environment.driver, GameModuleKind::Direct3DDriver))
    return set_handoff_failure(reason, "MP2 native launcher handoff: unsupported engine/driver ABI.");

  // Filled as a local and copied to the state at the end, so a failure on the way leaves the
  // state's interface untouched.
  EngineInterface engine;
  uintptr_t enumeration[std::size(kEnumerationExports)];
  bool found = true;
  for (size_t i = 0; i < std::size(kEnumerationExports); ++i) {
    enumeration[i] = get_checked_export(environment.engine, kEnumerationExports[i]);
    found = found && enumeration[i] != 0;
  }
  const uintptr_t texture32 = get_checked_export(environment.engine, kTexture32Export);
  if (!found || texture32 == 0 || !state.profile)
    return set_handoff_failure(reason, "MP2 native launcher handoff: required native exports are unavailable.");
  engine.first_driver = as_function<EngineInterface::FirstItem>(enumeration[0]);
  engine.next_driver = as_function<EngineInterface::NextItem>(enumeration[1]);
  engine.first_cpu_driver = as_function<EngineInterface::FirstItem>(enumeration[2]);
  engine.next_cpu_driver = as_function<EngineInterface::NextItem>(enumeration[3]);
  engine.first_level = as_function<EngineInterface::FirstItem>(enumeration[4]);
  engine.next_level = as_function<EngineInterface::NextItem>(enumeration[5]);
  engine.supports_32bit_textures = as_function<EngineInterface::Supports32BitTextures>(texture32);
  const auto driver_base = reinterpret_cast<uintptr_t>(environment.driver);
  engine.driver_class_table = static_cast<GameWord>(driver_base + kDriverClassTableRva);
  engine.cpu_driver_class_table = static_cast<GameWord>(driver_base + kCpuDriverClassTableRva);
  engine.engine_routine =
      as_function<EngineInterface::EngineRoutine>(state.load_base + state.profile->engine_routine_rva);

  // The resource module matters only when a custom game archive is named; otherwise it may be
  // absent or different and this check still succeeds.
  if (!state.archive_name.empty()) {
    if (!environment.resources ||
        !module_file_digest_equals(environment.resources, environment.resources_digest))
      return set_handoff_failure(reason, "MP2 native launcher handoff: unsupported resource API.");
    // This export is a variable, not the object: the word stored there is the object's address and
    // is 0 while none exists.
    const uintptr_t file_variable = get_checked_export(environment.resources, kFileObjectExport);
    const uintptr_t method = get_checked_export(environment.resources, kPriorityArchiveExport);
    GameWord file_object = 0;
    if (file_variable == 0 || method == 0 || !read_game_word(file_variable, file_object) ||
        file_object == 0)
      return set_handoff_failure(
          reason, "MP2 native launcher handoff: native custom-game resource owner is unavailable.");
    engine.file_object = file_object;
    engine.enable_priority_archive = as_function<EngineInterface::EnablePriorityArchive>(method);
  }
  state.engine = engine;
  state.interface_resolved = true;
  return true;
}

// Decides which layout digest the process may use and returns it, or an empty view on refusal. It
// also yields the image size, which find_complete_contract needs afterwards.
std::string_view checked_identity_digest(const HandoffEnvironment& environment, uint32_t& image_size,
                                         std::string& reason, const char* unsupported_text) {
  image_size = checked_image_size(environment.main_module);
  if (!environment.identity || image_size == 0 ||
      environment.main_module != environment.required_load_base) {
    if (unsupported_text) set_handoff_failure(reason, unsupported_text);
    return {};
  }
  const std::string_view digest =
      find_handoff_profile_digest(environment.identity->sha256, environment.profiles);
  if (digest.empty()) {
    set_handoff_failure(reason, kUnknownIdentity);
    return {};
  }
  const NativeHandoffState& state = handoff_state();
  // Once a handoff is under way, a further request must agree with the load base and digest
  // recorded in the state.
  if (state.state.load() != kHandoffNone &&
      (state.load_base != environment.required_load_base || state.identity_digest != digest)) {
    set_handoff_failure(reason, kOtherExecutable);
    return {};
  }
  return digest;
}

// Tries the candidate profiles in order and returns the first that passes, with the application
// object; otherwise an empty match. Before a handoff the candidates are those with the given
// digest, or all of them for the Russian edition, whose digest names no layout.
ContractMatch find_complete_contract(const HandoffEnvironment& environment, std::string_view digest,
                                     uint32_t image_size, std::string& reason) {
  const NativeHandoffState& state = handoff_state();
  const uintptr_t base = environment.required_load_base;
  const bool any_profile = digest == kRussianEditionDigest;
  const bool armed = state.state.load() != kHandoffNone;
  for (const LauncherHandoffProfile& profile : environment.profiles) {
    // When armed, only the very profile stored in the state qualifies. It is compared by address,
    // so the environment must offer the same array as when it was stored.
    if (armed ? &profile != state.profile
              : !any_profile && digest != std::string_view(profile.executable_sha256))
      continue;
    // Each profile is judged on its own; the first failing check's text is
    // the one reported.
    std::string failure;
    uintptr_t application = 0;
    // An armed handoff skips the byte comparison, since its own patches may have replaced the
    // startup code by then; the application is still checked.
    if (armed || check_loaded_startup_contract(base, image_size, profile, failure))
      application = check_mfc_application_abi(environment, base, profile, failure);
    if (application != 0) return {&profile, application};
    if (reason.empty()) reason = std::move(failure);
  }
  if (reason.empty()) set_handoff_failure(reason, kNoCompleteContract);
  return {};
}

// Answers whether a handoff could start now, without patching or recording anything; the reason is
// dropped. The engine and driver are not checked here, so true does not promise that
// check_engine_driver_abi will pass.
bool probe_native_launcher_handoff() {
  const HandoffEnvironment environment = handoff_environment();
  std::string reason;
  uint32_t image_size = 0;
  const std::string_view digest = checked_identity_digest(environment, image_size, reason, nullptr);
  return !digest.empty() && find_complete_contract(environment, digest, image_size, reason).profile;
}

#if defined(VORLA_TEST_SEAMS)
// Keeps the pointer, so the fixture must outlive its use; null restores the real process.
void set_handoff_environment_for_testing(const HandoffEnvironment* environment) {
  g_test_environment.store(environment);
}
#endif

}  // namespace vorla::launcher
