/*
 * Builds each JSON line in the caller's buffer: snprintf writes the numeric prefix, then the
 * escaped kind and text are placed directly behind it with fixed pieces between them. The room is
 * checked before any escaping, because the escaper takes no capacity. A result of 0 means there is
 * no usable line, though the buffer may already hold part of one.
 */
#include <cstdio>
#include <cstring>

#include "runtime/core/trace/trace_record.h"

namespace vorla {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// snprintf's result as a length that fits, or 0.
size_t fitted(int written, size_t capacity) {
  // snprintf reports the length it wanted, without the NUL. With a capacity of 512, a result of
  // 511 fits, while 512 means the last character was cut and gives 0.
  if (written < 0 || static_cast<size_t>(written) >= capacity) return 0;
  return static_cast<size_t>(written);
}

}  // namespace

size_t escape_trace_bytes(const char* bytes, size_t count, char* out) {
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) {
    // Where char is signed, byte 0xE9 would be negative and the shift below would index before the
    // digit table.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '"' || byte == '\\') {
      out[length++] = '\\';
      out[length++] = static_cast<char>(byte);
    } else if (byte >= 0x20 && byte <= 0x7E) {
      out[length++] = static_cast<char>(byte);
    } else {
      std::memcpy(out + length, "\\u00", 4);
      out[length + 4] = kHexDigits[byte >> 4];
      out[length + 5] = kHexDigits[byte & 0xF];
      length += 6;
    }
  }
  return length;
}

size_t format_trace_line(const TraceRecord& record, uint64_t dropped, char* out,
                         size_t capacity) {
  size_t length = fitted(
      std::snprintf(out, capacity,
                    "{\"seq\":%llu,\"qpc\":%llu,\"frame\":%llu,\"thread\":%lu,\"dropped\":%llu,"
                    "\"truncated\":%s,\"kind\":\"",
                    static_cast<unsigned long long>(record.seq),
                    static_cast<unsigned long long>(record.qpc),
                    static_cast<unsigned long long>(record.frame),
                    static_cast<unsigned long>(record.thread),
                    static_cast<unsigned long long>(dropped),
                    record.truncated ? "true" : "false"),
      capacity);
  if (length == 0) return 0;

  // Records hold NUL-terminated fields; strnlen keeps a damaged record from
  // running past its field.
  const size_t kind_length = strnlen(record.kind, TraceRecord::kKindCapacity - 1);
  const size_t text_length = strnlen(record.text, TraceRecord::kTextCapacity - 1);

  static constexpr char kSeparator[] = "\",\"text\":\"";
  static constexpr char kEnd[] = "\"}\n";
  // Assumes that every byte needs six, so a line can be refused although its real length would
  // fit. Full fields need 6 * 23 + 6 * 1023 + 10 + 3 = 6289 bytes, which leaves 511 of
  // kTraceLineCapacity for the prefix.
  const size_t worst = length + 6 * kind_length + (sizeof kSeparator - 1) + 6 * text_length +
                       (sizeof kEnd - 1);
  if (worst > capacity) return 0;
  length += escape_trace_bytes(record.kind, kind_length, out + length);
  std::memcpy(out + length, kSeparator, sizeof kSeparator - 1);
  length += sizeof kSeparator - 1;
  length += escape_trace_bytes(record.text, text_length, out + length);
  // No NUL follows the line feed; the returned length is the only end mark.
  std::memcpy(out + length, kEnd, sizeof kEnd - 1);
  length += sizeof kEnd - 1;
  return length;
}

size_t format_capture_stopped_line(const TraceRecord& first_unwritten, uint64_t dropped,
                                   char* out, size_t capacity) {
  return fitted(
      std::snprintf(out, capacity,
                    "{\"seq\":%llu,\"qpc\":%llu,\"frame\":%llu,\"thread\":%lu,\"dropped\":%llu,"
                    "\"truncated\":false,\"kind\":\"capture_stopped\","
                    "\"text\":\"file_size_limit; remaining events not captured\"}\n",
                    static_cast<unsigned long long>(first_unwritten.seq),
                    static_cast<unsigned long long>(first_unwritten.qpc),
                    static_cast<unsigned long long>(first_unwritten.frame),
                    static_cast<unsigned long>(first_unwritten.thread),
                    static_cast<unsigned long long>(dropped)),
      capacity);
}

}  // namespace vorla
