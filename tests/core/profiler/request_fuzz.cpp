// Request files come from outside the process: any bytes must read as a
// number without reading past the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/core/profiler/profiler_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int64_t seconds = vorla::parse_profiler_request(text);
  // Whatever comes out, text without a single digit reads as 0.
  if (text.find_first_of("0123456789") == std::string_view::npos && seconds != 0) std::abort();
  return 0;
}
