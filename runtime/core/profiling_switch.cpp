// The value words of the [Profiling] switches, apart from the configuration
// file's reading so that they are fuzzed and sanitised on their own.

#include <cstddef>
#include <optional>
#include <string_view>

#include "runtime/core/profiling_settings.h"

namespace vorla {
namespace {

// Only A-Z fold: a locale-aware comparison would let other letters through.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> parse_profiling_switch(std::string_view text) {
  if (text.empty() || equals_ascii_nocase(text, "inherit")) return kProfilingInherit;
  if (text == "1" || equals_ascii_nocase(text, "on") || equals_ascii_nocase(text, "true")) {
    return kProfilingOn;
  }
  if (text == "0" || equals_ascii_nocase(text, "off") || equals_ascii_nocase(text, "false")) {
    return kProfilingOff;
  }
  return std::nullopt;
}

}  // namespace vorla
