// The bounded reader of the game's dialog texts: the loose file, the game's
// RAS archives (header, descrambled tables, checksums) and the small grammar
// that holds the Play button's label.

#include "runtime/launcher/language/dialog_texts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace vorla::launcher {
namespace {

// Finds the Play button's label in the game's dialog texts and turns it into a language, with a
// status that tells how far the search got. detect_game_language takes the loose file if it exists
// and otherwise walks the archives. read_archive checks the header, then the tables, then locates
// the member. Loose and archived texts both end in read_text, which passes at most the first 1024
// bytes to parse_dialog_texts. One GameLanguageDetection travels through it all, and its byte and
// read counters carry over from one source to the next.
constexpr size_t kHeaderSize = 44;
constexpr uint32_t kVersionBits = 0x3F99999A;  // 1.2f
constexpr uint32_t kMostFiles = 10000;
constexpr uint32_t kMostDirectories = 1024;
// An entry with an empty name: its NUL plus the 40-byte tail; for a directory, the NUL plus 16.
constexpr uint64_t kFileEntryMinimum = 41;
constexpr uint64_t kDirectoryEntryMinimum = 17;
constexpr size_t kLongestName = 513;  // the name's NUL lies within this many bytes
constexpr size_t kFileEntryTail = 40;
constexpr size_t kDirectoryEntryTail = 16;
// The bytes held back equal kLongestText, so tables that pass the header check always leave enough
// budget for the member's text.
constexpr uint64_t kTableBudget = kGameTextReadBudget - 1024;  // what the member may still read
constexpr size_t kLongestText = 1024;
constexpr size_t kLongestLabel = 32;

// Assembles the value low byte first, so neither the alignment of the pointer nor the host's byte
// order matters.
uint32_t u32_at(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Every read of the detection goes through here and counts against one
// budget across all sources.
class BudgetedFile {
 public:
  BudgetedFile(GameTextFile& file, GameLanguageDetection& detection) : file_(file), detection_(detection) {}

  uint64_t size() const { return file_.size(); }

  // Succeeds only when the full length arrives; a short read counts as a failure. A request
  // refused by the checks below costs nothing, while one that reaches the file uses up a read even
  // if it fails.
  bool read(uint64_t offset, void* out, size_t length) {
    const uint64_t size = file_.size();
    // Compares by subtraction because offset + length could wrap around; the first test keeps size
    // - offset from going below zero.
    if (offset > size || length > size - offset) return false;
    if (length > kGameTextReadBudget - detection_.bytes_read) return false;
    if (detection_.reads >= kGameTextMostReads) return false;
    ++detection_.reads;
    size_t read = 0;
    const bool ok = file_.read(offset, out, length, read);
    // Capped at length, so bytes_read can't pass the budget and the subtraction above can't wrap.
    detection_.bytes_read += std::min(read, length);
    return ok && read == length;
  }

 private:
  GameTextFile& file_;
  GameLanguageDetection& detection_;
};

// Only the first kLongestText bytes are fetched, so the whole Play button statement must lie
// within them; otherwise the result is kTextNotMatched.
void read_text(BudgetedFile& file, uint64_t offset, uint64_t size, GameLanguageDetection& detection) {
  if (size == 0) {
    detection.status = kTextInvalid;
    return;
  }
  std::array<uint8_t, kLongestText> text;
  const size_t length = static_cast<size_t>(std::min<uint64_t>(size, kLongestText));
  if (!file.read(offset, text.data(), length)) {
    detection.status = kTextUnreadable;
    return;
  }
  constexpr uint8_t kPackedMarkers[2][4] = {{'R', 'A', '-', '>'}, {'R', 'C', '-', '>'}};
  for (const auto& marker : kPackedMarkers) {
    if (length >= 4 && std::memcmp(text.data(), marker, 4) == 0) {
      detection.status = kTextPacked;
      return;
    }
  }
  const PlayLabel label = parse_dialog_texts(text.data(), length);
  detection.found = label.found ? 1 : 0;
  detection.language = label.language;
  detection.status = label.found ? kTextClassified : kTextNotMatched;
}

// A NUL-terminated name at `at` of `table` followed by `tail` bytes; the
// name's length, or nothing when it does not fit.
bool table_entry(const std::vector<uint8_t>& table, size_t at, size_t tail, size_t& name_length) {
  const size_t rest = table.size() - at;
  const size_t window = std::min(rest, kLongestName);
  const auto* begin = table.data() + at;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(begin, 0, window));
  if (!nul) return false;
  name_length = static_cast<size_t>(nul - begin);
  // The NUL was found inside rest, so the subtraction can't wrap. Success means that name, NUL and
  // tail all fit, which lets callers advance by their sum and stay within the table.
  return rest - name_length - 1 >= tail;
}

struct ArchiveHeader {
  uint32_t seed;
  uint32_t file_count;
  uint32_t directory_count;
  uint32_t file_table_size;
  uint32_t directory_table_size;
};

// Descrambles the header in place, so afterwards the caller can read the two table checksums from
// the same array. The caller must have made sure that file_size is at least kHeaderSize, since it
// is subtracted here.
bool valid_header(std::array<uint8_t, kHeaderSize>& bytes, uint64_t file_size, uint64_t bytes_read,
                  ArchiveHeader& header) {
  if (std::memcmp(bytes.data(), "RAS\0", 4) != 0) return false;
  header.seed = u32_at(&bytes[4]);
  // The first 8 bytes, signature and seed, are stored plain, so the scrambling index starts at 0
  // on byte 8.
  descramble_ras_block(&bytes[8], kHeaderSize - 8, header.seed);
  header.file_count = u32_at(&bytes[8]);
  header.directory_count = u32_at(&bytes[12]);
  header.file_table_size = u32_at(&bytes[16]);
  header.directory_table_size = u32_at(&bytes[20]);
  if (u32_at(&bytes[24]) != kVersionBits) return false;
  if (header.file_count == 0 || header.file_count > kMostFiles || header.directory_count == 0 ||
      header.directory_count > kMostDirectories)
    return false;
  const uint64_t tables = uint64_t{header.file_table_size} + header.directory_table_size;
  // The first test protects the subtraction in the second: if an earlier archive brought
  // bytes_read to 523264, this header's 44 bytes put it over kTableBudget.
  if (bytes_read > kTableBudget || tables > kTableBudget - bytes_read || tables > file_size - kHeaderSize)
    return false;
  if (header.file_table_size < kFileEntryMinimum * header.file_count ||
      header.directory_table_size < kDirectoryEntryMinimum * header.directory_count)
    return false;
  const uint32_t expected = u32_at(&bytes[28]);
  // The checksum covers the descrambled header with its own field as zero, so the stored value
  // must be taken out before this.
  std::memset(&bytes[28], 0, 4);
  return crc32(bytes.data(), bytes.size()) == expected;
}

void read_archive(GameTextFile& opened, GameLanguageDetection& detection) {
  // Stands as the answer for each bare return below; other outcomes overwrite it.
  detection.status = kTextInvalid;
  BudgetedFile file(opened, detection);
  std::array<uint8_t, kHeaderSize> header_bytes;
  if (file.size() < kHeaderSize) return;  // too short to be an archive
  if (!file.read(0, header_bytes.data(), header_bytes.size())) {
    detection.status = kTextUnreadable;
    return;
  }
  ArchiveHeader header{};
  if (!valid_header(header_bytes, file.size(), detection.bytes_read, header)) return;

  std::vector<uint8_t> tables(size_t{header.file_table_size} + header.directory_table_size);
  if (!file.read(kHeaderSize, tables.data(), tables.size())) {
    detection.status = kTextUnreadable;
    return;
  }
  // The scrambling restarts at index 0 for each table, so the two are split before descrambling;
  // one pass over both would garble the directories.
  std::vector<uint8_t> files(tables.begin(), tables.begin() + header.file_table_size);
  std::vector<uint8_t> directories(tables.begin() + header.file_table_size, tables.end());
  descramble_ras_block(files.data(), files.size(), header.seed);
  descramble_ras_block(directories.data(), directories.size(), header.seed);
  if (crc32(files.data(), files.size()) != u32_at(&header_bytes[32]) ||
      crc32(directories.data(), directories.size()) != u32_at(&header_bytes[36]))
    return;

  std::vector<bool> data_directory(header.directory_count);
  size_t at = 0;
  for (uint32_t d = 0; d < header.directory_count; ++d) {
    size_t name = 0;
    if (!table_entry(directories, at, kDirectoryEntryTail, name)) return;
    data_directory[d] = archive_name_equals(directories.data() + at, name, "data/");
    at += name + 1 + kDirectoryEntryTail;
  }
  if (at != directories.size()) return;

  // File data follows the tables without gaps, so a member's position is the sum of the stored
  // sizes before it. With 100 bytes of tables the first file starts at 144, and if it holds 10
  // bytes the next starts at 154.
  uint64_t data_offset = kHeaderSize + tables.size();
  bool member = false;
  uint64_t member_size = 0;
  at = 0;
  for (uint32_t f = 0; f < header.file_count; ++f) {
    size_t name = 0;
    if (!table_entry(files, at, kFileEntryTail, name)) return;
    const uint8_t* fields = files.data() + at + name + 1;
    const uint32_t unpacked = u32_at(fields);
    const uint32_t stored_size = u32_at(fields + 4);
    const uint32_t directory = u32_at(fields + 12);
    // data_offset never exceeds the file size: the header check ensures it at the start, and this
    // test ensures it for each addition.
    if (directory >= header.directory_count || stored_size > file.size() - data_offset) return;
    if (data_directory[directory] && archive_name_equals(files.data() + at, name, "dialogtexts.txt")) {
      if (member) return;  // two dialog texts: which would the game read?
      member = true;
      detection.member_offset = data_offset;
      member_size = stored_size;
      if (stored_size != unpacked) {
        detection.status = kTextPacked;
        return;
      }
    }
    data_offset += stored_size;
    at += name + 1 + kFileEntryTail;
  }
  // The entries must use up the file table exactly and their data must end exactly at the end of
  // the file.
  if (at != files.size() || data_offset != file.size()) return;
  if (!member) {
    detection.status = kTextNothingToRead;
    return;
  }
  read_text(file, detection.member_offset, member_size, detection);
}

// Tokens and comments of the dialog texts.
class TextCursor {
 public:
  TextCursor(const uint8_t* text, size_t length) : text_(text), length_(length) {}

  // Skips blanks and comments; false on an unterminated block comment.
  bool skip() {
    while (at_ < length_) {
      const uint8_t c = text_[at_];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
        ++at_;
      } else if (starts_with("//")) {
        while (at_ < length_ && text_[at_] != '\n') ++at_;
      } else if (starts_with("/*")) {
        // The search starts behind the opener, so the opener's star can't also close the comment.
        const size_t end = find("*/", at_ + 2);
        if (end == kNone) return false;
        at_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }
  bool expect(std::string_view token) {
    if (!skip() || !starts_with(token)) return false;
    at_ += token.size();
    return true;
  }
  // The bytes up to the next double quote, which is consumed.
  bool quoted(std::string_view& label) {
    const size_t end = find("\"", at_);
    if (end == kNone) return false;
    label = {reinterpret_cast<const char*>(text_ + at_), end - at_};
    at_ = end + 1;
    return true;
  }
  bool rest_contains(std::string_view token) const { return find(token, at_) != kNone; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  bool starts_with(std::string_view token) const {
    return length_ - at_ >= token.size() && std::memcmp(text_ + at_, token.data(), token.size()) == 0;
  }
  size_t find(std::string_view token, size_t from) const {
    const std::string_view all(reinterpret_cast<const char*>(text_), length_);
    const size_t found = from <= length_ ? all.find(token, from) : std::string_view::npos;
    return found == std::string_view::npos ? kNone : found;
  }

  const uint8_t* text_;
  size_t length_;
  size_t at_ = 0;
};

// The labels in the game's own encodings (Russian in Windows-1251).
struct KnownLabel {
  std::string_view text;
  uint32_t language;
};
// Matched byte for byte, case included, so the forms with and without the ampersand are listed
// separately.
constexpr KnownLabel kKnownLabels[] = {
    {"&Play", 0},
    {"Play", 0},
    {"&\xC8\xE3\xF0\xE0", 1},
    {"\xC8\xE3\xF0\xE0", 1},
    {"&\xC8\xE3\xF0\xE0\xF2\xFC", 1},
    {"\xC8\xE3\xF0\xE0\xF2\xFC", 1},
};

}  // namespace

// Each byte is rotated left by its index modulo 5, XORed with an index mask, then increased by the
// low byte of the generator state, modulo 256. With seed 1 the state first becomes 171, so a
// leading 0 byte turns into (0 ^ 18) + 171 = 189.
void descramble_ras_block(uint8_t* bytes, size_t length, uint32_t seed) {
  // A zero state would stay zero forever, hence the 1.
  int32_t s = seed == 0 ? 1 : static_cast<int32_t>(seed);
  for (size_t i = 0; i < length; ++i) {
    const int32_t q = s / 177;
    const int32_t r = s - 177 * q;
    // Equals 171 * s - 30269 * q without overflowing 32 bits. The state may go negative and is
    // kept so; adding the modulus back would change the output bytes.
    s = 171 * r - 2 * q;
    const unsigned k = static_cast<unsigned>(i % 5);
    uint8_t b = bytes[i];
    if (k != 0) b = static_cast<uint8_t>((b << k) | (b >> (8 - k)));
    const auto mask = static_cast<uint8_t>((6 * i + 18) % 256);
    bytes[i] = static_cast<uint8_t>((b ^ mask) + static_cast<uint8_t>(static_cast<uint32_t>(s) & 0xFF));
  }
}

uint32_t crc32(const uint8_t* bytes, size_t length) {
  static constexpr std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return table;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  // Empty input leaves the initial value, so the result is 0.
  for (size_t i = 0; i < length; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// For example, "\DATA\" loses its first backslash and then equals "data/", while "data" without
// the final slash fails on length.
bool archive_name_equals(const uint8_t* name, size_t length, std::string_view expected) {
  if (length > 0 && (name[0] == '/' || name[0] == '\\')) {
    ++name;
    --length;
  }
  if (length != expected.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = name[i];
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    if (c != static_cast<uint8_t>(expected[i])) return false;
  }
  return true;
}

PlayLabel parse_dialog_texts(const uint8_t* text, size_t length) {
  TextCursor cursor(text, length);
  for (const std::string_view token :
       {"[DialogTexts]", "{", "[MainDialog]", "{", "[PlayButton]", "String", "=", "\""}) {
    if (!cursor.expect(token)) return {};
  }
  std::string_view label;
  if (!cursor.quoted(label) || label.size() > kLongestLabel) return {};
  // The search for a second section is a raw one, so a mention inside a comment also rejects the
  // text.
  if (!cursor.expect(";") || cursor.rest_contains("[PlayButton]")) return {};
  for (const KnownLabel& known : kKnownLabels)
    if (label == known.text) return {true, known.language};
  return {};
}

// A loose file that exists settles the result, even when it can't be opened or its label doesn't
// match.
GameLanguageDetection detect_game_language(GameTextFiles& files) {
  GameLanguageDetection detection;
  try {
    std::unique_ptr<GameTextFile> file;
    switch (files.open(kTextSourceLooseFile, file)) {
      case GameTextFiles::Opened::Ok: {
        detection.content_source = kTextSourceLooseFile;
        BudgetedFile loose(*file, detection);
        read_text(loose, 0, loose.size(), detection);
        return detection;
      }
      case GameTextFiles::Opened::Failed:
        detection.content_source = kTextSourceLooseFile;
        detection.status = kTextUnreadable;
        return detection;
      case GameTextFiles::Opened::Missing:
        break;
    }
    for (const GameTextSource source : {kTextSourceEnglishArchive, kTextSourceDataArchive}) {
      detection.content_source = source;
      file.reset();
      switch (files.open(source, file)) {
        case GameTextFiles::Opened::Ok:
          read_archive(*file, detection);
          break;
        case GameTextFiles::Opened::Failed:
          detection.status = kTextUnreadable;
          break;
        case GameTextFiles::Opened::Missing:
          detection.status = kTextNothingToRead;
          break;
      }
      // An archive without the member costs two reads and one with it three, so both together stay
      // within the five allowed.
      if (detection.status != kTextNothingToRead) break;
    }
  } catch (const std::exception&) {
    // Drops partial results and counters, for instance when allocating the tables fails.
    detection = GameLanguageDetection{};
    detection.status = kTextUnreadable;
  }
  return detection;
}

}  // namespace vorla::launcher
