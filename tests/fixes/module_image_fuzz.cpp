// The module image checks on arbitrary bytes: opening, the section view,
// the unique code pattern, code reference and data word searches, the
// writable-section test and code contracts must stay inside the image,
// whatever its headers and tables say. The input is laid out in
// module_image_fuzz_input.h. The image lies below 4 GiB with inaccessible
// bytes on both sides: a read past it is reported by the sanitiser or
// faults.

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/fixes/code_contract.h"
#include "runtime/fixes/code_pattern.h"
#include "runtime/fixes/module_image.h"
#include "tests/fixes/module_image_fuzz_input.h"

namespace {

using namespace vorla::fixes;
using namespace vorla::fixes::fuzz;

constexpr size_t kMinimumImage = 0x200;
constexpr size_t kPage = 4096;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The room at kFuzzImageBase between two inaccessible pages, mapped once.
uint8_t* image_room() {
  static uint8_t* const room = [] {
    void* mapped = mmap(reinterpret_cast<void*>(kFuzzImageBase - kPage), kFuzzImageRoom + 2 * kPage,
                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped != reinterpret_cast<void*>(kFuzzImageBase - kPage)) {
      std::fprintf(stderr, "the image room at %#zx cannot be mapped\n", static_cast<size_t>(kFuzzImageBase));
      std::abort();
    }
    auto* bytes = static_cast<uint8_t*>(mapped);
    mprotect(bytes, kPage, PROT_NONE);
    mprotect(bytes + kPage + kFuzzImageRoom, kPage, PROT_NONE);
    return bytes + kPage;
  }();
  return room;
}

// The image of this run; the rest of the room is poisoned.
struct PlacedImage {
  const uint8_t* base;
  size_t size;
};
PlacedImage g_image{};

PlacedImage place_image(const uint8_t* bytes, size_t size) {
  uint8_t* room = image_room();
  ASAN_UNPOISON_MEMORY_REGION(room, kFuzzImageRoom);
  std::memcpy(room, bytes, size);
  ASAN_POISON_MEMORY_REGION(room + size, kFuzzImageRoom - size);
  return {room, size};
}

bool read_bounded(const void* address, void* out, size_t length) {
  const auto* at = static_cast<const uint8_t*>(address);
  if (at < g_image.base || static_cast<size_t>(at - g_image.base) > g_image.size ||
      length > g_image.size - static_cast<size_t>(at - g_image.base))
    return false;
  std::memcpy(out, at, length);
  return true;
}

bool accept_any(const uint8_t* bytes, size_t length, const char*) {
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < length; ++i) sink = sink ^ bytes[i];  // every hashed byte is read
  return true;
}

bool inside_image(const uint8_t* at, size_t length) {
  return at >= g_image.base && static_cast<size_t>(at - g_image.base) <= g_image.size &&
         length <= g_image.size - static_cast<size_t>(at - g_image.base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kImageStart + kMinimumImage || size - kImageStart > kFuzzImageRoom) return 0;
  const uint8_t selector = data[kSelectorByte];
  uint32_t word = 0;
  std::memcpy(&word, data + kDataWord, sizeof word);
  g_image = place_image(data + kImageStart, size - kImageStart);

  vorla::LoadedModuleImage loaded;
  if (!open_module_image(loaded, g_image.base, read_bounded)) return 0;
  // The image is only as long as the input, whatever SizeOfImage says.
  if (loaded.size > g_image.size) loaded.size = static_cast<uint32_t>(g_image.size);

  const char* signature = kSignatures[selector & 3];
  const auto found = find_unique_code_reference(signature, loaded);
  // A range a writable section holds lies inside the image.
  const auto writable = [&](const uint8_t* at, size_t length) {
    check(!in_writable_section(loaded, at, length) || inside_image(at, length));
  };
  if (found) {
    check(inside_image(found->function, 1));
    check(inside_image(found->reference, 4));
    writable(found->reference, 4);
  }
  if (const uint8_t* held = find_unique_data_word(loaded, word)) {
    check(inside_image(held, 4) && std::memcmp(held, &word, sizeof word) == 0);
    writable(held, 4);
  }
  writable(g_image.base + word % g_image.size, selector >> 4);

  const auto view = module_image_view(loaded);
  if (!view) return 0;
  const ImageSection& code = view->code;
  if (code.rva <= loaded.size && code.size <= loaded.size - code.rva) {
    if (const uint8_t* match = find_unique_code_pattern(view->base + code.rva, code.size, signature))
      check(inside_image(match, 1));
  }
  const void* function = found ? found->function : view->base + code.rva;
  verify_code_contract(*view, function, kContracts, ((selector >> 2) & 3) % kContractRows, accept_any);
  return 0;
}
