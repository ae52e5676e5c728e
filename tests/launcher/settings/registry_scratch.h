#pragma once
// A scratch registry key below the current user for one test, removed with
// the object, and the game's subkey the tests write there; and a value writer that records its calls and fails chosen
// ones, in place of RegSetValueExW.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorla::testing {

// The subkey of the game's key that holds its advanced settings.
inline constexpr wchar_t kAdvancedSettingsKey[] = L"Advanced Settings...";

class ScratchRegistryKey {
 public:
  ScratchRegistryKey();
  ~ScratchRegistryKey();
  ScratchRegistryKey(const ScratchRegistryKey&) = delete;
  ScratchRegistryKey& operator=(const ScratchRegistryKey&) = delete;

  // The path below HKEY_CURRENT_USER.
  const std::wstring& path() const { return path_; }

  void set_dword(const std::wstring& subkey, const wchar_t* name, DWORD value) const;
  void set_text(const std::wstring& subkey, const wchar_t* name, const std::wstring& value) const;
  // Type and bytes of a value; type REG_NONE when it is missing.
  struct Value {
    DWORD type = REG_NONE;
    std::vector<uint8_t> bytes;
    DWORD dword() const;
  };
  Value get(const std::wstring& subkey, const wchar_t* name) const;

 private:
  std::wstring path_;
};

struct RecordedWrite {
  std::wstring name;
  DWORD type;
};

// The recording writer: every call is appended; the calls whose numbers
// (from 1) are listed fail with access denied.
extern std::vector<RecordedWrite> g_registry_writes;
extern std::vector<size_t> g_failing_registry_writes;
LSTATUS WINAPI recording_registry_writer(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                         DWORD size);

}  // namespace vorla::testing
