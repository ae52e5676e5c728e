// The import walk on arbitrary images: it must stay inside the image,
// whatever its tables say. Input: the function value (8 bytes), a byte
// choosing whether a name is given, then the image. The headers are made
// valid (NT headers at 0x80 with this process's optional-header magic and 16
// data directories), so that the fuzzer spends its time on the tables.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/hooks/import_slot.h"

namespace {

constexpr size_t kNtHeaders = 0x80;
constexpr size_t kMinimumImage = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9 + kMinimumImage || size - 9 > UINT32_MAX) return 0;
  uint64_t function = 0;
  std::memcpy(&function, data, sizeof function);
  if (function == 0) function = 1;
  const bool named = data[8] & 1;

  // An exact-size heap copy: any read past the image is caught.
  std::vector<uint8_t> image(data + 9, data + size);
  image[0] = 'M';
  image[1] = 'Z';
  const uint32_t nt_offset = kNtHeaders;
  std::memcpy(image.data() + 0x3C, &nt_offset, sizeof nt_offset);
  std::memcpy(image.data() + kNtHeaders, "PE\0\0", 4);
  const uint16_t optional_size = sizeof(void*) == 8 ? 240 : 224;
  std::memcpy(image.data() + kNtHeaders + 20, &optional_size, sizeof optional_size);
  const uint16_t magic = sizeof(void*) == 8 ? 0x20B : 0x10B;
  std::memcpy(image.data() + kNtHeaders + 24, &magic, sizeof magic);
  const uint32_t directories = 16;
  std::memcpy(image.data() + kNtHeaders + 24 + (sizeof(void*) == 8 ? 108 : 92), &directories,
              sizeof directories);

  const vorla::LoadedModuleImage view{image.data(), static_cast<uint32_t>(image.size())};
  void** slot = vorla::find_module_import_slot(
      view, reinterpret_cast<const void*>(static_cast<uintptr_t>(function)),
      named ? "CreateWindowExA" : nullptr);
  if (slot) {
    // A slot is always inside the image and holds the function.
    const auto* at = reinterpret_cast<const uint8_t*>(slot);
    if (at < image.data() || at + sizeof(void*) > image.data() + image.size()) __builtin_trap();
    uintptr_t held = 0;
    std::memcpy(&held, at, sizeof held);
    if (held != static_cast<uintptr_t>(function)) __builtin_trap();
  }
  return 0;
}
