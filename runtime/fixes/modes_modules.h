#pragma once
// The game's menu modules that both the menu pacing and the raw mouse check
// before they rely on them: their file names and the digest of the one whose
// code they read.

namespace vorla::fixes::modes_modules {

inline constexpr wchar_t kBasicModesModule[] = L"X_BasicModesMFC.dll";
inline constexpr char kBasicModesDigest[] = "7812180685d6cc1821b94c71739226ecd461052e2c204e46b824b486bdaf6895";
inline constexpr wchar_t kModesModule[] = L"X_ModesMFC.dll";

}  // namespace vorla::fixes::modes_modules
