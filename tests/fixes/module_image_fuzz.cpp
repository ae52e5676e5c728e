// The module image checks on arbitrary bytes: opening, the section view, the
// unique code reference search and a contract over the view must stay
// inside the image, whatever its headers and tables say. Input: one byte
// choosing the signature, then the image. "MZ" and the header offset are
// made valid so that the fuzzer spends its time past them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/fixes/code_contract.h"
#include "runtime/fixes/module_image.h"

namespace {

constexpr uint32_t kNtHeaders = 0x80;
constexpr size_t kMinimumImage = 0x200;
constexpr const char* kSignatures[] = {"55 8B EC", "?? C3", "E8 ?? ?? ?? ?? 90", "CC"};

// The copy is the image: reads past it are reported by the sanitiser.
std::vector<uint8_t>* g_image = nullptr;

bool read_bounded(const void* address, void* out, size_t length) {
  const auto* at = static_cast<const uint8_t*>(address);
  const uint8_t* begin = g_image->data();
  if (at < begin || static_cast<size_t>(at - begin) > g_image->size() ||
      length > g_image->size() - static_cast<size_t>(at - begin))
    return false;
  std::memcpy(out, at, length);
  return true;
}

bool accept_any(const uint8_t* bytes, size_t length, const char*) {
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < length; ++i) sink = sink ^ bytes[i];  // every hashed byte is read
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kMinimumImage || size - 1 > UINT32_MAX) return 0;
  const char* signature = kSignatures[data[0] % 4];
  std::vector<uint8_t> image(data + 1, data + size);
  image[0] = 'M';
  image[1] = 'Z';
  std::memcpy(image.data() + 0x3C, &kNtHeaders, sizeof kNtHeaders);
  g_image = &image;

  vorla::LoadedModuleImage loaded;
  if (!vorla::fixes::open_module_image(loaded, image.data(), read_bounded)) return 0;
  // The image is only as long as the input, whatever SizeOfImage says.
  if (loaded.size > image.size()) loaded.size = static_cast<uint32_t>(image.size());

  if (const auto found = vorla::fixes::find_unique_code_reference(signature, loaded)) {
    const uint8_t* end = image.data() + loaded.size;
    if (found->function < image.data() || found->function >= end) __builtin_trap();
    if (found->reference < image.data() || found->reference + 4 > end) __builtin_trap();
  }
  if (const auto view = vorla::fixes::module_image_view(loaded)) {
    // A root row over the start of the code section with both kinds of field.
    static constexpr vorla::fixes::ContractRelocation kFields[] = {
        {1, vorla::fixes::ContractRelocation::kRelative, vorla::fixes::kCodeSection, 1},
        {6, vorla::fixes::ContractRelocation::kAbsolute, vorla::fixes::kReadOnlyDataSection, -1},
    };
    static constexpr vorla::fixes::CodeContract kTable[] = {
        {16, vorla::fixes::kCodeSection, "", kFields},
        {8, vorla::fixes::kCodeSection, "", kFields},
    };
    vorla::fixes::verify_code_contract(*view, view->base + view->code.rva, kTable, 0, accept_any);
  }
  return 0;
}
