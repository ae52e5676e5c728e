// The dialog-texts reader on arbitrary bytes: the first byte chooses the
// source the rest stands for (the loose file, the English archive or the
// data archive, the other sources missing); whatever the bytes say, the
// reader stays inside them and within its budget. With bit 2 of the first
// byte set, the rest is an archive written in the clear: its checksums are
// filled in and its header and tables scrambled as the game writes them, so
// that the fuzzer spends its time on the tables and the text rather than on
// the checksums that guard them.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/launcher/language/dialog_texts.h"
#include "tests/launcher/language/ras_archive_writer.h"

namespace {

using vorla::launcher::GameTextFile;
using vorla::launcher::GameTextFiles;
using vorla::launcher::GameTextSource;

constexpr size_t kHeaderSize = 44;
constexpr uint8_t kSealed = 0x04;

class Bytes final : public GameTextFile {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  bool read(uint64_t offset, void* out, size_t length, size_t& read) override {
    if (offset > data_.size()) std::abort();  // the reader asked past the file
    read = std::min<size_t>(length, data_.size() - offset);
    std::memcpy(out, data_.data() + offset, read);
    return true;
  }

 private:
  std::string data_;
};

struct OneSource final : GameTextFiles {
  GameTextSource source;
  std::string data;
  Opened open(GameTextSource wanted, std::unique_ptr<GameTextFile>& file) override {
    if (wanted != source) return Opened::Missing;
    file = std::make_unique<Bytes>(data);
    return Opened::Ok;
  }
};

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

void put_u32(std::string& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }

void scramble_in_place(std::string& bytes, size_t at, size_t length, uint32_t seed) {
  const std::vector<uint8_t> scrambled =
      vorla::launcher::testing::scramble(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + length), seed);
  std::copy(scrambled.begin(), scrambled.end(), bytes.begin() + at);
}

// The clear archive with its three checksums and the game's scrambling; the
// tables end where the header says, or at the end of the bytes.
std::string sealed(std::string archive) {
  if (archive.size() < kHeaderSize) return archive;
  const uint32_t seed = u32_at(archive, 4);
  const size_t files = std::min<size_t>(u32_at(archive, 16), archive.size() - kHeaderSize);
  const size_t directories = std::min<size_t>(u32_at(archive, 20), archive.size() - kHeaderSize - files);
  const auto* bytes = reinterpret_cast<const uint8_t*>(archive.data());
  put_u32(archive, 32, vorla::launcher::crc32(bytes + kHeaderSize, files));
  put_u32(archive, 36, vorla::launcher::crc32(bytes + kHeaderSize + files, directories));
  put_u32(archive, 28, 0);
  put_u32(archive, 28, vorla::launcher::crc32(bytes, kHeaderSize));
  scramble_in_place(archive, 8, kHeaderSize - 8, seed);
  scramble_in_place(archive, kHeaderSize, files, seed);
  scramble_in_place(archive, kHeaderSize + files, directories, seed);
  return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  OneSource files;
  files.source = static_cast<GameTextSource>(1 + (data[0] & 3) % 3);
  files.data.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & kSealed) != 0) files.data = sealed(std::move(files.data));
  const auto detection = vorla::launcher::detect_game_language(files);
  if (detection.reads > vorla::launcher::kGameTextMostReads ||
      detection.bytes_read > vorla::launcher::kGameTextReadBudget)
    std::abort();
  vorla::launcher::parse_dialog_texts(data + 1, size - 1);
  return 0;
}
