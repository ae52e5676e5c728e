/*
 * Converts a run's UTF-8 text to single code-page bytes and refuses whatever would be lost on the
 * way. The text goes to UTF-16, then to the code page, and back again for comparison. Only bytes
 * that survive this round trip reach the control filter, which writes the output. Output from a
 * failed call may be partial and is not meant for use.
 */
#include "runtime/artwork/text/text_validation.h"

#include <windows.h>

#include <vector>

namespace vorla::artwork {
namespace {

constexpr char kCarriageReturn = 13;
constexpr char kLineFeed = 10;

bool fail(std::string& error, const char* reason) {
  error = reason;
  return false;
}

// Bytes with no character in the code page, beside the controls.
bool unassigned(uint8_t byte, uint32_t code_page) {
  if (code_page == 1252) return byte == 129 || byte == 141 || byte == 143 || byte == 144 || byte == 157;
  if (code_page == 1251) return byte == 152;
  return false;
}

// The kept bytes: CR LF becomes LF; lines counted.
bool filter_controls(const std::string& converted, uint32_t code_page, std::string& output, std::string& error) {
  output.clear();
  // Text without a line feed is already one line, so fifteen line feeds are accepted and the
  // sixteenth is refused.
  uint32_t lines = 1;
  for (size_t i = 0; i < converted.size(); ++i) {
    const uint8_t byte = static_cast<uint8_t>(converted[i]);
    if (converted[i] == kCarriageReturn) {
      // The return is dropped and its line feed handled on the next turn, so the pair counts as
      // one line break.
      if (i + 1 >= converted.size() || converted[i + 1] != kLineFeed)
        return fail(error, "lone carriage return in text");
      continue;
    }
    if (converted[i] == kLineFeed) {
      if (++lines > kMaxRunLines) return fail(error, "text exceeds line limit");
      output.push_back(kLineFeed);
      continue;
    }
    if (byte < 32 || byte == 127 || unassigned(byte, code_page)) return fail(error, "unsupported control character");
    output.push_back(static_cast<char>(byte));
  }
  return true;
}

}  // namespace

bool validate_artwork_text(std::string_view utf8, uint32_t code_page, std::string& output, std::string& error) {
  output.clear();
  // Empty text must leave early, since the Windows conversion calls fail on a length of 0.
  if (utf8.empty()) return true;
  if (utf8.size() > kMaxRunTextBytes || utf8.find('\0') != std::string_view::npos)
    return fail(error, "text exceeds byte limit or contains NUL");
  const int length = static_cast<int>(utf8.size());
  // The first call only measures. The explicit length means no terminator is counted.
  const int wide_length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
  if (wide_length <= 0) return fail(error, "malformed UTF-8 text");
  std::wstring wide(static_cast<size_t>(wide_length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), wide_length) != wide_length)
    return fail(error, "UTF-8 conversion failed");

  BOOL defaulted = FALSE;
  // Without this flag Windows could swap in a similar-looking character and not report it through
  // `defaulted`.
  const int narrow_length = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_length, nullptr,
                                                0, nullptr, &defaulted);
  if (narrow_length <= 0 || defaulted)
    return fail(error, "text is not losslessly representable in declared codepage");
  std::string converted(static_cast<size_t>(narrow_length), '\0');
  defaulted = FALSE;
  const int written = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_length,
                                          converted.data(), narrow_length, nullptr, &defaulted);
  std::wstring back(wide.size(), L'\0');
  // If the second conversion disagrees with the first, the length becomes 0, which can't equal
  // `wide_length` and so ends in the failure below.
  const int back_length =
      written == narrow_length && !defaulted
          ? MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, converted.data(), narrow_length, back.data(),
                                static_cast<int>(back.size()))
          : 0;
  if (back_length != wide_length || back != wide) return fail(error, "Codepage round-trip changed text");
  return filter_controls(converted, code_page, output, error);
}

}  // namespace vorla::artwork
