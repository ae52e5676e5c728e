// The interface text table and the reading of the game's Play label.

#include "runtime/launcher/language/interface_texts.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace vorla::launcher {
namespace {

// A text number may be a gap, but then it has to be a gap in both languages. Where a text exists
// the two must differ, so a Russian entry left as a copy of the English one fails, and the
// streamed n names the entry.
TEST(InterfaceTexts, EveryTextExistsInBothLanguages) {
  for (size_t n = 0; n < kInterfaceTextCount; ++n) {
    const std::wstring english = interface_text(kLanguageEnglish, n);
    const std::wstring russian = interface_text(kLanguageRussian, n);
    EXPECT_EQ(english.empty(), russian.empty()) << n;
    if (!english.empty()) {
      EXPECT_NE(english, russian) << n;
    }
  }
  EXPECT_STREQ(interface_text(kLanguageEnglish, 1), L"VORLA Settings");
  EXPECT_STREQ(interface_text(kLanguageRussian, 49), L"Как в игре");
  // The lookup has to give an empty string here, not null: EXPECT_STREQ treats a null pointer and
  // "" as different.
  EXPECT_STREQ(interface_text(kLanguageRussian, 50), L"");
  EXPECT_STREQ(interface_text(7, 4), L"Cancel");  // unknown language: English
}

TEST(InterfaceTexts, CodesAndCodePages) {
  EXPECT_STREQ(language_code(kLanguageEnglish), "en");
  EXPECT_STREQ(language_code(kLanguageRussian), "ru");
  EXPECT_STREQ(language_code(2), "en");
  EXPECT_EQ(language_codepage(kLanguageEnglish), 1252u);
  EXPECT_EQ(language_codepage(kLanguageRussian), 1251u);
}

TEST(InterfaceTexts, PlayLabels) {
  struct Case {
    std::wstring text;
    bool found;
    uint32_t language;
  };
  // "P&l a\ty" counts as Play once the ampersand, space and tab are dropped and case is ignored.
  // "Players" and "Играем" must fail, which rules out matching by prefix or by a shared stem.
  const Case cases[] = {
      {L"&Play", true, kLanguageEnglish},   {L" PLAY ", true, kLanguageEnglish},
      {L"P&l a\ty", true, kLanguageEnglish}, {L"&Играть", true, kLanguageRussian},
      {L"ИГРА", true, kLanguageRussian},     {L"игра\u00A0", true, kLanguageRussian},
      {L"Players", false, 0},               {L"", false, 0},
      {L"Играем", false, 0},
  };
  for (const Case& c : cases) {
    const ClassifiedLabel label = classify_play_label(c.text);
    EXPECT_EQ(label.found, c.found) << c.text.size();
    // The language of a label that was not found is not checked; the 0 in those rows is filler.
    if (c.found) {
      EXPECT_EQ(label.language, c.language) << c.text.size();
    }
  }
}

}  // namespace
}  // namespace vorla::launcher
