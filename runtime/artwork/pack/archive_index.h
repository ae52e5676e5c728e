#pragma once
// The structure of the artwork pack's archive: a narrow, fully validated
// subset of ZIP (single disk, no ZIP64, every member stored and unencrypted,
// no data descriptors, regular files with safe canonical names, and a file in
// which every byte belongs to a member, the central directory or the end
// record). Free of platform headers: the file access lives in
// asset_archive.h, so that this part is fuzzed and sanitised on its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/artwork/pack/fnv1a.h"

namespace vorla::asset_pack {

// The only exception of the reader; its text begins "Asset pack: ".
class Error : public std::runtime_error {
 public:
  explicit Error(std::string_view message);
};

[[noreturn]] void throw_asset_pack_error(std::string_view message);

struct ArchiveLimits {
  uint64_t archive_bytes;        // size of the pack file
  uint64_t total_member_bytes;   // sum of the sizes of all members
  uint32_t member_bytes;         // size of any one member
  uint32_t directory_bytes;      // size of the central directory
  uint32_t member_count;         // number of central directory entries
  uint32_t name_bytes;           // a member name, and a name looked up later
};

struct ArchiveMember {
  std::string name;  // exactly as stored in the central directory
  uint32_t size;     // stored: compressed and uncompressed sizes are equal
  uint32_t crc32;
};

struct MemberSpan {
  uint64_t local_header_offset;
  uint64_t data_offset;
  uint64_t data_end;
};

// Exact member name to member index.
using MemberNameMap = FnvStringMap<uint32_t>;

// Built once at open and never changed: members and spans share an index,
// in central directory order.
struct ArchiveIndex {
  std::vector<ArchiveMember> members;
  std::vector<MemberSpan> spans;
  MemberNameMap names;
};

// Reads exactly `size` bytes at `offset` of the archive; throws Error when it
// cannot.
using ArchiveReader = std::function<std::vector<uint8_t>(uint64_t offset, uint32_t size)>;

// Refuses a file too small for an end record, above the configured limit or
// outside the classic 32-bit range.
void check_archive_size(uint64_t file_size, const ArchiveLimits& limits);

// Validates the whole structure of an archive of `file_size` bytes (already
// passed check_archive_size) and builds its index. Reads only the tail
// window, the central directory and each local header with its name and
// extra field; never member data.
ArchiveIndex index_archive(uint64_t file_size, const ArchiveLimits& limits,
                           const ArchiveReader& read);

// A member name as stored: well-formed UTF-8, no unsafe character, flag bit
// 11 for non-ASCII, canonical '/'-separated components, no device name.
void validate_member_name(std::string_view name, uint16_t flags, const ArchiveLimits& limits);

// The records of a ZIP extra field: none truncated, none ZIP64.
void validate_extra_fields(const uint8_t* bytes, size_t length);

// A name as messages quote it: at most its first 256 bytes, then "...".
std::string quote_member_name(std::string_view name);

// The ZIP CRC-32 (reflected 0xEDB88320).
uint32_t zip_crc32(const uint8_t* bytes, size_t length);

// The checks of a member read that need no file access, in order: the name
// limit, the byte-exact lookup and the caller's budget (a size equal to the
// budget is accepted). Returns the member index.
uint32_t find_member_for_read(const ArchiveIndex& index, uint32_t name_limit,
                              std::string_view name, uint32_t budget);

// Reads the member found by find_member_for_read through `read` and checks
// its CRC-32.
std::vector<uint8_t> read_indexed_member(const ArchiveIndex& index, uint32_t member,
                                         const ArchiveReader& read);

// The range check of every read of an opened archive.
void check_read_range(uint64_t offset, uint32_t size, uint64_t file_size);

}  // namespace vorla::asset_pack
