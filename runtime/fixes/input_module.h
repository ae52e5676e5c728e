#pragma once
// The game's input module as the window-message keyboard and the raw mouse
// bind to it: its identity, the statics both read, the button record
// routines both replay through, and the Steam overlay that may hold the
// input.

#include <cstdint>

namespace vorla::fixes::input_module {

inline constexpr wchar_t kName[] = L"X_Inputmfc.dll";
inline constexpr char kDigest[] = "196dd65447d6614c7ede82fb6f4bf902712df1dbfe15df2589d99247dd69c27c";
inline constexpr char kWindowExport[] = "?sm_hWnd@X_InputDevice@@1PAUHWND__@@A";
inline constexpr char kApplicationActiveExport[] = "?s_bApplicationActive@X_Input@@0_NA";

// A device class's update is slot 3 of its function table.
inline constexpr uint32_t kUpdateSlot = 3;

// Key and button records: the per-record update (a member taking the time
// delta) and the transition routine, at these offsets of the module; the
// records' first bytes hold their transition history.
inline constexpr uint32_t kRecordUpdate = 0x3000;
inline constexpr uint32_t kRecordTransition = 0x2F30;
inline constexpr uint32_t kRecordSize = 15;
inline constexpr uint32_t kRecordHistoryBytes = 14;

inline constexpr wchar_t kOverlayModule[] = L"gameoverlayrenderer.dll";
inline constexpr char kOverlayKeyboardExport[] = "SteamOverlayIsUsingKeyboard";
inline constexpr char kOverlayMouseExport[] = "SteamOverlayIsUsingMouse";

}  // namespace vorla::fixes::input_module
