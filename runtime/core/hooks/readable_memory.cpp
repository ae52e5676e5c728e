#include "runtime/core/hooks/readable_memory.h"

#include <windows.h>

#include <cstdint>

namespace vorla {
namespace {

// A partial copy reports no reliable count, so a prefix is read one page at a
// time: a page is either wholly readable or not at all.
constexpr uintptr_t kPage = 4096;

bool readable_protection(DWORD protect) {
  if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  switch (protect & 0xFF) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool read_memory(const void* address, void* out, size_t length) {
  if (length == 0) return true;
  auto at = reinterpret_cast<uintptr_t>(address);
  if (at == 0 || length - 1 > UINTPTR_MAX - at) return false;
  auto* destination = static_cast<unsigned char*>(out);
  const HANDLE self = GetCurrentProcess();
  // The protection is asked first because some systems' copy reads pages
  // that are reserved or inaccessible; the copy itself is the guard: memory
  // freed after the question makes it fail, not fault.
  while (length > 0) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) != sizeof region)
      return false;
    const auto region_end =
        reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (region.State != MEM_COMMIT || !readable_protection(region.Protect) || region_end <= at)
      return false;
    const size_t chunk = region_end - at < length ? static_cast<size_t>(region_end - at) : length;
    SIZE_T copied = 0;
    if (!ReadProcessMemory(self, reinterpret_cast<const void*>(at), destination, chunk, &copied) ||
        copied != chunk)
      return false;
    destination += chunk;
    at += chunk;
    length -= chunk;
  }
  return true;
}

std::optional<PeHeaders> read_module_headers(const void* base) {
  const auto* image = static_cast<const unsigned char*>(base);
  return read_pe_headers([image](uint32_t offset, void* out, uint32_t size) {
    return read_memory(image + offset, out, size);
  });
}

size_t read_memory_prefix(const void* address, void* out, size_t length) {
  auto at = reinterpret_cast<uintptr_t>(address);
  auto* destination = static_cast<unsigned char*>(out);
  size_t copied = 0;
  while (copied < length) {
    const uintptr_t to_page_end = kPage - at % kPage;
    const size_t chunk = length - copied < to_page_end ? length - copied : to_page_end;
    if (!read_memory(reinterpret_cast<const void*>(at), destination + copied, chunk)) break;
    copied += chunk;
    at += chunk;
  }
  return copied;
}

}  // namespace vorla
