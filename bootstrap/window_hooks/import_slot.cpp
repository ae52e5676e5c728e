/*
 * Walks the import descriptors of a mapped PE image and compares each loaded address-table entry
 * with the wanted function address. The headers give the slot width, the image size and the import
 * directory, and offsets taken from the image are checked against its size before they are
 * followed. The scan goes on after a match, since a second match makes the answer null.
 */
#include "bootstrap/window_hooks/import_slot.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "runtime/core/hooks/pe_headers.h"

namespace vorla::bootstrap {
namespace {

// An import descriptor: its module name and address table fields.
constexpr size_t kImportDescriptorSize = 20;
constexpr size_t kDescriptorNameField = 12;
constexpr size_t kDescriptorFirstThunkField = 16;

// Copies the bytes out, so `at` need not be aligned for T.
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
  // The loader always maps the first page, which holds the headers.
  const std::optional<PeHeaders> headers = read_pe_headers(image, kPeHeaderPage);
  if (!headers) return nullptr;
  const size_t slot_width = headers->slot_width();
  const uint32_t image_size = headers->size_of_image;
  const uint32_t import_address = headers->imports.rva;
  const uint32_t import_size = headers->imports.size;
  if (import_address == 0 || import_address >= image_size) return nullptr;
  // Subtracting cannot wrap, because the address is already known to be below image_size; adding
  // the two 32-bit fields could.
  if (import_size > image_size - import_address) return nullptr;

  void* found = nullptr;
  const uint32_t descriptors = import_size / kImportDescriptorSize;
  for (uint32_t d = 0; d < descriptors; ++d) {
    const unsigned char* descriptor = image + import_address + d * kImportDescriptorSize;
    // A descriptor without a module name ends the list, even when the directory size leaves room
    // for more.
    if (read<uint32_t>(descriptor + kDescriptorNameField) == 0) break;
    const uint32_t first_thunk = read<uint32_t>(descriptor + kDescriptorFirstThunkField);
    if (first_thunk == 0 || first_thunk >= image_size) return nullptr;
    // Bounds a table that lacks its zero terminator: with 16 bytes left in the image and 4-byte
    // slots, at most 4 are read.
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
