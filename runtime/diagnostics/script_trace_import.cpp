#include "runtime/diagnostics/script_trace_import.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/hooks/import_slot.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"

namespace vorla {
namespace {

constexpr uint32_t kMaxHeaderOffset = 1u << 20;
constexpr size_t kHeaderOffsetField = 60;
constexpr size_t kOptionalHeader = 24;  // after the signature and the file header
constexpr size_t kSizeOfImage = kOptionalHeader + 56;
// The walk reads the NT headers up to the import directory's entry.
constexpr uint32_t kNtHeadersSpan = kOptionalHeader + 112 + 16;
constexpr uint32_t kLargestImage = 256u << 20;
// The module is of this process's own format (PE32 in the game's process).
constexpr uint16_t kNativeMagic = sizeof(void*) == 8 ? 0x20B : 0x10B;

template <typename T>
bool read_checked(const uint8_t* at, T& out) {
  return read_value(at, out);
}

}  // namespace

void** find_unique_import_slot(HINSTANCE__* module, const char* import_name,
                               const void* function) {
  if (module == nullptr || import_name == nullptr || function == nullptr) return nullptr;
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  uint16_t mz = 0;
  uint32_t header_offset = 0;
  if (!read_checked(base, mz) || mz != 0x5A4D) return nullptr;  // "MZ"
  if (!read_checked(base + kHeaderOffsetField, header_offset) ||
      header_offset > kMaxHeaderOffset)
    return nullptr;
  const uint8_t* nt = base + header_offset;
  uint32_t signature = 0;
  uint16_t magic = 0;
  uint32_t image_size = 0;
  if (!read_checked(nt, signature) || signature != 0x00004550) return nullptr;  // "PE\0\0"
  if (!read_checked(nt + kOptionalHeader, magic) || magic != kNativeMagic) return nullptr;
  if (!read_checked(nt + kSizeOfImage, image_size)) return nullptr;
  // The walk runs over a private copy of the image: the module can be
  // unloaded by another thread meanwhile, and a copy that fails to read is
  // a refusal instead of a fault. The slot found is the same offset in the
  // module itself.
  if (image_size > kLargestImage || header_offset > image_size ||
      image_size - header_offset < kNtHeadersSpan)
    return nullptr;
  std::vector<uint8_t> copy(image_size);
  if (!read_memory(base, copy.data(), copy.size())) return nullptr;
  const LoadedModuleImage image{copy.data(), image_size, copy.data() + header_offset};
  void** const slot = find_module_import_slot(image, function, import_name);
  if (slot == nullptr) return nullptr;
  const auto offset = reinterpret_cast<const uint8_t*>(slot) - copy.data();
  return reinterpret_cast<void**>(const_cast<uint8_t*>(base + offset));
}

bool patch_import(const ImportPatch& patch, bool install) {
  DWORD previous = 0;
  if (!VirtualProtect(patch.slot, sizeof(void*), PAGE_READWRITE, &previous)) return false;
  void* const expected = install ? patch.game_function : patch.hook;
  void* const replacement = install ? patch.hook : patch.game_function;
  const bool exchanged =
      InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(patch.slot),
                                        replacement, expected) == expected;
  DWORD unused = 0;
  if (!VirtualProtect(patch.slot, sizeof(void*), previous, &unused)) {
    log_message(LogLevel::Error, "Script trace import protection restore failed: %lu",
                GetLastError());
  }
  return exchanged;
}

}  // namespace vorla
