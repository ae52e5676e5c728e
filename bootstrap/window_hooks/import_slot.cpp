#include "bootstrap/window_hooks/import_slot.h"

#include <cstddef>
#include <cstring>

namespace vorla::bootstrap {
namespace {

// Offsets into the image headers of a mapped module.
constexpr size_t kNtHeaderOffsetField = 0x3c;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kOptionalHeaderSizeField = 4 + 16;  // from the PE signature
constexpr size_t kOptionalHeaderStart = 4 + kFileHeaderSize;
constexpr size_t kSizeOfImageField = 56;  // same offset in PE32 and PE32+
constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr size_t kDataDirectoriesPe32 = 96;
constexpr size_t kDataDirectoriesPe32Plus = 112;
constexpr size_t kImportDirectoryIndex = 1;
constexpr size_t kImportDescriptorSize = 20;
constexpr size_t kDescriptorNameField = 12;
constexpr size_t kDescriptorFirstThunkField = 16;
// The loader always maps the first page, which holds the headers; a header
// offset that points past it cannot belong to a loaded image.
constexpr size_t kHeaderPage = 4096;

template <typename T>
T read(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

void* find_import_slot(const void* base, uintptr_t target) {
  if (base == nullptr) return nullptr;
  const auto* image = static_cast<const unsigned char*>(base);
  if (image[0] != 'M' || image[1] != 'Z') return nullptr;
  const int32_t nt_offset = read<int32_t>(image + kNtHeaderOffsetField);
  if (nt_offset < 0) return nullptr;
  const size_t nt = static_cast<size_t>(nt_offset);
  if (nt > kHeaderPage - kOptionalHeaderStart - 2) return nullptr;
  if (std::memcmp(image + nt, "PE\0\0", 4) != 0) return nullptr;

  const uint16_t optional_size = read<uint16_t>(image + nt + kOptionalHeaderSizeField);
  const unsigned char* optional = image + nt + kOptionalHeaderStart;
  const uint16_t magic = read<uint16_t>(optional);
  size_t directories = 0;
  size_t slot_width = 0;
  if (magic == kMagicPe32) {
    directories = kDataDirectoriesPe32;
    slot_width = 4;
  } else if (magic == kMagicPe32Plus) {
    directories = kDataDirectoriesPe32Plus;
    slot_width = 8;
  } else {
    return nullptr;
  }
  // The import directory entry must lie inside the declared optional header,
  // and that inside the header page.
  const size_t import_entry = directories + kImportDirectoryIndex * 8;
  if (optional_size < import_entry + 8) return nullptr;
  if (nt + kOptionalHeaderStart + import_entry + 8 > kHeaderPage) return nullptr;

  const uint32_t image_size = read<uint32_t>(optional + kSizeOfImageField);
  const uint32_t import_address = read<uint32_t>(optional + import_entry);
  const uint32_t import_size = read<uint32_t>(optional + import_entry + 4);
  if (import_address == 0 || import_address >= image_size) return nullptr;
  if (import_size > image_size - import_address) return nullptr;

  void* found = nullptr;
  const uint32_t descriptors = import_size / kImportDescriptorSize;
  for (uint32_t d = 0; d < descriptors; ++d) {
    const unsigned char* descriptor = image + import_address + d * kImportDescriptorSize;
    if (read<uint32_t>(descriptor + kDescriptorNameField) == 0) break;
    const uint32_t first_thunk = read<uint32_t>(descriptor + kDescriptorFirstThunkField);
    if (first_thunk == 0 || first_thunk >= image_size) return nullptr;
    const uint32_t slot_count = static_cast<uint32_t>((image_size - first_thunk) / slot_width);
    for (uint32_t s = 0; s < slot_count; ++s) {
      const unsigned char* slot = image + first_thunk + s * slot_width;
      const uint64_t value =
          slot_width == 4 ? read<uint32_t>(slot) : read<uint64_t>(slot);
      if (value == 0) break;
      if (value != static_cast<uint64_t>(target)) continue;
      // Two slots holding the function: redirecting one would leave the
      // other calling the original, so neither is taken.
      if (found != nullptr) return nullptr;
      found = const_cast<unsigned char*>(slot);
    }
  }
  return found;
}

}  // namespace vorla::bootstrap
