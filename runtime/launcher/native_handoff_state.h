#pragma once
// Inside the native launcher handoff: the process's handoff state, the game
// environment it checks (the executable, its class library, engine, driver
// and resource modules), the guarded access to game memory, the contract
// checks, and the entries the patched game code calls.
//
// The game is a 32-bit program: every word the handoff reads or writes in
// its objects is 32 bits wide, in both builds.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/core/game_abi.h"
#include "runtime/core/hooks/module_digest.h"
#include "runtime/core/hooks/patch_transaction.h"
#include "runtime/core/hooks/x86_handover.h"
#include "runtime/launcher/executable_identity.h"
#include "runtime/launcher/native_handoff.h"

#if !defined(_WIN32)
#error "the native launcher handoff drives the Windows game"
#endif

namespace vorla::launcher {

using GameWord = uint32_t;

// ---- Guarded game memory ---------------------------------------------------

// Every byte of [address, address + length) committed, neither no-access nor
// guard, and (with `writable`) writable. Null, empty and wrapping ranges are
// not accessible.
bool memory_range_accessible(uintptr_t address, size_t length, bool writable);

// Reads after the check, through the guarded reader.
bool read_game_bytes(uintptr_t address, void* out, size_t length);
bool read_game_word(uintptr_t address, GameWord& out);
bool read_game_byte(uintptr_t address, uint8_t& out);

// Writes after the writable check; false when any byte cannot be written.
bool write_game_bytes(uintptr_t address, const void* bytes, size_t length);

// The export `name` (or ordinal) of `module` when the module carries a valid
// image header of this process's format and the address lies in its image.
uintptr_t get_checked_export(ModuleHandle module, const char* name);
uintptr_t get_checked_export(ModuleHandle module, uint16_t ordinal);

// The image size of a module mapped at `base` with a valid image header of
// this process's format; 0 when it has none.
uint32_t checked_image_size(uintptr_t base);

// ---- The game environment --------------------------------------------------

// Where the patched sites lead: the runtime's entries, or a test's stand-ins.
struct HandoffTargets {
  uintptr_t startup_reached;  // stdcall, two arguments
  uintptr_t skipped_call;     // returns at once
  uintptr_t dialog_routine;   // thiscall on the application, returns a byte
  uintptr_t handover;         // reached by a jump with the application in ESI
};

struct HandoffEnvironment {
  uintptr_t main_module;
  uintptr_t required_load_base;  // where the game's startup code expects to be
  const ExecutableIdentity* identity;
  std::span<const LauncherHandoffProfile> profiles;
  ModuleHandle class_library;  // mfc71.dll
  ModuleHandle engine;         // e2mfc.dll
  ModuleHandle driver;         // e2_d3d8_driver_mfc.dll
  ModuleHandle resources;      // rlmfc.dll
  const char* class_library_digest;
  const char* resources_digest;
  const HandoffTargets* targets;  // null: the runtime's own
};

HandoffEnvironment handoff_environment();

// ---- The handoff state -----------------------------------------------------

enum HandoffStateValue : int32_t {
  kHandoffNone = 0,
  kHandoffArmed = 1,
  kHandoffStartupReached = 2,
  kHandoffHandedOver = 3,
  kHandoffEngineRunning = 4,
  kHandoffDone = 5,
  kHandoffFailed = 6,
};

// The game's engine and driver interface, resolved once.
struct EngineInterface {
  using FirstItem = uintptr_t(VORLA_GAME_THISCALL*)(uintptr_t self);
  using NextItem = uintptr_t(VORLA_GAME_THISCALL*)(uintptr_t self, uintptr_t item);
  using Supports32BitTextures = bool(VORLA_GAME_THISCALL*)(uintptr_t mode);
  using EngineRoutine = GameWord(VORLA_GAME_THISCALL*)(uintptr_t owner, GameWord driver_item,
                                                       GameWord cpu_driver_id, GameWord level);
  using EnablePriorityArchive = void(VORLA_GAME_THISCALL*)(uintptr_t file, const char* name);

  FirstItem first_driver = nullptr;
  NextItem next_driver = nullptr;
  FirstItem first_cpu_driver = nullptr;
  NextItem next_cpu_driver = nullptr;
  FirstItem first_level = nullptr;
  NextItem next_level = nullptr;
  Supports32BitTextures supports_32bit_textures = nullptr;
  EngineRoutine engine_routine = nullptr;
  EnablePriorityArchive enable_priority_archive = nullptr;
  uintptr_t file_object = 0;
  GameWord driver_class_table = 0;
  GameWord cpu_driver_class_table = 0;
};

struct NativeHandoffResolution {
  uintptr_t engine_owner = 0;
  GameWord driver_item = 0;  // the selected Direct3D driver + 120
  GameWord cpu_driver_id = 0;
  GameWord acceleration_level = 0;
  GameWord sample_mask = 0;  // bit n: n samples supported
  uint8_t texture32 = 0;
  uint8_t capability_a = 0;
  uint8_t capability_b = 0;
};

struct NativeHandoffState {
  // Read off the owner thread by the entries that must refuse other threads.
  std::atomic<int32_t> state{kHandoffNone};
  std::atomic<uint32_t> owner_thread{0};
  uintptr_t load_base = 0;
  uint32_t image_size = 0;
  const LauncherHandoffProfile* profile = nullptr;
  std::string identity_digest;
  uintptr_t application = 0;
  NativeLauncherSelection selection;
  std::string archive_name;
  EngineInterface engine;
  NativeHandoffResolution resolution;
  std::array<PatchSite, 4> sites{};
  bool interface_resolved = false;
  uintptr_t continuation = 0;  // the hand-over site + 51

  void reset();
};

NativeHandoffState& handoff_state();

// ---- The contract checks ---------------------------------------------------

// Replaces `reason` with `text`; false, so that a refusal is one statement.
bool set_handoff_failure(std::string& reason, const char* text);

bool check_loaded_startup_contract(uintptr_t load_base, uint32_t image_size,
                                   const LauncherHandoffProfile& profile, std::string& reason);
bool check_application_owner(uintptr_t application, uintptr_t load_base,
                             const LauncherHandoffProfile& profile, std::string& reason);
// The game's application object, or 0.
uintptr_t check_mfc_application_abi(const HandoffEnvironment& environment, uintptr_t load_base,
                                    const LauncherHandoffProfile& profile, std::string& reason);
bool check_engine_driver_abi(const HandoffEnvironment& environment, std::string& reason);

// The first profile that yields the application object: with no handoff
// yet each profile of the identity's digest (every profile for the Russian
// edition) whose loaded code matches; with one, only its own profile.
struct ContractMatch {
  const LauncherHandoffProfile* profile = nullptr;
  uintptr_t application = 0;
};
ContractMatch find_complete_contract(const HandoffEnvironment& environment, std::string_view digest,
                                     uint32_t image_size, std::string& reason);

// The steps probe and begin share: the identity digest of a known
// executable at its required base (with its image size), or empty with
// `reason`. An unknown executable, a bad image header or another base leave
// `unsupported_text` (nothing when null).
std::string_view checked_identity_digest(const HandoffEnvironment& environment, uint32_t& image_size,
                                         std::string& reason, const char* unsupported_text);

bool resolve_native_selection(uintptr_t application, NativeHandoffResolution& resolution,
                              std::string& reason);

// ---- Entered by the patched game code --------------------------------------

uint32_t __stdcall native_startup_reached(uint32_t, uint32_t);
uint8_t VORLA_GAME_THISCALL run_static_launcher_handoff(uintptr_t application);
// Starts the engine with the resolved selection and fills `registers` as the
// replaced instructions leave them: EBX the acceleration level, EDI the CPU
// driver id. Returns the engine routine's result, which the trampoline
// leaves in EAX for the game's code after the hand-over site.
GameWord __stdcall hand_over_engine_selection(uintptr_t application, HandoverRegisters* registers);

}  // namespace vorla::launcher
