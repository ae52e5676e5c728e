// Import table walk with every table bounds-checked against the image: the
// module is the game's, but its tables are read before anything is trusted.
// Free of platform headers (the layouts below are the PE format's own), so
// that the walk can be fuzzed with malformed images.

#include <cstring>

#include "runtime/core/hooks/import_slot.h"
#include "runtime/core/hooks/pe_headers.h"

namespace vorla {
namespace {

// The loaded module is of this process's own format: PE32+ with 64-bit
// import slots, or PE32 with 32-bit ones.
using Slot = uintptr_t;
constexpr uint16_t kNativeMagic = sizeof(Slot) == 8 ? kPe32PlusMagic : kPe32Magic;
constexpr Slot kOrdinalFlag = static_cast<Slot>(1) << (sizeof(Slot) * 8 - 1);

// An import descriptor: name table RVA, time stamp, forwarder chain, module
// name RVA, address table RVA.
constexpr uint32_t kDescriptorSize = 20;
constexpr size_t kDescriptorNameTable = 0;
constexpr size_t kDescriptorName = 12;
constexpr size_t kDescriptorSlots = 16;

template <typename T>
T read(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);  // tables of a damaged image may be misaligned
  return value;
}

class ImageBounds {
 public:
  ImageBounds(const uint8_t* base, uint32_t size) : base_(base), size_(size) {}
  // Whether `length` bytes at `rva` lie inside the image.
  bool holds(uint64_t rva, uint64_t length) const { return rva <= size_ && length <= size_ - rva; }
  template <typename T>
  T read_at(uint64_t rva) const {
    return read<T>(base_ + rva);
  }
  const uint8_t* at(uint64_t rva) const { return base_ + rva; }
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
    if (image.read_at<Slot>(rva) == 0) return SlotVerdict::Fail;
  }
  const Slot entry = image.read_at<Slot>(name_table_rva + index * sizeof(Slot));
  if (entry & kOrdinalFlag) return SlotVerdict::Skip;
  const uint64_t hint_rva = entry;
  if (!image.holds(hint_rva, 3)) return SlotVerdict::Fail;
  const uint64_t name_rva = hint_rva + 2;
  const auto* name = reinterpret_cast<const char*>(image.at(name_rva));
  if (!std::memchr(name, '\0', image.size() - name_rva)) return SlotVerdict::Fail;
  return std::strcmp(name, import_name) == 0 ? SlotVerdict::Match : SlotVerdict::Skip;
}

}  // namespace

void** find_module_import_slot(const LoadedModuleImage& module, const void* function,
                               const char* import_name) {
  if (!module.base || !function) return nullptr;
  const std::optional<PeHeaders> headers = read_pe_headers(module.base, module.size);
  if (!headers || headers->magic != kNativeMagic) return nullptr;
  const uint32_t directory_rva = headers->imports.rva;
  const uint32_t directory_size = headers->imports.size;

  const ImageBounds image(module.base, module.size);
  if (directory_rva == 0 || directory_rva >= module.size) return nullptr;
  if (directory_size > module.size - directory_rva) return nullptr;

  const auto wanted = reinterpret_cast<Slot>(function);
  void** found = nullptr;
  const uint64_t descriptors = directory_size / kDescriptorSize;
  for (uint64_t d = 0; d < descriptors; ++d) {
    const uint64_t descriptor = directory_rva + d * kDescriptorSize;
    if (image.read_at<uint32_t>(descriptor + kDescriptorName) == 0) break;
    const uint32_t slots_rva = image.read_at<uint32_t>(descriptor + kDescriptorSlots);
    if (slots_rva == 0 || !image.holds(slots_rva, sizeof(Slot))) return nullptr;
    const uint32_t name_table_rva = image.read_at<uint32_t>(descriptor + kDescriptorNameTable);

    for (uint64_t index = 0;; ++index) {
      const uint64_t slot_rva = slots_rva + index * sizeof(Slot);
      if (!image.holds(slot_rva, sizeof(Slot))) break;
      const Slot value = image.read_at<Slot>(slot_rva);
      if (value == 0) break;
      if (value != wanted) continue;
      if (import_name) {
        const SlotVerdict verdict = check_slot_name(image, name_table_rva, index, import_name);
        if (verdict == SlotVerdict::Fail) return nullptr;
        if (verdict == SlotVerdict::Skip) continue;
      }
      if (found) return nullptr;
      found = reinterpret_cast<void**>(const_cast<uint8_t*>(image.at(slot_rva)));
    }
  }
  return found;
}

}  // namespace vorla
