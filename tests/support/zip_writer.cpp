/*
 * Builds a ZIP archive in one string: prefix, local headers with their data and gaps, central
 * directory, end record, trailer. Overrides in the entries and the archive change only the values
 * written into header fields, never the layout, so a header can contradict the bytes around it.
 * The positions noted on the way let a test patch fields afterwards with the put functions.
 */
#include "tests/support/zip_writer.h"

namespace vorla::testing {
namespace {

// Low byte first whatever the host's order, as ZIP requires: 0x1234 is written as 34 12.
void append_u16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void append_u32(std::string& out, uint32_t value) {
  append_u16(out, static_cast<uint16_t>(value & 0xFFFF));
  append_u16(out, static_cast<uint16_t>(value >> 16));
}

uint32_t entry_crc(const ZipEntry& entry) { return entry.crc32.value_or(reference_crc32(entry.data)); }
uint32_t entry_size(const ZipEntry& entry) {
  return entry.size.value_or(static_cast<uint32_t>(entry.data.size()));
}
uint32_t entry_compressed_size(const ZipEntry& entry) {
  return entry.compressed_size.value_or(static_cast<uint32_t>(entry.data.size()));
}

void append_local(std::string& out, const ZipEntry& entry) {
  // Only the local header takes the override, so the two headers of one entry can disagree on the
  // name.
  const std::string& name = entry.local_name ? *entry.local_name : entry.name;
  append_u32(out, 0x04034B50);
  append_u16(out, entry.version_needed);
  append_u16(out, entry.flags);
  append_u16(out, entry.method);
  append_u16(out, 0);  // time
  // A DOS date packs day, month and years since 1980: 0x21 is day 1, month 1, year 0. Zero would
  // give no valid day or month.
  append_u16(out, 0x21);  // date
  append_u32(out, entry_crc(entry));
  append_u32(out, entry_compressed_size(entry));
  append_u32(out, entry_size(entry));
  append_u16(out, static_cast<uint16_t>(name.size()));
  append_u16(out, static_cast<uint16_t>(entry.local_extra.size()));
  out += name;
  out += entry.local_extra;
  out += entry.data;
}

void append_central(std::string& out, const ZipEntry& entry, uint32_t local_offset) {
  append_u32(out, 0x02014B50);
  append_u16(out, 20);  // made by
  append_u16(out, entry.version_needed);
  append_u16(out, entry.flags);
  append_u16(out, entry.method);
  append_u16(out, 0);
  append_u16(out, 0x21);
  append_u32(out, entry_crc(entry));
  append_u32(out, entry_compressed_size(entry));
  append_u32(out, entry_size(entry));
  append_u16(out, static_cast<uint16_t>(entry.name.size()));
  append_u16(out, static_cast<uint16_t>(entry.central_extra.size()));
  append_u16(out, static_cast<uint16_t>(entry.comment.size()));
  append_u16(out, entry.disk_start);
  append_u16(out, 0);  // internal attributes
  append_u32(out, entry.external_attributes);
  // The override redirects the directory's pointer alone; the local header stays where it was
  // written.
  append_u32(out, entry.local_header_offset.value_or(local_offset));
  out += entry.name;
  out += entry.central_extra;
  out += entry.comment;
}

}  // namespace

// Bit-by-bit reflected CRC-32 without a table. Empty input gives 0, and "123456789" gives
// 0xCBF43926.
uint32_t reference_crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    // The cast stops a negative char from being sign-extended into the upper bits of the CRC.
    crc ^= static_cast<uint8_t>(c);
    // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

ZipImage build_zip(const ZipArchive& archive) {
  ZipImage image;
  image.bytes = archive.prefix;
  std::vector<uint32_t> offsets;
  for (const ZipEntry& entry : archive.entries) {
    // Recorded even for an entry without a local header, so that offsets[i] belongs to entries[i].
    // The image's local_offsets skips such entries, and its indices can then differ. With no
    // prefix, a first entry named "a" holding "xyz" takes 30 + 1 + 3 bytes, which puts the second
    // at 34.
    offsets.push_back(static_cast<uint32_t>(image.bytes.size()));
    if (entry.write_local) {
      image.local_offsets.push_back(image.bytes.size());
      append_local(image.bytes, entry);
    }
    image.bytes += entry.gap_after;
  }
  const size_t directory_offset = image.bytes.size();
  for (size_t i = 0; i < archive.entries.size(); ++i) {
    image.central_offsets.push_back(image.bytes.size());
    append_central(image.bytes, archive.entries[i], offsets[i]);
  }
  image.bytes += archive.directory_suffix;
  // The suffix counts as part of the directory: one entry with a one-letter name and no extras
  // takes 47 bytes, and a suffix of 3 makes the size 50.
  const size_t directory_size = image.bytes.size() - directory_offset;
  image.end_offset = image.bytes.size();
  const uint16_t entries = archive.total_entries.value_or(static_cast<uint16_t>(archive.entries.size()));
  append_u32(image.bytes, 0x06054B50);
  append_u16(image.bytes, archive.disk.value_or(0));
  append_u16(image.bytes, 0);
  // The count for this disk and the total count are the same value, so an override changes both.
  append_u16(image.bytes, entries);
  append_u16(image.bytes, entries);
  append_u32(image.bytes, archive.directory_size.value_or(static_cast<uint32_t>(directory_size)));
  append_u32(image.bytes, archive.directory_offset.value_or(static_cast<uint32_t>(directory_offset)));
  append_u16(image.bytes, static_cast<uint16_t>(archive.comment.size()));
  image.bytes += archive.comment;
  image.bytes += archive.trailer;
  return image;
}

std::string simple_zip(const std::vector<ZipEntry>& entries) {
  ZipArchive archive;
  archive.entries = entries;
  return build_zip(archive).bytes;
}

std::string zip_extra_record(uint16_t id, const std::string& data) {
  std::string record;
  append_u16(record, id);
  // The length covers the data alone, without the four bytes of id and length.
  append_u16(record, static_cast<uint16_t>(data.size()));
  return record + data;
}

// Overwrites in place without growing the string, so both bytes must already exist. In a local
// header the CRC sits 14 bytes after the recorded offset, in a central header 16.
void put_u16(std::string& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

void put_u32(std::string& bytes, size_t offset, uint32_t value) {
  put_u16(bytes, offset, static_cast<uint16_t>(value & 0xFFFF));
  put_u16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace vorla::testing
