// The patch transaction. It does not suspend other threads: callers patch
// code that no other thread can be running yet, or a single instruction
// whose replacement is written before the page becomes executable again.

#include <windows.h>

#include <atomic>
#include <cstring>

#include "runtime/core/hooks/patch_transaction.h"
#include "runtime/core/hooks/patch_transaction_testing.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"

namespace vorla {
namespace {

bool system_protect(void* address, size_t length, uint32_t protection, uint32_t* previous) {
  DWORD old = 0;
  const BOOL changed = VirtualProtect(address, length, protection, &old);
  if (changed) *previous = old;
  return changed != FALSE;
}

bool system_flush(const void* address, size_t length) {
  return FlushInstructionCache(GetCurrentProcess(), address, length) != FALSE;
}

constexpr PatchMemoryServices kSystemServices{system_protect, system_flush};

std::atomic<const PatchMemoryServices*> g_services{&kSystemServices};

bool site_matches(const PatchSite& site) {
  if (site.length < 1 || site.length > PatchSite::kMaxLength || !site.address) return false;
  // A bad address is a refusal, not a crash in the game's process.
  uint8_t present[PatchSite::kMaxLength];
  if (!read_memory(site.address, present, site.length)) return false;
  return std::memcmp(present, site.expected, site.length) == 0;
}

}  // namespace

bool apply_patch_transaction(PatchSite* sites, size_t count, const char* label) {
  if (!label) label = "patch";
  if (count > 0 && !sites) {
    log_message(LogLevel::Error, "VORLA %s refused: patch preflight at %p", label, nullptr);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!site_matches(sites[i])) {
      log_message(LogLevel::Error, "VORLA %s refused: patch preflight at %p", label,
                  sites[i].address);
      return false;
    }
  }

  const PatchMemoryServices& memory = *g_services.load();
  for (size_t i = 0; i < count; ++i) {
    if (memory.protect(sites[i].address, sites[i].length, PAGE_EXECUTE_READWRITE,
                       &sites[i].saved_protection))
      continue;
    // Reverse order: sites sharing a page saw each other's change as their
    // previous protection, so only the first one holds the original.
    for (size_t j = i; j-- > 0;) {
      uint32_t ignored = 0;
      memory.protect(sites[j].address, sites[j].length, sites[j].saved_protection, &ignored);
    }
    log_message(LogLevel::Error, "VORLA %s refused: memory protection", label);
    return false;
  }

  for (size_t i = 0; i < count; ++i)
    std::memcpy(sites[i].address, sites[i].replacement, sites[i].length);

  for (size_t i = count; i-- > 0;) {
    uint32_t ignored = 0;
    const bool finished =
        memory.protect(sites[i].address, sites[i].length, sites[i].saved_protection, &ignored) &&
        memory.flush_instruction_cache(sites[i].address, sites[i].length);
    if (!finished)
      log_message(LogLevel::Error, "VORLA %s patch finalization failed error=%lu", label,
                  static_cast<unsigned long>(GetLastError()));
  }
  return true;
}

const PatchMemoryServices& system_patch_memory_services() { return kSystemServices; }

#if defined(VORLA_TEST_SEAMS)
void set_patch_memory_services_for_testing(const PatchMemoryServices* services) {
  g_services.store(services ? services : &kSystemServices);
}
#endif

}  // namespace vorla
