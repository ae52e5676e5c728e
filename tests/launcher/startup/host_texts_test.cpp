// The settings window's own texts in both interface languages.

#include "runtime/launcher/startup/host_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/launcher/language/interface_texts.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher::startup::host {
namespace {

// Tests the lookup of the window's own texts by bridge result code and by HostText, in English and
// Russian. The scan for characters from U+0400 to U+04FF tells the languages apart, so the Russian
// wording can change without touching these tests, while English wording is compared exactly. Any
// language number other than the Russian one is expected to give English, with 7 as the sample.
bool has_cyrillic(const std::wstring& text) {
  for (const wchar_t c : text)
    if (c >= 0x0400 && c <= 0x04FF) return true;
  return false;
}

// The English texts as the window shows them; each Russian one is its own
// text and reads the same for the codes that share an English one.
TEST(HostTexts, EveryBridgeCodeHasItsStatusTextInBothLanguages) {
  const struct {
    uint8_t code;
    const wchar_t* english;
  } cases[] = {
      {kAccepted, L""},
      {kBusy, L"Settings owner is busy; please retry"},
      {kQueueFull, L"Settings queue is full; please wait"},
      {kQueueEmpty, L"This action could not be applied"},
      {kNotReady, L"Graphics configuration is not ready"},
      {kBadSnapshot, L"This action could not be applied"},
      {kEpochMismatch, L"Settings changed; please retry"},
      {kRevisionMismatch, L"Settings changed; please retry"},
      {kGenerationMismatch, L"Settings changed; please retry"},
      {kSerialMismatch, L"This action could not be applied"},
      {kRowNotFound, L"This action could not be applied"},
      {kRowDisabled, L"This setting is currently unavailable"},
      {kValueRefused, L"This action could not be applied"},
      {kEarlierActionsPending, L"Waiting for earlier settings changes"},
      {kActionInFlight, L"Waiting for the settings owner"},
      {kKindRefused, L"This action could not be applied"},
      {16, L"This action could not be applied"},
      {255, L"This action could not be applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.code});
    // EXPECT_STREQ compares the characters; a plain comparison of the two pointers would say
    // nothing about the text.
    EXPECT_STREQ(host_result_text(c.code, kLanguageEnglish), c.english);
    EXPECT_STREQ(host_result_text(c.code, 7), c.english);  // any other language reads as English
    const std::wstring russian = host_result_text(c.code, kLanguageRussian);
    if (c.code == kAccepted) {
      EXPECT_EQ(russian, L"");
      // The empty text for success holds no Cyrillic, so the checks below would fail on it.
      continue;
    }
    EXPECT_TRUE(has_cyrillic(russian));
    // Compares each code with all the others: the three mismatch codes for epoch, revision and
    // generation share one English text and so must share one Russian text, while codes with
    // different English texts must differ.
    for (const auto& other : cases)
      if (std::wstring(other.english) == c.english)
        EXPECT_EQ(host_result_text(other.code, kLanguageRussian), russian) << int{other.code};
      else
        EXPECT_NE(host_result_text(other.code, kLanguageRussian), russian) << int{other.code};
  }
}

TEST(HostTexts, EveryOwnTextIsTranslated) {
  // Walks the enumeration up to kCount, so a text added before it is covered without a change
  // here. This relies on the values running from 0 without gaps.
  for (size_t n = 0; n < static_cast<size_t>(HostText::kCount); ++n) {
    SCOPED_TRACE(n);
    const auto text = static_cast<HostText>(n);
    const std::wstring english = host_text(text, kLanguageEnglish);
    const std::wstring russian = host_text(text, kLanguageRussian);
    EXPECT_FALSE(english.empty());
    // Together with the next check, this catches a text left untranslated or entered under the
    // wrong language.
    EXPECT_FALSE(has_cyrillic(english));
    EXPECT_TRUE(has_cyrillic(russian));
    EXPECT_EQ(host_text(text, 7), english);
  }
  EXPECT_STREQ(host_text(HostText::kSettingUnavailable, kLanguageEnglish), L"This setting is unavailable");
  EXPECT_STREQ(host_text(HostText::kNoSupportedValues, kLanguageEnglish),
               L"No supported values are currently available");
  EXPECT_STREQ(host_text(HostText::kEnterValueInRange, kLanguageEnglish),
               L"Enter a value within this setting's range and step");
  EXPECT_STREQ(host_text(HostText::kValueUnavailable, kLanguageEnglish),
               L"This value is unavailable for the selected renderer");
}

}  // namespace
}  // namespace vorla::launcher::startup::host
