// The settings window's default texts.

#include "runtime/launcher/startup/host_presentation.h"

#include <gtest/gtest.h>

namespace vorla::launcher::startup::host {
namespace {

// Pins the texts of a default-constructed Presentation: which start empty for the caller to fill,
// and the exact wording of most of the others.
TEST(HostPresentation, DefaultTexts) {
  const Presentation p;
  // The defaults alone cannot start a window, because validate_host_configuration refuses an empty
  // title. The caller has to supply one.
  EXPECT_TRUE(p.title.empty());
  EXPECT_TRUE(p.subtitle.empty());
  EXPECT_TRUE(p.default_hint.empty());
  EXPECT_TRUE(p.credit_target.empty());
  for (const std::wstring& hint : p.page_hints) EXPECT_TRUE(hint.empty());
  EXPECT_EQ(p.tab_labels[0], L"Play");
  EXPECT_EQ(p.tab_labels[5], L"Input");
  for (const std::wstring& label : p.tab_labels) EXPECT_FALSE(label.empty());
  EXPECT_EQ(p.page_subtitles[3], L"Configure presentation, frame rate and interface language.");
  EXPECT_EQ(p.discard_label, L"Cancel changes");
  EXPECT_EQ(p.credit_caption, L"Fixed by VORLA");
  EXPECT_EQ(p.save_label, L"Save");
  EXPECT_EQ(p.play_label, L"Play");
  EXPECT_EQ(p.exit_label, L"Exit");
  EXPECT_EQ(p.waiting_text, L"Preparing graphics capabilities...");
}

}  // namespace
}  // namespace vorla::launcher::startup::host
