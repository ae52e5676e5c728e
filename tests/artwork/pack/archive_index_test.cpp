// The archive structure over bytes in memory: every refusal of the open, the
// names a pack may hold, and the member reads.

#include "runtime/artwork/pack/archive_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "tests/support/zip_writer.h"

namespace vorla::asset_pack {
namespace {

using testing::build_zip;
using testing::put_u16;
using testing::put_u32;
using testing::simple_zip;
using testing::ZipArchive;
using testing::ZipEntry;
using testing::zip_extra_record;

// The fields are filled by position, so a new field order in ArchiveLimits would silently shift
// these numbers. The tests below count on a name limit of 1024 bytes: a name of 1025 must be
// refused, and one of 300 must get through to the lookup.
constexpr ArchiveLimits kLimits{0x40000000, 0x20000000, 0x4000000, 0x400000, 1024, 1024};

// The reader keeps a reference to bytes, not a copy. The string must outlive it, and a change to
// the string shows in the next read.
ArchiveReader memory_reader(const std::string& bytes) {
  return [&bytes](uint64_t offset, uint32_t size) {
    // The range is checked before any iterator is formed, because an iterator past the end of the
    // string is undefined behaviour.
    check_read_range(offset, size, bytes.size());
    return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                                bytes.begin() + static_cast<ptrdiff_t>(offset + size));
  };
}

// Opens a pack in two steps, the size check and then the indexing, both under the same limits. The
// reader is a temporary, so later member reads make their own.
ArchiveIndex open_bytes(const std::string& bytes, const ArchiveLimits& limits = kLimits) {
  check_archive_size(bytes.size(), limits);
  return index_archive(bytes.size(), limits, memory_reader(bytes));
}

// Turns the outcome of an open into text for comparison. A pack that opens by mistake gives
// "(opened)" and shows up as an ordinary mismatch. Only Error is caught; another exception leaves
// the helper and fails the test.
std::string archive_refusal(const std::string& bytes, const ArchiveLimits& limits = kLimits) {
  try {
    open_bytes(bytes, limits);
  } catch (const Error& error) {
    return error.what();
  }
  return "(opened)";
}

ZipEntry member(std::string name, std::string data = "payload") {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

ZipArchive archive_of(std::vector<ZipEntry> entries) {
  ZipArchive archive;
  archive.entries = std::move(entries);
  return archive;
}

// A two-member archive after `change`.
std::string pack_with(const std::function<void(ZipArchive&)>& change) {
  // The change edits the writer's input before build_zip lays anything out. Fields that must be
  // altered in the finished bytes go through patched instead.
  ZipArchive archive;
  archive.entries = {member("manifest.json", "{}"), member("images/a.png", "png")};
  change(archive);
  return build_zip(archive).bytes;
}

// A two-member archive whose bytes `patch` changes.
std::string patched(const std::function<void(testing::ZipImage&)>& patch) {
  // The image carries the offsets of the end record and of the central and local headers, so a
  // patch can address a field by its place in its record. A patch must overwrite and not insert,
  // since the offsets are not worked out again.
  testing::ZipImage image = build_zip(archive_of({member("manifest.json", "{}"), member("b.png", "x")}));
  patch(image);
  return image.bytes;
}

// The bytes come from a function, so a pack is built when its row runs, under that row's trace.
// The message leaves out the "Asset pack: " prefix, which the loop adds. Rows with their own
// limits use an intact pack, so that the limit alone causes the refusal.
struct BrokenPack {
  const char* what;
  std::function<std::string()> bytes;
  std::string message;
  std::optional<ArchiveLimits> limits = std::nullopt;
};

// Starts from a copy of kLimits, so a row tightens one limit and leaves the others wide. With
// total_member_bytes at 4, the members of 2 and 3 bytes pass one by one but add up to 5.
ArchiveLimits limits_with(const std::function<void(ArchiveLimits&)>& change) {
  ArchiveLimits limits = kLimits;
  change(limits);
  return limits;
}

// The full message is compared, so a row pins down which check answers and not just that the open
// fails. Reordering checks in the reader can break rows even if the same packs are still refused.
TEST(ArchiveIndex, EveryBrokenPackIsRefusedWithItsMessage) {
  const std::vector<BrokenPack> table = {
      {"21 bytes", [] { return std::string(21, '\0'); },
       "archive size exceeds configured limit or classic ZIP range"},
      {"a byte after the comment",
       [] { return pack_with([](ZipArchive& a) { a.comment = "note", a.trailer = "x"; }); },
       "missing or truncated ZIP end directory"},
      {"no end record", [] { return std::string(64, 'z'); }, "missing or truncated ZIP end directory"},
      {"second disk", [] { return pack_with([](ZipArchive& a) { a.disk = 1; }); },
       "multi-disk ZIP is unsupported"},
      {"entries on this disk differ",
       [] { return patched([](auto& image) { put_u16(image.bytes, image.end_offset + 8, 1); }); },
       "multi-disk ZIP is unsupported"},
      {"ZIP64 entry count",
       [] { return pack_with([](ZipArchive& a) { a.entries.clear(), a.total_entries = 0xFFFF; }); },
       "ZIP64 directory is unsupported"},
      {"ZIP64 directory offset",
       [] { return pack_with([](ZipArchive& a) { a.directory_offset = 0xFFFFFFFF; }); },
       "ZIP64 directory is unsupported"},
      {"more members than allowed", [] { return pack_with([](ZipArchive&) {}); },
       "archive directory exceeds configured limits", limits_with([](auto& l) { l.member_count = 1; })},
      {"directory larger than allowed", [] { return pack_with([](ZipArchive&) {}); },
       "archive directory exceeds configured limits",
       limits_with([](auto& l) { l.directory_bytes = 50; })},
      {"directory offset one short",
       [] { return patched([](auto& image) { put_u32(image.bytes, image.end_offset + 16,
                                                      static_cast<uint32_t>(image.central_offsets[0] - 1)); }); },
       "directory range does not match ZIP end record"},
      {"directory beyond the end record",
       [] { return pack_with([](ZipArchive& a) { a.directory_size = 0x10000; }); },
       "directory range does not match ZIP end record"},
      {"one entry too many counted",
       [] { return patched([](auto& image) {
              // Offset 8 holds the entry count of this disk and offset 10 the total. Both must
              // rise to 3, since a change of the first alone is taken for a multi-disk archive.
              // With both equal, the reader goes on to a third header that is not there.
              put_u16(image.bytes, image.end_offset + 8, 3);
              put_u16(image.bytes, image.end_offset + 10, 3);
            }); },
       "truncated central header"},
      {"central signature",
       [] { return patched([](auto& image) { put_u32(image.bytes, image.central_offsets[1], 0x02014B51); }); },
       "invalid central directory signature"},
      {"deflated member",
       [] { return pack_with([](ZipArchive& a) { a.entries[0].method = 8; }); },
       "only unencrypted ZIP_STORED without descriptors is supported"},
      {"data descriptor",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].flags = 0x0008; }); },
       "only unencrypted ZIP_STORED without descriptors is supported"},
      {"encrypted",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].flags = 0x0001; }); },
       "only unencrypted ZIP_STORED without descriptors is supported"},
      {"version 4.5 needed",
       [] { return pack_with([](ZipArchive& a) { a.entries[0].version_needed = 45; }); },
       "only unencrypted ZIP_STORED without descriptors is supported"},
      {"sizes differ",
       [] { return pack_with([](ZipArchive& a) { a.entries[0].size = 3; }); },
       "member size exceeds limits or is not stored"},
      {"member larger than allowed", [] { return pack_with([](ZipArchive&) {}); },
       "member size exceeds limits or is not stored", limits_with([](auto& l) { l.member_bytes = 2; })},
      {"members larger than allowed together", [] { return pack_with([](ZipArchive&) {}); },
       "total member size exceeds configured limit",
       limits_with([](auto& l) { l.total_member_bytes = 4; })},
      {"comment length past the directory",
       [] { return patched([](auto& image) { put_u16(image.bytes, image.central_offsets[1] + 32, 40); }); },
       "central name/extra/comment range is truncated"},
      {"another disk", [] { return pack_with([](ZipArchive& a) { a.entries[1].disk_start = 1; }); },
       "member uses another ZIP disk"},
      {"directory member",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].external_attributes = 0x10; }); },
       "directory/symlink/non-file members are unsupported"},
      {"symbolic link",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].external_attributes = 0xA1FF0000; }); },
       "directory/symlink/non-file members are unsupported"},
      {"case-colliding names",
       [] { return pack_with([](ZipArchive& a) { a.entries[0].name = "Images/A.png"; }); },
       "duplicate or ASCII case-colliding member names"},
      {"truncated extra field",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].central_extra = "\x05"; }); },
       "truncated ZIP extra field"},
      {"extra field beyond its header",
       [] { return pack_with([](ZipArchive& a) {
              // The whole record is a four-byte header, which announces four data bytes, and then
              // the data. Six bytes keep the header and two of the four, so the header can be read
              // but its data runs past the field.
              a.entries[1].central_extra = zip_extra_record(0x5455, "abcd").substr(0, 6);
            }); },
       "ZIP extra field extends beyond header"},
      {"ZIP64 extra field",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].central_extra = zip_extra_record(1, "12345678"); }); },
       "ZIP64 extra fields are unsupported"},
      {"ZIP64 local extra field",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].local_extra = zip_extra_record(1, ""); }); },
       "ZIP64 extra fields are unsupported"},
      {"local header at the directory",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].local_header_offset = 0xFFFFFFFF; }); },
       "local header range exceeds data area"},
      {"local header CRC",
       [] { return patched([](auto& image) { put_u32(image.bytes, image.local_offsets[1] + 14, 0); }); },
       "local header differs from central directory"},
      {"local header method",
       [] { return patched([](auto& image) { put_u16(image.bytes, image.local_offsets[0] + 8, 8); }); },
       "local header differs from central directory"},
      {"local extra runs into the directory",
       [] { return patched([](auto& image) { put_u16(image.bytes, image.local_offsets[1] + 28, 200); }); },
       "local member range overlaps directory or EOF"},
      {"local name differs",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].local_name = "images/b.png"; }); },
       "local filename differs from central filename"},
      {"bytes after the last central header",
       [] { return pack_with([](ZipArchive& a) { a.directory_suffix = "tail"; }); },
       "unindexed bytes in central directory"},
      {"a prefix", [] { return pack_with([](ZipArchive& a) { a.prefix = "MZ stub"; }); },
       "overlapping local members or unindexed prefix/gap"},
      {"a gap", [] { return pack_with([](ZipArchive& a) { a.entries[0].gap_after = "gap"; }); },
       "overlapping local members or unindexed prefix/gap"},
      {"overlapping members",
       [] { return pack_with([](ZipArchive& a) {
              // Member 0 holds member 1's whole local record; member 1's
              // central entry points into it.
              ZipEntry inner = a.entries[1];
              // A local header has 30 fixed bytes, followed by the name and the data. The cut
              // keeps 30 + 12 + 3 = 45 bytes for images/a.png and drops the central directory and
              // the end record.
              a.entries[0].data = build_zip(archive_of({inner})).bytes.substr(0, 30 + inner.name.size() + inner.data.size());
              // Member 0's data starts after its own header and the 13 bytes of manifest.json, so
              // the inner local header is at 30 + 13 = 43.
              a.entries[1].local_header_offset = 30 + static_cast<uint32_t>(a.entries[0].name.size());
              // Member 1 must exist only inside member 0. A second record of its own would lie
              // unindexed before the central directory and add another fault to the pack.
              a.entries[1].write_local = false;
            }); },
       "overlapping local members or unindexed prefix/gap"},
      {"a gap before the directory",
       [] { return pack_with([](ZipArchive& a) { a.entries[1].gap_after = "gap"; }); },
       "unindexed bytes before central directory"},
      {"a file and a folder of that name",
       [] { return pack_with([](ZipArchive& a) { a.entries[0].name = "images", a.entries[1].name = "Images/b.png"; }); },
       "member file/path hierarchy collision"},
  };
  for (const BrokenPack& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(archive_refusal(row.bytes(), row.limits.value_or(kLimits)), "Asset pack: " + row.message);
  }
}

// A ZIP end record without a comment has 22 bytes, which makes this the smallest possible archive;
// the first row of the refusal table is one byte shorter. Having no members is valid, and only the
// lookup fails.
TEST(ArchiveIndex, EmptyArchiveOfTwentyTwoBytesOpensAndFindsNothing) {
  const std::string bytes = simple_zip({});
  ASSERT_EQ(bytes.size(), 22u);
  const ArchiveIndex index = open_bytes(bytes);
  EXPECT_TRUE(index.members.empty());
  try {
    find_member_for_read(index, kLimits.name_bytes, "manifest.json", 100);
    FAIL() << "found a member in an empty archive";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Asset pack: member not found: 'manifest.json'");
  }
}

// The comment starts with the end record's signature, which a search from the end of the file
// meets before the real one. Read as a record, its comment length would be the bytes 'cc', 0x6363
// or 25443, though only 34 - 22 = 12 bytes follow. The reader must see that this does not match
// the end of the file and use the real record.
TEST(ArchiveIndex, CommentRunningToTheEndIsAcceptedEvenWithASignatureInside) {
  ZipArchive archive = archive_of({member("a.png", "x")});
  archive.comment = std::string("PK\x05\x06", 4) + std::string(30, 'c');
  const ArchiveIndex index = open_bytes(build_zip(archive).bytes);
  ASSERT_EQ(index.members.size(), 1u);
  EXPECT_EQ(index.members[0].name, "a.png");
  EXPECT_EQ(index.members[0].size, 1u);
}

// Tries single names on validate_member_name, then passes a few through the whole open. Flag
// 0x0800 is the ZIP mark for a UTF-8 name.
TEST(ArchiveIndex, MemberNamesAreRefusedOrAcceptedByTheirForm) {
  struct Row {
    std::string name;
    uint16_t flags;
    const char* message;  // null: accepted
  };
  const std::string overlong(1025, 'a');
  // The invalid UTF-8 rows hold an overlong zero (C0 80), a surrogate (ED A0 80) and a three-byte
  // sequence cut after two bytes (E2 82). Device names match whatever the case, extension or
  // folder, as LPT3.png and images/con.txt show. A superscript one after com counts as a port
  // digit, while com0.png is an ordinary name.
  const std::vector<Row> table = {
      {"console.png", 0, nullptr},
      {"images/menu/page1.png", 0, nullptr},
      {"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E.png", 0x0800, nullptr},
      {"comic\xC2\xB2.png", 0x0800, nullptr},
      {overlong, 0, "empty or oversized member name"},
      {std::string("\xC0\x80", 2) + ".png", 0x0800, "member name is not valid UTF-8"},
      {"\xED\xA0\x80.png", 0x0800, "member name is not valid UTF-8"},
      {"\xE2\x82.png", 0x0800, "member name is not valid UTF-8"},
      {"\xD0\x9C.png", 0, "non-ASCII member name lacks UTF-8 flag"},
      {"a\\b.png", 0, "unsafe member path character"},
      {"c:/a.png", 0, "unsafe member path character"},
      {"a\x7F.png", 0, "unsafe member path character"},
      {"a//b.png", 0, "member path is not a contained canonical file path"},
      {"/a.png", 0, "member path is not a contained canonical file path"},
      {"a/./b.png", 0, "member path is not a contained canonical file path"},
      {"a/../b.png", 0, "member path is not a contained canonical file path"},
      {"dir./x.png", 0, "member path is not a contained canonical file path"},
      {"x.png ", 0, "member path is not a contained canonical file path"},
      {"a/", 0, "member path is not a contained canonical file path"},
      {"aux.png", 0, "member path uses a Windows device name"},
      {"images/con.txt", 0, "member path uses a Windows device name"},
      {"LPT3.png", 0, "member path uses a Windows device name"},
      {"CONOUT$", 0, "member path uses a Windows device name"},
      {"com\xC2\xB9.png", 0x0800, "member path uses a Windows device name"},
      {"com0.png", 0, nullptr},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    try {
      validate_member_name(row.name, row.flags, kLimits);
      EXPECT_EQ(row.message, nullptr) << "accepted";
    } catch (const Error& error) {
      // This has to end the test, because the next line builds a std::string from the message and
      // a null pointer there is undefined behaviour.
      ASSERT_NE(row.message, nullptr) << error.what();
      EXPECT_EQ(std::string(error.what()), std::string("Asset pack: ") + row.message);
    }
  }
  // The whole open applies the same rules, with the entry's own flags.
  ZipEntry flagless = member("\xD0\x9C.png");
  EXPECT_EQ(archive_refusal(simple_zip({flagless})), "Asset pack: non-ASCII member name lacks UTF-8 flag");
  flagless.flags = 0x0800;
  EXPECT_EQ(open_bytes(simple_zip({flagless})).members.size(), 1u);
  // Both names are valid on their own. Only together do they fail, because "a" would have to be a
  // file and a folder at once.
  EXPECT_EQ(archive_refusal(simple_zip({member("a"), member("a/b.png")})),
            "Asset pack: member file/path hierarchy collision");
}

// Follows a read through its stages: find_member_for_read checks the name's length, the name
// itself and the size against the caller's budget, and read_indexed_member then checks the CRC of
// the data.
TEST(ArchiveIndex, ReadsCheckTheLookupTheBudgetAndTheCrc) {
  std::string bytes = simple_zip({member("manifest.json", "{\"schema\":1}"), member("b.png", "0123456789")});
  const ArchiveIndex index = open_bytes(bytes);
  // Holds index and bytes by reference, so calls after the byte change below read the changed
  // string through the index of the intact one.
  const auto read = [&](std::string_view name, uint32_t budget) {
    const uint32_t found = find_member_for_read(index, kLimits.name_bytes, name, budget);
    const std::vector<uint8_t> data = read_indexed_member(index, found, memory_reader(bytes));
    return std::string(data.begin(), data.end());
  };
  const auto message = [&](std::string_view name, uint32_t budget) -> std::string {
    try {
      read(name, budget);
    } catch (const Error& error) {
      return error.what();
    }
    return "(read)";
  };
  EXPECT_EQ(read("b.png", 10), "0123456789");
  // The member has 10 bytes, so a budget of 10 is just enough and 9 is refused.
  EXPECT_EQ(message("b.png", 9), "Asset pack: member 'b.png' exceeds caller read budget");
  // The lookup is by exact case, although two names that differ only in ASCII case cannot share a
  // pack.
  EXPECT_EQ(message("Manifest.json", 100), "Asset pack: member not found: 'Manifest.json'");
  EXPECT_EQ(message(std::string(1025, 'n'), 100), "Asset pack: lookup name exceeds configured limit");
  // 300 bytes are within the lookup limit, so the name is searched for. The message quotes the
  // first 256 and marks the cut with three dots.
  const std::string long_name(300, 'q');
  EXPECT_EQ(message(long_name, 100),
            "Asset pack: member not found: '" + std::string(256, 'q') + "...'");

  // A changed data byte passes the open and is found by the read.
  bytes[bytes.find("0123456789") + 4] = 'X';
  // The open succeeds because it compares the CRC fields of the headers without working the CRC
  // out from the data.
  const ArchiveIndex damaged = open_bytes(bytes);
  EXPECT_EQ(message("manifest.json", 100), "(read)");
  try {
    read_indexed_member(damaged, find_member_for_read(damaged, 1024, "b.png", 10), memory_reader(bytes));
    FAIL() << "a damaged member was read";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Asset pack: CRC mismatch in 'b.png' (damaged or changed pack)");
  }
}

TEST(ArchiveIndex, CrcIsTheZipCrc) {
  const std::string text = "123456789";
  // The well-known check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(zip_crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
  // An empty input has CRC 0, and with a length of zero the null pointer must not be read.
  EXPECT_EQ(zip_crc32(nullptr, 0), 0u);
}

}  // namespace
}  // namespace vorla::asset_pack
