#pragma once
// What the settings dialog's start and save share: the control identifiers,
// the preset lists and the property names, and small readers of the
// controls' state.

#include <windows.h>

#include <array>
#include <cstdint>

namespace vorla::launcher::settings_dialog {

inline constexpr int kHudSafeAreaList = 27955;
inline constexpr int kLetterboxBox = 27906;
inline constexpr int kFullscreenList = 27907;
inline constexpr int kVsyncList = 27908;
inline constexpr int kFpsList = 27909;
inline constexpr int kLimiterBox = 27910;
inline constexpr int kLanguageList = 27911;
inline constexpr int kRemasteredBox = 27912;
inline constexpr int kGtaoBox = 27913;
inline constexpr int kGtaoQualityList = 27914;
inline constexpr int kRagdollBox = 27915;
inline constexpr int kRawMouseBox = 27916;
inline constexpr int kDpiList = 27917;
inline constexpr int kLockAxesBox = 27919;
inline constexpr int kDiagnosticsList = 27921;
inline constexpr int kSkipMoviesBox = 27925;
inline constexpr int kShootdodgeBox = 27952;
inline constexpr int kLogLevelList = 27953;
inline constexpr int kArtworkBox = 27956;

inline constexpr std::array<uint32_t, 6> kFpsPresets = {60, 90, 120, 144, 165, 240};
inline constexpr std::array<uint32_t, 5> kDpiPresets = {400, 800, 1600, 3200, 8000};
inline constexpr std::array<const wchar_t*, 3> kHudSafeAreas = {L"16:9", L"21:9", L"32:9"};
inline constexpr std::array<const wchar_t*, 3> kDiagnosticsModes = {L"Overlay", L"Diagnostics", L"None"};

inline constexpr wchar_t kEmbeddedProperty[] = L"VORLA.EmbeddedSettings";
inline constexpr wchar_t kSaveResultProperty[] = L"VORLA.SaveResult";
inline constexpr wchar_t kRememberedGtaoProperty[] = L"VORLA.VulkanGTAO";

inline bool checked(HWND dialog, int control) { return IsDlgButtonChecked(dialog, control) == BST_CHECKED; }
inline void set_checked(HWND dialog, int control, bool on) {
  CheckDlgButton(dialog, control, on ? BST_CHECKED : BST_UNCHECKED);
}
inline void enable(HWND dialog, int control, bool on) { EnableWindow(GetDlgItem(dialog, control), on ? TRUE : FALSE); }
inline int selection(HWND dialog, int control) {
  return static_cast<int>(SendDlgItemMessageW(dialog, control, CB_GETCURSEL, 0, 0));
}
inline void select(HWND dialog, int control, int index) {
  SendDlgItemMessageW(dialog, control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// Whether the runtime runs on its Vulkan back end now.
bool vulkan_active();

// The save that OK runs; ends with the dialog finished with 1, or returns
// with the dialog open after telling the user why.
void save_settings_dialog(HWND dialog);

}  // namespace vorla::launcher::settings_dialog
