#pragma once
// All-or-nothing code patches: every site's current bytes are checked before
// anything is touched, and a failure part-way leaves the module as it was.

#include <cstddef>
#include <cstdint>

namespace vorla {

struct PatchSite {
  static constexpr uint32_t kMaxLength = 16;

  void* address;
  uint8_t expected[kMaxLength];
  uint8_t replacement[kMaxLength];
  uint32_t length;            // 1 to kMaxLength; only that many bytes of each array count
  uint32_t saved_protection;  // filled by the transaction
};

// The memory services a transaction uses; the fixes reach the same ones
// for their own code memory.
struct PatchMemoryServices {
  // Like VirtualProtect and FlushInstructionCache of the current process;
  // a failure leaves its reason in the thread's last error.
  bool (*protect)(void* address, size_t length, uint32_t protection, uint32_t* previous);
  bool (*flush_instruction_cache)(const void* address, size_t length);
};

// The system's own services.
const PatchMemoryServices& system_patch_memory_services();

// Writes every site, in the caller's order, or none. Refusals log one ERROR
// line under `label`. A failure to restore a page's protection or flush the
// instruction cache afterwards is logged but does not undo the patch.
bool apply_patch_transaction(PatchSite* sites, size_t count, const char* label);

}  // namespace vorla
