#pragma once
// What a capture writes: events drained from the rings into events.bin, the
// one-line JSON descriptions of the capture and of the session, and the
// reading of an outside tool's request.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/core/profiler/profiler_ring.h"

namespace vorla {

// events.bin never grows past this many bytes (whole events only).
inline constexpr uint64_t kProfilerCaptureByteLimit = 33554432;

// Where drained events go; answers the number of bytes it took.
class ProfilerCaptureSink {
 public:
  virtual ~ProfilerCaptureSink() = default;
  virtual uint64_t write(const void* data, uint64_t bytes) = 0;
};

struct ProfilerCaptureProgress {
  uint32_t generation = 0;  // events of other generations are skipped
  uint64_t bytes = 0;
  uint64_t byte_limit = kProfilerCaptureByteLimit;
  bool size_limit = false;
  bool io_failed = false;
};

// Consumes at most one batch (256 events, never across the end of the
// array) of `ring` up to `target_write_index`: stale events are skipped, the
// leading events of the capture's generation are written in one call.
// Answers whether anything was consumed.
bool drain_profiler_ring(ProfilerRing& ring, uint32_t target_write_index,
                         ProfilerCaptureProgress& progress, ProfilerCaptureSink& sink);

struct ProfilerCaptureDescription {
  uint32_t pid = 0;
  uint64_t qpc_frequency = 0;
  uint32_t module_mask = 0;
  uint64_t start_qpc = 0;
  uint64_t end_qpc = 0;
  uint32_t requested_seconds = 0;
  uint32_t generation = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
  bool size_limit = false;
  bool io_failed = false;
  bool stopped = false;
};

// The line of capture.json, ending with a line feed.
std::string compose_capture_description(const ProfilerCaptureDescription& capture);

// The line of the session file, ending with a line feed. `request_file_name`
// is made by the profiler itself (ASCII, nothing to escape).
std::string compose_session_description(uint32_t pid, uint64_t process_creation_ticks,
                                        std::string_view request_file_name);

// The number a request file holds: leading white space skipped, an optional
// sign, decimal digits; text after them is ignored. No number, or one that
// does not fit, reads as 0.
int64_t parse_profiler_request(std::string_view text);

// Requests for 1 to 30 seconds are honoured.
inline constexpr int64_t kProfilerMinCaptureSeconds = 1;
inline constexpr int64_t kProfilerMaxCaptureSeconds = 30;

}  // namespace vorla
