// The settings window's start checks and its placement on a monitor.

#include "runtime/launcher/startup/host_configuration.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorla::launcher::startup::host {
namespace {

// Checks three rules for the settings window: which start configurations are accepted, which
// presentation texts are accepted, and where the window lands on a monitor. The refusal tests
// start from one valid value, spoil a single aspect and expect false, so a failure points at one
// check. The placement test works on plain rectangles and needs no window. There kCentred, the
// smallest int32_t, is passed as a coordinate to ask for centring instead of a position.
constexpr int32_t kCentred = std::numeric_limits<int32_t>::min();

// Must sum the same texts as the limit it probes; a text missing here would shift the length
// worked out for the 8192 case.
size_t characters(const Presentation& p) {
  size_t total = p.title.size() + p.subtitle.size() + p.default_hint.size() + p.discard_label.size() +
                 p.credit_caption.size() + p.credit_target.size() + p.save_label.size() + p.play_label.size() +
                 p.exit_label.size() + p.waiting_text.size();
  for (size_t i = 0; i < kHostPages; ++i)
    total += p.tab_labels[i].size() + p.page_subtitles[i].size() + p.page_hints[i].size();
  return total;
}

HostConfiguration valid_configuration() {
  HostConfiguration configuration;
  configuration.presentation.title = L"VORLA";
  configuration.ui_face = L"Universal";
  configuration.font_payloads = {std::vector<uint8_t>(16, 1)};
  return configuration;
}

TEST(HostConfiguration, TheStartChecks) {
  EXPECT_TRUE(validate_host_configuration(valid_configuration()));
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*change)(HostConfiguration&);
  };
  const Case refused[] = {
      {"639 wide", [](HostConfiguration& c) { c.width = 639; }},
      {"479 high", [](HostConfiguration& c) { c.height = 479; }},
      {"8193 wide", [](HostConfiguration& c) { c.width = 8193; }},
      {"face of 32", [](HostConfiguration& c) { c.heading_face = std::wstring(32, L'f'); }},
      {"face with NUL", [](HostConfiguration& c) { c.ui_face = std::wstring(L"a\0b", 3); }},
      {"17 payloads", [](HostConfiguration& c) { c.font_payloads.resize(17, std::vector<uint8_t>(1, 1)); }},
      {"empty payload", [](HostConfiguration& c) { c.font_payloads.emplace_back(); }},
      {"payloads over 16 MiB",
       [](HostConfiguration& c) { c.font_payloads = {std::vector<uint8_t>(kMostFontPayloadBytes + 1, 1)}; }},
      {"empty title", [](HostConfiguration& c) { c.presentation.title.clear(); }},
      {"texts and faces over 8192",
       [](HostConfiguration& c) {
         // The texts alone fit; with the face names they do not.
         const size_t others = characters(c.presentation) - c.presentation.subtitle.size();
         // Makes the texts total 8192 - 9 + 1 = 8184, which fits; the nine characters of
         // "Universal" then bring the sum to 8193, one too many.
         c.presentation.subtitle = std::wstring(8192 - others - c.ui_face.size() + 1, L's');
         ASSERT_TRUE(validate_presentation(c.presentation));
       }},
  };
  for (const Case& c : refused) {
    // A fresh copy for each case, so that one change cannot cause the next refusal.
    HostConfiguration configuration = valid_configuration();
    c.change(configuration);
    EXPECT_FALSE(validate_host_configuration(configuration)) << c.name;
  }
  HostConfiguration edge = valid_configuration();
  edge.title_face = std::wstring(31, L't');
  // Keeps the original 16-byte payload and appends fifteen of one byte, which reaches the limit of
  // 16.
  edge.font_payloads.resize(16, std::vector<uint8_t>(1, 1));
  EXPECT_TRUE(validate_host_configuration(edge));
}

TEST(HostConfiguration, PresentationChecks) {
  Presentation presentation;
  presentation.title = L"VORLA";
  EXPECT_TRUE(validate_presentation(presentation));
  Presentation no_tab = presentation;
  no_tab.tab_labels[3].clear();
  EXPECT_FALSE(validate_presentation(no_tab));
  Presentation no_exit = presentation;
  no_exit.exit_label.clear();
  EXPECT_FALSE(validate_presentation(no_exit));
  Presentation nul = presentation;
  // The explicit length 2 keeps the NUL in the string; built from the pointer alone it would end
  // after "a".
  nul.page_hints[5] = std::wstring(L"a\0", 2);
  EXPECT_FALSE(validate_presentation(nul));
  Presentation long_texts = presentation;
  // The hint alone uses up all 8192 characters, so the title and the default labels push the sum
  // over.
  long_texts.default_hint = std::wstring(8192, L'h');
  EXPECT_FALSE(validate_presentation(long_texts));
}

TEST(HostConfiguration, PlacementOnAMonitor) {
  const Rect work{0, 0, 1920, 1040};
  EXPECT_EQ(place_host_window(work, kCentred, kCentred, 96, 1000, 700), (Rect{460, 170, 1460, 870}));
  // 144 DPI asks for 1500 x 1050; the work area allows 1008 units of height.
  EXPECT_EQ(place_host_window(work, kCentred, kCentred, 144, 1000, 700), (Rect{240, 16, 1680, 1024}));
  // A position that would leave the work area is pulled back: 1800 becomes 1920 - 1000 = 920, and
  // -50 becomes 0.
  EXPECT_EQ(place_host_window(work, 1800, -50, 96, 1000, 700), (Rect{920, 0, 1920, 700}));
  // A monitor left of the primary one.
  EXPECT_EQ(place_host_window(Rect{-1280, 0, 0, 1024}, kCentred, kCentred, 96, 1000, 700),
            (Rect{-1140, 162, -140, 862}));
  // Too small a work area: the smallest scale, starting inside it.
  EXPECT_EQ(place_host_window(Rect{0, 0, 40, 40}, kCentred, kCentred, 96, 1000, 700), (Rect{0, 0, 100, 70}));
}

}  // namespace
}  // namespace vorla::launcher::startup::host
