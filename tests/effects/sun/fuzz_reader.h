#pragma once
// Takes values and byte runs from a fuzzer's input; short input reads as
// zeros, so every run of the fuzzer reaches the code under test.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorla::testing {

class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T take() {
    T value{};
    const size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }

  // Up to `limit` bytes as an exact-size heap copy, so that the address
  // sanitiser sees any read past its end.
  std::vector<uint8_t> bytes(size_t limit) {
    const size_t n = size_ < limit ? size_ : limit;
    std::vector<uint8_t> out(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace vorla::testing
