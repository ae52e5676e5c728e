#pragma once
// The texts of the launcher's settings window: an immutable record the
// owner posts to the window's thread (through a shared reference to a
// constant object) whenever they change, for example with the interface
// language. A default record holds the texts the owner starts from before
// it sets its own. Free of platform headers.

#include <array>
#include <cstddef>
#include <string>

namespace vorla::launcher::startup::host {

inline constexpr size_t kHostPages = 6;

struct Presentation {
  std::wstring title;  // window title and side heading; never empty once built
  std::wstring subtitle;
  std::wstring default_hint;  // status line of a page without a hint
  std::array<std::wstring, kHostPages> tab_labels{L"Play", L"Graphics", L"Sound", L"Display", L"Overhaul", L"Input"};
  std::array<std::wstring, kHostPages> page_subtitles{
      L"Choose your display, resolution and custom game.",
      L"Configure the original game's graphics and detail settings.",
      L"Configure game audio, sound channels and environmental effects.",
      L"Configure presentation, frame rate and interface language.",
      L"Configure VORLA fixes and optional visual and gameplay overhauls.",
      L"Fine-tune mouse input, DPI compensation and linked sensitivity.",
  };
  std::array<std::wstring, kHostPages> page_hints;
  std::wstring discard_label = L"Cancel changes";
  std::wstring credit_caption = L"Fixed by VORLA";
  std::wstring credit_target;  // empty: the credit line is no link
  std::wstring save_label = L"Save";
  std::wstring play_label = L"Play";
  std::wstring exit_label = L"Exit";
  std::wstring waiting_text = L"Preparing graphics capabilities...";
};

}  // namespace vorla::launcher::startup::host
