// The startup-movie option. The game's executable asks a six-byte getter,
// "mov al, [flag]; ret", whether to skip its startup movies; that getter is
// replaced by a jump to ours, which answers the game's own flag or the
// option. Everything is proven first: the executable's identity, its image
// headers, and exactly one known layout whose getter bytes are in place.

#include "runtime/entry/startup_movies/startup_movies.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <span>

#include "runtime/core/hooks/patch_transaction.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/entry/startup_movies/startup_movies_testing.h"
#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/launcher/launcher_services.h"

namespace vorla {
namespace {

using launcher::ExecutableIdentity;
using launcher::HostLayoutProfile;

constexpr uint32_t kSmallestImage = 248;
constexpr uint32_t kLargestImage = 0x0FFFFFFF;
constexpr uint32_t kGetterLength = 6;

std::atomic<bool> g_getter_installed{false};
std::atomic<const volatile uint8_t*> g_game_flag{nullptr};

// SizeOfImage of a PE32 image in memory, or 0 when the headers are not those
// of one.
uint32_t pe32_image_size(const uint8_t* image) {
  if (!image) return 0;
  const std::optional<PeHeaders> headers = read_module_headers(image);
  if (!headers || headers->magic != kPe32Magic) return 0;
  const uint32_t size = headers->size_of_image;
  if (size < kSmallestImage || size > kLargestImage) return 0;
  return size;
}

bool same_digest(const char* a, const char* b) {
  if (!a || !b) return false;
  for (size_t i = 0;; ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
    if (a[i] == '\0') return true;
  }
}

bool getter_in_place(const uint8_t* image, uint32_t image_size, const HostLayoutProfile& layout) {
  if (layout.skip_getter_rva >= image_size || image_size - layout.skip_getter_rva < kGetterLength)
    return false;
  if (layout.skip_flag_rva >= image_size) return false;
  const auto expected = encode_load_byte_and_return(reinterpret_cast<uintptr_t>(image) + layout.skip_flag_rva);
  if (!expected) return false;
  uint8_t getter[kGetterLength];
  return read_memory(image + layout.skip_getter_rva, getter, sizeof getter) &&
         std::memcmp(getter, expected->data(), kGetterLength) == 0;
}

// The one layout whose getter is in place, or null when none or several are.
const HostLayoutProfile* matching_layout(const uint8_t* image, uint32_t image_size,
                                         const ExecutableIdentity& identity,
                                         std::span<const HostLayoutProfile> layouts) {
  // This build may carry any layout, so every layout is a candidate for it.
  const bool any_layout = same_digest(identity.sha256, launcher::kRussianEditionDigest.data());
  const HostLayoutProfile* match = nullptr;
  for (const HostLayoutProfile& layout : layouts) {
    if (!any_layout && !same_digest(layout.executable_sha256, identity.sha256)) continue;
    if (!getter_in_place(image, image_size, layout)) continue;
    if (match) return nullptr;
    match = &layout;
  }
  return match;
}

bool pin_runtime_module() {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&skip_startup_movies_getter), &module) != FALSE;
}

bool redirect_getter(const uint8_t* image, const HostLayoutProfile& layout) {
  uint8_t* const getter = const_cast<uint8_t*>(image) + layout.skip_getter_rva;
  const auto original =
      encode_load_byte_and_return(reinterpret_cast<uintptr_t>(image) + layout.skip_flag_rva);
  const auto jump = encode_jump_rel32_padded(reinterpret_cast<uintptr_t>(getter),
                                             reinterpret_cast<uintptr_t>(&skip_startup_movies_getter));
  if (!original || !jump) return false;
  PatchSite site{};
  site.address = getter;
  site.length = kGetterLength;
  std::memcpy(site.expected, original->data(), kGetterLength);
  std::memcpy(site.replacement, jump->data(), kGetterLength);
  return apply_patch_transaction(&site, 1, "MP2 native skipstartup");
}

// Steps after the option is read, shared by the game and the test seam.
void install_getter_patch(const uint8_t* image, const ExecutableIdentity* identity,
                          std::span<const HostLayoutProfile> layouts) {
  if (!identity) {
    log_message(LogLevel::Error, "MP2 startup movies option refused: unsupported executable");
    return;
  }
  const uint32_t image_size = pe32_image_size(image);
  const HostLayoutProfile* layout =
      image_size ? matching_layout(image, image_size, *identity, layouts) : nullptr;
  if (!layout) {
    log_message(LogLevel::Error,
                "MP2 startup movies option refused: native getter layout mismatch for profile=%s",
                identity->profile_name ? identity->profile_name : "");
    return;
  }
  // Game code will jump into this module for as long as the process lives.
  if (!pin_runtime_module()) return;

  g_game_flag.store(image + layout->skip_flag_rva);
  const bool installed = redirect_getter(image, *layout);
  if (!installed) g_game_flag.store(nullptr);
  g_getter_installed.store(installed);
  log_message(installed ? LogLevel::Info : LogLevel::Error,
              "MP2 startup movies: original skipstartup getter=%u skip=%u "
              "command_line_preserved=1 layout=%.*s",
              installed ? 1u : 0u, skip_startup_movies_option() ? 1u : 0u,
              static_cast<int>(layout->layout_name_length), layout->layout_name);
}

// Returns whether the patch is still to be made.
bool refresh_option() {
  refresh_skip_startup_movies_option();
  return !g_getter_installed.load();
}

}  // namespace

void install_skip_startup_movies() {
  if (!refresh_option()) return;
  const auto* image = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  install_getter_patch(image, launcher::match_executable_identity(), launcher::host_layout_profiles());
}

// Reached by a jump from the game's getter, so it must behave as that getter
// did: no arguments, the answer in AL, and only registers the caller expects
// any call to change.
bool skip_startup_movies_getter() {
  const volatile uint8_t* flag = g_game_flag.load();
  return (flag && *flag != 0) || skip_startup_movies_option();
}

#if defined(VORLA_TEST_SEAMS)
void install_skip_startup_movies_for_testing(const StartupMoviePatchFixture& fixture) {
  if (!refresh_option()) return;
  install_getter_patch(fixture.image, fixture.identity, {fixture.layouts, fixture.layout_count});
}

void reset_startup_movies_for_testing() {
  g_getter_installed.store(false);
  g_game_flag.store(nullptr);
}
#endif

}  // namespace vorla
