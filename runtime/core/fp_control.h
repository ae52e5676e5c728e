#pragma once
// The x87 and SSE floating-point control of the calling thread: a guard that
// saves and restores it, and the set-up Direct3D 8 gives a device's thread.

#include <cstdint>

namespace vorla {

// Saves the caller's x87 control word and SSE control/status register and
// restores both when the scope ends: code reached from the startup export
// (drivers, the launcher) may change them, and the game's own floating-point
// set-up must not notice.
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

// The x87 control word a device created without D3DCREATE_FPU_PRESERVE
// leaves its thread with: single precision, round to nearest, every
// exception masked; the other bits as they were. Programs rely on it, since
// Direct3D 8 always did it for them.
constexpr uint16_t direct3d_x87_control(uint16_t control) {
  return static_cast<uint16_t>((control & ~0x0F3Fu) | 0x003Fu);
}

inline void apply_direct3d_x87_control() {
  uint16_t control = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(control));
  control = direct3d_x87_control(control);
  __asm__ __volatile__("fldcw %0" : : "m"(control));
}

}  // namespace vorla
