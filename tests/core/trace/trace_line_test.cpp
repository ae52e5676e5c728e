// The trace line format: byte escaping, the exact line, the worst case and
// the capture_stopped line.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/trace/trace_record.h"

namespace vorla {
namespace {

// The record starts out all zero and strncpy stops one byte short of each array, so both fields
// stay terminated whatever the length of the input. The fixed numbers reappear in the expected
// lines below.
TraceRecord record_of(const char* kind, const char* text) {
  TraceRecord record{};
  record.seq = 5;
  record.qpc = 77;
  record.frame = 3;
  record.thread = 42;
  std::strncpy(record.kind, kind, sizeof record.kind - 1);
  std::strncpy(record.text, text, sizeof record.text - 1);
  return record;
}

std::string escaped(const std::string& bytes) {
  std::string out(bytes.size() * 6, '\0');
  out.resize(escape_trace_bytes(bytes.data(), bytes.size(), out.data()));
  return out;
}

TEST(TraceLine, EscapesBytesNotCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain text ~ ok", "plain text ~ ok"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\t", "\\u0009"},
      {"\n\r", "\\u000a\\u000d"},
      {"\x1f\x20\x7e\x7f", "\\u001f ~\\u007f"},
      {"\xe9", "\\u00e9"},
      {"caf\xc3\xa9", "caf\\u00c3\\u00a9"},  // UTF-8 stays two bytes
      {"\xff", "\\u00ff"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.bytes), c.text) << c.text;
}

TEST(TraceLine, FormatsTheRecordWithTheDroppedCountGiven) {
  TraceRecord record = record_of("call", "say \"hi\"\t\xe9");
  record.truncated = 1;
  char line[kTraceLineCapacity];
  // The dropped count comes from the argument, not from the record, and the returned length
  // includes the final newline.
  const size_t length = format_trace_line(record, 9, line, sizeof line);
  EXPECT_EQ(std::string(line, length),
            "{\"seq\":5,\"qpc\":77,\"frame\":3,\"thread\":42,\"dropped\":9,\"truncated\":true,"
            "\"kind\":\"call\",\"text\":\"say \\\"hi\\\"\\u0009\\u00e9\"}\n");
}

// Filling both fields with bytes that need escaping and setting the numbers to their maximum gives
// the longest possible line. The 23 kind bytes and 1023 text bytes alone take 138 + 6138 = 6276
// characters.
TEST(TraceLine, TheLongestRecordFitsTheLineArea) {
  TraceRecord record = record_of("", "");
  std::memset(record.kind, 0x80, sizeof record.kind - 1);
  std::memset(record.text, 0xff, sizeof record.text - 1);
  record.seq = record.qpc = record.frame = ~uint64_t{0};
  record.thread = ~uint32_t{0};
  char line[kTraceLineCapacity];
  const size_t length = format_trace_line(record, ~uint64_t{0}, line, sizeof line);
  ASSERT_GT(length, 6 * 23 + 6 * 1023u);
  EXPECT_EQ(line[length - 1], '\n');
  // Nine characters are the last six-character escape, the quote, the brace and the newline, so
  // the tail was not cut.
  EXPECT_EQ(std::string(line + length - 9, 9), "\\u00ff\"}\n");
}

// A kind array filled to its last byte still yields 23 characters: the final byte is left out, and
// reading does not run on into the next field.
TEST(TraceLine, FieldsWithoutTerminatorStopAtTheirCapacity) {
  TraceRecord record = record_of("", "x");
  std::memset(record.kind, 'k', sizeof record.kind);  // no NUL at all
  char line[kTraceLineCapacity];
  const std::string text(line, format_trace_line(record, 0, line, sizeof line));
  EXPECT_NE(text.find("\"kind\":\"" + std::string(23, 'k') + "\",\"text\":\"x\"}"), std::string::npos);
}

// Too small a buffer gives length 0 rather than a cut line, which would not parse as JSON.
TEST(TraceLine, ALineThatDoesNotFitIsNotWritten) {
  const TraceRecord record = record_of("kind", "text");
  char line[64];
  EXPECT_EQ(format_trace_line(record, 0, line, sizeof line), 0u);
  char stopped[64];
  EXPECT_EQ(format_capture_stopped_line(record, 0, stopped, sizeof stopped), 0u);
}

// Sequence, time, frame and thread come from the record, while its kind and text are replaced by
// fixed ones.
TEST(TraceLine, TheCaptureStoppedLineNamesTheFirstRecordNotWritten) {
  const TraceRecord record = record_of("kind", "ignored text");
  char line[kCaptureStoppedLineCapacity];
  const size_t length = format_capture_stopped_line(record, 2, line, sizeof line);
  EXPECT_EQ(std::string(line, length),
            "{\"seq\":5,\"qpc\":77,\"frame\":3,\"thread\":42,\"dropped\":2,\"truncated\":false,"
            "\"kind\":\"capture_stopped\",\"text\":\"file_size_limit; remaining events not "
            "captured\"}\n");
}

}  // namespace
}  // namespace vorla
