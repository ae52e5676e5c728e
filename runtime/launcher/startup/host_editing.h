#pragma once
// The settings window's rules for changing a row's value: the typed number
// of a number entry, the steps of a stepper, the next choice of a cycling
// row and the wheel. Free of platform headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher::startup::host {

inline constexpr size_t kMostEditCharacters = 20;

// Takes one typed character into `text`: digits while the text is shorter
// than 20 characters, backspace, and "-" to start the text of a row whose
// minimum is negative. False for a character the entry ignores.
bool accept_edit_character(std::wstring& text, wchar_t character, int64_t minimum);

// An optional "-" and one or more digits within the signed 64-bit range.
std::optional<int64_t> parse_edit_value(std::wstring_view text);

// The value a stepper (or number entry) row sends for a step down (direction
// <= 0) or up: one step while the step fits before the bound, else the
// unchanged value. The distances are unsigned, so a row spanning the whole
// signed range steps correctly.
int64_t stepped_value(const SnapshotRow& row, int direction);

// The key of the next available choice of a choice row from its selection,
// forwards with wrap-around for direction > 0, else backwards; none when no
// choice is available.
std::optional<uint64_t> next_available_choice(const SnapshotRow& row, int direction);

// The first shown choice of an open drop-down after `steps` wheel notches.
size_t wheel_dropdown_first(size_t first, int steps, size_t choices);
// The list's scroll position after `steps` wheel notches.
int32_t wheel_scroll(int32_t scroll, int steps, int32_t largest);

}  // namespace vorla::launcher::startup::host
