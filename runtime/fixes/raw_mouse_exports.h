#pragma once
// The game's exports the raw mouse binds to, by their decorated names: the
// input module's mouse (its instance, class table and members), the input
// getters whose import slots carry the slider storages, and the mode updates
// the comic cursor follows.

namespace vorla::fixes::raw_mouse_exports {

inline constexpr char kInstanceExport[] = "?s_pMouse@X_Input@@0PAVX_InputDeviceMouse@@A";
inline constexpr char kClassTableExport[] = "??_7X_InputDeviceMouse@@6B@";
inline constexpr char kUpdateExport[] = "?update@X_InputDeviceMouse@@UAEXM@Z";
inline constexpr char kRelativeExport[] = "?getPositionRelative@X_InputDeviceMouse@@QBE?AV?$M_Vector2Template@M@@XZ";
inline constexpr char kNoInvertExport[] =
    "?getPositionRelativeNoInvert@X_InputDeviceMouse@@QBE?AV?$M_Vector2Template@M@@XZ";
inline constexpr char kSetXExport[] = "?setPositionSensitivityX@X_InputDeviceMouse@@QAEXM@Z";
inline constexpr char kSetYExport[] = "?setPositionSensitivityY@X_InputDeviceMouse@@QAEXM@Z";
inline constexpr char kGetMouseExport[] = "?getMouse@X_Input@@SIPAVX_InputDeviceMouse@@XZ";
inline constexpr char kGetXExport[] = "?getPositionSensitivityX@X_InputDeviceMouse@@QBEMXZ";
inline constexpr char kGetYExport[] = "?getPositionSensitivityY@X_InputDeviceMouse@@QBEMXZ";
inline constexpr char kMenuUpdateExport[] = "?update@X_MenuModeBase@@UAEXM@Z";
inline constexpr char kTimeUpdateExport[] = "?getTimeUpdate@X_ModeBase@@QBEABVX_TimeUpdate@@XZ";
inline constexpr char kModeUpdateExport[] = "?update@X_ModeBase@@UAEXM@Z";
inline constexpr char kRelativeTimeExport[] = "?getRelativeTime@X_TimeUpdate@@QBEMXZ";

}  // namespace vorla::fixes::raw_mouse_exports
