#pragma once
// What the game-window hooks report to the runtime: the 36-byte status record
// behind VorlaGetBootstrapStatus. Offered by the library
// vorla_bootstrap_window_hooks; free of Windows types so any unit can include it.

#include <cstddef>
#include <cstdint>

namespace vorla::bootstrap {

// Caller-allocated, crosses the DLL boundary: every field is 32-bit
// little-endian at a fixed offset.
struct BootstrapStatus {
  uint32_t size;             // 36 on input and output
  uint32_t version;          // 1
  uint32_t hooks_installed;  // 0 or 1
  uint32_t error;            // hook error when non-zero, else the game window error
  uint32_t class_atom;       // atom of the game's window class, 0 before registration
  uint32_t game_window;      // HWND of the game window (handles fit in 32 bits), 0 before creation
  int32_t awareness;         // DPI_AWARENESS of the game window, -1 when unknown
  uint32_t dpi;              // DPI of the game window, 0 when unknown
  uint32_t context_applied;  // 1 when the creation ran per-monitor aware (v2)
};
static_assert(sizeof(BootstrapStatus) == 36);
static_assert(offsetof(BootstrapStatus, awareness) == 24);
static_assert(offsetof(BootstrapStatus, context_applied) == 32);

inline constexpr uint32_t kBootstrapStatusSize = 36;
inline constexpr uint32_t kBootstrapStatusVersion = 1;

// Writes all nine fields, size and version included, in field order; each
// state word is read once, atomically, so any thread may call it (the record
// is not a consistent snapshot across fields). The caller refuses a null
// record or a size other than kBootstrapStatusSize before calling.
void fill_bootstrap_status(BootstrapStatus& status);

}  // namespace vorla::bootstrap
