/*
 * Computes display numbers and label texts from plain strings and rectangles. One digit parser
 * serves both directions: taking the number out of a device name, and reading it back from a row
 * text that starts with "#". Labelling by position works on the whole list at once and replaces
 * the labels made for single displays.
 */
#include "runtime/launcher/modern/display_labels.h"

#include <algorithm>

namespace vorla::launcher {
namespace {

// Digits at the front of `text` as one number; false without digits or when
// they overflow 32 bits.
bool leading_number(std::wstring_view text, uint32_t& number) {
  // Wider than the result so that overflow can be seen: the value is at most 4294967295 before
  // each step, and ten times that still fits 64 bits. "4294967296" is therefore refused, not
  // wrapped to 0.
  uint64_t value = 0;
  size_t digits = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
    if (value > UINT32_MAX) return false;
    ++digits;
  }
  if (digits == 0) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

uint32_t display_number_from_device_name(std::wstring_view device_name) {
  const size_t y = device_name.rfind(L'Y');
  uint32_t number = 0;
  if (y == std::wstring_view::npos || !leading_number(device_name.substr(y + 1), number)) return 0;
  return number;
}

std::wstring display_choice_label(uint32_t display_number, std::wstring_view source, uint32_t width,
                                  uint32_t height, bool primary) {
  std::wstring label = L"#" + std::to_wstring(display_number) + L" \u2014 ";
  label += source;
  label += L" \u2014 " + std::to_wstring(width) + L"\u00D7" + std::to_wstring(height);
  if (primary) label += L" (Primary)";
  return label;
}

void label_choices_by_position(std::vector<DisplayChoice>& choices) {
  if (choices.empty()) return;
  // Pointers are sorted, not the choices, because a choice's place in the list is also used as its
  // row index.
  std::vector<DisplayChoice*> sorted;
  for (DisplayChoice& choice : choices) sorted.push_back(&choice);
  std::stable_sort(sorted.begin(), sorted.end(), [](const DisplayChoice* a, const DisplayChoice* b) {
    return a->left != b->left ? a->left < b->left : a->top < b->top;
  });
  if (sorted.size() == 1) {
    sorted.front()->position_word = L"Only";
  } else {
    // The order is by left edge first, so equal left edges at both ends mean all are equal. Lefts
    // of -1920, 0 and 1920 give Left, Center and Right.
    const bool stacked = sorted.front()->left == sorted.back()->left;
    for (DisplayChoice* choice : sorted) choice->position_word = L"Center";
    sorted.front()->position_word = stacked ? L"Top" : L"Left";
    sorted.back()->position_word = stacked ? L"Bottom" : L"Right";
  }
  for (DisplayChoice& choice : choices)
    choice.label = L"Display " + std::to_wstring(choice.display_number) + L" (" + choice.position_word + L")";
}

bool parse_display_row_number(std::wstring_view text, uint32_t& number) {
  if (text.empty() || text.front() != L'#') return false;
  return leading_number(text.substr(1), number);
}

}  // namespace vorla::launcher
