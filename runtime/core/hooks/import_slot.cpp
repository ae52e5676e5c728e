// Import table walk with every table bounds-checked against the image: the
// module is the game's, but its tables are read before anything is trusted.

#include <windows.h>

#include <cstring>

#include "runtime/core/hooks/import_slot.h"

namespace vorla {
namespace {

#if defined(_WIN64)
constexpr WORD kNativeMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
constexpr WORD kNativeMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif
static_assert(sizeof(IMAGE_IMPORT_DESCRIPTOR) == 20);

using Slot = ULONG_PTR;
constexpr Slot kOrdinalFlag = static_cast<Slot>(1) << (sizeof(Slot) * 8 - 1);

class ImageBounds {
 public:
  ImageBounds(const uint8_t* base, uint32_t size) : base_(base), size_(size) {}
  // Whether `length` bytes at `rva` lie inside the image.
  bool holds(uint64_t rva, uint64_t length) const { return rva <= size_ && length <= size_ - rva; }
  template <typename T>
  const T* at(uint64_t rva) const {
    return reinterpret_cast<const T*>(base_ + rva);
  }
  uint32_t size() const { return size_; }

 private:
  const uint8_t* base_;
  uint32_t size_;
};

enum class SlotVerdict { Match, Skip, Fail };

// The import name table entry that names slot `index`: the hint/name entry
// must hold its name and terminator inside the image.
SlotVerdict check_slot_name(const ImageBounds& image, uint32_t name_table_rva, uint64_t index,
                            const char* import_name) {
  if (name_table_rva == 0) return SlotVerdict::Fail;
  // Every entry up to this one must be inside the image and nonzero, or the
  // index lies past the end of the name table.
  for (uint64_t i = 0; i <= index; ++i) {
    const uint64_t rva = name_table_rva + i * sizeof(Slot);
    if (!image.holds(rva, sizeof(Slot))) return SlotVerdict::Fail;
    if (*image.at<Slot>(rva) == 0) return SlotVerdict::Fail;
  }
  const Slot entry = *image.at<Slot>(name_table_rva + index * sizeof(Slot));
  if (entry & kOrdinalFlag) return SlotVerdict::Skip;
  const uint64_t hint_rva = entry;
  if (!image.holds(hint_rva, 3)) return SlotVerdict::Fail;
  const uint64_t name_rva = hint_rva + 2;
  const char* name = image.at<char>(name_rva);
  const size_t room = image.size() - name_rva;
  const void* terminator = std::memchr(name, '\0', room);
  if (!terminator) return SlotVerdict::Fail;
  return std::strcmp(name, import_name) == 0 ? SlotVerdict::Match : SlotVerdict::Skip;
}

}  // namespace

void** find_module_import_slot(const LoadedModuleImage& module, const void* function,
                               const char* import_name) {
  if (!module.base || !module.nt_headers || !function) return nullptr;
  const auto* nt = static_cast<const IMAGE_NT_HEADERS*>(module.nt_headers);
  if (nt->OptionalHeader.Magic != kNativeMagic) return nullptr;
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) return nullptr;
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];

  const ImageBounds image(module.base, module.size);
  if (directory.VirtualAddress == 0 || directory.VirtualAddress >= module.size) return nullptr;
  if (directory.Size > module.size - directory.VirtualAddress) return nullptr;

  const Slot wanted = reinterpret_cast<Slot>(function);
  void** found = nullptr;
  const uint64_t descriptors = directory.Size / sizeof(IMAGE_IMPORT_DESCRIPTOR);
  for (uint64_t d = 0; d < descriptors; ++d) {
    const auto* descriptor = image.at<IMAGE_IMPORT_DESCRIPTOR>(
        directory.VirtualAddress + d * sizeof(IMAGE_IMPORT_DESCRIPTOR));
    if (descriptor->Name == 0) break;
    const uint32_t table_rva = descriptor->FirstThunk;
    if (table_rva == 0 || !image.holds(table_rva, sizeof(Slot))) return nullptr;
    const uint32_t name_table_rva = descriptor->OriginalFirstThunk;

    for (uint64_t index = 0;; ++index) {
      const uint64_t slot_rva = table_rva + index * sizeof(Slot);
      if (!image.holds(slot_rva, sizeof(Slot))) break;
      const Slot value = *image.at<Slot>(slot_rva);
      if (value == 0) break;
      if (value != wanted) continue;
      if (import_name) {
        const SlotVerdict verdict = check_slot_name(image, name_table_rva, index, import_name);
        if (verdict == SlotVerdict::Fail) return nullptr;
        if (verdict == SlotVerdict::Skip) continue;
      }
      if (found) return nullptr;
      found = const_cast<void**>(image.at<void*>(slot_rva));
    }
  }
  return found;
}

}  // namespace vorla
