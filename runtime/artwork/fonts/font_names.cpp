/*
 * Finds the name under which an embedded font presents itself, by reading the font file's bytes
 * directly, and turns a family name into a resource name. The face name lookup walks the table
 * directory to the \"name\" table, ranks its records, and decodes the best one, trying the full
 * name before the family name. Offsets and lengths come from the file, so each range is checked
 * before it is read; a range that does not fit ends in an empty string or a skipped record.
 */
#include <cstring>

#include "runtime/artwork/fonts/embedded_font.h"

namespace vorla::artwork {
namespace {

// A bounds-checked big-endian reader over the font file.
class FontBytes {
 public:
  // Null data gets size 0, so `has` refuses every non-empty range.
  FontBytes(const void* data, uint32_t size)
      : bytes_(static_cast<const unsigned char*>(data)), size_(data ? size : 0) {}

  bool has(uint64_t offset, uint64_t length) const {
    // Subtracting instead of adding offset and length keeps a huge value from wrapping round and
    // passing.
    return offset <= size_ && length <= size_ - offset;
  }
  // Does no check of its own, like the other readers here; the caller must have asked `has` for
  // the range.
  uint16_t u16(uint64_t offset) const {
    return static_cast<uint16_t>(bytes_[offset] << 8 | bytes_[offset + 1]);
  }
  uint32_t u32(uint64_t offset) const {
    return static_cast<uint32_t>(u16(offset)) << 16 | u16(offset + 2);
  }
  const unsigned char* at(uint64_t offset) const { return bytes_ + offset; }

 private:
  const unsigned char* bytes_;
  uint32_t size_;
};

struct NameRecord {
  uint16_t platform;
  uint16_t encoding;
  uint16_t language;
  uint16_t name_id;
  uint64_t offset;  // of the text, from the start of the file
  uint16_t length;
};

constexpr uint16_t kPlatformMacintosh = 1;
constexpr uint16_t kPlatformWindows = 3;
constexpr uint16_t kWindowsEnglishUs = 0x0409;
constexpr uint16_t kFullName = 4;
constexpr uint16_t kFamilyName = 1;

// Lower is better; negative means unusable.
int preference(const NameRecord& record, uint16_t wanted_id) {
  if (record.name_id != wanted_id) return -1;
  // Both encodings store their text as UTF-16BE, which is what `decode` expects for this platform.
  if (record.platform == kPlatformWindows && (record.encoding == 1 || record.encoding == 10))
    return record.language == kWindowsEnglishUs ? 0 : 1;
  if (record.platform == kPlatformMacintosh && record.encoding == 0) return 2;
  return -1;
}

// An empty result makes embedded_font_face_name go on to the family name.
std::wstring decode(const FontBytes& font, const NameRecord& record) {
  std::wstring text;
  if (record.platform == kPlatformWindows) {
    // UTF-16BE; surrogate pairs never occur in face names worth drawing with.
    for (uint16_t i = 0; i + 1 < record.length; i += 2)
      text.push_back(static_cast<wchar_t>(font.u16(record.offset + i)));
  } else {
    for (uint16_t i = 0; i < record.length; ++i) {
      const unsigned char c = *font.at(record.offset + i);
      if (c >= 0x80) return {};  // Mac Roman beyond ASCII: not worth guessing
      text.push_back(static_cast<wchar_t>(c));
    }
  }
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

std::wstring find_name(const FontBytes& font, uint32_t name_table, uint32_t table_length,
                       uint16_t wanted_id) {
  if (table_length < 6 || !font.has(name_table, table_length)) return {};
  const uint16_t count = font.u16(name_table + 2);
  const uint16_t strings = font.u16(name_table + 4);
  // Covers the whole record array at once, so the loop can read its 12-byte records unchecked.
  if (!font.has(name_table + 6, uint64_t{count} * 12)) return {};
  int best_rank = -1;
  NameRecord best{};
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t at = name_table + 6 + uint64_t{i} * 12;
    // The file stores length before offset, the reverse of the struct, hence +10 ahead of +8.
    NameRecord record{font.u16(at), font.u16(at + 2), font.u16(at + 4), font.u16(at + 6),
                      uint64_t{name_table} + strings + font.u16(at + 10), font.u16(at + 8)};
    const int rank = preference(record, wanted_id);
    if (rank < 0 || record.length == 0 || !font.has(record.offset, record.length)) continue;
    // The strict comparison keeps the first of equally ranked records.
    if (best_rank < 0 || rank < best_rank) {
      best_rank = rank;
      best = record;
    }
  }
  return best_rank < 0 ? std::wstring{} : decode(font, best);
}

}  // namespace

std::wstring embedded_font_resource_name(std::wstring_view family) {
  std::wstring name;
  name.reserve(family.size());
  for (wchar_t c : family) {
    // Maps ASCII letters by hand, independent of the locale: \"open-sans\" becomes \"OPEN_SANS\".
    if (c == L'-') c = L'_';
    else if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    name.push_back(c);
  }
  return name;
}

std::wstring embedded_font_face_name(const void* data, uint32_t size) {
  const FontBytes font(data, size);
  if (!font.has(0, 12)) return {};
  const uint16_t tables = font.u16(4);
  if (!font.has(12, uint64_t{tables} * 16)) return {};
  for (uint16_t i = 0; i < tables; ++i) {
    // A 12-byte header precedes 16-byte records holding tag, checksum, offset and length. Record 3
    // starts at 60, with its offset at 68 and its length at 72.
    const uint64_t record = 12 + uint64_t{i} * 16;
    if (std::memcmp(font.at(record), "name", 4) != 0) continue;
    const uint32_t offset = font.u32(record + 8);
    const uint32_t length = font.u32(record + 12);
    std::wstring name = find_name(font, offset, length, kFullName);
    if (name.empty()) name = find_name(font, offset, length, kFamilyName);
    return name;
  }
  return {};
}

}  // namespace vorla::artwork
