#pragma once
// One queued trace record and the JSON line it becomes. Free of platform
// types: the line format is plain text work, tested and fuzzed everywhere.

#include <cstddef>
#include <cstdint>

namespace vorla {

struct TraceRecord {
  static constexpr size_t kKindCapacity = 24;
  static constexpr size_t kTextCapacity = 1024;

  uint64_t seq;
  uint64_t qpc;
  uint64_t frame;
  uint32_t thread;
  uint8_t truncated;
  char kind[kKindCapacity];  // NUL-terminated
  char text[kTextCapacity];  // NUL-terminated
};

// Room for the longest line: the prefix plus kind and text escaped at six
// bytes per byte.
constexpr size_t kTraceLineCapacity = 6800;
static_assert(kTraceLineCapacity > 256 + 6 * (TraceRecord::kKindCapacity - 1) +
                                       6 * (TraceRecord::kTextCapacity - 1));

// Room for the line that ends a capture at its size cap.
constexpr size_t kCaptureStoppedLineCapacity = 512;

// Byte escaping of kind and text: quote and backslash get a backslash, bytes
// 0x20 to 0x7E stay, every other byte becomes \u00 and two lower-case hex
// digits. `out` needs six bytes per input byte; returns the bytes written.
size_t escape_trace_bytes(const char* bytes, size_t count, char* out);

// The record's line with its line feed, `dropped` being the session's count
// now. Returns its length, or 0 when it did not fit `capacity`.
size_t format_trace_line(const TraceRecord& record, uint64_t dropped, char* out,
                         size_t capacity);

// The last line of a capture that reached its size cap, naming the first
// record that did not fit. Returns its length, or 0 when it did not fit.
size_t format_capture_stopped_line(const TraceRecord& first_unwritten, uint64_t dropped,
                                   char* out, size_t capacity);

}  // namespace vorla
