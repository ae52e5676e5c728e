/*
 * Computes the new value or position when the user types, steps, cycles or turns the wheel. Typed
 * characters build a text that may be incomplete, such as a lone "-", so parsing checks it again
 * in full. Apart from the edited text nothing is changed in place: the other functions return a
 * result, and the row stays as it was.
 */
#include "runtime/launcher/startup/host_editing.h"

#include <algorithm>
#include <limits>

#include "runtime/launcher/startup/host_layout.h"

namespace vorla::launcher::startup::host {

// True means the key belongs to the entry, not that the text changed: backspace on an empty text,
// a second "-" and a digit beyond the limit are taken without effect.
bool accept_edit_character(std::wstring& text, wchar_t character, int64_t minimum) {
  if (character == L'\b') {
    if (!text.empty()) text.pop_back();
    return true;
  }
  if (character == L'-') {
    if (minimum >= 0) return false;
    if (text.empty()) text.push_back(L'-');
    return true;
  }
  if (character < L'0' || character > L'9') return false;
  // 20 characters are just enough for -9223372036854775808.
  if (text.size() < kMostEditCharacters) text.push_back(character);
  return true;
}

std::optional<int64_t> parse_edit_value(std::wstring_view text) {
  const bool negative = !text.empty() && static_cast<uint8_t>(text.front()) == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The magnitude of the most negative value is one more than the largest.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  for (wchar_t c : text) {
    const uint8_t byte = static_cast<uint8_t>(c);
    if (byte < '0' || byte > '9') return std::nullopt;
    const uint64_t digit = byte - '0';
    // Tested before multiplying, so the magnitude cannot wrap. After 922337203685477580 a final 8
    // is refused for a positive number but accepted for a negative one, whose limit is one higher.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A step that does not fit is dropped, not shortened: value 95 with maximum 100 and step 10 stays
// 95. A step of zero or less changes nothing.
int64_t stepped_value(const SnapshotRow& row, int direction) {
  const uint64_t step = row.step > 0 ? static_cast<uint64_t>(row.step) : 0;
  if (direction <= 0) {
    if (step != 0 && row.value > row.minimum &&
        static_cast<uint64_t>(row.value) - static_cast<uint64_t>(row.minimum) >= step)
      return static_cast<int64_t>(static_cast<uint64_t>(row.value) - step);
  } else if (step != 0 && row.value < row.maximum &&
             static_cast<uint64_t>(row.maximum) - static_cast<uint64_t>(row.value) >= step) {
    return static_cast<int64_t>(static_cast<uint64_t>(row.value) + step);
  }
  return row.value;
}

std::optional<uint64_t> next_available_choice(const SnapshotRow& row, int direction) {
  const size_t count = row.choices.size();
  if (count == 0) return std::nullopt;
  // If the selected key is not in the list, this start makes the first move land on the first
  // choice going forwards, or the last going backwards.
  size_t at = direction > 0 ? count - 1 : 0;
  for (size_t i = 0; i < count; ++i)
    if (row.choices[i].key == row.selected_key) {
      at = i;
      break;
    }
  // The last of the count moves returns to the start, so a selected choice that is the only
  // available one yields its own key.
  for (size_t n = 0; n < count; ++n) {
    at = direction > 0 ? (at + 1) % count : (at + count - 1) % count;
    if (row.choices[at].available) return row.choices[at].key;
  }
  return std::nullopt;
}

size_t wheel_dropdown_first(size_t first, int steps, size_t choices) {
  // The last start that still fills the list: 20 choices give 12, so one notch down from 11 stops
  // at 12, not 14.
  const int64_t last = choices > kDropdownItems ? static_cast<int64_t>(choices - kDropdownItems) : 0;
  return static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(first) - 3 * int64_t{steps}, 0, last));
}

int32_t wheel_scroll(int32_t scroll, int steps, int32_t largest) {
  // A notch moves one row. A negative largest counts as 0, because clamp needs its bounds in
  // order.
  return static_cast<int32_t>(
      std::clamp<int64_t>(int64_t{scroll} - kRowPitch * int64_t{steps}, 0, std::max<int64_t>(largest, 0)));
}

}  // namespace vorla::launcher::startup::host
