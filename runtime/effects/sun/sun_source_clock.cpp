// The recorder's default clock on the runtime's high-resolution counter,
// whose frequency the core reads once per process.

#include "runtime/core/qpc.h"
#include "runtime/effects/sun/sun_source_recorder.h"

namespace vorla::timing {

double sun_source_clock_ms(void*) {
  return sun_clock_ms_from(static_cast<int64_t>(qpc_now()), static_cast<int64_t>(qpc_frequency()));
}

}  // namespace vorla::timing
