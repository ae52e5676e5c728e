#include "runtime/core/hooks/readable_memory.h"

#include <windows.h>

#include <cstdint>

namespace vorla {
namespace {

constexpr DWORD kReadableProtections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                       PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                       PAGE_EXECUTE_WRITECOPY;

}  // namespace

size_t readable_bytes_at(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof region) != sizeof region) return 0;
  if (region.State != MEM_COMMIT) return 0;
  if ((region.Protect & kReadableProtections) == 0) return 0;
  if (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) return 0;
  const auto start = reinterpret_cast<uintptr_t>(address);
  const auto end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
  return end > start ? end - start : 0;
}

bool memory_is_readable(const void* address, size_t length) {
  auto at = reinterpret_cast<uintptr_t>(address);
  if (length > UINTPTR_MAX - at) return false;
  const uintptr_t end = at + length;
  while (at < end) {
    const size_t run = readable_bytes_at(reinterpret_cast<const void*>(at));
    if (run == 0) return false;
    at += run;
  }
  return true;
}

}  // namespace vorla
