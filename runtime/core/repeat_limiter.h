#pragma once
// Suppresses a message that was written less than a window ago, and reports
// how many repeats were swallowed when the message is next written.

#include <cstdint>

namespace vorla {

class RepeatLimiter {
 public:
  static constexpr uint32_t kEntries = 128;
  static constexpr uint32_t kMessageBytes = 2048;
  static constexpr uint32_t kCategoryBytes = 256;

  struct Decision {
    bool write;
    uint64_t suppressed;  // repeats swallowed since the last written one
  };

  // `now` and `window` are milliseconds; `force` writes every repeat.
  Decision lookup(const char* message, uint64_t now, bool force, uint64_t window,
                  const char* category);

  uint64_t evictions() const { return evictions_; }

 private:
  struct Entry {
    char message[kMessageBytes];
    char category[kCategoryBytes];
    uint64_t last_written;
    uint64_t last_use;
    uint64_t suppressed;
  };

  Entry entries_[kEntries];
  uint32_t in_use_ = 0;
  uint64_t serial_ = 0;
  uint64_t evictions_ = 0;
};

}  // namespace vorla
