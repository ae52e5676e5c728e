/*
 * Reads and drives window controls with synchronous messages, so a call returns only after the
 * control or the parent's handler has dealt with it. Null handles and failed reads come back as
 * empty text, -1 or false. Selecting a row also sends the parent a notification, which callers can
 * send on its own as well.
 */
#include "runtime/launcher/modern/control_operations.h"

#include <windows.h>

#include <algorithm>

namespace vorla::launcher {
namespace {

// Longer row texts are not the game's own labels; reading them is refused.
constexpr LRESULT kLongestRowText = 4096;

}  // namespace

std::wstring read_combo_row_text(HWND combo, int row) {
  if (!combo || row < 0) return {};
  const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(row), 0);
  if (length == CB_ERR || length < 0 || length > kLongestRowText) return {};
  // CB_GETLBTEXT also writes a terminating null, so a row of 5 characters needs 6 elements.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT copied =
      SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(text.data()));
  if (copied == CB_ERR || copied < 0) return {};
  // Drops the terminator and keeps the result within the length first reported, should the two
  // counts differ.
  text.resize(std::min(static_cast<size_t>(copied), static_cast<size_t>(length)));
  return text;
}

int find_combo_row_by_data(HWND combo, intptr_t value) {
  if (!combo) return -1;
  const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  // A failed CB_GETCOUNT gives -1, so the loop does not run and the answer is -1.
  for (LRESULT row = 0; row < count; ++row)
    if (SendMessageW(combo, CB_GETITEMDATA, static_cast<WPARAM>(row), 0) == static_cast<LRESULT>(value))
      return static_cast<int>(row);
  return -1;
}

void select_combo_row_and_notify(HWND combo, int row) {
  if (!combo || row < 0 || row >= SendMessageW(combo, CB_GETCOUNT, 0, 0)) return;
  // CB_SETCURSEL raises no CBN_SELCHANGE by itself; without the next call the owner would not
  // learn of the new row.
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(row), 0);
  notify_control_parent(combo, CBN_SELCHANGE);
}

void notify_control_parent(HWND control, uint16_t code) {
  const HWND parent = control ? GetParent(control) : nullptr;
  if (!parent) return;
  // The layout WM_COMMAND has for control notifications: the control's identifier in the low word,
  // the code in the high word.
  const WPARAM command = MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code);
  SendMessageW(parent, WM_COMMAND, command, reinterpret_cast<LPARAM>(control));
}

std::wstring read_window_text_plain(HWND window) {
  if (!window) return {};
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(std::max(length, 0)) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(std::max(copied, 0)));
  std::erase(text, L'&');
  return text;
}

bool window_class_equals_nocase(HWND window, const wchar_t* class_name) {
  wchar_t name[64];
  if (!window || GetClassNameW(window, name, 64) == 0) return false;
  return lstrcmpiW(name, class_name) == 0;
}

int find_wide_substring(std::wstring_view text, std::wstring_view needle, size_t from) {
  if (from > text.size()) return -1;
  const size_t found = text.find(needle, from);
  return found == std::wstring_view::npos ? -1 : static_cast<int>(found);
}

}  // namespace vorla::launcher
