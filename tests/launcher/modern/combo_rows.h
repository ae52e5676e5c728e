#pragma once
// The rows of a combo box as its texts, for the launcher's tests.

#include <windows.h>

#include <string>
#include <vector>

namespace vorla::testing {

inline std::vector<std::wstring> combo_rows(HWND combo) {
  std::vector<std::wstring> rows;
  const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
    std::wstring text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
    text.resize(text.find(L'\0'));
    rows.push_back(std::move(text));
  }
  return rows;
}

}  // namespace vorla::testing
