#pragma once
// The system's own interface texts in English and Russian, and the reading
// of the game's Play label. Free of platform headers.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorla::launcher {

inline constexpr uint32_t kLanguageEnglish = 0;
inline constexpr uint32_t kLanguageRussian = 1;
inline constexpr size_t kInterfaceTextCount = 50;

// Text `n` of `language` (English for any other language); empty above 49.
const wchar_t* interface_text(uint32_t language, size_t n);

// "en" or "ru"; "en" for any other language.
const char* language_code(uint32_t language);

// The code page of the game's texts in `language`: 1251 for Russian, else
// 1252.
uint32_t language_codepage(uint32_t language);

struct ClassifiedLabel {
  bool found = false;
  uint32_t language = kLanguageEnglish;
};

// A Play button's text without its "&" and blanks, ignoring case: "Play" is
// English, "Игра" and "Играть" Russian; anything else is not found.
ClassifiedLabel classify_play_label(std::wstring_view text);

}  // namespace vorla::launcher
