// The archive as an open file: refusals leave nothing open, reads check
// budget and CRC and may come from several threads.

#include "runtime/artwork/pack/asset_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "runtime/artwork/pack/artwork_pack.h"
#include "tests/support/scratch.h"
#include "tests/support/zip_writer.h"

namespace vorla::asset_pack {
namespace {

using vorla::testing::ScratchFolder;
using vorla::testing::write_file;
using vorla::testing::ZipEntry;

// The tests use the limits of the real pack, so the size refused below depends on this constant.
constexpr ArchiveLimits kLimits = artwork::kArtworkPackLimits;

// The remaining ZipEntry fields keep their defaults. Both strings are taken by value and moved, so
// large test data is not copied again.
ZipEntry member(std::string name, std::string data) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

// A successful open returns a temporary that is destroyed at once, so this helper does not keep
// the file open. Exceptions other than Error pass through and fail the test.
std::string open_refusal(const std::filesystem::path& path) {
  try {
    open_asset_archive(path.wstring(), kLimits);
  } catch (const Error& error) {
    return error.what();
  }
  return "(opened)";
}

std::string read_refusal(const AssetArchive& archive, std::string_view name, uint32_t budget) {
  try {
    read_archive_member(archive, name, budget);
  } catch (const Error& error) {
    return error.what();
  }
  return "(read)";
}

// Built from the iterator range, so zero bytes survive and the comparison covers the full length.
std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AssetArchive, EmptyArchiveOpensAndFindsNothing) {
  ScratchFolder folder;
  // A ZIP without members is valid, so the open succeeds and the failure comes at the first
  // lookup.
  write_file(folder / "pack.zip", testing::simple_zip({}));
  const AssetArchive archive = open_asset_archive((folder / "pack.zip").wstring(), kLimits);
  EXPECT_TRUE(archive.members().empty());
  EXPECT_EQ(read_refusal(archive, "manifest.json", 100), "Asset pack: member not found: 'manifest.json'");
}

TEST(AssetArchive, FileSizeIsCheckedBeforeAnythingIsRead) {
  ScratchFolder folder;
  // A ZIP end record takes at least 22 bytes, so 21 cannot hold an archive. Too small and too
  // large share one message.
  write_file(folder / "short.zip", std::string(21, '\0'));
  EXPECT_EQ(open_refusal(folder / "short.zip"),
            "Asset pack: archive size exceeds configured limit or classic ZIP range");
  // A sparse file: nothing of it is read.
  write_file(folder / "large.zip", "");
  // 0x40000001 is 1,073,741,825 bytes, one more than 1 GiB.
  std::filesystem::resize_file(folder / "large.zip", 0x40000001);
  EXPECT_EQ(open_refusal(folder / "large.zip"),
            "Asset pack: archive size exceeds configured limit or classic ZIP range");
  // Win32 error 2 means the file was not found. The system code is kept in the message.
  EXPECT_EQ(open_refusal(folder / "absent.zip"), "Asset pack: cannot open archive; Win32 error 2");
}

TEST(AssetArchive, RefusedOpenLeavesTheFileClosed) {
  ScratchFolder folder;
  testing::ZipArchive broken;
  broken.entries = {member("a.png", "x")};
  // The fault lies in the member layout, which can be judged only after the file has been opened.
  // This refusal therefore has a handle to release, unlike one for a missing file.
  broken.prefix = "stub";
  write_file(folder / "broken.zip", testing::build_zip(broken).bytes);
  EXPECT_EQ(open_refusal(folder / "broken.zip"),
            "Asset pack: overlapping local members or unindexed prefix/gap");
  // An open handle shares no deletion.
  std::error_code error;
  // The overload with an error code returns false instead of throwing, so removal serves as a
  // probe for a handle still open.
  EXPECT_TRUE(std::filesystem::remove(folder / "broken.zip", error)) << error.message();

  write_file(folder / "good.zip", testing::simple_zip({member("a.png", "x")}));
  {
    const AssetArchive archive = open_asset_archive((folder / "good.zip").wstring(), kLimits);
    // The counterpart of the probe: while the archive lives, removal must fail. Without this, the
    // successful removals would prove nothing.
    EXPECT_FALSE(std::filesystem::remove(folder / "good.zip", error));
  }
  EXPECT_TRUE(std::filesystem::remove(folder / "good.zip", error)) << error.message();
}

TEST(AssetArchive, ReadsCheckBudgetAndCrcAndLeaveTheArchiveUsable) {
  ScratchFolder folder;
  std::string bytes =
      testing::simple_zip({member("manifest.json", "{\"schema\":1}"), member("images/a.png", "0123456789")});
  // The member is stored uncompressed, so its text can be found in the file. "0123456789" becomes
  // "012#456789": the length stays 10 but the recorded CRC no longer fits.
  bytes[bytes.find("0123456789") + 3] = '#';
  write_file(folder / "pack.zip", bytes);
  // The damaged pack still opens, because a member's CRC is checked when it is read.
  const AssetArchive archive = open_asset_archive((folder / "pack.zip").wstring(), kLimits);
  ASSERT_EQ(archive.members().size(), 2u);
  EXPECT_EQ(archive.members()[1].name, "images/a.png");
  EXPECT_EQ(archive.members()[1].size, 10u);

  // A budget equal to the size is enough, so the read goes on to the CRC.
  EXPECT_EQ(read_refusal(archive, "images/a.png", 10),
            "Asset pack: CRC mismatch in 'images/a.png' (damaged or changed pack)");
  // With one byte less, the budget is refused before the damage is noticed.
  EXPECT_EQ(read_refusal(archive, "images/a.png", 9),
            "Asset pack: member 'images/a.png' exceeds caller read budget");
  // Names are matched with their letter case.
  EXPECT_EQ(read_refusal(archive, "Manifest.json", 100), "Asset pack: member not found: 'Manifest.json'");
  // The text is exactly 12 bytes, and it reads correctly after three refusals on the same archive.
  EXPECT_EQ(as_text(read_archive_member(archive, "manifest.json", 12)), "{\"schema\":1}");
}

TEST(AssetArchive, MovedFromArchiveIsEmptyAndRefusesReads) {
  ScratchFolder folder;
  write_file(folder / "pack.zip", testing::simple_zip({member("a.png", "x")}));
  // Not const, because the next line moves from it.
  AssetArchive archive = open_asset_archive((folder / "pack.zip").wstring(), kLimits);
  const AssetArchive moved = std::move(archive);
  EXPECT_TRUE(archive.members().empty());
  EXPECT_EQ(read_refusal(archive, "a.png", 1), "Asset pack: read on moved-from archive");
  // The open file went over to the new object, which reads as before.
  EXPECT_EQ(as_text(read_archive_member(moved, "a.png", 1)), "x");
}

TEST(AssetArchive, ThreadsReadingAtOnceGetTheirOwnMembers) {
  ScratchFolder folder;
  std::vector<ZipEntry> entries;
  // Sizes run from 50000 to 50679 bytes and each member has its own letter, a to h. Bytes
  // delivered to the wrong reader would therefore differ in length or content.
  for (int i = 0; i < 8; ++i)
    entries.push_back(member("member" + std::to_string(i), std::string(50000 + i * 97, static_cast<char>('a' + i))));
  write_file(folder / "pack.zip", testing::simple_zip(entries));
  const AssetArchive archive = open_asset_archive((folder / "pack.zip").wstring(), kLimits);
  // Sized before the threads start, so it does not reallocate. Each reader writes its own element,
  // which needs no lock.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it. The other captures are
    // references, valid because all readers are joined before the test ends.
    readers.emplace_back([&, i] {
      for (int round = 0; round < 40; ++round) {
        // An exception that left the thread function would end the whole program, so a refusal is
        // counted as a mismatch instead.
        try {
          if (as_text(read_archive_member(archive, entries[i].name, 0x100000)) != entries[i].data)
            ++mismatches[i];
        } catch (const Error&) {
          ++mismatches[i];
        }
      }
    });
  }
  // The counters may be read only after the joins; before that, readers could still be writing
  // them.
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(mismatches[i], 0) << "reader " << i;
}

}  // namespace
}  // namespace vorla::asset_pack
