/*
 * Turns the text values of a renderer request into checked settings and resolves the profiling
 * switches into a bit mask or a profiler record. The parsers accept or reject a whole string and
 * share ASCII-only helpers, so their results don't depend on the locale. Nothing here keeps state
 * or touches the file system.
 */
#include "runtime/entry/ir_host_options.h"

namespace vorla {
namespace {

// Only A to Z move; other characters, accented letters included, come back unchanged.
wchar_t lower_ascii(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

// The length test comes first because the loop indexes b by the length of a.
bool equals_ascii_nocase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

bool is_hex_digit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

constexpr std::size_t kGpuIdentifierDigits = 32;

}  // namespace

// With the first three entries 1, 0 and -1, the low three bits are 011 when the default is on and
// 001 when it is off. The shift is defined only for i below 32, which limits how many categories
// the array may have.
uint32_t IrHostOptions::profiling_mask() const {
  uint32_t mask = 0;
  for (std::size_t i = 0; i < profiling_categories.size(); ++i) {
    const int32_t state = profiling_categories[i];
    if (state == 1 || (state == 0 && profiling_default)) mask |= 1u << i;
  }
  return mask;
}

// Unlike the mask, this leaves state 0 unresolved as inherit and passes the default on separately
// in pipeline.
ProfilerOptions IrHostOptions::profiler_options() const {
  ProfilerOptions options;
  options.pipeline = profiling_default ? 1 : 0;
  for (std::size_t i = 0; i < profiling_categories.size(); ++i) {
    const int32_t state = profiling_categories[i];
    options.modules[i] = state == 1   ? kProfilingOn
                         : state == 0 ? kProfilingInherit
                                      : kProfilingOff;
  }
  return options;
}

std::optional<int32_t> parse_execution_mode(std::wstring_view text) {
  if (equals_ascii_nocase(text, L"Worker")) return kExecutionWorker;
  if (equals_ascii_nocase(text, L"Inline")) return kExecutionInline;
  return std::nullopt;
}

std::optional<std::wstring> normalize_gpu_preference(std::wstring_view text) {
  if (equals_ascii_nocase(text, L"auto")) return std::wstring(L"auto");
  if (text.size() != kGpuIdentifierDigits) return std::nullopt;
  std::wstring lowered;
  lowered.reserve(text.size());
  for (const wchar_t c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
    lowered.push_back(lower_ascii(c));
  }
  return lowered;
}

// Judges the text alone: "C:\x" and "\\s" pass, while "C:", "C:x" and "\\\x" do not.
bool is_absolute_directory_text(std::wstring_view path) {
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') ||
                           (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && is_separator(path[2])) {
    return true;
  }
  return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
         !is_separator(path[2]);
}

}  // namespace vorla
