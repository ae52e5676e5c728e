/*
 * Parses PE headers through a reader callback, copying small pieces onto the stack. The walk goes
 * from the DOS header to the signature, the magic, the declared sizes and last the export and
 * import entries, each step relying on bounds checked before it. An in-memory byte range takes the
 * same path behind a bounds-checking reader.
 */
#include "runtime/core/hooks/pe_headers.h"

#include <cstring>
#include <utility>

namespace vorla {
namespace {

constexpr uint32_t kHeaderOffsetField = 0x3C;
constexpr uint32_t kFileHeader = 4;                   // after the signature
constexpr uint32_t kOptionalHeader = kFileHeader + 20;
constexpr uint32_t kOptionalSizeField = kFileHeader + 16;
constexpr uint32_t kCharacteristicsField = kFileHeader + 18;
constexpr uint32_t kSizeOfImageField = 56;            // in the optional header, both formats
constexpr uint32_t kChecksumField = 64;
constexpr uint32_t kMaxDirectories = 16;
constexpr uint32_t kExportDirectoryIndex = 0;
constexpr uint32_t kImportDirectoryIndex = 1;

template <typename T>
T little(const uint8_t* at) {
  // The copy works at any alignment; the value comes out right on a little-endian host.
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::optional<PeHeaders> read_pe_headers(PeByteReader read, void* context) {
  uint8_t dos[kHeaderOffsetField + 4];
  if (!read(context, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  PeHeaders headers;
  headers.nt_offset = little<uint32_t>(dos + kHeaderOffsetField);
  // Everything up to the directory count must fit in the page (the PE32+
  // fixed part is the longer one); the directories are checked below.
  if (headers.nt_offset > kPeHeaderPage - kOptionalHeader - 112) return std::nullopt;

  // 24 + 112 = 136 bytes, so the largest accepted offset, 3960, ends exactly at 4096. A PE32
  // source must supply all 136 as well.
  uint8_t nt[kOptionalHeader + 112];
  if (!read(context, headers.nt_offset, nt, sizeof nt)) return std::nullopt;
  if (std::memcmp(nt, "PE\0\0", 4) != 0) return std::nullopt;
  headers.magic = little<uint16_t>(nt + kOptionalHeader);
  uint32_t fixed = 0;
  if (headers.magic == kPe32Magic) {
    fixed = 96;
  } else if (headers.magic == kPe32PlusMagic) {
    fixed = 112;
  } else {
    return std::nullopt;
  }
  const uint32_t optional_size = little<uint16_t>(nt + kOptionalSizeField);
  // The count is the last field of the fixed part: offset 92 in PE32, 108 in PE32+.
  const uint32_t directories = little<uint32_t>(nt + kOptionalHeader + fixed - 4);
  // Capping the count first keeps the product small. Sixteen directories in PE32+ need 112 + 128 =
  // 240 bytes.
  if (directories > kMaxDirectories || optional_size < fixed + directories * 8) return std::nullopt;
  // The whole optional header as declared, not only the part read here,
  // must be in the page and in the source.
  const uint32_t optional_end = headers.nt_offset + kOptionalHeader + optional_size;
  // One byte probes the end: with the NT headers at 128 and 240 optional bytes, offset 391 must be
  // readable.
  uint8_t last = 0;
  if (optional_end > kPeHeaderPage || !read(context, optional_end - 1, &last, 1))
    return std::nullopt;

  headers.characteristics_offset = headers.nt_offset + kCharacteristicsField;
  headers.checksum_offset = headers.nt_offset + kOptionalHeader + kChecksumField;
  headers.characteristics = little<uint16_t>(nt + kCharacteristicsField);
  headers.size_of_image = little<uint32_t>(nt + kOptionalHeader + kSizeOfImageField);
  const uint32_t first_directory = headers.nt_offset + kOptionalHeader + fixed;
  for (const auto& [index, directory] :
       {std::pair{kExportDirectoryIndex, &headers.exports}, std::pair{kImportDirectoryIndex, &headers.imports}}) {
    // With a count of 1, exports are read and imports keep their zeros.
    if (directories <= index) continue;
    uint8_t entry[8];
    if (!read(context, first_directory + index * 8, entry, sizeof entry)) return std::nullopt;
    *directory = {little<uint32_t>(entry), little<uint32_t>(entry + 4)};
  }
  return headers;
}

std::optional<PeHeaders> read_pe_headers(const uint8_t* bytes, size_t size) {
  return read_pe_headers([bytes, size](uint32_t offset, void* out, uint32_t length) {
    // Subtracting avoids a wrapping sum: of 100 bytes, offset 98 leaves 2, so a length of 4 fails.
    if (offset > size || length > size - offset) return false;
    std::memcpy(out, bytes + offset, length);
    return true;
  });
}

}  // namespace vorla
