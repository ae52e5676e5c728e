#pragma once
// The 22 options the game keeps as DWORD values in its own registry key:
// the fixed table of fields the launcher shows as rows and validates.
// Free of platform headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorla::launcher {

enum GameSettingsFieldKind : uint32_t {
  kFieldOnOff = 0,
  kFieldThreeLevels = 1,
  kFieldSampleCount = 2,  // antialiasing: 0 or 2 to 16
};

struct GameSettingsField {
  uint32_t index;           // n: the launcher row key is (4, 0x20000 + n)
  uint32_t control;         // the matching control of the game's settings dialog
  const wchar_t* label;     // English
  const wchar_t* value_name;
  uint32_t default_value;
  uint32_t minimum;
  uint32_t maximum;
  uint32_t kind;
};

inline constexpr size_t kGameSettingsFieldCount = 22;

// In table order.
std::span<const GameSettingsField, kGameSettingsFieldCount> game_settings_fields();
// The Russian labels, in the same order.
std::span<const wchar_t* const, kGameSettingsFieldCount> game_settings_russian_labels();

}  // namespace vorla::launcher
