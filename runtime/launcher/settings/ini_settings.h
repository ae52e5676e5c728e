#pragma once
// The launcher's writes to the configuration file: up to four keys written as
// one unit whose earlier contents come back when any write fails; and the
// readers of the launcher's saved choices and of validated numbers.
// Called on the launcher's owner thread; the file is read and written anew at
// each call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorla::launcher {

struct ConfigWrite {
  const wchar_t* section;
  const wchar_t* key;
  std::wstring value;
};

inline constexpr size_t kMostConfigWrites = 4;

// Writes the entries in order; when one fails, restores it and every earlier
// one (in reverse order) and answers false. A batch of 0 or more than 4
// entries, or one with an existing value too long to restore, is refused
// before anything is read or written.
bool write_ini_setting_with_rollback(const ConfigWrite* batch, size_t count);
bool write_ini_setting(const wchar_t* section, const wchar_t* key, std::wstring value);

// [Launcher] `key`, or empty when absent, oversized or invalid (logged).
std::wstring read_launcher_saved_choice(const wchar_t* key);

// At most 4096 characters, without carriage return, line feed or NUL.
bool valid_saved_choice(std::wstring_view text);

// An unsigned decimal value of at most `maximum`; any other text (logged)
// gives `default_value`.
uint32_t read_ini_uint(const wchar_t* section, const wchar_t* key, uint32_t default_value,
                       uint32_t maximum);

// Whether [section] `key` is in the file at all, also with an empty value.
bool ini_key_present(const wchar_t* section, const wchar_t* key);

}  // namespace vorla::launcher
