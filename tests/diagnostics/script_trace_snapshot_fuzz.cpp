// Arbitrary game memory under the snapshot walk and the game-string reader:
// no crash, leak or undefined behaviour, every record text bounded, and
// every walk ends. The input is the memory itself: an address is an offset
// into it, so the fuzzer can build trees, strings and timer maps.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/diagnostics/script_trace_snapshot.h"

namespace {

using namespace vorla;

class InputMemory final : public GameMemory {
 public:
  InputMemory(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool read(uintptr_t address, void* out, size_t size) const override {
    // Address 0 stays null, as in the game.
    if (address == 0 || address > size_ || size > size_ - address) return false;
    std::memcpy(out, data_ + address, size);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

class HolderNames final : public ScriptObjectNames {
 public:
  bool name_string(uintptr_t holder, uintptr_t& text) const override {
    text = holder;
    return true;
  }
};

class BoundedRecords final : public ScriptRecordSink {
 public:
  void record(const char* kind, const char* text) override {
    if (kind == nullptr || std::strlen(text) >= kTimerTextCapacity) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  uint64_t now = 0;
  std::memcpy(&now, data, sizeof now);
  now &= 0xFFFFFFFFFFull;  // keep now + interval from wrapping
  const InputMemory memory(data, size);
  const HolderNames names;
  BoundedRecords records;
  static FsmStateCache cache;
  cache.clear();
  FsmSnapshotWalk walk(memory, names, records, cache);
  walk.walk(8, now, 100);
  walk.walk(8, now + 100, 100);

  char text[kStateNameCapacity];
  read_game_string(memory, 8, text, sizeof text);
  if (std::strlen(text) >= sizeof text) std::abort();
  return 0;
}
