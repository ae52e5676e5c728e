#pragma once
// Guarded reads of memory the runtime does not own (the game's strings,
// objects and code). Asking the memory manager first and then reading is no
// guard: another game thread can free the page in between. These reads go
// through the system's copy from process memory, which fails instead of
// faulting; only committed, readable pages count as readable.

#include <cstddef>
#include <optional>

#include "runtime/core/hooks/pe_headers.h"

namespace vorla {

// Copies `length` bytes from `address` in this process to `out`. False when
// any of them cannot be read; `out` then holds an unspecified prefix.
bool read_memory(const void* address, void* out, size_t length);

// Copies bytes from `address` on to `out` until `length` bytes are copied or
// a byte cannot be read; returns how many were copied.
size_t read_memory_prefix(const void* address, void* out, size_t length);

// The headers of the module mapped at `base` in this process, read through
// guarded reads.
std::optional<PeHeaders> read_module_headers(const void* base);

// Reads one value of a trivially copyable type; game fields need not be
// aligned.
template <typename T>
bool read_value(const void* address, T& out) {
  return read_memory(address, &out, sizeof out);
}

}  // namespace vorla
