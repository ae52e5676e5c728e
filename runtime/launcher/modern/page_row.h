#pragma once
// One row of a modern launcher page: the control it drives and where the
// painting put it; and the hidden control that stands for one option group
// of the game's original settings.

#include <cstdint>
#include <string>

struct HWND__;

namespace vorla::launcher {

// Row kinds.
inline constexpr uint32_t kRowChoice = 0;
inline constexpr uint32_t kRowCheckBox = 1;
inline constexpr uint32_t kRowOption = 2;
inline constexpr uint32_t kRowSlider = 3;
inline constexpr uint32_t kRowNumber = 4;
inline constexpr uint32_t kRowAction = 5;
inline constexpr uint32_t kRowStatic = 6;
inline constexpr uint32_t kRowStepped = 7;

// Actions of rows without a control.
inline constexpr uint32_t kActionNativeResolution = 10;
inline constexpr uint32_t kActionParentalLock = 11;

struct PageRow {
  std::wstring label;
  HWND__* control = nullptr;  // none for action and static rows
  uint32_t kind = kRowChoice;
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // drawn rectangle, device pixels
  uint32_t action = 0;
  float hover = 0.0f;
  uint8_t sidebar = 0;        // drawn in the side column (the language row)
  uint32_t game_control = 0;  // identifier in the original settings dialog
};

struct NativeOptionGroup;

struct OptionGroupMirror {
  const NativeOptionGroup* group = nullptr;
  HWND__* control = nullptr;  // a hidden child of the launcher's window
  uint32_t mask = 0;          // one bit per option that may be chosen
  uint8_t logged = 0;
  uint8_t substituted = 0;    // the user chose the preferred option; the substitute stands for it
  int32_t last_selection = -1;  // the option the game's dialog showed last
};

}  // namespace vorla::launcher
