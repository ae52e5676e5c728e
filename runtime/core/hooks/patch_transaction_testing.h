#pragma once
// Test seam: the two memory services of the patch transaction, so that tests
// can watch every protection change and cache flush, and fail one on purpose.
// Compiled into test builds only.

#include <cstddef>
#include <cstdint>

namespace vorla {

struct PatchMemoryServices {
  // Like VirtualProtect and FlushInstructionCache of the current process;
  // a failure leaves its reason in the thread's last error.
  bool (*protect)(void* address, size_t length, uint32_t protection, uint32_t* previous);
  bool (*flush_instruction_cache)(const void* address, size_t length);
};

// The system's own services, for fakes that pass calls through.
const PatchMemoryServices& system_patch_memory_services();

// Null restores the system's services.
void set_patch_memory_services_for_testing(const PatchMemoryServices* services);

}  // namespace vorla
