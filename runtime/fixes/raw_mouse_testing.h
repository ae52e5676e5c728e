#pragma once
// Test seams of the raw mouse. Compiled into test builds only.

#include <cstdint>

#include "runtime/fixes/raw_mouse.h"

namespace vorla::fixes {

// Unread, unverified and detached: a subclass, our mouse registration and
// our cursor clip in place are removed; counters at zero.
void forget_raw_mouse_for_testing();

// The clocks (64-bit tick count, message time) and the read of a raw input
// packet: `raw_input_data` fills at most `*size` bytes of `buffer` with the
// packet of `handle` as the system's raw input read would and answers the
// bytes written, or UINT32_MAX with the thread's last error set. The comic
// update routine stands in for the i686 code verification found. A null
// entry uses the system or what was found.
struct RawMouseSeams {
  uint64_t (*tick)();
  uint32_t (*message_time)();
  uint32_t (*raw_input_data)(void* handle, void* buffer, uint32_t* size);
  GameModeUpdate comic_update;
};
void set_raw_mouse_seams_for_testing(const RawMouseSeams& seams);

}  // namespace vorla::fixes
