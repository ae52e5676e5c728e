#pragma once
// Small operations on the controls of the game's dialogs and the launcher's
// hidden controls: reading rows and texts, choosing a row as a user would
// (so the owner's handler runs), and stepping lists and track bars.

#include <cstdint>
#include <string>
#include <string_view>

struct HWND__;

namespace vorla::launcher {

// The text of one combo box row; empty when there is none or it is longer
// than 4096 characters.
std::wstring read_combo_row_text(HWND__* combo, int row);

// The first row whose item data equals `value`, or -1.
int find_combo_row_by_data(HWND__* combo, intptr_t value);

// Selects `row` when it is within the list and tells the parent as a user's
// choice would (CBN_SELCHANGE).
void select_combo_row_and_notify(HWND__* combo, int row);

// Sends the control's parent WM_COMMAND with `code` for the control.
void notify_control_parent(HWND__* control, uint16_t code);

// The window's text with every "&" removed, so mnemonics do not show.
std::wstring read_window_text_plain(HWND__* window);

// Whether the window's class name (at most 63 characters read) equals
// `class_name` ignoring case.
bool window_class_equals_nocase(HWND__* window, const wchar_t* class_name);

// Where `needle` starts in `text` at or after `from`, or -1.
int find_wide_substring(std::wstring_view text, std::wstring_view needle, size_t from = 0);

}  // namespace vorla::launcher
