#pragma once
// Finds where a loaded module's import table holds a given function, so that
// one module's calls of it can be redirected without touching anyone else's.
// Reads the mapped image directly and calls nothing of the system, so it is
// safe under the loader lock; free of Windows headers.

#include <cstdint>

namespace vorla::bootstrap {

// The address of the unique import slot of the image mapped at `base` that
// holds `target`; null when there is none, when more than one slot holds it,
// or when the headers or the import directory do not describe a sane image.
// Slots are 4 bytes wide in a PE32 image and 8 in a PE32+ image.
void* find_import_slot(const void* base, uintptr_t target);

}  // namespace vorla::bootstrap
