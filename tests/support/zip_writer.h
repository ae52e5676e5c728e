#pragma once
// A small writer of stored ZIP archives for tests of the artwork pack, with
// switches for the faults a reader must refuse: flags, methods, sizes,
// extra fields, comments, a prefix, gaps, misplaced headers. Every header
// field can also be patched afterwards through the offsets of the image.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorla::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  uint16_t version_needed = 20;
  uint16_t flags = 0;
  uint16_t method = 0;
  std::optional<uint32_t> crc32;            // default: of the data
  std::optional<uint32_t> compressed_size;  // default: the data's size
  std::optional<uint32_t> size;             // default: the data's size
  uint16_t disk_start = 0;
  uint32_t external_attributes = 0;
  std::string central_extra;
  std::string local_extra;
  std::string comment;
  std::optional<std::string> local_name;             // default: the name
  std::optional<uint32_t> local_header_offset;       // default: where it is written
  bool write_local = true;                           // false: only the central entry
  std::string gap_after;                             // bytes after the data
};

struct ZipArchive {
  std::vector<ZipEntry> entries;
  std::string prefix;             // bytes before the first member; offsets account for it
  std::string directory_suffix;   // bytes at the end of the central directory
  std::string comment;            // the end record's comment
  std::string trailer;            // bytes after the comment
  std::optional<uint16_t> total_entries;
  std::optional<uint16_t> disk;
  std::optional<uint32_t> directory_offset;
  std::optional<uint32_t> directory_size;
};

struct ZipImage {
  std::string bytes;
  std::vector<size_t> local_offsets;    // of each written local header
  std::vector<size_t> central_offsets;  // of each central header
  size_t end_offset = 0;                // of the end record
};

ZipImage build_zip(const ZipArchive& archive);

// The archive of `entries` with nothing unusual.
std::string simple_zip(const std::vector<ZipEntry>& entries);

// One extra-field record.
std::string zip_extra_record(uint16_t id, const std::string& data);

uint32_t reference_crc32(const std::string& bytes);

void put_u16(std::string& bytes, size_t offset, uint16_t value);
void put_u32(std::string& bytes, size_t offset, uint32_t value);

}  // namespace vorla::testing
