// The bounded reader of the game's dialog texts over game folders held in
// memory: the loose file, the archives, the grammar and the budget.

#include "runtime/launcher/language/dialog_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/launcher/language/ras_archive_writer.h"

namespace vorla::launcher {
namespace {

using testing::RasArchive;
using testing::RasMember;

// Runs detect_game_language over game folders held in memory, so that missing, failing and damaged
// sources can be staged without a disk. A case fills MemoryFolder, the detector opens sources
// through it, and an opened source is a MemoryFile that owns a copy of its bytes. dialog_texts
// builds the text, archive_with wraps it in an archive that a case can then spoil in one field,
// and expect compares the outcome and holds it to the read limits. The last test calls the name,
// checksum and descrambling helpers directly.
class MemoryFile final : public GameTextFile {
 public:
  explicit MemoryFile(const std::string& bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, void* out, size_t length, size_t& read) override {
    // A read that runs past the end is cut short and still returns true, so a short file shows
    // only in the count handed back.
    read = offset < bytes_.size() ? std::min<size_t>(length, bytes_.size() - offset) : 0;
    std::memcpy(out, bytes_.data() + offset, read);
    return true;
  }

 private:
  std::string bytes_;
};

// A game folder: each source holds bytes, is missing, or fails to open.
struct MemoryFolder final : GameTextFiles {
  // A source without an entry is missing, which lets the search go on; an entry holding nullopt
  // exists but cannot be opened.
  std::map<GameTextSource, std::optional<std::string>> files;  // nullopt: fails to open
  std::vector<GameTextSource> opened;

  Opened open(GameTextSource source, std::unique_ptr<GameTextFile>& file) override {
    // Noted before the lookup, so missing and failing sources are listed too and the tests can
    // check the whole search order.
    opened.push_back(source);
    const auto found = files.find(source);
    if (found == files.end()) return Opened::Missing;
    if (!found->second) return Opened::Failed;
    file = std::make_unique<MemoryFile>(*found->second);
    return Opened::Ok;
  }
};

// The label goes in byte for byte. The between text lands between String and its equals sign,
// which is where the comment cases hide a false value.
std::string dialog_texts(const std::string& label, const std::string& between = " ") {
  return "[DialogTexts]\r\n{\r\n  [MainDialog]\r\n  {\r\n    [PlayButton]\r\n    String" + between + "= \"" +
         label + "\";\r\n  }\r\n}\r\n";
}

const std::string kRussianPlay = "\xC8\xE3\xF0\xE0\xF2\xFC";  // "Играть" in Windows-1251

// The text is member 1 in directory 1, and the tests spoil it through those indexes, so the order
// here must stay. The 300 bytes of level1.kfl are stored ahead of it, so the text does not begin
// where the stored data begins.
RasArchive archive_with(const std::string& text) {
  RasArchive archive;
  archive.directories = {"maps/", "data/"};
  archive.members = {{"level1.kfl", 0, std::string(300, 'x')}, {"dialogtexts.txt", 1, text}};
  return archive;
}

// Sources are 1 loose file, 2 English archive, 3 data archive; languages are 0 English, 1 Russian.
// As the cases use them, the statuses are 0 language found, 1 no source has the texts, 2 text
// without a usable label, 3 empty or malformed, 4 packed, 5 cannot be opened.
struct Expected {
  uint32_t source;
  uint32_t status;
  bool found = false;
  uint32_t language = 0;
};

void expect(const GameLanguageDetection& d, const Expected& e, const std::string& name) {
  EXPECT_EQ(d.content_source, e.source) << name;
  EXPECT_EQ(d.status, e.status) << name;
  EXPECT_EQ(d.found != 0, e.found) << name;
  // The language is compared only when one was found; otherwise this helper makes no demand on the
  // field.
  if (e.found) {
    EXPECT_EQ(d.language, e.language) << name;
  }
  // The limits are checked on every outcome that passes through here, refusals included.
  EXPECT_LE(d.reads, kGameTextMostReads) << name;
  EXPECT_LE(d.bytes_read, kGameTextReadBudget) << name;
}

TEST(DialogTexts, LooseFiles) {
  struct Case {
    std::string name;
    std::string text;
    Expected expected;
  };
  // Near misses give status 2 rather than a guess: a second [PlayButton] makes good text
  // ambiguous, and an unclosed comment swallows the label. In the KiB case 1020 spaces leave only
  // 4 bytes of the text within the first 1024, so a valid label beyond them is not used.
  const Case cases[] = {
      {"English", dialog_texts("&Play"), {1, 0, true, 0}},
      {"English without accelerator", dialog_texts("Play"), {1, 0, true, 0}},
      {"Russian", dialog_texts(kRussianPlay), {1, 0, true, 1}},
      {"Russian short", dialog_texts("&\xC8\xE3\xF0\xE0"), {1, 0, true, 1}},
      {"packed text", "RA->" + dialog_texts("&Play"), {1, 4}},
      {"packed text, other marker", "RC->" + dialog_texts("&Play"), {1, 4}},
      {"empty", "", {1, 3}},
      {"32-byte label", dialog_texts(std::string(32, 'P')), {1, 2}},
      {"33-byte label", dialog_texts(std::string(33, 'P')), {1, 2}},
      {"another label", dialog_texts("Start"), {1, 2}},
      {"second Play button", dialog_texts("&Play") + "[PlayButton]", {1, 2}},
      {"block comment skipped", dialog_texts("&Play", " /* = \"x\"; */ "), {1, 0, true, 0}},
      {"line comment skipped", dialog_texts("&Play", " // = \"x\";\r\n "), {1, 0, true, 0}},
      {"unclosed block comment", dialog_texts("&Play", " /* "), {1, 2}},
      {"no closing quote", "[DialogTexts]{[MainDialog]{[PlayButton]String=\"&Play", {1, 2}},
      {"label past the first KiB", std::string(1020, ' ') + dialog_texts("&Play"), {1, 2}},
  };
  for (const Case& c : cases) {
    MemoryFolder folder;
    folder.files[kTextSourceLooseFile] = c.text;
    const GameLanguageDetection d = detect_game_language(folder);
    expect(d, c.expected, c.name);
    // An empty file is refused without a read; any other takes exactly one.
    EXPECT_EQ(d.reads, c.text.empty() ? 0u : 1u) << c.name;
    // A loose file that exists settles the matter even when it is unusable: the archives are not
    // tried after it.
    EXPECT_EQ(folder.opened, std::vector<GameTextSource>{kTextSourceLooseFile}) << c.name;
  }
}

TEST(DialogTexts, ArchivesInTheirOrder) {
  const std::string play = dialog_texts("&Play");
  RasArchive packed = archive_with(play);
  // An unpacked size that differs from the stored one marks the member as packed, which gives
  // status 4 instead of 3.
  packed.members[1].unpacked = 5000;
  RasArchive twice = archive_with(play);
  // Names match without regard to case, so this is a second dialogtexts.txt in data/ and the
  // archive is refused as ambiguous.
  twice.members.push_back({"DIALOGTEXTS.TXT", 1, play});
  RasArchive spelled = archive_with(play);
  spelled.directories[1] = "\\DATA/";
  spelled.members[1].name = "DialogTexts.TXT";
  RasArchive bad_header = archive_with(play);
  bad_header.wrong_header_checksum = true;
  RasArchive bad_table = archive_with(play);
  bad_table.wrong_file_table_checksum = true;
  RasArchive padded = archive_with(play);
  // Three bytes are left over once the members have been read from the table, and a table not used
  // up exactly is refused.
  padded.extra_file_table_bytes = 3;
  RasArchive wrong_folder = archive_with(play);
  // Directory 0 is maps/, so the archive is sound but lacks the wanted member, and the search
  // moves on to the data archive.
  wrong_folder.members[1].directory = 0;
  RasArchive no_directory = archive_with(play);
  // Only directories 0 and 1 exist, so index 2 is the first one out of range and makes the whole
  // archive malformed.
  no_directory.members[1].directory = 2;
  RasArchive empty_member = archive_with("");
  RasArchive zero_seed = archive_with(dialog_texts(kRussianPlay));
  zero_seed.seed = 0;
  RasArchive negative_seed = archive_with(play);
  // The top bit is set, so the seed is negative when taken as a signed 32-bit number.
  negative_seed.seed = 0x80000001;

  struct Case {
    std::string name;
    std::optional<std::string> english;  // nullopt: missing
    std::optional<std::string> data;
    Expected expected;
    std::vector<GameTextSource> opened;
  };
  // The loose file comes first in both lists because it is tried, and found missing, before the
  // archives.
  const std::vector<GameTextSource> both = {kTextSourceLooseFile, kTextSourceEnglishArchive, kTextSourceDataArchive};
  const std::vector<GameTextSource> english_only = {kTextSourceLooseFile, kTextSourceEnglishArchive};
  // A damaged English archive ends the search even with a good data archive behind it; only a
  // missing archive or member passes it on. The cut at 400 bytes always loses data, since the
  // 44-byte header, 300 bytes of level1.kfl and 88 of text make 432 before the tables are counted.
  const Case cases[] = {
      {"English archive", archive_with(play).bytes(), std::nullopt, {2, 0, true, 0}, english_only},
      {"data archive only", std::nullopt, archive_with(play).bytes(), {3, 0, true, 0}, both},
      {"neither", std::nullopt, std::nullopt, {3, 1}, both},
      {"English without the member", wrong_folder.bytes(), archive_with(play).bytes(), {3, 0, true, 0}, both},
      {"names in other spellings", spelled.bytes(), std::nullopt, {2, 0, true, 0}, english_only},
      {"bad header checksum", bad_header.bytes(), archive_with(play).bytes(), {2, 3}, english_only},
      {"bad table checksum", bad_table.bytes(), std::nullopt, {2, 3}, english_only},
      {"table not consumed", padded.bytes(), std::nullopt, {2, 3}, english_only},
      {"directory out of range", no_directory.bytes(), std::nullopt, {2, 3}, english_only},
      {"packed member", packed.bytes(), std::nullopt, {2, 4}, english_only},
      {"two members", twice.bytes(), std::nullopt, {2, 3}, english_only},
      {"empty member", empty_member.bytes(), std::nullopt, {2, 3}, english_only},
      {"data after the members", archive_with(play).bytes() + "x", std::nullopt, {2, 3}, english_only},
      {"cut short", archive_with(play).bytes().substr(0, 400), std::nullopt, {2, 3}, english_only},
      {"not an archive", std::string(100, 'R'), std::nullopt, {2, 3}, english_only},
      {"seed 0", zero_seed.bytes(), std::nullopt, {2, 0, true, 1}, english_only},
      {"negative seed", negative_seed.bytes(), std::nullopt, {2, 0, true, 0}, english_only},
  };
  for (const Case& c : cases) {
    MemoryFolder folder;
    // In a case nullopt means missing, but in MemoryFolder it means failing to open, so the entry
    // is left out rather than copied.
    if (c.english) folder.files[kTextSourceEnglishArchive] = *c.english;
    if (c.data) folder.files[kTextSourceDataArchive] = *c.data;
    const GameLanguageDetection d = detect_game_language(folder);
    expect(d, c.expected, c.name);
    EXPECT_EQ(folder.opened, c.opened) << c.name;
  }
}

TEST(DialogTexts, TheMemberIsFoundWhereItIsStored) {
  MemoryFolder folder;
  folder.files[kTextSourceEnglishArchive] = archive_with(dialog_texts("&Play")).bytes();
  const GameLanguageDetection d = detect_game_language(folder);
  ASSERT_EQ(d.status, kTextClassified);
  // The text is the last member stored, so it begins its own length, 88 bytes, before the end of
  // the archive.
  EXPECT_EQ(d.member_offset, folder.files[kTextSourceEnglishArchive]->size() - dialog_texts("&Play").size());
  EXPECT_EQ(d.reads, 3u);  // header, both tables, the text
}

TEST(DialogTexts, OpenFailuresAndTheBudget) {
  {
    MemoryFolder folder;
    folder.files[kTextSourceLooseFile] = std::nullopt;
    expect(detect_game_language(folder), {1, 5}, "loose file fails to open");
  }
  {
    MemoryFolder folder;
    folder.files[kTextSourceEnglishArchive] = std::nullopt;
    // The data archive is good, yet the result stays with source 2: a failure to open is final,
    // unlike a missing file.
    folder.files[kTextSourceDataArchive] = archive_with(dialog_texts("&Play")).bytes();
    expect(detect_game_language(folder), {2, 5}, "English archive fails to open");
  }
  {
    // Tables of more than the budget are refused before they are read.
    RasArchive huge = archive_with(dialog_texts("&Play"));
    huge.extra_file_table_bytes = 600 * 1024;
    MemoryFolder folder;
    folder.files[kTextSourceEnglishArchive] = huge.bytes();
    const GameLanguageDetection d = detect_game_language(folder);
    expect(d, {2, 3}, "huge tables");
    // Only the 44-byte header was read, so the sizes it declares were enough to refuse the tables.
    EXPECT_EQ(d.reads, 1u);
    EXPECT_EQ(d.bytes_read, 44u);
  }
  {
    // Two archives use all five reads; the budget for the second one's
    // tables is what the first left.
    RasArchive first = archive_with(dialog_texts("&Play"));
    // With its text moved to maps/, the first archive costs two reads, header and tables, and the
    // second costs three, header, tables and text.
    first.members[1].directory = 0;
    first.members.push_back({"big.bin", 0, ""});
    first.extra_file_table_bytes = 0;
    MemoryFolder folder;
    folder.files[kTextSourceEnglishArchive] = first.bytes();
    folder.files[kTextSourceDataArchive] = archive_with(dialog_texts(kRussianPlay)).bytes();
    const GameLanguageDetection d = detect_game_language(folder);
    expect(d, {3, 0, true, 1}, "two archives");
    EXPECT_EQ(d.reads, 5u);

    // The first archive's tables take most of the budget, and the second
    // one's no longer fit.
    RasArchive spent = first;
    // The names alone take 900 times 500 bytes plus 2,590 digits, 452,590 bytes in all. That still
    // fits the budget, but the second archive's tables with their extra 40 KiB do not fit in what
    // remains.
    for (int i = 0; i < 900; ++i) spent.members.push_back({std::to_string(i) + std::string(500, 'n'), 0, ""});
    RasArchive second = archive_with(dialog_texts(kRussianPlay));
    second.extra_file_table_bytes = 40 * 1024;
    folder.files[kTextSourceEnglishArchive] = spent.bytes();
    folder.files[kTextSourceDataArchive] = second.bytes();
    const GameLanguageDetection over = detect_game_language(folder);
    expect(over, {3, 3}, "budget spent by the first archive");
    // Both headers and the first archive's tables were read; the second archive's tables were
    // refused unread.
    EXPECT_EQ(over.reads, 3u);
  }
}

TEST(DialogTexts, NamesChecksumsAndDescrambling) {
  const auto equals = [](const std::string& name, const char* expected) {
    return archive_name_equals(reinterpret_cast<const uint8_t*>(name.data()), name.size(), expected);
  };
  // Case is ignored, a backslash equals a slash and one leading slash is dropped. A second leading
  // slash or a lacking trailing one makes the names differ.
  EXPECT_TRUE(equals("data/", "data/"));
  EXPECT_TRUE(equals("\\DATA\\", "data/"));
  EXPECT_TRUE(equals("/Data/", "data/"));
  EXPECT_FALSE(equals("//data/", "data/"));
  EXPECT_FALSE(equals("data", "data/"));
  EXPECT_FALSE(equals("", "data/"));
  EXPECT_TRUE(equals("", ""));

  const std::string check = "123456789";
  // This is the standard check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);

  // The first bytes of a block descrambled from zeros with seed 1: the
  // generator's first values 171, 29241, ... and the rotation and mask.
  std::vector<uint8_t> block(3, 0);
  // The seed passed is 0, yet the expected bytes are those of seed 1, so 0 must be taken as 1.
  descramble_ras_block(block.data(), block.size(), 0);
  // The bytes come to 189, 81 and 224. For the third, 29241 is 165 times 177 plus 36, so the next
  // value is 171 * 36 - 2 * 165 = 5826, whose low byte 194 plus 0x1E gives 224.
  EXPECT_EQ(block, (std::vector<uint8_t>{static_cast<uint8_t>(0x12 + 171), static_cast<uint8_t>(0x18 + (29241 & 0xFF)),
                                         static_cast<uint8_t>(0x1E + ((171 * (29241 % 177) - 2 * (29241 / 177)) & 0xFF))}));
  // The seeds lie on both sides of the signed 32-bit limit, where a signed and an unsigned reading
  // part ways.
  for (const uint32_t seed : {1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> plain(300);
    // As 7 is odd, the first 256 of the 300 bytes take every byte value once.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> bytes = testing::scramble(plain, seed);
    descramble_ras_block(bytes.data(), bytes.size(), seed);
    EXPECT_EQ(bytes, plain) << seed;
  }
}

}  // namespace
}  // namespace vorla::launcher
