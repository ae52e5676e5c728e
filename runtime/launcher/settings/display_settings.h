#pragma once
// The two launcher choices that are not game registry fields: the display
// resolution the game starts in and the custom game (a ".mp2m" archive in
// the game's folder). Remembered in the configuration file's "Launcher"
// section, offered as rows, and handed to the game at Play.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/launcher/settings/display_mode_text.h"
#include "runtime/launcher/startup/settings_backend.h"

namespace vorla::launcher {

// Their row ids in group 0.
inline constexpr uint32_t kResolutionRow = 4;
inline constexpr uint32_t kCustomGameRow = 5;
inline constexpr uint32_t kNativeResolutionRow = 7;

// width + height * 2^20 + bits * 2^40: ordered by bits, then height, then width.
uint64_t mode_key(const DisplayModeRecord& mode);
// 640 to 65535 by 480 to 65535 at 32 bits.
bool mode_selectable(const DisplayModeRecord& mode);

// The request's selectable modes by key, one per width, height and bits.
std::vector<DisplayModeRecord> list_display_modes(const startup::SettingsDescribeRequest& request);
// The remembered mode when listed, else the desktop mode, else the smallest
// selectable mode; 0 x 0 at 32 bits when there is none.
DisplayModeRecord selected_mode(const startup::SettingsDescribeRequest& request, const DisplayModeRecord& remembered);

// Custom game names compare with only A to Z folded.
bool custom_game_names_equal(std::wstring_view a, std::wstring_view b);
bool valid_custom_game_name(std::wstring_view name);
std::wstring strip_custom_game_extension(std::wstring_view name);

struct CustomGameInventory {
  std::vector<std::wstring> names;  // sorted, each once
  uint8_t complete = 1;
  uint8_t truncated = 0;
};
inline constexpr size_t kMostCustomGames = 256;

// The custom games in the root of `game_folder` (none without a folder).
CustomGameInventory list_custom_games(const std::wstring& game_folder);

class DisplaySettings {
 public:
  // Reads the remembered resolution and custom game (falling back to the
  // game's own values below `game_key`) and lists the custom games.
  DisplaySettings(const std::wstring& game_key, const std::wstring& game_folder);

  // The Resolution, Custom game and Use native resolution rows.
  void append_rows(const startup::SettingsDescribeRequest& request, std::vector<startup::SnapshotRow>& rows) const;

  // None chosen, or the chosen one is in the inventory.
  bool custom_game_present() const;
  const std::wstring& custom_game() const { return custom_game_; }
  DisplayModeRecord selected_mode(const startup::SettingsDescribeRequest& request) const;

  // Result codes of the settings backend.
  uint8_t choose_resolution(const startup::SettingsDescribeRequest& request, uint64_t key, std::wstring& message);
  uint8_t use_native_resolution(const startup::SettingsDescribeRequest& request, std::wstring& message);
  uint8_t choose_custom_game(uint64_t key, std::wstring& message);

 private:
  uint8_t remember_mode(const DisplayModeRecord& mode, std::wstring& message);

  DisplayModeRecord resolution_{0, 0, 32, 0};
  CustomGameInventory mods_;
  std::wstring custom_game_;
};

}  // namespace vorla::launcher
