#pragma once
// Saves the caller's x87 control word and SSE control/status register and
// restores both when the scope ends: code reached from the startup export
// (drivers, the launcher) may change them, and the game's own floating-point
// set-up must not notice.

#include <cstdint>

namespace vorla {

class FloatingPointControlGuard {
 public:
  FloatingPointControlGuard() {
    __asm__ __volatile__("fnstcw %0" : "=m"(x87_control_));
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr_));
  }
  ~FloatingPointControlGuard() {
    __asm__ __volatile__("fldcw %0" : : "m"(x87_control_));
    __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr_));
  }
  FloatingPointControlGuard(const FloatingPointControlGuard&) = delete;
  FloatingPointControlGuard& operator=(const FloatingPointControlGuard&) = delete;

 private:
  uint16_t x87_control_ = 0;
  uint32_t mxcsr_ = 0;
};

}  // namespace vorla
