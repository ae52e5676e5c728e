// Reading and writing the settings file through the private-profile functions.

#include <windows.h>

#include <atomic>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/core/srw_lock.h"

namespace vorla {
namespace {

// save_shared_setting holds this across both the path lookup and the profile write; the readers
// below do not take it.
SRWLOCK g_settings_lock = SRWLOCK_INIT;

// Read by the game's startup-movie getter on the game thread.
std::atomic<bool> g_skip_startup_movies{false};

}  // namespace

int read_setting_int(const wchar_t* section, const wchar_t* key, int default_value) {
  const std::wstring path = settings_file_path();
  if (path.empty()) return default_value;
  // The function returns an unsigned value, and the cast brings a negative default such as -1 back
  // unchanged.
  return static_cast<int>(GetPrivateProfileIntW(section, key, default_value, path.c_str()));
}

std::wstring read_setting_string(const wchar_t* section, const wchar_t* key,
                                 const wchar_t* default_value) {
  const std::wstring path = settings_file_path();
  if (path.empty()) return default_value;
  std::wstring value(32768, L'\0');
  // The returned length excludes the terminating NUL, so the resize leaves exactly the value. A
  // value over 32767 characters comes back cut to that length.
  const DWORD length = GetPrivateProfileStringW(section, key, default_value, value.data(),
                                                static_cast<DWORD>(value.size()), path.c_str());
  value.resize(length);
  return value;
}

bool save_shared_setting(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
  bool saved = false;
  {
    ExclusiveLock lock(g_settings_lock);
    const std::wstring path = settings_file_path();
    // An empty path skips the write and counts as a failure. A null `value` deletes the key, and a
    // null `key` deletes the whole section.
    saved = !path.empty() && WritePrivateProfileStringW(section, key, value, path.c_str());
  }
  if (!saved) {
    // Logged after the scope above has released the lock, so no other saver waits on the log.
    log_message(LogLevel::Error, "Shared setting save failed: section=%ls key=%ls", section, key);
  }
  return saved;
}

bool skip_startup_movies_option() { return g_skip_startup_movies.load(); }

void refresh_skip_startup_movies_option() {
  g_skip_startup_movies.store(read_setting_int(L"Overhaul", L"SkipStartupMovies", 0) != 0);
}

}  // namespace vorla
