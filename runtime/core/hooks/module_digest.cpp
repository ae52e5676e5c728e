// The table of known game-module builds and the module-level digest checks.

#include <windows.h>

#include <array>
#include <atomic>
#include <span>
#include <vector>

#include "runtime/core/hooks/file_sha256.h"
#include "runtime/core/hooks/module_digest.h"
#include "runtime/core/hooks/module_digest_testing.h"

namespace vorla {
namespace {

// Identifies a loaded module by hashing the file it came from and looking for that digest in a
// table of builds. Both public checks turn the module handle into a path first; one compares with
// a digest the caller gives, the other walks the rows of the wanted kind and returns the layout
// name of the match. The walk takes its rows from digest_table, which prefers a test table when
// one is set.
constexpr std::array<ModuleDigestEntry, 4> kGameModuleBuilds{{
    {GameModuleKind::EngineCore,
     "9107267fd91d101782f00689431d2faaf7ec8e1984b1a37a189f9c26c09d4d72",
     "core-1.01-original"},
    {GameModuleKind::EngineCore,
     "a034c3bdef659c35f17b4cd8153b53a9968c7d9f5ca534f083210514461b30b9",
     "core-1.01-explicit-driver-lifecycle"},
    {GameModuleKind::Direct3DDriver,
     "9d72637c51f7a17dd9d95b079e5508ecbe8f1799c34395e0876945d741ff11ae",
     "driver-1.01-original"},
    {GameModuleKind::Direct3DDriver,
     "8eda330e2bee201d23e1a8388faefc9bf44ca10d07856e861577cbd94abb33f6",
     "driver-1.01-guarded-lifecycle"},
}};

constexpr bool digests_are_lower_case_hex(std::span<const ModuleDigestEntry> rows) {
  for (const ModuleDigestEntry& row : rows) {
    size_t length = 0;
    for (; row.digest[length] != '\0'; ++length) {
      const char c = row.digest[length];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (length != 64) return false;
  }
  return true;
}
// A mistyped digest could never match a file, so a wrong length or character stops the build.
static_assert(digests_are_lower_case_hex(kGameModuleBuilds));

constexpr DWORD kLongestModulePath = 32767;

std::atomic<const ModuleDigestEntry*> g_test_rows{nullptr};
std::atomic<size_t> g_test_count{0};

std::span<const ModuleDigestEntry> digest_table() {
  if (const ModuleDigestEntry* rows = g_test_rows.load())
    return {rows, g_test_count.load()};
  return kGameModuleBuilds;
}

// The path of the file the module was loaded from; false when it cannot be
// read whole.
bool module_file_path(ModuleHandle module, std::vector<wchar_t>& path) {
  path.assign(kLongestModulePath, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), kLongestModulePath);
  // A full buffer means the path may have been cut: never hash another file.
  return length != 0 && length < kLongestModulePath;
}

}  // namespace

// A null module is not refused here, unlike in module_matches_digest: GetModuleFileNameW then
// gives the path of the process's executable.
bool module_file_digest_equals(ModuleHandle module, const char* expected_hex) {
  std::vector<wchar_t> path;
  if (!expected_hex || !module_file_path(module, path)) return false;
  return file_digest_equals(path.data(), expected_hex);
}

const char* module_matches_digest(ModuleHandle module, GameModuleKind kind) {
  std::vector<wchar_t> path;
  if (!module || !module_file_path(module, path)) return nullptr;
  char digest[65];
  bool hashed = false;
  for (const ModuleDigestEntry& row : digest_table()) {
    if (row.kind != kind) continue;
    // The file is hashed at the first row of the wanted kind and the text reused for later rows; a
    // kind without rows costs no file read.
    if (!hashed && !file_sha256_hex(path.data(), nullptr, digest)) return nullptr;
    hashed = true;
    if (digest_text_equals(row.digest, digest)) return row.layout_name;
  }
  return nullptr;
}

#if defined(VORLA_TEST_SEAMS)
void set_module_digest_table_for_testing(const ModuleDigestEntry* rows, size_t count) {
  // The count is stored before the rows, so a reader that moves from the built-in table to the
  // test rows finds their count already in place.
  g_test_count.store(rows ? count : 0);
  g_test_rows.store(rows);
}
#endif

}  // namespace vorla
