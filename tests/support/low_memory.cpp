#include "tests/support/low_memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace vorla::testing {
namespace {

// Inside the sanitisers' low application range on x86-64 Linux as well.
constexpr uintptr_t kHighest = 0x7FF00000;
constexpr uintptr_t kLowest = 0x01000000;
constexpr uintptr_t kStep = 0x100000;

// Memory at exactly `at`, or null when that place is taken.
void* reserve_at(uintptr_t at, size_t size) {
  auto* wanted = reinterpret_cast<void*>(at);
#if defined(_WIN32)
  return VirtualAlloc(wanted, size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
#else
  void* memory = mmap(wanted, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  if (memory != wanted) {  // a kernel that only takes the hint
    munmap(memory, size);
    return nullptr;
  }
  return memory;
#endif
}

void release(void* memory, size_t size) {
#if defined(_WIN32)
  (void)size;
  VirtualFree(memory, 0, MEM_RELEASE);
#else
  munmap(memory, size);
#endif
}

}  // namespace

LowMemory::LowMemory(size_t size) {
  for (uintptr_t at = kHighest; at >= kLowest && size > 0; at -= kStep) {
    if (void* memory = reserve_at(at, size)) {
      data_ = static_cast<uint8_t*>(memory);
      size_ = size;
      return;
    }
  }
}

LowMemory::~LowMemory() {
  if (data_) release(data_, size_);
}

}  // namespace vorla::testing
