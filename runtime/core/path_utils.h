#pragma once
// Small helpers for Windows path strings.

#include <string>
#include <string_view>

namespace vorla {

bool is_path_separator(wchar_t c);

// The path without its last element; a root ("C:\", "\\server\share") stays a root.
std::wstring parent_folder(std::wstring_view path);

// `folder` and `name` with exactly one separator between them.
std::wstring join_path(std::wstring_view folder, std::wstring_view name);

// Absolute: "\\..." or a drive letter followed by ':' and a separator.
bool is_absolute_path(std::wstring_view path);

}  // namespace vorla
