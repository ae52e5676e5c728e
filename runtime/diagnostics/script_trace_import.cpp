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

constexpr uint32_t kLargestImage = 256u << 20;
// The module is of this process's own format (PE32 in the game's process).
constexpr uint16_t kNativeMagic = sizeof(void*) == 8 ? kPe32PlusMagic : kPe32Magic;

}  // namespace

void** find_unique_import_slot(HINSTANCE__* module, const char* import_name,
                               const void* function) {
  if (module == nullptr || import_name == nullptr || function == nullptr) return nullptr;
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const std::optional<PeHeaders> headers = read_module_headers(base);
  if (!headers || headers->magic != kNativeMagic) return nullptr;
  // The walk runs over a private copy of the image: the module can be
  // unloaded by another thread meanwhile, and a copy that fails to read is
  // a refusal instead of a fault. The slot found is the same offset in the
  // module itself.
  const uint32_t image_size = headers->size_of_image;
  if (image_size == 0 || image_size > kLargestImage) return nullptr;
  std::vector<uint8_t> copy(image_size);
  if (!read_memory(base, copy.data(), copy.size())) return nullptr;
  const LoadedModuleImage image{copy.data(), image_size};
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
