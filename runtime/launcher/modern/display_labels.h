#pragma once
// The labels of the displays the launcher offers, free of platform calls:
// the display number in a device name, the long label of one display and
// the position words that replace it when displays are told apart by where
// they stand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HMONITOR__;

namespace vorla::launcher {

// One adapter of the factory last handed to the game, tied to its monitor.
struct DisplayChoice {
  HMONITOR__* monitor = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t adapter_index = 0;
  uint8_t primary = 0;
  uint32_t display_number = 0;
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // the monitor, desktop coordinates
  std::wstring label;
  std::wstring position_word;  // empty unless labelled by position
  std::wstring device_name;
};

// The decimal number after the last upper-case Y of a device name
// ("\\.\DISPLAY2" gives 2); 0 without a Y, without digits after it, or
// when the number does not fit 32 bits.
uint32_t display_number_from_device_name(std::wstring_view device_name);

// "#<number> — <source> — <width>×<height>", with " (Primary)" for the
// primary monitor.
std::wstring display_choice_label(uint32_t display_number, std::wstring_view source, uint32_t width,
                                  uint32_t height, bool primary);

// Gives every choice a position word ("Only"; "Left", "Center", "Right" side
// by side; "Top", "Center", "Bottom" when the leftmost and rightmost share a
// left edge) and the label "Display <number> (<word>)".
void label_choices_by_position(std::vector<DisplayChoice>& choices);

// The display number a combo box row names when its text starts with
// "#<number>" (anything after the number ignored); false for any other text.
bool parse_display_row_number(std::wstring_view text, uint32_t& number);

}  // namespace vorla::launcher
