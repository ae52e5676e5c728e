/*
 * Reads and writes values of the settings file through the Windows private-profile functions.
 * Writes go in batches: the old values are recorded first, and a failed write puts back what the
 * batch may have changed. Reads return no error; without a file path, a key or usable text the
 * caller gets a default, an empty string or false. The writes share one process-wide writer
 * pointer, which test builds can replace.
 */
#include "runtime/launcher/settings/ini_settings.h"

#include <windows.h>

#include <array>
#include <cwctype>
#include <limits>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/launcher/settings/ini_settings_testing.h"

namespace vorla::launcher {
namespace {

static_assert(std::is_same_v<decltype(&WritePrivateProfileStringW), ProfileWriter>);

// A read given this as its default and answering exactly it found no key.
constexpr wchar_t kPresenceSentinel[] = L"\x0001";

// Values this long or longer cannot be read back whole, so cannot be restored.
constexpr DWORD kSnapshotCharacters = 4096;
// Two more than the longest accepted choice: one for the terminator, and one so that a longer text
// comes back as 4097 characters instead of being cut to a length that passes.
constexpr DWORD kSavedChoiceCharacters = 4098;
constexpr size_t kMostSavedChoice = 4096;

// Null selects the real Windows function, so setting null again also ends a test's replacement.
ProfileWriter g_writer = nullptr;

ProfileWriter profile_writer() { return g_writer ? g_writer : &WritePrivateProfileStringW; }

// The returned length excludes the terminator, and a text that was cut comes back with characters
// - 1. Callers recognise truncation by that length.
std::wstring read_profile(const std::wstring& path, const wchar_t* section, const wchar_t* key,
                          const wchar_t* fallback, DWORD characters) {
  std::wstring text(characters, L'\0');
  const DWORD length = GetPrivateProfileStringW(section, key, fallback, text.data(), characters, path.c_str());
  text.resize(length);
  return text;
}

// An empty previous text alone could not tell a key with an empty value from a missing key, hence
// the separate flag.
struct RollbackSlot {
  std::wstring previous;
  bool existed = false;
};

}  // namespace

// The count limit is the capacity of the slot array. Snapshots of the whole batch are finished
// before the first write, so an oversized old value refuses the batch with the file unchanged.
bool write_ini_setting_with_rollback(const ConfigWrite* batch, size_t count) {
  if (count == 0 || count > kMostConfigWrites) return false;
  const std::wstring path = settings_file_path();
  // Without a known file the private-profile functions would use the
  // system's own profile.
  if (path.empty()) {
    log_message(LogLevel::Error, "MP2 settings write failed: section=%ls key=%ls win32=%lu rollback=%u",
                batch[0].section, batch[0].key, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND), 1u);
    return false;
  }

  std::array<RollbackSlot, kMostConfigWrites> slots;
  for (size_t i = 0; i < count; ++i) {
    std::wstring text = read_profile(path, batch[i].section, batch[i].key, kPresenceSentinel, kSnapshotCharacters);
    // A text of exactly 4095 characters may be whole or cut. The two look the same, so both are
    // refused.
    if (text.size() >= kSnapshotCharacters - 1) {
      log_message(LogLevel::Error, "MP2 settings refused: existing INI value too large section=%ls key=%ls",
                  batch[i].section, batch[i].key);
      return false;
    }
    slots[i].existed = text != kPresenceSentinel;
    slots[i].previous = std::move(text);
  }

  const ProfileWriter writer = profile_writer();
  for (size_t i = 0; i < count; ++i) {
    if (writer(batch[i].section, batch[i].key, batch[i].value.c_str(), path.c_str())) continue;
    // Fetched at once, because the restoring writes below can overwrite the thread's last error.
    const DWORD error = GetLastError();
    bool restored = true;
    // Begins with the entry that failed and continues past a failed restore, so as many values as
    // possible come back.
    for (size_t k = i + 1; k-- > 0;) {
      // A null value makes the profile function delete the key, which removes one that did not
      // exist before.
      const wchar_t* previous = slots[k].existed ? slots[k].previous.c_str() : nullptr;
      if (!writer(batch[k].section, batch[k].key, previous, path.c_str())) restored = false;
    }
    log_message(LogLevel::Error, "MP2 settings write failed: section=%ls key=%ls win32=%lu rollback=%u",
                batch[i].section, batch[i].key, static_cast<unsigned long>(error), restored ? 1u : 0u);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    log_message(LogLevel::Debug, "MP2 settings saved: scope=INI section=%ls key=%ls value=%ls", batch[i].section,
                batch[i].key, batch[i].value.c_str());
  }
  return true;
}

// A batch of one, so a single write gets the same path and size checks and the same undo.
bool write_ini_setting(const wchar_t* section, const wchar_t* key, std::wstring value) {
  const ConfigWrite write{section, key, std::move(value)};
  return write_ini_setting_with_rollback(&write, 1);
}

bool valid_saved_choice(std::wstring_view text) {
  // The explicit length 3 makes the NUL one of the characters searched for; without it the view
  // would end there. A line break would cut the value short in a line-based file.
  return text.size() <= kMostSavedChoice && text.find_first_of(std::wstring_view(L"\r\n\0", 3)) == text.npos;
}

// An empty result can mean no file, no key, an empty value or a rejected text; only the rejection
// is logged here.
std::wstring read_launcher_saved_choice(const wchar_t* key) {
  const std::wstring path = settings_file_path();
  if (path.empty()) return {};
  std::wstring text = read_profile(path, L"Launcher", key, L"", kSavedChoiceCharacters);
  if (text.size() >= kSavedChoiceCharacters - 1) {
    log_message(LogLevel::Error, "Launcher saved choice ignored: key=%ls reason=oversized", key);
    return {};
  }
  if (!valid_saved_choice(text)) {
    log_message(LogLevel::Error, "Launcher saved choice ignored: key=%ls reason=invalid", key);
    return {};
  }
  return text;
}

// Accepts leading spaces, one plus sign and then digits up to the end: "+12" reads as 12, while
// "12x", "-1" and an empty text give the default. So does a number above maximum, which is not
// clamped to it.
uint32_t read_ini_uint(const wchar_t* section, const wchar_t* key, uint32_t default_value, uint32_t maximum) {
  const std::wstring fallback = std::to_wstring(default_value);
  const std::wstring path = settings_file_path();
  const std::wstring text = path.empty() ? fallback : read_profile(path, section, key, fallback.c_str(), 64);

  size_t at = 0;
  while (at < text.size() && std::iswspace(text[at])) ++at;
  if (at < text.size() && text[at] == L'+') ++at;
  const size_t digits = at;
  uint64_t value = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    // Limiting the value after each digit also keeps the 64-bit product from overflowing, however
    // long the text is. 4294967296 becomes 4294967295 and must still pass the maximum test.
    value = value * 10 + static_cast<uint64_t>(text[at] - L'0');
    // Beyond 32 bits the number reads as the largest 32-bit value.
    if (value > std::numeric_limits<uint32_t>::max()) value = std::numeric_limits<uint32_t>::max();
  }
  if (at > digits && at == text.size() && value <= maximum) return static_cast<uint32_t>(value);
  log_message(LogLevel::Debug, "MP2 settings default retained: section=%ls key=%ls value=%ls", section, key,
              text.c_str());
  return default_value;
}

bool ini_key_present(const wchar_t* section, const wchar_t* key) {
  const std::wstring path = settings_file_path();
  // Four characters are enough: a longer value is cut to three, which still differs from the
  // one-character sentinel. A key with an empty value counts as present.
  return !path.empty() && read_profile(path, section, key, kPresenceSentinel, 4) != kPresenceSentinel;
}

#if defined(VORLA_TEST_SEAMS)
void set_profile_writer_for_testing(ProfileWriter writer) { g_writer = writer; }
#endif

}  // namespace vorla::launcher
