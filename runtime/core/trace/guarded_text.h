#pragma once
// Copies of strings that live in memory the runtime does not own (the game's
// script names and messages): an unreadable source never faults the caller.

#include <cstddef>

namespace vorla {

// Copies at most capacity - 1 bytes and a terminating NUL (capacity must be
// at least 1). Returns true when the source had more bytes, or when it could
// not be read: then the destination holds "<unreadable>" (cut to fit). A
// null source copies as the empty string.
bool copy_text_guarded(char* destination, size_t capacity, const char* source);

}  // namespace vorla
