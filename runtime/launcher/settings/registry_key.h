#pragma once
// An owned registry key handle of the game's settings, and the two plain
// reads the launcher makes of the game's other subkeys.

#include <windows.h>

#include <string>

namespace vorla::launcher {

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { reset(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Win32 codes; the handle is held only on success.
  LSTATUS open(HKEY root, const std::wstring& path, REGSAM access);
  LSTATUS create(HKEY root, const std::wstring& path, REGSAM access);

  HKEY get() const { return key_; }
  void reset();

 private:
  HKEY key_ = nullptr;
};

// A DWORD value of `path` below `root`; 0 when it is missing, of another
// type or not 4 bytes long.
DWORD read_registry_dword(HKEY root, const std::wstring& path, const wchar_t* name);

// A string value of at most `most_bytes` bytes whose text ends within them;
// empty otherwise.
std::wstring read_registry_text(HKEY root, const std::wstring& path, const wchar_t* name, DWORD most_bytes);

}  // namespace vorla::launcher
