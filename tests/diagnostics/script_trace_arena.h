#pragma once
// Game memory for the portable tests: blocks of bytes that the reader may
// read, every other address unreadable.

#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runtime/diagnostics/script_trace_rules.h"

namespace vorla::testing {

class ByteArena final : public GameMemory {
 public:
  uint8_t* block(size_t size) {
    blocks_.emplace_back(size, uint8_t{0});
    uint8_t* start = blocks_.back().data();
    by_address_[reinterpret_cast<uintptr_t>(start)] = size;
    return start;
  }

  bool read(uintptr_t address, void* out, size_t size) const override {
    auto after = by_address_.upper_bound(address);
    if (after == by_address_.begin()) return false;
    const auto& [start, length] = *std::prev(after);
    if (address - start > length || size > length - (address - start)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
  }

  template <typename T>
  static void put(uint8_t* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
  }

  // A game string: inline while short, else pointing to a block of text.
  void put_string(uint8_t* at, const std::string& text) {
    const auto size = static_cast<uint32_t>(text.size());
    if (text.size() < 16) {
      std::memcpy(at + 4, text.data(), text.size());
      put<uint32_t>(at + 24, 15);
    } else {
      uint8_t* kept = block(text.size() + 1);
      std::memcpy(kept, text.data(), text.size());
      put(at + 4, kept);
      put<uint32_t>(at + 24, size);
    }
    put<uint32_t>(at + 20, size);
  }

 private:
  std::deque<std::vector<uint8_t>> blocks_;
  std::map<uintptr_t, size_t> by_address_;  // block start -> size
};

}  // namespace vorla::testing
