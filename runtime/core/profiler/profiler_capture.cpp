/*
 * Moves captured events from a ring to a sink, and handles the small texts around a capture: two
 * JSON descriptions and the number in a request. One drain call skips or writes a single
 * contiguous run and answers whether it advanced, so a caller can repeat it until false. Bytes,
 * the size limit and write failures gather in the progress record passed to each call.
 */
#include "runtime/core/profiler/profiler_capture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace vorla {
namespace {

constexpr uint32_t kMaxBatch = 256;
constexpr uint64_t kEventBytes = sizeof(ProfilerEvent);

const char* boolean_text(bool value) { return value ? "true" : "false"; }

}  // namespace

bool drain_profiler_ring(ProfilerRing& ring, uint32_t target_write_index,
                         ProfilerCaptureProgress& progress, ProfilerCaptureSink& sink) {
  const uint32_t read = ring.read_index.load(std::memory_order_relaxed);
  if (read == target_write_index) return false;
  const uint32_t first = read & ProfilerRing::kMask;
  // The indices are kept unmasked, so the unsigned difference stays right when they wrap around. A
  // run also ends at the end of the array; without that limit, 300 pending events take 256 now and
  // 44 in the next call.
  uint32_t batch = std::min({target_write_index - read, ProfilerRing::kCapacity - first, kMaxBatch});
  const ProfilerEvent* events = &ring.events[first];

  if (events[0].generation != progress.generation) {
    // An event of a producer that saw an older capture: skip up to the first
    // one of this capture.
    uint32_t skipped = 1;
    while (skipped < batch && events[skipped].generation != progress.generation) ++skipped;
    ring.read_index.store(read + skipped, std::memory_order_release);
    return true;
  }

  // Counts whole events: at 56 bytes each, a limit of 1000 with 888 used leaves 112 bytes, so room
  // is 2.
  const uint64_t room =
      progress.bytes >= progress.byte_limit ? 0 : (progress.byte_limit - progress.bytes) / kEventBytes;
  if (room == 0) {
    progress.size_limit = true;
    return false;
  }
  batch = static_cast<uint32_t>(std::min<uint64_t>(batch, room));
  uint32_t count = 1;
  while (count < batch && events[count].generation == progress.generation) ++count;

  const uint64_t wanted = count * kEventBytes;
  const uint64_t written = std::min(sink.write(events, wanted), wanted);
  progress.bytes += written;
  if (written < wanted) progress.io_failed = true;
  // If only 100 of 112 bytes were written, one event counts as consumed, while progress.bytes
  // grows by 100.
  const uint32_t consumed = static_cast<uint32_t>(written / kEventBytes);
  // Stored after the write, because a producer may reuse the slots once it sees the new index.
  ring.read_index.store(read + consumed, std::memory_order_release);
  return consumed > 0;
}

std::string compose_capture_description(const ProfilerCaptureDescription& capture) {
  char line[768];
  const int length = std::snprintf(
      line, sizeof(line),
      "{\"schema\":\"vorla-profile-v1\",\"pid\":%" PRIu32 ",\"qpc_frequency\":%" PRIu64
      ",\"module_mask\":%" PRIu32 ",\"start_qpc\":%" PRIu64 ",\"end_qpc\":%" PRIu64
      ",\"requested_seconds\":%" PRIu32 ",\"event_bytes\":56,\"generation\":%" PRIu32
      ",\"bytes\":%" PRIu64 ",\"dropped\":%" PRIu64
      ",\"size_limit\":%s,\"io_failed\":%s,\"stopped\":%s"
      ",\"gpu_clock\":\"independent; submission batches, not displayed frames\"}\n",
      capture.pid, capture.qpc_frequency, capture.module_mask, capture.start_qpc, capture.end_qpc,
      capture.requested_seconds, capture.generation, capture.bytes, capture.dropped,
      boolean_text(capture.size_limit), boolean_text(capture.io_failed),
      boolean_text(capture.stopped));
  // length is what snprintf wanted, so the text must stay below 768 for this to read inside line;
  // the nine numbers add at most 140 digits.
  return std::string(line, static_cast<size_t>(std::max(length, 0)));
}

std::string compose_session_description(uint32_t pid, uint64_t process_creation_ticks,
                                        std::string_view request_file_name) {
  std::string line = "{\"schema\":\"vorla-profile-session-v1\",\"pid\":";
  line += std::to_string(pid);
  line += ",\"process_creation_ticks\":";
  line += std::to_string(process_creation_ticks);
  line += ",\"request\":\"";
  line += request_file_name;
  line += "\"}\n";
  return line;
}

// Answers 0 both for a written 0 and for text it refuses. Whatever follows the digits is ignored,
// so " 5s" gives 5.
int64_t parse_profiler_request(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    // Tested before multiplying, since signed overflow is undefined. After 922337203685477580 a 7
    // is accepted and gives the maximum, while an 8 turns the whole answer into 0.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace vorla
