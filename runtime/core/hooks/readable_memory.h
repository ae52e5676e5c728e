#pragma once
// Guarded reads of memory the runtime does not own (the game's strings and
// code). The compiler offers no structured exception guard, so readability
// is asked of the memory manager before each read.

#include <cstddef>

namespace vorla {

// How many bytes from `address` on are committed and readable in one run of
// pages with the same protection; 0 when the first byte is not readable.
size_t readable_bytes_at(const void* address);

// Whether all `length` bytes at `address` are committed and readable.
bool memory_is_readable(const void* address, size_t length);

}  // namespace vorla
