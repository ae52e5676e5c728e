/*
 * Reads the performance counter and its tick rate, which is fixed at boot and therefore queried
 * once; a failed query gives 0.
 */
#include "runtime/core/qpc.h"

#include <windows.h>

namespace vorla {

uint64_t qpc_now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

uint64_t qpc_frequency() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER value;
    return QueryPerformanceFrequency(&value) ? static_cast<uint64_t>(value.QuadPart) : 0;
  }();
  return frequency;
}

}  // namespace vorla
