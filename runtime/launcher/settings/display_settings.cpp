/*
 * Keeps the remembered resolution and custom game, offers them as rows with numeric keys and maps
 * a chosen key back to a mode or name. The constructor loads the saved choices and lists the
 * archives once; rows and changes then work from that state plus the modes in each request. A
 * change is written to the configuration file first, and the member follows only if that succeeds.
 * Building rows and applying a choice must number their keys alike.
 */
#include "runtime/launcher/settings/display_settings.h"

#include <windows.h>

#include <algorithm>

#include "runtime/core/log.h"
#include "runtime/launcher/settings/ini_settings.h"
#include "runtime/launcher/settings/registry_key.h"
#include "runtime/launcher/settings/settings_rows.h"

namespace vorla::launcher {
namespace {

using startup::SettingsDescribeRequest;
using startup::SnapshotRow;

constexpr wchar_t kExtension[] = L".mp2m";
constexpr size_t kExtensionLength = 5;
constexpr size_t kMostNameCharacters = 240;
// Contains < and >, which valid_custom_game_name refuses, so it can equal no listed name and
// custom_game_present answers false.
constexpr wchar_t kInvalidSelection[] = L"<invalid selection>";

// Sorting and equality both go through this fold, which list_custom_games needs so that equal
// names end up side by side.
wchar_t fold(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool custom_game_name_less(std::wstring_view a, std::wstring_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) { return fold(x) < fold(y); });
}

bool same_mode(const DisplayModeRecord& a, const DisplayModeRecord& b) {
  return a.width == b.width && a.height == b.height && a.bits_per_pixel == b.bits_per_pixel;
}

// A saved text that parses but lies outside the selectable range, such as 320 x 200 x 32, also
// falls through to the registry values.
DisplayModeRecord read_remembered_resolution(const std::wstring& game_key) {
  if (const auto parsed = parse_mode_text(read_launcher_saved_choice(L"Resolution")); parsed && mode_selectable(*parsed))
    return *parsed;
  // The game's own choice; the selection decides whether a listed mode matches it.
  const std::wstring video = game_key + L"\\Video Settings";
  return {read_registry_dword(HKEY_CURRENT_USER, video, L"Display Width"),
          read_registry_dword(HKEY_CURRENT_USER, video, L"Display Height"),
          read_registry_dword(HKEY_CURRENT_USER, video, L"Display Bits Per Pixel"), 0};
}

std::wstring read_selected_custom_game(const std::wstring& game_key) {
  // An empty saved value is a choice of its own: no custom game.
  const std::wstring chosen =
      ini_key_present(L"Launcher", L"CustomGame")
          ? read_launcher_saved_choice(L"CustomGame")
          : read_registry_text(HKEY_CURRENT_USER, game_key + L"\\Customized Game", L"Customized Game", 8192);
  // A value saved with or without the extension gives the same bare name, the form the inventory
  // holds.
  std::wstring name = strip_custom_game_extension(chosen);
  return valid_custom_game_name(name) ? name : kInvalidSelection;
}

}  // namespace

uint64_t mode_key(const DisplayModeRecord& mode) {
  // Selectable widths and heights stay below 2^16, so the 20-bit fields do not overlap and each
  // mode has its own key. 1920 x 1080 x 32 gives 1920 + 1080 * 2^20 + 32 * 2^40 = 35185504552832.
  return uint64_t{mode.width} + (uint64_t{mode.height} << 20) + (uint64_t{mode.bits_per_pixel} << 40);
}

bool mode_selectable(const DisplayModeRecord& mode) {
  return mode.width >= 640 && mode.width <= 65535 && mode.height >= 480 && mode.height <= 65535 &&
         mode.bits_per_pixel == 32;
}

std::vector<DisplayModeRecord> list_display_modes(const SettingsDescribeRequest& request) {
  std::vector<DisplayModeRecord> modes;
  for (const DisplayModeRecord& mode : request.modes)
    if (mode_selectable(mode)) modes.push_back(mode);
  // Sorting puts equal modes side by side, as unique needs. Being stable, it lets the record that
  // came first in the request survive, the same one selected_mode picks.
  std::stable_sort(modes.begin(), modes.end(),
                   [](const DisplayModeRecord& a, const DisplayModeRecord& b) { return mode_key(a) < mode_key(b); });
  modes.erase(std::unique(modes.begin(), modes.end(), same_mode), modes.end());
  return modes;
}

DisplayModeRecord selected_mode(const SettingsDescribeRequest& request, const DisplayModeRecord& remembered) {
  // Points at the record in the request, so the result carries the fourth field as listed there,
  // not the 0 of a parsed mode.
  const auto first_like = [&](const DisplayModeRecord& wanted) -> const DisplayModeRecord* {
    for (const DisplayModeRecord& mode : request.modes)
      if (mode_selectable(mode) && same_mode(mode, wanted)) return &mode;
    return nullptr;
  };
  if (const DisplayModeRecord* mode = first_like(remembered)) return *mode;
  if (const DisplayModeRecord* mode = first_like(request.desktop_mode)) return *mode;
  const DisplayModeRecord* smallest = nullptr;
  for (const DisplayModeRecord& mode : request.modes)
    if (mode_selectable(mode) && (!smallest || mode_key(mode) < mode_key(*smallest))) smallest = &mode;
  // The zero width makes this placeholder unselectable, so append_rows sets no selected key from
  // it.
  return smallest ? *smallest : DisplayModeRecord{0, 0, 32, 0};
}

bool custom_game_names_equal(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return fold(x) == fold(y); });
}

bool valid_custom_game_name(std::wstring_view name) {
  if (name.size() > kMostNameCharacters || name == L"." || name == L"..") return false;
  if (name.find_first_of(L"\\/:*?\"<>|\r\n") != name.npos) return false;
  // An empty name passes because it stands for no custom game; list_custom_games rules it out
  // separately.
  return name.empty() || (name.back() != L'.' && name.back() != L' ');
}

std::wstring strip_custom_game_extension(std::wstring_view name) {
  // Strictly longer, so a text that is only the extension stays whole instead of becoming empty,
  // which would mean no custom game.
  if (name.size() > kExtensionLength &&
      custom_game_names_equal(name.substr(name.size() - kExtensionLength), kExtension))
    name.remove_suffix(kExtensionLength);
  return std::wstring(name);
}

CustomGameInventory list_custom_games(const std::wstring& game_folder) {
  CustomGameInventory inventory;
  if (game_folder.empty()) {
    inventory.complete = 0;
    return inventory;
  }
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = game_folder + L"\\*" + kExtension;
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    // No matching file is a complete, empty listing; other errors, such as a missing folder, mark
    // it incomplete.
    inventory.complete = GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : 0;
    return inventory;
  }
  bool more = true;
  while (more) {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      std::wstring name = strip_custom_game_extension(entry.cFileName);
      if (!name.empty() && valid_custom_game_name(name)) {
        // Tested before adding, so exactly 256 valid names still count as complete and the 257th
        // ends the search. The cap applies in the order the file system returns entries, before
        // sorting and removal of duplicates.
        if (inventory.names.size() == kMostCustomGames) {
          inventory.complete = 0;
          inventory.truncated = 1;
          break;
        }
        inventory.names.push_back(std::move(name));
      }
    }
    more = FindNextFileW(search, &entry) != FALSE;
    // The error has to be read right after the failed call, before FindClose or logging can
    // replace it. Names found so far are kept.
    if (!more && GetLastError() != ERROR_NO_MORE_FILES) inventory.complete = 0;
  }
  FindClose(search);

  std::stable_sort(inventory.names.begin(), inventory.names.end(),
                   [](const std::wstring& a, const std::wstring& b) { return custom_game_name_less(a, b); });
  inventory.names.erase(std::unique(inventory.names.begin(), inventory.names.end(),
                                    [](const std::wstring& a, const std::wstring& b) {
                                      return custom_game_names_equal(a, b);
                                    }),
                        inventory.names.end());
  log_message(inventory.complete ? LogLevel::Debug : LogLevel::Error,
              "MP2 declarative mod inventory: root_only=1 entries=%zu complete=%u", inventory.names.size(),
              static_cast<unsigned>(inventory.complete));
  return inventory;
}

// The inventory stays as listed here for the object's life, so custom game keys given out by
// append_rows stay valid for choose_custom_game; archives added later are not seen.
DisplaySettings::DisplaySettings(const std::wstring& game_key, const std::wstring& game_folder)
    : resolution_(read_remembered_resolution(game_key)),
      mods_(list_custom_games(game_folder)),
      custom_game_(read_selected_custom_game(game_key)) {}

bool DisplaySettings::custom_game_present() const {
  return custom_game_.empty() || std::any_of(mods_.names.begin(), mods_.names.end(), [&](const std::wstring& name) {
           return custom_game_names_equal(name, custom_game_);
         });
}

DisplayModeRecord DisplaySettings::selected_mode(const SettingsDescribeRequest& request) const {
  return launcher::selected_mode(request, resolution_);
}

void DisplaySettings::append_rows(const SettingsDescribeRequest& request, std::vector<SnapshotRow>& rows) const {
  SnapshotRow resolution =
      new_row(kGroupLauncher, kResolutionRow, 0, startup::kDropDown, localized(L"Resolution", L"Разрешение"));
  resolution.value_kind = 1;
  for (const DisplayModeRecord& mode : list_display_modes(request))
    add_choice(resolution, mode_key(mode), mode_text(mode), mode_text(mode));
  const DisplayModeRecord selected = selected_mode(request);
  if (mode_selectable(selected)) resolution.selected_key = mode_key(selected);
  resolution.enabled = resolution.choices.empty() ? 0 : 1;
  if (resolution.choices.empty()) {
    resolution.value_text = localized(L"No modes available", L"Нет доступных режимов");
    resolution.unavailable_text = localized(L"Select an available display.", L"Выберите доступный монитор.");
  }
  rows.push_back(std::move(resolution));

  SnapshotRow custom =
      new_row(kGroupLauncher, kCustomGameRow, 0, startup::kDropDown, localized(L"Custom game", L"Модификация"));
  custom.value_kind = 1;
  add_choice(custom, 1, localized(L"None", L"Нет"), L"");
  for (size_t n = 0; n < mods_.names.size(); ++n) {
    // Key 1 is no custom game and name n gets n + 2, which leaves 0 to mean nothing selected. With
    // three names the keys are 2, 3 and 4.
    add_choice(custom, n + 2, mods_.names[n], mods_.names[n]);
    if (!custom_game_.empty() && custom.selected_key == 0 && custom_game_names_equal(mods_.names[n], custom_game_))
      custom.selected_key = n + 2;
  }
  if (custom_game_.empty()) custom.selected_key = 1;
  if (custom.selected_key == 0) custom.value_text = custom_game_ + localized(L" (missing)", L" (отсутствует)");
  // Truncation also clears complete, so it has to be tested first to get its own text.
  if (mods_.truncated) {
    custom.description = localized(
        L"Only the first 256 root-folder mods are listed. Rename or remove unused mods to show others.",
        L"Показаны первые 256 модификаций в папке игры. Переименуйте или уберите ненужные, чтобы увидеть остальные.");
  } else if (!mods_.complete) {
    custom.description = localized(L"Some custom games could not be listed. See VORLA.log.",
                                   L"Не удалось прочитать часть модификаций. Подробности в VORLA.log.");
  }
  rows.push_back(std::move(custom));

  rows.push_back(new_row(kGroupLauncher, kNativeResolutionRow, 0, startup::kButton,
                         localized(L"Use native resolution", L"Использовать родное разрешение")));
}

// The written text leaves out the record's fourth field, so a mode read back later has 0 there;
// same_mode ignores that field, and the match still works.
uint8_t DisplaySettings::remember_mode(const DisplayModeRecord& mode, std::wstring& message) {
  if (!write_ini_setting(L"Launcher", L"Resolution", mode_text(mode))) {
    message = game_settings_message();
    return kChangeRefused;
  }
  resolution_ = mode;
  return startup::kAccepted;
}

uint8_t DisplaySettings::choose_resolution(const SettingsDescribeRequest& request, uint64_t key,
                                           std::wstring& message) {
  // The key is looked up in a list rebuilt from this request, so a key whose mode is no longer
  // listed is refused and nothing is written.
  for (const DisplayModeRecord& mode : list_display_modes(request))
    if (mode_key(mode) == key) return remember_mode(mode, message);
  return startup::kValueRefused;
}

uint8_t DisplaySettings::use_native_resolution(const SettingsDescribeRequest& request, std::wstring& message) {
  // The desktop mode must itself be selectable and listed; one at 16 bits, for example, ends in
  // the message below.
  for (const DisplayModeRecord& mode : list_display_modes(request))
    if (same_mode(mode, request.desktop_mode)) return remember_mode(mode, message);
  message = localized(L"The desktop mode is unavailable on this renderer.",
                      L"Режим рабочего стола недоступен для рендерера.");
  return kChangeRefused;
}

uint8_t DisplaySettings::choose_custom_game(uint64_t key, std::wstring& message) {
  // Testing for less than 2 first keeps key - 2 from wrapping around at 0. With three names, key 4
  // gives index 2 and key 5 is refused.
  if (key != 1 && (key < 2 || key - 2 >= mods_.names.size())) return startup::kValueRefused;
  const std::wstring name = key == 1 ? std::wstring() : mods_.names[key - 2];
  if (!write_ini_setting(L"Launcher", L"CustomGame", name)) {
    message = game_settings_message();
    return kChangeRefused;
  }
  custom_game_ = name;
  return startup::kAccepted;
}

}  // namespace vorla::launcher
