#pragma once
// Memory below 4 GiB for tests of code that keeps the game's 32-bit shape:
// fixture images whose addresses are stored in 4-byte words, game objects,
// trampolines. Readable, writable and executable; freed with the object.
// Reserved at an explicit address, searched downwards in 1 MiB steps.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorla::testing {

class LowMemory {
 public:
  explicit LowMemory(size_t size);
  ~LowMemory();
  LowMemory(const LowMemory&) = delete;
  LowMemory& operator=(const LowMemory&) = delete;

  bool ok() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The address as a 4-byte game word (always fits when ok()).
  uint32_t word() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_)); }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Image bytes copied into low memory, where the view's base and every
// address inside fit 4-byte words.
class LowImage {
 public:
  explicit LowImage(const std::vector<uint8_t>& bytes) : memory_(bytes.size()) {
    if (memory_.ok()) std::memcpy(memory_.data(), bytes.data(), bytes.size());
  }
  bool ok() const { return memory_.ok(); }
  uint8_t* base() const { return memory_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(memory_.size()); }
  uintptr_t address_of(uint32_t rva) const { return reinterpret_cast<uintptr_t>(base()) + rva; }

 private:
  LowMemory memory_;
};

}  // namespace vorla::testing
