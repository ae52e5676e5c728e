#include "runtime/core/trace/guarded_text.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/hooks/readable_memory.h"

namespace vorla {

bool copy_text_guarded(char* destination, size_t capacity, const char* source) {
  if (capacity == 0) return false;
  if (!source) {
    destination[0] = '\0';
    return false;
  }
  size_t copied = 0;
  const char* at = source;
  for (;;) {
    // Readability is asked per run of pages, so a string that ends just
    // before an unreadable page still copies.
    const size_t run = readable_bytes_at(at);
    if (run == 0) {
      static constexpr char kUnreadable[] = "<unreadable>";
      const size_t length = std::min(sizeof kUnreadable - 1, capacity - 1);
      std::memcpy(destination, kUnreadable, length);
      destination[length] = '\0';
      return true;
    }
    for (size_t i = 0; i < run; ++i) {
      const char byte = at[i];
      if (byte == '\0') {
        destination[copied] = '\0';
        return false;
      }
      if (copied == capacity - 1) {
        destination[copied] = '\0';
        return true;
      }
      destination[copied++] = byte;
    }
    at += run;
  }
}

}  // namespace vorla
