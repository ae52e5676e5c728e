#pragma once
// The 32-bit address space the exception registration tests lay out: the
// stand-in thread block FS points at, the stack, a stop address the calls
// return to, and the head of the runtime's own exception frames, which the
// thread block holds when the code under test is entered.

#include <cstdint>

namespace vorla::emulated_thread {

inline constexpr uint32_t kThreadBlock = 0x00300000;
inline constexpr uint32_t kStack = 0x00200000;
inline constexpr uint32_t kReturn = 0x00500000;
inline constexpr uint32_t kOuterHead = 0x0012FF70;

}  // namespace vorla::emulated_thread
