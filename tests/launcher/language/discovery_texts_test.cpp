// The startup session's reports in both interface languages.

#include "runtime/launcher/language/discovery_texts.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "runtime/launcher/language/interface_texts.h"

namespace vorla::launcher {
namespace {

// Checks the wording that discovery_text gives a message in English and Russian, and which text
// shown_discovery_text picks when a record also has its own. The table test goes through every
// message, using has_cyrillic, which looks for one character from U+0400 to U+04FF, as proof of a
// real translation. The other tests cover the numbers put into a failure and the values that have
// no text.
bool has_cyrillic(const std::wstring& text) {
  for (const wchar_t c : text)
    if (c >= 0x0400 && c <= 0x04FF) return true;
  return false;
}

// Each report reads as its English text exactly, has a Russian text of its
// own, and no two reports read alike in either language.
TEST(DiscoveryTexts, EveryReportHasItsEnglishAndItsOwnRussian) {
  // A bare DiscoveryText converts to a message; only kFailed is given a stage and an error,
  // because its text shows both.
  const struct {
    DiscoveryMessage message;
    const wchar_t* english;
  } cases[] = {
      {DiscoveryText::kCheckingSupport, L"Checking graphics support..."},
      {DiscoveryText::kUnavailableOnDisplay, L"This renderer is unavailable on the selected display."},
      {DiscoveryText::kTimedOut, L"Graphics discovery timed out. Other launcher settings remain available."},
      {DiscoveryText::kCancelled, L"Graphics discovery was cancelled."},
      {{DiscoveryText::kFailed, 7, -5}, L"Graphics discovery failed (stage 7, error -5)."},
      {DiscoveryText::kNativeUnavailableOnDisplay, L"Native D3D8 is unavailable on the selected display."},
      {DiscoveryText::kCatalogNotAdmitted,
       L"The graphics catalog could not be admitted. Change a graphics setting to retry."},
      {DiscoveryText::kNoFrontendAdapter, L"The selected OS display has no matching frontend adapter."},
      {DiscoveryText::kSelectionRefused, L"Renderer selection was refused by its owner."},
      {DiscoveryText::kWaitingForConfigurationHandlers, L"Waiting for the original game configuration handlers."},
      {DiscoveryText::kWorkerStopped, L"The graphics discovery worker stopped unexpectedly."},
      {DiscoveryText::kRequestRefused, L"Graphics discovery could not accept this request."},
      {DiscoveryText::kWorkerNotStarted, L"The graphics discovery worker could not start."},
  };
  // The 13 rows and kNone make 14, the value of kCount, so a text added without a row here stops
  // the build.
  static_assert(std::size(cases) + 1 == static_cast<size_t>(DiscoveryText::kCount), "every text but kNone");
  std::set<std::wstring> english_seen;
  std::set<std::wstring> russian_seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.message.text));
    EXPECT_EQ(discovery_text(c.message, kLanguageEnglish), c.english);
    EXPECT_EQ(discovery_text(c.message, 7), c.english);  // any other language reads as English
    const std::wstring russian = discovery_text(c.message, kLanguageRussian);
    EXPECT_TRUE(has_cyrillic(russian));
    // A brace left in the text would be a placeholder that was never filled in.
    EXPECT_EQ(russian.find(L'{'), std::wstring::npos);
    // insert reports false for a text already in the set, which is how two reports that read alike
    // are caught.
    EXPECT_TRUE(english_seen.insert(c.english).second);
    EXPECT_TRUE(russian_seen.insert(russian).second);
  }
}

TEST(DiscoveryTexts, AFailureShowsItsStageAndErrorInBothLanguages) {
  // The smallest 32-bit int, written as a subtraction because 2147483648 does not fit an int
  // before the minus is applied.
  const DiscoveryMessage failed{DiscoveryText::kFailed, 12, -2147483647 - 1};
  EXPECT_EQ(discovery_text(failed, kLanguageEnglish), L"Graphics discovery failed (stage 12, error -2147483648).");
  const std::wstring russian = discovery_text(failed, kLanguageRussian);
  // The error's digits do not contain 12, so this can only find the stage.
  const size_t stage = russian.find(L"12");
  const size_t error = russian.find(L"-2147483648");
  // Both must be found before their order means anything, hence the assertions that end the test.
  ASSERT_NE(stage, std::wstring::npos);
  ASSERT_NE(error, std::wstring::npos);
  EXPECT_LT(stage, error);
  // Another stage and error must change the text, so the numbers cannot be fixed parts of the
  // translation.
  EXPECT_NE(russian, discovery_text({DiscoveryText::kFailed, 13, 0}, kLanguageRussian));
}

// A record's own text stands when it says nothing; a message always wins.
TEST(DiscoveryTexts, TheMessageOrTheOwnTextIsShown) {
  EXPECT_EQ(discovery_text(DiscoveryText::kNone, kLanguageEnglish), L"");
  EXPECT_EQ(discovery_text(DiscoveryText::kNone, kLanguageRussian), L"");
  // kCount lies one past the last text and must give an empty string, not a lookup beyond the
  // table.
  EXPECT_EQ(discovery_text(DiscoveryText::kCount, kLanguageEnglish), L"");
  // A record's own text is shown as it stands, untranslated even when the interface is Russian.
  EXPECT_EQ(shown_discovery_text(L"No Vulkan device.", DiscoveryText::kNone, kLanguageRussian), L"No Vulkan device.");
  EXPECT_EQ(shown_discovery_text(L"", DiscoveryText::kNone, kLanguageEnglish), L"");
  EXPECT_EQ(shown_discovery_text(L"Graphics discovery was cancelled.", DiscoveryText::kCancelled, kLanguageRussian),
            discovery_text(DiscoveryText::kCancelled, kLanguageRussian));
  // The own text differs from the message here, which shows that it is dropped and not merely
  // equal.
  EXPECT_EQ(shown_discovery_text(L"stale", DiscoveryText::kCancelled, kLanguageEnglish),
            L"Graphics discovery was cancelled.");
}

}  // namespace
}  // namespace vorla::launcher
