#include "runtime/shader/api_capture.h"

#include <windows.h>

#include <cstdint>

#include "runtime/shader/token_capture.h"

namespace vorla::shader {
namespace {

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

bool read_from_game(void*, const uint32_t* base, size_t index, uint32_t* destination, size_t count) {
  return read_api_tokens(base, index, destination, count);
}

}  // namespace

bool read_api_tokens(const uint32_t* base, size_t index, uint32_t* destination, size_t count) noexcept {
  if (base == nullptr) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(base);
  if (index > (UINTPTR_MAX - start) / 4) return false;
  uintptr_t address = start + 4 * index;
  if (address == 0 || count > SIZE_MAX / 4) return false;
  if (count == 0) return true;
  size_t left = 4 * count;
  if (left - 1 > UINTPTR_MAX - address) return false;
  auto* out = reinterpret_cast<unsigned char*>(destination);
  const HANDLE self = GetCurrentProcess();
  while (left > 0) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) != sizeof region) return false;
    const uintptr_t region_start = reinterpret_cast<uintptr_t>(region.BaseAddress);
    const uintptr_t region_end = region_start + region.RegionSize;
    if (region.State != MEM_COMMIT || !readable_protection(region.Protect) || address < region_start ||
        address >= region_end) {
      return false;
    }
    const size_t chunk = region_end - address < left ? static_cast<size_t>(region_end - address) : left;
    SIZE_T delivered = 0;
    if (!ReadProcessMemory(self, reinterpret_cast<const void*>(address), out, chunk, &delivered) ||
        delivered != chunk) {
      return false;
    }
    out += chunk;
    address += chunk;
    left -= chunk;
  }
  return true;
}

ApiShaderCapture capture_api_shader(const uint32_t* blob, bool is_declaration, bool log,
                                    DecodeMode mode) noexcept {
  const TokenReader reader{&read_from_game, nullptr};
  return capture_shader_tokens(blob, is_declaration, log, is_declaration ? DecodeMode::Device : mode, reader);
}

ApiShaderCapture capture_api_declaration(const uint32_t* blob, bool log) noexcept {
  return capture_api_shader(blob, true, log, DecodeMode::Device);
}

ApiShaderCapture capture_api_program(const uint32_t* blob, bool log, DecodeMode mode) noexcept {
  return capture_api_shader(blob, false, log, mode);
}

}  // namespace vorla::shader
