#pragma once
// Checked views of the game's loaded modules: the headers are read and
// bounded before any section, table or code byte of the module is trusted.
// Free of platform headers so that every check runs on arbitrary bytes in
// the fuzz and sanitiser builds.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/core/hooks/import_slot.h"

namespace vorla::fixes {

// The format of the game's modules as this process loads them: PE32 for
// x86 in the game; the x86-64 test build checks its own PE32+ instead.
inline constexpr uint16_t kGameImageMagic = sizeof(void*) == 8 ? 0x20B : 0x10B;
inline constexpr uint16_t kGameImageMachine = sizeof(void*) == 8 ? 0x8664 : 0x014C;

inline constexpr uint32_t kLargestHeaderOffset = 0x100000;
inline constexpr uint32_t kSmallestModuleImage = 0xF8;
inline constexpr uint32_t kModuleImageLimit = 256u << 20;  // the largest image is one below

// Copies `length` bytes at `address` into `out`; false when it cannot. In
// the game this is a guarded read (read_memory).
using MemoryReader = bool (*)(const void* address, void* out, size_t length);

// Fills `image` for the module at `module_base` when its headers hold: "MZ",
// NT headers at most kLargestHeaderOffset in with the "PE\0\0" signature and
// the game's optional-header magic, and a SizeOfImage of at least
// kSmallestModuleImage and below kModuleImageLimit. The headers are read
// through `read`; `image` is left as it was on refusal.
bool open_module_image(LoadedModuleImage& image, const void* module_base, MemoryReader read);

struct ImageSection {
  uint32_t rva = 0;
  uint32_t size = 0;  // the section's virtual size
};

// Section numbers of code contracts.
inline constexpr uint8_t kCodeSection = 0;
inline constexpr uint8_t kReadOnlyDataSection = 1;

// The two sections the fixes search and prove: the last ".text" section and
// the first ".rdata" section.
struct ModuleImageView {
  const uint8_t* base = nullptr;
  uint32_t image_size = 0;
  ImageSection code;
  ImageSection read_only_data;

  // Section number 0 is the code section; any other the read-only data.
  const ImageSection& section(uint8_t number) const {
    return number == kCodeSection ? code : read_only_data;
  }
};

// The view of an opened module; none when the machine is not the game's,
// the section table does not lie inside the image, the code section has no
// start or size, or the read-only data section has no size.
std::optional<ModuleImageView> module_image_view(const LoadedModuleImage& image);

struct MemorySpan {
  const void* base = nullptr;
  size_t size = 0;
};

// True when `length` bytes at `pointer` lie inside `span` (a pointer at its
// end does not, even for length 0).
bool span_contains_range(MemorySpan span, const void* pointer, size_t length);

// A test of the `length` bytes at `at` (all of them readable).
using CodeMatcher = bool (*)(const uint8_t* at, size_t length, const void* context);

// The one place in the module's executable sections where `matches` holds
// for `length` bytes (every byte position where they fit is tried). Null
// when it holds nowhere or twice or more, `length` is 0, or the section
// table lies outside the image.
const uint8_t* find_unique_executable_match(const LoadedModuleImage& image, size_t length, CodeMatcher matches,
                                            const void* context);

struct CodeReference {
  const uint8_t* function;   // where the signature matched
  const uint8_t* reference;  // the one read-only word that holds its address
};

// Whether `length` bytes at `pointer` lie inside one of the module's
// writable sections (inside the image).
bool in_writable_section(const LoadedModuleImage& image, const void* pointer, size_t length);

// The one 4-aligned word holding `value` in the module's sections that are
// readable and not executable (data and read-only data); null when it is
// held nowhere or twice or more, or the section table lies outside the image.
const uint8_t* find_unique_data_word(const LoadedModuleImage& image, uint32_t value);

// The one match of the signature (a pattern text) in the module's executable
// sections and the one 4-byte word in its read-only sections that holds the
// match's address (a slot of a function table). None when the signature is
// empty or malformed, matches not once, its address is held not once, or the
// section table lies outside the image.
std::optional<CodeReference> find_unique_code_reference(const char* signature,
                                                        const LoadedModuleImage& image);

}  // namespace vorla::fixes
