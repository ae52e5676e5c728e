/*
 * Splits, joins and classifies Windows path strings by their characters alone, without asking the
 * file system.
 */
#include "runtime/core/path_utils.h"

namespace vorla {

bool is_path_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring parent_folder(std::wstring_view path) {
  size_t end = path.size();
  while (end > 0 && !is_path_separator(path[end - 1])) --end;
  if (end == 0) return std::wstring();
  // Keep the separator of a drive root ("C:\") and of a UNC prefix.
  size_t cut = end - 1;
  // "C:\a" has its last separator at index 2; cutting there would leave "C:", which means the
  // drive's current folder, so 3 keeps "C:\".
  if (cut == 2 && path[1] == L':') cut = 3;
  if (cut < 2 && is_path_separator(path[0])) cut = end;
  return std::wstring(path.substr(0, cut));
}

std::wstring join_path(std::wstring_view folder, std::wstring_view name) {
  std::wstring joined(folder);
  // An empty folder gets no separator: "" and "\b" give "b".
  if (!joined.empty() && !is_path_separator(joined.back())) joined.push_back(L'\\');
  while (!name.empty() && is_path_separator(name.front())) name.remove_prefix(1);
  joined.append(name);
  return joined;
}

bool is_absolute_path(std::wstring_view path) {
  if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') return true;
  // "C:a" and "\a" fail here, since both depend on a current folder or drive.
  return path.size() > 2 && path[1] == L':' && is_path_separator(path[2]);
}

}  // namespace vorla
