#pragma once
// The game folder's dialog-text sources on disk, for the bounded reader of
// dialog_texts.h.

#include <string>

#include "runtime/launcher/language/dialog_texts.h"

namespace vorla::launcher {

// The detection over `game_folder`: "data\dialogtexts.txt", "MP2_English.ras"
// and "MP2_Data.ras" in it. A folder that is not absolute (a drive letter,
// a colon and a separator, or a network share) reads nothing (status 1).
GameLanguageDetection detect_game_language(const std::wstring& game_folder);

}  // namespace vorla::launcher
