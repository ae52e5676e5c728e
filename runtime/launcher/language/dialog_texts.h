#pragma once
// Which language the installed game speaks, read from the label of the Play
// button in the game's own dialog texts ("dialogtexts.txt", loose in the
// game's data folder or inside one of its RAS archives). The reader is
// bounded: at most 512 KiB in at most five reads over every source, so that a
// large or hostile archive costs little at start-up. Free of platform headers:
// the files come through GameTextFiles, so that it is fuzzed and sanitised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vorla::launcher {

enum GameTextSource : uint32_t {
  kTextSourceNone = 0,
  kTextSourceLooseFile = 1,
  kTextSourceEnglishArchive = 2,
  kTextSourceDataArchive = 3,
};

enum GameTextStatus : uint32_t {
  kTextClassified = 0,   // the Play label was read and classified
  kTextNothingToRead = 1,
  kTextNotMatched = 2,   // read, but the grammar or the label did not match
  kTextInvalid = 3,      // an invalid archive, or an empty member
  kTextPacked = 4,       // a packed member or packed text
  kTextUnreadable = 5,   // an open or read failed, or the budget ran out
};

struct GameLanguageDetection {
  uint32_t language = 0;  // 0 English, 1 Russian; meaningful when found
  uint8_t found = 0;
  uint32_t content_source = kTextSourceNone;
  uint32_t status = kTextNothingToRead;
  uint64_t bytes_read = 0;
  uint64_t member_offset = 0;
  uint32_t reads = 0;
};

inline constexpr uint64_t kGameTextReadBudget = 512 * 1024;
inline constexpr uint32_t kGameTextMostReads = 5;

// One opened file of the game.
class GameTextFile {
 public:
  virtual ~GameTextFile() = default;
  virtual uint64_t size() const = 0;
  // Reads up to `length` bytes at `offset`; returns how many were read, or
  // nothing on failure.
  virtual bool read(uint64_t offset, void* out, size_t length, size_t& read) = 0;
};

// The game folder's three sources of the dialog texts.
class GameTextFiles {
 public:
  enum class Opened { Ok, Missing, Failed };
  virtual ~GameTextFiles() = default;
  virtual Opened open(GameTextSource source, std::unique_ptr<GameTextFile>& file) = 0;
};

// Tries the loose file, then the English archive, then (only when the
// English one had nothing to read) the data archive.
GameLanguageDetection detect_game_language(GameTextFiles& files);

// The archive's descrambling, in place.
void descramble_ras_block(uint8_t* bytes, size_t length, uint32_t seed);

// IEEE 802.3 CRC-32 (reflected 0xEDB88320, initial all ones, final complement).
uint32_t crc32(const uint8_t* bytes, size_t length);

// An archive name against a lower-case expected name: one leading slash or
// backslash ignored, backslash read as slash, A to Z read as lower case.
bool archive_name_equals(const uint8_t* name, size_t length, std::string_view expected);

struct PlayLabel {
  bool found = false;
  uint32_t language = 0;
};

// The Play button's label from the dialog texts' grammar.
PlayLabel parse_dialog_texts(const uint8_t* text, size_t length);

}  // namespace vorla::launcher
