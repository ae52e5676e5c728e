#include "runtime/core/trace/guarded_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/core/hooks/readable_memory.h"

namespace vorla {
namespace {

// Reads stop at page ends, so a string that ends just before an unreadable
// page still copies.
constexpr uintptr_t kPage = 4096;

bool unreadable(char* destination, size_t capacity) {
  static constexpr char kUnreadable[] = "<unreadable>";
  const size_t length = std::min(sizeof kUnreadable - 1, capacity - 1);
  std::memcpy(destination, kUnreadable, length);
  destination[length] = '\0';
  return true;
}

}  // namespace

bool copy_text_guarded(char* destination, size_t capacity, const char* source) {
  if (capacity == 0) return false;
  if (!source) {
    destination[0] = '\0';
    return false;
  }
  size_t copied = 0;
  auto at = reinterpret_cast<uintptr_t>(source);
  for (;;) {
    // The copy lands in the destination directly; what is past the NUL is
    // overwritten by it below.
    const size_t room = capacity - 1 - copied;
    const size_t chunk = std::min<uintptr_t>(kPage - at % kPage, room == 0 ? 1 : room);
    char scratch[1];
    char* into = room == 0 ? scratch : destination + copied;
    if (!read_memory(reinterpret_cast<const void*>(at), into, chunk))
      return unreadable(destination, capacity);
    const void* end = std::memchr(into, '\0', chunk);
    if (end != nullptr) {
      if (room == 0) destination[copied] = '\0';
      return false;
    }
    if (room == 0) {
      destination[copied] = '\0';
      return true;
    }
    copied += chunk;
    at += chunk;
  }
}

}  // namespace vorla
