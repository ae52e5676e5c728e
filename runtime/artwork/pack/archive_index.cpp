/*
 * Indexes a ZIP archive of stored members through a caller-supplied reader and refuses whatever
 * departs from a narrow layout. index_archive finds the end record, reads the central directory,
 * checks each entry against its local header, and finally checks that the members fill the file up
 * to the directory. Callers run check_archive_size first, because the search for the end record
 * relies on its minimum. find_member_for_read then turns a name into an index, and
 * read_indexed_member loads those bytes and verifies their CRC. Failures are thrown as Error.
 */
#include "runtime/artwork/pack/archive_index.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "runtime/artwork/pack/path_components.h"

namespace vorla::asset_pack {
namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kEndRecordBytes = 22;
constexpr uint32_t kCentralHeaderBytes = 46;
constexpr uint32_t kLocalHeaderBytes = 30;
// The comment length is a 16-bit field, so the end record starts within the last 65557 bytes of
// the file.
constexpr uint32_t kMaxCommentBytes = 0xFFFF;
// Bit 11 of the flags, which declares the name to be UTF-8.
constexpr uint16_t kUtf8NameFlag = 0x0800;
constexpr uint16_t kMaxVersionNeeded = 20;
constexpr size_t kQuotedNameBytes = 256;

// Assembled byte by byte, so neither alignment nor the host's byte order matters; the caller
// guarantees that the bytes exist.
uint16_t u16_at(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t u32_at(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The end-of-central-directory record's fields.
struct EndRecord {
  uint64_t offset;  // absolute file offset of the record
  uint16_t disk;
  uint16_t directory_disk;
  uint16_t disk_entries;
  uint16_t total_entries;
  uint32_t directory_size;
  uint32_t directory_offset;
};

// The record whose comment runs exactly to the end of the file; scanning from
// the end finds the last one, so a comment that itself holds a signature
// cannot hide the real record.
EndRecord find_end_record(uint64_t file_size, const ArchiveReader& read) {
  // The file must hold at least 22 bytes, or the loop bound below would wrap.
  const uint32_t window_length =
      static_cast<uint32_t>(std::min<uint64_t>(file_size, kEndRecordBytes + kMaxCommentBytes));
  const std::vector<uint8_t> window = read(file_size - window_length, window_length);
  // Starts at the last offset where a whole record fits and includes offset 0: a window of 100
  // bytes is tried from 78 downwards.
  for (uint32_t position = window_length - kEndRecordBytes + 1; position-- > 0;) {
    const uint8_t* record = window.data() + position;
    if (u32_at(record) != kEndSignature) continue;
    // A signature counts only if its comment length reaches the window's end: at position 70 of
    // 100 the comment must be 8 bytes long.
    if (u16_at(record + 20) + position + kEndRecordBytes != window_length) continue;
    return EndRecord{file_size - window_length + position,
                     u16_at(record + 4),
                     u16_at(record + 6),
                     u16_at(record + 8),
                     u16_at(record + 10),
                     u32_at(record + 12),
                     u32_at(record + 16)};
  }
  throw_asset_pack_error("missing or truncated ZIP end directory");
}

void check_end_record(const EndRecord& end, const ArchiveLimits& limits) {
  if (end.disk != 0 || end.directory_disk != 0 || end.disk_entries != end.total_entries)
    throw_asset_pack_error("multi-disk ZIP is unsupported");
  // In classic ZIP these all-ones values say that the real number is in a ZIP64 record.
  if (end.total_entries == 0xFFFF || end.directory_size == 0xFFFFFFFF ||
      end.directory_offset == 0xFFFFFFFF)
    throw_asset_pack_error("ZIP64 directory is unsupported");
  if (end.total_entries > limits.member_count || end.directory_size > limits.directory_bytes)
    throw_asset_pack_error("archive directory exceeds configured limits");
  // The central directory ends exactly where the end record begins.
  if (end.directory_offset > end.offset || end.directory_size > end.offset - end.directory_offset ||
      end.directory_offset + static_cast<uint64_t>(end.directory_size) != end.offset)
    throw_asset_pack_error("directory range does not match ZIP end record");
}

// Only A to Z change, without regard to locale, so multi-byte UTF-8 sequences stay intact.
std::string fold_ascii_case(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

// The fields of one central directory header that the checks read.
struct CentralEntry {
  uint16_t version_needed;
  uint16_t flags;
  uint16_t method;
  uint32_t crc32;
  uint32_t compressed_size;
  uint32_t size;
  uint16_t name_length;
  uint16_t extra_length;
  uint16_t comment_length;
  uint16_t disk_start;
  uint32_t external_attributes;
  uint32_t local_header_offset;
};

// Reads fixed offsets up to byte 45, so the caller must first have checked that 46 bytes are
// there.
CentralEntry read_central_entry(const uint8_t* header) {
  return CentralEntry{u16_at(header + 6),  u16_at(header + 8),  u16_at(header + 10),
                      u32_at(header + 16), u32_at(header + 20), u32_at(header + 24),
                      u16_at(header + 28), u16_at(header + 30), u16_at(header + 32),
                      u16_at(header + 34), u32_at(header + 38), u32_at(header + 42)};
}

void check_central_entry_kind(const CentralEntry& entry, const ArchiveLimits& limits) {
  // Method 0 means stored. The mask rejects each flag except the UTF-8 one, among them bit 0 for
  // encryption and bit 3 for a trailing data descriptor.
  if (entry.version_needed > kMaxVersionNeeded || entry.method != 0 ||
      (entry.flags & ~kUtf8NameFlag) != 0)
    throw_asset_pack_error("only unencrypted ZIP_STORED without descriptors is supported");
  // Stored data has equal sizes, and 0xFFFFFFFF would be the ZIP64 marker.
  if (entry.compressed_size != entry.size || entry.size == 0xFFFFFFFF ||
      entry.size > limits.member_bytes)
    throw_asset_pack_error("member size exceeds limits or is not stored");
}

void check_file_attributes(const CentralEntry& entry) {
  constexpr uint32_t kDosDirectory = 0x10;
  // The upper 16 bits can carry a Unix mode, whose type bits are 0x8000 for a regular file. Zero
  // is accepted as well, for archives that record no Unix type.
  const uint32_t unix_type = (entry.external_attributes >> 16) & 0xF000;
  if ((entry.external_attributes & kDosDirectory) != 0 || (unix_type != 0 && unix_type != 0x8000))
    throw_asset_pack_error("directory/symlink/non-file members are unsupported");
}

// The local header, name and extra field of a member must repeat its central
// entry; returns the member's span.
MemberSpan check_local_member(const CentralEntry& entry, std::string_view name,
                              uint32_t directory_offset, const ArchiveReader& read) {
  const uint32_t local = entry.local_header_offset;
  // The order matters: once the header is known not to lie past the directory, the unsigned
  // subtraction cannot wrap.
  if (local == 0xFFFFFFFF || local > directory_offset ||
      directory_offset - local < kLocalHeaderBytes)
    throw_asset_pack_error("local header range exceeds data area");
  const std::vector<uint8_t> header = read(local, kLocalHeaderBytes);
  if (u32_at(header.data()) != kLocalSignature || u16_at(header.data() + 4) != entry.version_needed ||
      u16_at(header.data() + 6) != entry.flags || u16_at(header.data() + 8) != 0 ||
      u32_at(header.data() + 14) != entry.crc32 ||
      u32_at(header.data() + 18) != entry.compressed_size ||
      u32_at(header.data() + 22) != entry.size || u16_at(header.data() + 26) != entry.name_length)
    throw_asset_pack_error("local header differs from central directory");
  // The local extra field may differ in length from the central one, so the data offset has to be
  // computed from this value.
  const uint16_t local_extra_length = u16_at(header.data() + 28);
  const uint64_t local_bytes = static_cast<uint64_t>(kLocalHeaderBytes) + entry.name_length +
                               local_extra_length + entry.size;
  // Compared in 64 bits, so large lengths cannot wrap. A member at offset 0 with a 5-byte name, no
  // extra field and 100 bytes of data spans 0 to 135.
  if (local_bytes > directory_offset - local)
    throw_asset_pack_error("local member range overlaps directory or EOF");
  const std::vector<uint8_t> name_and_extra =
      read(local + kLocalHeaderBytes, static_cast<uint32_t>(entry.name_length) + local_extra_length);
  if (std::string_view(reinterpret_cast<const char*>(name_and_extra.data()), entry.name_length) != name)
    throw_asset_pack_error("local filename differs from central filename");
  validate_extra_fields(name_and_extra.data() + entry.name_length, local_extra_length);
  const uint64_t data_offset =
      static_cast<uint64_t>(local) + kLocalHeaderBytes + entry.name_length + local_extra_length;
  return MemberSpan{local, data_offset, data_offset + entry.size};
}

// Members lie back to back from offset 0 up to the central directory.
void check_member_coverage(std::vector<MemberSpan> spans, uint32_t directory_offset) {
  // Sorts a copy, since the index's own spans must stay in directory order to match the member
  // numbers.
  std::sort(spans.begin(), spans.end(), [](const MemberSpan& a, const MemberSpan& b) {
    return a.local_header_offset < b.local_header_offset;
  });
  // Each header must start where the previous data ended: after a member spanning 0 to 135 the
  // next one begins at 135. An archive without members passes only if its directory starts at 0.
  uint64_t expected = 0;
  for (const MemberSpan& span : spans) {
    if (span.local_header_offset != expected)
      throw_asset_pack_error("overlapping local members or unindexed prefix/gap");
    expected = span.data_end;
  }
  if (expected != directory_offset) throw_asset_pack_error("unindexed bytes before central directory");
}

// A file named like a folder of another member would be unreachable once the
// pack is unpacked on a case-insensitive file system.
void check_hierarchy(const std::unordered_set<std::string>& folded_names) {
  // Looks up each prefix that ends before a slash: "a/b/c" tests "a" and "a/b". Both sides are
  // case-folded, so a member named "A" collides too.
  for (const std::string& name : folded_names)
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      if (folded_names.count(name.substr(0, slash)) != 0)
        throw_asset_pack_error("member file/path hierarchy collision");
}

// Continuation bytes and the least value of a sequence led by `lead`; 0
// continuation bytes marks a byte that cannot lead.
struct Utf8Lead {
  int continuation_bytes;
  uint32_t least_value;
  uint32_t payload;
};

// C0 and C1 are left out because they could only start overlong forms, and F5 upwards because they
// would exceed 0x10FFFF.
Utf8Lead utf8_lead(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, lead & 0x1Fu};
  if (lead >= 0xE0 && lead <= 0xEF) return {2, 0x800, lead & 0x0Fu};
  if (lead >= 0xF0 && lead <= 0xF4) return {3, 0x10000, lead & 0x07u};
  return {0, 0, 0};
}

bool well_formed_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const Utf8Lead sequence = utf8_lead(lead);
    if (sequence.continuation_bytes == 0) return false;
    // The bytes left include the lead itself, so a sequence with two continuation bytes needs at
    // least three.
    if (text.size() - i <= static_cast<size_t>(sequence.continuation_bytes)) return false;
    uint32_t value = sequence.payload;
    for (int k = 1; k <= sequence.continuation_bytes; ++k) {
      const uint8_t next = static_cast<uint8_t>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      value = (value << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms, such as E0 80 80 with its value 0, as well as surrogates and values
    // past the Unicode range.
    if (value < sequence.least_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return false;
    i += 1 + sequence.continuation_bytes;
  }
  return true;
}

// Control bytes and characters that Windows reserves in file names. The forward slash is absent
// because it separates components.
bool unsafe_path_byte(uint8_t byte) {
  constexpr std::string_view kUnsafe = "\\:<>\"|?*";
  return byte < 0x20 || byte == 0x7F || kUnsafe.find(static_cast<char>(byte)) != std::string_view::npos;
}

// Windows reserves these names whatever the extension or case, so "NUL.txt" is tested as "nul".
// "com1" matches, while "com10" and plain "com" do not.
bool windows_device_stem(std::string_view component) {
  const std::string stem = fold_ascii_case(component.substr(0, component.find('.')));
  constexpr std::array<std::string_view, 6> kDevices = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const std::string_view device : kDevices)
    if (stem == device) return true;
  const std::string_view prefix = std::string_view(stem).substr(0, 3);
  if (prefix != "com" && prefix != "lpt") return false;
  // The prefix test has shown that at least three characters exist, so this substr cannot throw.
  const std::string_view number = std::string_view(stem).substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // The superscript digits one, two and three in UTF-8, which Windows also accepts as port
  // numbers.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

void check_path_components(std::string_view name) {
  artwork::all_path_components(name, [](std::string_view component) {
    // Windows drops trailing dots and spaces, so "a." and "a" would name the same file; "." and
    // ".." could lead out of the target folder.
    if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
        component.back() == ' ')
      throw_asset_pack_error("member path is not a contained canonical file path");
    if (windows_device_stem(component)) throw_asset_pack_error("member path uses a Windows device name");
    return true;
  });
}

}  // namespace

Error::Error(std::string_view message) : std::runtime_error("Asset pack: " + std::string(message)) {}

void throw_asset_pack_error(std::string_view message) { throw Error(message); }

// The lower bound is what find_end_record depends on, and the upper bound keeps offsets within the
// 32-bit fields of classic ZIP.
void check_archive_size(uint64_t file_size, const ArchiveLimits& limits) {
  if (file_size < kEndRecordBytes || file_size > limits.archive_bytes || file_size >= 0xFFFFFFFFu)
    throw_asset_pack_error("archive size exceeds configured limit or classic ZIP range");
}

void validate_member_name(std::string_view name, uint16_t flags, const ArchiveLimits& limits) {
  if (name.empty() || name.size() > limits.name_bytes)
    throw_asset_pack_error("empty or oversized member name");
  // Comes before the byte loop, so a name with broken sequences is refused whatever its flags say.
  if (!well_formed_utf8(name)) throw_asset_pack_error("member name is not valid UTF-8");
  for (const char c : name) {
    const uint8_t byte = static_cast<uint8_t>(c);
    if (unsafe_path_byte(byte)) throw_asset_pack_error("unsafe member path character");
    if (byte >= 0x80 && (flags & kUtf8NameFlag) == 0)
      throw_asset_pack_error("non-ASCII member name lacks UTF-8 flag");
  }
  check_path_components(name);
}

// Walks records made of a 2-byte id, a 2-byte size and that many bytes. Both length checks compare
// with what is left, so the position never passes the end; an empty field is valid.
void validate_extra_fields(const uint8_t* bytes, size_t length) {
  size_t position = 0;
  while (position < length) {
    if (length - position < 4) throw_asset_pack_error("truncated ZIP extra field");
    const uint16_t id = u16_at(bytes + position);
    const uint16_t size = u16_at(bytes + position + 2);
    position += 4;
    if (size > length - position) throw_asset_pack_error("ZIP extra field extends beyond header");
    if (id == 0x0001) throw_asset_pack_error("ZIP64 extra fields are unsupported");
    position += size;
  }
}

ArchiveIndex index_archive(uint64_t file_size, const ArchiveLimits& limits,
                           const ArchiveReader& read) {
  const EndRecord end = find_end_record(file_size, read);
  check_end_record(end, limits);

  // check_end_record has already limited this size, so the read cannot ask for more than the
  // configured directory limit.
  const std::vector<uint8_t> directory = read(end.directory_offset, end.directory_size);
  ArchiveIndex index;
  index.members.reserve(end.total_entries);
  index.spans.reserve(end.total_entries);
  // With this load factor and the reservation below, the known number of names goes in without a
  // rehash.
  index.names.max_load_factor(1.0f);
  index.names.reserve(end.total_entries);
  std::unordered_set<std::string> folded_names;

  uint64_t total_member_bytes = 0;
  size_t position = 0;
  for (uint32_t entry_index = 0; entry_index < end.total_entries; ++entry_index) {
    // Cannot wrap: the position only advances by header sizes already checked against the bytes
    // left.
    const size_t left = directory.size() - position;
    if (left < kCentralHeaderBytes) throw_asset_pack_error("truncated central header");
    const uint8_t* header = directory.data() + position;
    if (u32_at(header) != kCentralSignature) throw_asset_pack_error("invalid central directory signature");
    const CentralEntry entry = read_central_entry(header);
    check_central_entry_kind(entry, limits);
    // The sum is 64-bit, so many large members cannot wrap it below the limit.
    if (total_member_bytes + entry.size > limits.total_member_bytes)
      throw_asset_pack_error("total member size exceeds configured limit");
    total_member_bytes += entry.size;
    const size_t header_bytes = static_cast<size_t>(kCentralHeaderBytes) + entry.name_length +
                                entry.extra_length + entry.comment_length;
    // Must come before the name and extra field are touched, as both lie in the range proven here.
    if (header_bytes > left) throw_asset_pack_error("central name/extra/comment range is truncated");
    if (entry.disk_start != 0) throw_asset_pack_error("member uses another ZIP disk");
    check_file_attributes(entry);
    const std::string_view name(reinterpret_cast<const char*>(header + kCentralHeaderBytes),
                                entry.name_length);
    validate_member_name(name, entry.flags, limits);
    // The set holds folded names, so "Data.bin" and "data.BIN" count as duplicates, while the
    // index keeps the original spelling.
    if (!folded_names.insert(fold_ascii_case(name)).second)
      throw_asset_pack_error("duplicate or ASCII case-colliding member names");
    validate_extra_fields(header + kCentralHeaderBytes + entry.name_length, entry.extra_length);
    // The file comment is skipped: nothing reads it.
    index.spans.push_back(check_local_member(entry, name, end.directory_offset, read));
    // The same number selects the entry in members and spans, so the three containers must be
    // filled together and in directory order.
    index.names.emplace(std::string(name), entry_index);
    index.members.push_back(ArchiveMember{std::string(name), entry.size, entry.crc32});
    position += header_bytes;
  }
  // The entry count and the directory size have to agree, so bytes left after the last entry are
  // refused.
  if (position != directory.size()) throw_asset_pack_error("unindexed bytes in central directory");
  check_member_coverage(index.spans, end.directory_offset);
  check_hierarchy(folded_names);
  return index;
}

std::string quote_member_name(std::string_view name) {
  if (name.size() <= kQuotedNameBytes) return std::string(name);
  return std::string(name.substr(0, kQuotedNameBytes)) + "...";
}

// The reflected CRC-32 that ZIP uses, one table lookup per byte, with the table built at compile
// time. The bytes of "123456789" give 0xCBF43926, and empty input gives 0.
uint32_t zip_crc32(const uint8_t* bytes, size_t length) {
  static constexpr std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
      table[i] = value;
    }
    return table;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Names match exactly, including case. The size is compared with the caller's budget here, before
// any data is read, and the result is a member number for read_indexed_member.
uint32_t find_member_for_read(const ArchiveIndex& index, uint32_t name_limit,
                              std::string_view name, uint32_t budget) {
  if (name.size() > name_limit) throw_asset_pack_error("lookup name exceeds configured limit");
  const auto found = index.names.find(name);
  if (found == index.names.end())
    throw_asset_pack_error("member not found: '" + quote_member_name(name) + "'");
  const ArchiveMember& member = index.members[found->second];
  if (member.size > budget)
    throw_asset_pack_error("member '" + quote_member_name(member.name) + "' exceeds caller read budget");
  return found->second;
}

// The member number must come from this same index, as it is not range-checked. The CRC is
// computed on each read, so data changed after indexing is noticed.
std::vector<uint8_t> read_indexed_member(const ArchiveIndex& index, uint32_t member_index,
                                         const ArchiveReader& read) {
  const ArchiveMember& member = index.members[member_index];
  std::vector<uint8_t> bytes = read(index.spans[member_index].data_offset, member.size);
  if (zip_crc32(bytes.data(), bytes.size()) != member.crc32)
    throw_asset_pack_error("CRC mismatch in '" + quote_member_name(member.name) +
                           "' (damaged or changed pack)");
  return bytes;
}

void check_read_range(uint64_t offset, uint32_t size, uint64_t file_size) {
  // Subtracting after the first test avoids an overflowing offset plus size. An empty read exactly
  // at the end of the file passes.
  if (offset > file_size || size > file_size - offset)
    throw_asset_pack_error("read range exceeds opened file");
}

}  // namespace vorla::asset_pack
