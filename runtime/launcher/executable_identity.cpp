// The known game executables and their startup layouts, and the one-time
// identification of the running executable.

#include "runtime/launcher/executable_identity.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "runtime/core/hooks/module_digest.h"
#include "runtime/core/log.h"
#include "runtime/launcher/executable_identity_testing.h"

namespace vorla::launcher {
namespace {

// Decides which known game build is running by comparing the executable file's SHA-256 digest with
// a fixed table, and hands out the startup layout data kept for known builds. The tables are
// compile-time constants, and static assertions stop the build when their entries contradict each
// other. The running module is identified once, on first request, and later callers get the same
// stored answer. The host layouts are derived from the hand-off profiles, so the two cannot drift
// apart.
constexpr std::array<ExecutableIdentity, 2> kIdentities{{
    {"mp2-steam-12150", "75b46ceaaaecd44173358654f67abd20057fd4298fc6a0d74437c0c884328fc3", 0, 0, 0},
    {"mp2-steam-12260-ru", "b1677bd72f47e1ed7abdbf5441149867c53ff0e0c2d1c3eecb1815fb718263ab", 0, 0, 1},
}};

// Offsets are relative to the module's load address, and the byte arrays hold machine code
// belonging to this one build. A build with another digest needs its own row.
constexpr std::array<LauncherHandoffProfile, 1> kProfiles{{
    {
        "steam-12150",
        "75b46ceaaaecd44173358654f67abd20057fd4298fc6a0d74437c0c884328fc3",
        0x3C4F, 0x2D40,
        0x3C81, 0x27F0,
        0x1400,
        0x2F64, 0x2F97,
        0x13290,
        0xE619C,
        0xE43AC,
        {0xE8, 0xEC, 0xF0, 0xFF, 0xFF},
        {0xE8, 0x6A, 0xEB, 0xFF, 0xFF},
        {0x56, 0x8B, 0xF1, 0x8A, 0x86, 0xDA, 0x00, 0x00, 0x00},
        {0x8B, 0x8E, 0xA4, 0x00, 0x00, 0x00, 0xE8, 0xD1, 0x72, 0x00, 0x00, 0x8B, 0x8E,
         0xA4, 0x00, 0x00, 0x00, 0x8B, 0xD8, 0xE8, 0xB4, 0x72, 0x00, 0x00, 0x8B, 0x8E,
         0xA4, 0x00, 0x00, 0x00, 0x8B, 0xF8, 0xE8, 0x67, 0x72, 0x00, 0x00, 0x8B, 0x8E,
         0xF2, 0x00, 0x00, 0x00, 0x53, 0x57, 0x50, 0xE8, 0xF9, 0x02, 0x01, 0x00},
        {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x6A, 0xFF, 0x68, 0xE8, 0x48, 0x4D, 0x00, 0x50, 0x64,
         0x89},
        0x45B0,
        0x156858,
    },
}};

// Where the five-byte relative call `call` that ends at `end_rva` lands.
constexpr uint32_t relative_target(const uint8_t* call, uint32_t end_rva) {
  // The displacement is stored low byte first. Each byte is widened to unsigned before shifting,
  // so the top one cannot run into a sign bit.
  const uint32_t displacement = uint32_t{call[1]} | uint32_t{call[2]} << 8 |
                                uint32_t{call[3]} << 16 | uint32_t{call[4]} << 24;
  // Unsigned wrap-around handles backward calls: bytes EC F0 FF FF give 0xFFFFF0EC, and added to
  // 0x3C54 that lands on 0x2D40.
  return end_rva + displacement;
}

// The tables agree with themselves: the two call sites call their original
// targets, the hand-over bytes end in the call of the engine routine, and
// the continuation follows them.
constexpr bool profiles_consistent() {
  for (const LauncherHandoffProfile& p : kProfiles) {
    // 0xE8 is the opcode of the relative call; its displacement counts from the following
    // instruction, hence the offset plus 5.
    if (p.startup_reached_bytes[0] != 0xE8 ||
        relative_target(p.startup_reached_bytes.data(), p.startup_reached_rva + 5) !=
            p.startup_reached_target_rva)
      return false;
    if (p.skipped_call_bytes[0] != 0xE8 ||
        relative_target(p.skipped_call_bytes.data(), p.skipped_call_rva + 5) != p.skipped_call_target_rva)
      return false;
    // In the present row 0x2F64 plus 51 bytes gives 0x2F97.
    if (p.continuation_rva != p.handover_rva + p.handover_bytes.size()) return false;
    // The call takes up the last five of the 51 bytes, indexes 46 to 50, so it ends exactly at the
    // continuation: 0x2F97 + 0x102F9 = 0x13290.
    if (p.handover_bytes[46] != 0xE8 ||
        relative_target(p.handover_bytes.data() + 46, p.continuation_rva) != p.engine_routine_rva)
      return false;
  }
  return true;
}
// Covers the three calls and the continuation only; the other byte patterns and offsets of a new
// row have to be confirmed separately.
static_assert(profiles_consistent());

// Usable in constant expressions, which the checks and the derived table below depend on.
constexpr size_t text_length(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

constexpr bool digests_well_formed() {
  for (const ExecutableIdentity& row : kIdentities) {
    // Tested before the loop so that indexes 0 to 63 stay inside the text.
    if (text_length(row.sha256) != 64) return false;
    for (size_t i = 0; i < 64; ++i) {
      const char c = row.sha256[i];
      // Lower case is required because digests are also compared as plain text, where "A" and "a"
      // differ.
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
  }
  for (const LauncherHandoffProfile& p : kProfiles)
    if (text_length(p.executable_sha256) != 64) return false;
  // Ties the second row to the separately declared constant; reordering the table breaks the build
  // here.
  return std::string_view(kIdentities[1].sha256) == kRussianEditionDigest;
}
static_assert(digests_well_formed());

// Copies the name, digest and startup movie offsets from each profile at compile time, one layout
// per profile in the same order.
constexpr std::array<HostLayoutProfile, kProfiles.size()> host_layouts() {
  std::array<HostLayoutProfile, kProfiles.size()> layouts{};
  for (size_t i = 0; i < kProfiles.size(); ++i)
    layouts[i] = {kProfiles[i].name, text_length(kProfiles[i].name), kProfiles[i].executable_sha256,
                  kProfiles[i].startup_movie_getter_rva, kProfiles[i].startup_movie_flag_rva};
  return layouts;
}
constexpr std::array<HostLayoutProfile, kProfiles.size()> kHostLayouts = host_layouts();

// The longest path Windows supports, in characters; a buffer this large is kept on the heap by its
// user.
constexpr DWORD kLongestPath = 32767;

const ExecutableIdentity* identify(const wchar_t* path, std::span<const ExecutableIdentity> rows) {
  // Exact digests are tried against all rows first, so a normalized match on an earlier row cannot
  // win over an exact match on a later one.
  for (const ExecutableIdentity& row : rows)
    if (file_digest_equals(path, row.sha256)) return &row;
  for (const ExecutableIdentity& row : rows) {
    // Supplies the row's own checksum and large-address flag for the comparison, so a file that
    // differs from the known build only in those header fields can still match.
    const FileIdentityNormalization normalization{row.normalized_checksum,
                                                  row.normalized_large_address_aware};
    if (!file_digest_matches(path, row.sha256, &normalization)) continue;
    log_message(LogLevel::Info,
                "MP2 file identity matched profile=%s after normalizing only the LAA flag and PE "
                "checksum; independent loaded-layout and module guards remain required",
                row.profile_name);
    return &row;
  }
  return nullptr;
}

const ExecutableIdentity* identify_main_module() {
  std::vector<wchar_t> path(kLongestPath, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kLongestPath);
  // A full buffer may hold a cut path: never identify another file.
  if (length == 0 || length >= kLongestPath) return nullptr;
  return identify(path.data(), kIdentities);
}

}  // namespace

const ExecutableIdentity* match_executable_identity() {
  static std::once_flag once;
  static const ExecutableIdentity* identity = nullptr;
  // Concurrent first callers wait for the one identification. A null result is kept as well, so an
  // unknown executable is not hashed again on each call.
  std::call_once(once, [] { identity = identify_main_module(); });
  return identity;
}

std::span<const ExecutableIdentity> executable_identities() { return kIdentities; }

std::span<const LauncherHandoffProfile> handoff_profiles() { return kProfiles; }

// Returns the table's own text instead of a view of the argument, so the result does not depend on
// the caller's buffer. An unknown digest gives an empty view.
std::string_view find_handoff_profile_digest(std::string_view digest,
                                             std::span<const LauncherHandoffProfile> profiles) {
  for (const LauncherHandoffProfile& profile : profiles)
    if (digest == profile.executable_sha256) return profile.executable_sha256;
  // This edition is accepted without a row in the profiles, so a digest returned from here need
  // not lead to a hand-off profile.
  if (digest == kRussianEditionDigest) return kRussianEditionDigest;
  return {};
}

std::span<const HostLayoutProfile> host_layout_profiles() { return kHostLayouts; }

#if defined(VORLA_TEST_SEAMS)
// Takes any path and rows, and bypasses the stored answer so that each call identifies afresh.
const ExecutableIdentity* identify_executable_for_testing(const wchar_t* path,
                                                          std::span<const ExecutableIdentity> rows) {
  return identify(path, rows);
}
#endif

}  // namespace vorla::launcher
