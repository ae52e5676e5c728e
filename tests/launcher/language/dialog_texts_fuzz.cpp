// The dialog-texts reader on arbitrary bytes: the first byte chooses the
// source the rest stands for (the loose file, the English archive or the
// data archive, the other sources missing); whatever the bytes say, the
// reader stays inside them and within its budget.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/launcher/language/dialog_texts.h"

namespace {

using vorla::launcher::GameTextFile;
using vorla::launcher::GameTextFiles;
using vorla::launcher::GameTextSource;

class Bytes final : public GameTextFile {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data, data + size) {}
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
  const uint8_t* data;
  size_t size;
  Opened open(GameTextSource wanted, std::unique_ptr<GameTextFile>& file) override {
    if (wanted != source) return Opened::Missing;
    file = std::make_unique<Bytes>(data, size);
    return Opened::Ok;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  OneSource files;
  files.source = static_cast<GameTextSource>(1 + data[0] % 3);
  files.data = data + 1;
  files.size = size - 1;
  const auto detection = vorla::launcher::detect_game_language(files);
  if (detection.reads > vorla::launcher::kGameTextMostReads ||
      detection.bytes_read > vorla::launcher::kGameTextReadBudget)
    std::abort();
  vorla::launcher::parse_dialog_texts(data + 1, size - 1);
  return 0;
}
