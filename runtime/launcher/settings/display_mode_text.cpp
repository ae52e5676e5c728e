/*
 * Turns a display mode into text such as "1920 x 1080 x 32" and reads such text back. The scanner
 * only moves forward over a view of the text, while the parser asks it in turn for numbers,
 * separators and the end, giving up at the first mismatch.
 */
#include "runtime/launcher/settings/display_mode_text.h"

#include <cstdint>
#include <cwctype>
#include <limits>

namespace vorla::launcher {
namespace {

using ::vorla::startup::DisplayModeRecord;

// The hand-made scanner of a saved mode text.
class ModeTextScanner {
 public:
  explicit ModeTextScanner(std::wstring_view text) : text_(text) {}
  void skip_blanks() {
    while (at_ < text_.size() && std::iswspace(text_[at_])) ++at_;
  }
  std::optional<uint32_t> number() {
    skip_blanks();
    const size_t first = at_;
    uint64_t value = 0;
    for (; at_ < text_.size() && text_[at_] >= L'0' && text_[at_] <= L'9'; ++at_) {
      value = value * 10 + static_cast<uint64_t>(text_[at_] - L'0');
      // Tested after each digit, so value is at most 4294967295 before the next step, and ten
      // times that plus nine fits in 64 bits.
      if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    // No digit was consumed, as with an empty text, a sign or a letter.
    if (at_ == first) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  bool literal(wchar_t c) {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool at_end() {
    skip_blanks();
    return at_ == text_.size();
  }

 private:
  std::wstring_view text_;
  size_t at_ = 0;
};

}  // namespace

std::wstring mode_text(const DisplayModeRecord& mode) {
  return std::to_wstring(mode.width) + L" x " + std::to_wstring(mode.height) + L" x " +
         std::to_wstring(mode.bits_per_pixel);
}

std::optional<DisplayModeRecord> parse_mode_text(std::wstring_view text) {
  ModeTextScanner scanner(text);
  const auto width = scanner.number();
  if (!width || !scanner.literal(L'x')) return std::nullopt;
  const auto height = scanner.number();
  if (!height || !scanner.literal(L'x')) return std::nullopt;
  const auto bits = scanner.number();
  if (!bits || !scanner.at_end()) return std::nullopt;
  return DisplayModeRecord{*width, *height, *bits, 0};
}

}  // namespace vorla::launcher
