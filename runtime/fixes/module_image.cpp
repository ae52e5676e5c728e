/*
 * Reads the PE headers and sections of a loaded module and searches its bytes for code and
 * pointers. open_module_image checks the headers through the caller's reader and fills a
 * LoadedModuleImage; the functions that take this image build a SectionTable from it and read the
 * memory directly, so the module must stay mapped. The unique searches succeed on exactly one hit:
 * none and several both give null, so a caller does not act on an ambiguous place.
 * find_unique_code_reference chains two of them, from a byte pattern to its routine and on to the
 * word that points there.
 */
#include "runtime/fixes/module_image.h"

#include <cstring>

#include "runtime/fixes/code_pattern.h"
#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

constexpr uint32_t kNtSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kDosSignature = 0x5A4D;     // "MZ"
constexpr uint32_t kHeaderOffsetField = 0x3C;
constexpr uint32_t kMachineField = 4;
constexpr uint32_t kSectionCountField = 6;
constexpr uint32_t kOptionalSizeField = 20;
// The 4-byte signature and the 20-byte file header come first.
constexpr uint32_t kOptionalHeader = 24;
constexpr uint32_t kSizeOfImageField = kOptionalHeader + 56;

constexpr uint32_t kSectionEntrySize = 40;
constexpr uint32_t kSectionVirtualSize = 8;
constexpr uint32_t kSectionRva = 12;
constexpr uint32_t kSectionCharacteristics = 36;

constexpr uint32_t kExecutable = 0x20000000;      // IMAGE_SCN_MEM_EXECUTE
constexpr uint32_t kReadable = 0x40000000;        // IMAGE_SCN_MEM_READ
constexpr uint32_t kWritable = 0x80000000;        // IMAGE_SCN_MEM_WRITE
constexpr uint32_t kAccessMask = 0xE0000000;      // execute, read, write

// Copies the bytes instead of casting the pointer, so the address need not be aligned for T.
template <typename T>
T read_at(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
bool read_field(MemoryReader read, const uint8_t* at, T& out) {
  return read(at, &out, sizeof out);
}

// The name fills its 8 bytes without a terminator when it is that long.
struct SectionEntry {
  char name[8];
  ImageSection section;
  uint32_t characteristics;
};

// The section table of an opened image, read only when the whole table lies
// inside the image.
class SectionTable {
 public:
  explicit SectionTable(const LoadedModuleImage& image) : image_(image) {
    if (!image.base || !image.nt_headers || image.nt_headers < image.base) return;
    const uint64_t nt = static_cast<uint64_t>(image.nt_headers - image.base);
    if (nt > image.size || image.size - nt < kOptionalHeader) return;
    machine_ = read_at<uint16_t>(image.nt_headers + kMachineField);
    // The table's offset and length are worked out in 64 bits and compared by subtraction, so
    // large header values cannot wrap. Headers at 0x80 with an optional header of 0xE0 bytes put
    // the table at 0x80 + 24 + 0xE0 = 0x178; five sections then need 200 bytes from there.
    const uint64_t table = nt + kOptionalHeader + read_at<uint16_t>(image.nt_headers + kOptionalSizeField);
    const uint64_t count = read_at<uint16_t>(image.nt_headers + kSectionCountField);
    if (table > image.size || count * kSectionEntrySize > image.size - table) return;
    table_ = image.base + table;
    count_ = static_cast<uint32_t>(count);
    valid_ = true;
  }
  bool valid() const { return valid_; }
  uint16_t machine() const { return machine_; }
  uint32_t count() const { return count_; }
  // No bounds check: the table must be valid and index below count().
  SectionEntry entry(uint32_t index) const {
    const uint8_t* at = table_ + index * kSectionEntrySize;
    SectionEntry entry;
    std::memcpy(entry.name, at, sizeof entry.name);
    entry.section = {read_at<uint32_t>(at + kSectionRva), read_at<uint32_t>(at + kSectionVirtualSize)};
    entry.characteristics = read_at<uint32_t>(at + kSectionCharacteristics);
    return entry;
  }
  // Whether the section's bytes lie inside the image.
  bool inside_image(const ImageSection& section) const {
    // Subtracts instead of adding: rva 0xFFFFF000 plus size 0x2000 would wrap to 0x1000 in 32 bits
    // and look inside.
    return section.rva <= image_.size && section.size <= image_.size - section.rva;
  }

 private:
  // Held by reference, so the image must outlive the table.
  const LoadedModuleImage& image_;
  const uint8_t* table_ = nullptr;
  uint32_t count_ = 0;
  uint16_t machine_ = 0;
  bool valid_ = false;
};

bool name_begins(const SectionEntry& entry, const char* prefix) {
  return std::strncmp(entry.name, prefix, std::strlen(prefix)) == 0;
}

// The one word equal to `value` at a 4-byte step from a section's start (the
// sections are page aligned) in the sections whose access bits (kAccessMask)
// pass `wanted`; null when none or several, or the table is bad.
template <typename SectionTest>
const uint8_t* find_unique_word(const LoadedModuleImage& image, uint32_t value, SectionTest wanted) {
  const SectionTable table(image);
  if (!table.valid()) return nullptr;
  const uint8_t* found = nullptr;
  for (uint32_t i = 0; i < table.count(); ++i) {
    const SectionEntry entry = table.entry(i);
    // A section that reaches outside the image is passed over, and the search goes on in the
    // others.
    if (!wanted(entry.characteristics & kAccessMask) || !table.inside_image(entry.section)) continue;
    const uint8_t* start = image.base + entry.section.rva;
    // The size test guards the subtraction, which would wrap below 4. A section of 10 bytes is
    // read at offsets 0 and 4.
    for (uint32_t offset = 0; entry.section.size >= 4 && offset <= entry.section.size - 4; offset += 4) {
      if (read_game_word(start + offset) != value) continue;
      if (found) return nullptr;
      found = start + offset;
    }
  }
  return found;
}

}  // namespace

// The header reads go through `read`, which may refuse an address, and the header offset is
// bounded before it is used. `image` is written after the last check, so a false result leaves it
// as it was.
bool open_module_image(LoadedModuleImage& image, const void* module_base, MemoryReader read) {
  if (!module_base || !read) return false;
  const auto* base = static_cast<const uint8_t*>(module_base);
  uint16_t dos_signature = 0;
  uint32_t header_offset = 0;
  if (!read_field(read, base, dos_signature) || dos_signature != kDosSignature) return false;
  if (!read_field(read, base + kHeaderOffsetField, header_offset) || header_offset > kLargestHeaderOffset)
    return false;
  const uint8_t* nt = base + header_offset;
  uint32_t signature = 0;
  uint16_t magic = 0;
  uint32_t size_of_image = 0;
  if (!read_field(read, nt, signature) || signature != kNtSignature) return false;
  if (!read_field(read, nt + kOptionalHeader, magic) || magic != kGameImageMagic) return false;
  if (!read_field(read, nt + kSizeOfImageField, size_of_image)) return false;
  if (size_of_image < kSmallestModuleImage || size_of_image >= kModuleImageLimit) return false;
  image = {base, size_of_image, nt};
  return true;
}

std::optional<ModuleImageView> module_image_view(const LoadedModuleImage& image) {
  const SectionTable table(image);
  if (!table.valid() || table.machine() != kGameImageMachine) return std::nullopt;
  ModuleImageView view;
  view.base = image.base;
  view.image_size = image.size;
  bool have_read_only_data = false;
  for (uint32_t i = 0; i < table.count(); ++i) {
    const SectionEntry entry = table.entry(i);
    // The last code section: linkers that merge code put the game's own last.
    if (name_begins(entry, ".text")) view.code = entry.section;
    // The flag keeps the first match, while the code section above is overwritten by later ones.
    if (!have_read_only_data && name_begins(entry, ".rdata")) {
      view.read_only_data = entry.section;
      have_read_only_data = true;
    }
  }
  if (view.code.rva == 0 || view.code.size == 0 || view.read_only_data.size == 0) return std::nullopt;
  return view;
}

bool span_contains_range(MemorySpan span, const void* pointer, size_t length) {
  const auto base = reinterpret_cast<uintptr_t>(span.base);
  const auto at = reinterpret_cast<uintptr_t>(pointer);
  // Testing at < base first keeps the subtraction from wrapping. In a span of 16 bytes, 4 bytes at
  // offset 12 fit and 5 do not; a pointer at the end is refused even for length 0.
  if (!span.base || at < base || at - base >= span.size) return false;
  return span.size - (at - base) >= length;
}

const uint8_t* find_unique_executable_match(const LoadedModuleImage& image, size_t length, CodeMatcher matches,
                                            const void* context) {
  const SectionTable table(image);
  if (length == 0 || !matches || !table.valid()) return nullptr;
  const uint8_t* found = nullptr;
  for (uint32_t i = 0; i < table.count(); ++i) {
    const SectionEntry entry = table.entry(i);
    if (!(entry.characteristics & kExecutable) || !table.inside_image(entry.section)) continue;
    // Without this test the loop's limit would wrap for a section shorter than the match.
    if (entry.section.size < length) continue;
    const uint8_t* start = image.base + entry.section.rva;
    for (uint32_t offset = 0; offset <= entry.section.size - length; ++offset) {
      if (!matches(start + offset, length, context)) continue;
      if (found) return nullptr;
      found = start + offset;
    }
  }
  return found;
}

// The range must fit in one writable section; one that runs on into a neighbouring section is
// refused.
bool in_writable_section(const LoadedModuleImage& image, const void* pointer, size_t length) {
  const SectionTable table(image);
  if (!table.valid()) return false;
  for (uint32_t i = 0; i < table.count(); ++i) {
    const SectionEntry entry = table.entry(i);
    if (!(entry.characteristics & kWritable) || !table.inside_image(entry.section)) continue;
    if (span_contains_range({image.base + entry.section.rva, entry.section.size}, pointer, length)) return true;
  }
  return false;
}

// Writable sections count here as well, unlike in find_unique_code_reference.
const uint8_t* find_unique_data_word(const LoadedModuleImage& image, uint32_t value) {
  return find_unique_word(image, value,
                          [](uint32_t access) { return (access & kReadable) != 0 && (access & kExecutable) == 0; });
}

std::optional<CodeReference> find_unique_code_reference(const char* signature,
                                                        const LoadedModuleImage& image) {
  const CodePattern pattern = parse_code_pattern(signature);
  const SectionTable table(image);
  if (pattern.count == 0 || !table.valid()) return std::nullopt;

  const uint8_t* function = find_unique_executable_match(
      image, pattern.count,
      [](const uint8_t* at, size_t length, const void* context) {
        return code_pattern_matches(*static_cast<const CodePattern*>(context), at, length);
      },
      &pattern);
  if (!function) return std::nullopt;
  // The game holds code addresses as 4-byte words.
  const std::optional<uint32_t> wanted = game_word_of(function);
  if (!wanted) return std::nullopt;

  // Exactly readable leaves out code and writable data, so a pointer copy in a variable does not
  // spoil the uniqueness. A pointer that is not 4-byte aligned in its section is not found.
  const uint8_t* reference =
      find_unique_word(image, *wanted, [](uint32_t access) { return access == kReadable; });
  if (!reference) return std::nullopt;
  return CodeReference{function, reference};
}

}  // namespace vorla::fixes
