#pragma once
// The emulated CPU's stand-in of the system for the fault guard's i686
// code (system_i686.cpp), as its test reads and drives it.

#include <cstdint>

inline constexpr uint32_t kSystemTlsSlots = 4;

// The faulting thread's control registers, as the fault left them and as
// the handler wants the thread resumed.
struct SystemResume {
  uint32_t eip;
  uint32_t esp;
  uint32_t ebp;
};

#if defined(__i386__)
// Offers a fault of `code` at `thread` to the registered vectored handler
// and answers its verdict (-1: continue execution at `thread` as updated).
extern "C" long offer_fault(unsigned long code, SystemResume* thread);
#endif
