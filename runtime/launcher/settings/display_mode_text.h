#pragma once
// A display mode as the configuration file's "Launcher" section keeps it
// ("1920 x 1080 x 32") and its reading back. Free of platform headers, so
// that the reading is fuzzed and sanitised.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/startup/display/os_display_list.h"

namespace vorla::launcher {

// "1920 x 1080 x 32".
std::wstring mode_text(const ::vorla::startup::DisplayModeRecord& mode);
// Exactly three unsigned decimal numbers separated by "x", blanks anywhere
// between them; a sign, a number beyond 32 bits or anything after the third
// number refuses the text.
std::optional<::vorla::startup::DisplayModeRecord> parse_mode_text(std::wstring_view text);

}  // namespace vorla::launcher
