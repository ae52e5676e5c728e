#pragma once
// A record made where the storage still held other bytes, as a reused stack
// slot does: the record is made in place, so any byte its initialisation
// does not write keeps the storage's pattern. Two records made alike over
// different patterns hold the same bytes exactly when every byte is written.

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace vorla::testing {

template <typename T>
class MadeOver {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  // Default-initialised in place, as a local `T record;` is.
  explicit MadeOver(unsigned char pattern) : record_(::new (fill(pattern)) T) {}
  MadeOver(const MadeOver&) = delete;
  MadeOver& operator=(const MadeOver&) = delete;

  T& operator*() { return *record_; }
  T* operator->() { return record_; }

 private:
  // Volatile stores: the record's lifetime begins right after them, so a
  // compiler may drop plain stores as never read.
  void* fill(unsigned char pattern) {
    volatile unsigned char* bytes = storage_;
    for (std::size_t i = 0; i < sizeof(storage_); ++i) bytes[i] = pattern;
    return storage_;
  }

  alignas(T) unsigned char storage_[sizeof(T)];
  T* record_;
};

// Every byte of a record, written or not.
template <typename T>
std::vector<unsigned char> bytes_of(const T& record) {
  std::vector<unsigned char> bytes(sizeof(T));
  std::memcpy(bytes.data(), &record, sizeof(T));
  return bytes;
}

}  // namespace vorla::testing
