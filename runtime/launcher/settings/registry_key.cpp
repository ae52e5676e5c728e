/*
 * Wraps one Win32 registry key handle, which is closed when its holder is reopened, reset or
 * destroyed, and builds two tolerant reads on it. Each read opens its key for querying alone,
 * fetches one value into a local buffer and leaves the closing to the local holder, whichever
 * return is taken. A failure comes back as 0 or empty text, so a caller can't tell a missing value
 * from a stored zero or empty string.
 */
#include "runtime/launcher/settings/registry_key.h"

#include <vector>

namespace vorla::launcher {

LSTATUS RegistryKey::open(HKEY root, const std::wstring& path, REGSAM access) {
  // Closes a handle still held, which the open below would otherwise overwrite and leak.
  reset();
  return RegOpenKeyExW(root, path.c_str(), 0, access, &key_);
}

LSTATUS RegistryKey::create(HKEY root, const std::wstring& path, REGSAM access) {
  reset();
  return RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_, nullptr);
}

void RegistryKey::reset() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
}

DWORD read_registry_dword(HKEY root, const std::wstring& path, const wchar_t* name) {
  RegistryKey key;
  if (key.open(root, path, KEY_QUERY_VALUE) != ERROR_SUCCESS) return 0;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS status =
      RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : 0;
}

std::wstring read_registry_text(HKEY root, const std::wstring& path, const wchar_t* name, DWORD most_bytes) {
  RegistryKey key;
  if (key.open(root, path, KEY_QUERY_VALUE) != ERROR_SUCCESS) return {};
  // Whole characters only: 7 bytes give 3 characters and a size of 6. A longer stored value fails
  // the query and reads as empty.
  std::vector<wchar_t> text(most_bytes / sizeof(wchar_t), L'\0');
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  const LSTATUS status =
      RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  if (status != ERROR_SUCCESS || size < sizeof(wchar_t) || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  // The stored text need not carry its terminator; the buffer was zeroed, so
  // a text shorter than the buffer ends within it.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == L'\0') return std::wstring(text.data(), i);
  return {};
}

}  // namespace vorla::launcher
