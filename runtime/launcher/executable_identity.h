#pragma once
// The game executables the launcher knows: their identity (the executable's
// file digest) and the layout of the startup code that the native launcher
// handoff and the startup-movie option patch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorla::launcher {

// A known build of the game executable, and what a match with it tells.
struct ExecutableIdentity {
  const char* profile_name;
  const char* sha256;  // 64 lower-case hexadecimal digits
  // Hashed in place of the image's checksum and large-address-aware flag
  // when the file matched no row as it is.
  uint32_t normalized_checksum;
  uint8_t normalized_large_address_aware;
  uint8_t russian_edition;
};

// The game executable's identity, established once per process (safe
// against concurrent first use); null when the executable is none of the
// known builds.
const ExecutableIdentity* match_executable_identity();

// The known builds, searched in this order.
std::span<const ExecutableIdentity> executable_identities();

// The Russian edition has no layout of its own: it carries one of the known
// layouts, which only its loaded code can tell.
inline constexpr std::string_view kRussianEditionDigest =
    "b1677bd72f47e1ed7abdbf5441149867c53ff0e0c2d1c3eecb1815fb718263ab";

// The code of one build's startup that the handoff relies on. RVAs count
// from the executable's load base; the byte arrays are the game's own code.
struct LauncherHandoffProfile {
  const char* name;
  const char* executable_sha256;
  uint32_t startup_reached_rva;         // a five-byte call
  uint32_t startup_reached_target_rva;  // its original target
  uint32_t skipped_call_rva;            // a five-byte call
  uint32_t skipped_call_target_rva;
  uint32_t dialog_routine_rva;          // replaced whole
  uint32_t handover_rva;                // the driver hand-over site
  uint32_t continuation_rva;            // hand-over site + 51
  uint32_t engine_routine_rva;
  uint32_t application_class_table_rva;
  uint32_t module_state_slot_rva;       // import slot of the class library
  std::array<uint8_t, 5> startup_reached_bytes;
  std::array<uint8_t, 5> skipped_call_bytes;
  std::array<uint8_t, 9> dialog_routine_bytes;
  std::array<uint8_t, 51> handover_bytes;
  std::array<uint8_t, 16> engine_routine_bytes;
  uint32_t startup_movie_getter_rva;
  uint32_t startup_movie_flag_rva;
};

// The known layouts, searched in this order.
std::span<const LauncherHandoffProfile> handoff_profiles();

// The digest field of the first of `profiles` whose digest equals `digest`;
// else, for the Russian edition's digest, that digest; else empty.
std::string_view find_handoff_profile_digest(std::string_view digest,
                                             std::span<const LauncherHandoffProfile> profiles);

// An executable layout as the startup-movie option reads it.
struct HostLayoutProfile {
  const char* layout_name;
  std::size_t layout_name_length;
  const char* executable_sha256;  // 64 hexadecimal digits
  uint32_t skip_getter_rva;       // the game's skip-startup getter
  uint32_t skip_flag_rva;         // the flag byte that getter reads
};

// The startup-movie fields of handoff_profiles(), in the same order.
std::span<const HostLayoutProfile> host_layout_profiles();

}  // namespace vorla::launcher
