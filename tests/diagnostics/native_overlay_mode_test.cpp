// Which [Diagnostics] Mode and Overlay values turn the native overlay on.

#include <gtest/gtest.h>

#include "runtime/diagnostics/native_overlay_mode.h"

namespace vorla {
namespace {

// Mode is matched without regard to case but otherwise exactly, so " Overlay" and "Overlays" come
// back Unknown. A mode that is not empty decides alone: Diagnostics with the switch at 1 is still
// Off. Only an empty mode looks at the switch, where every nonzero value tried, -3 included, means
// On.
TEST(NativeOverlayMode, OnlyTheOverlayModeOrTheOlderSwitchTurnsItOn) {
  struct Case {
    const wchar_t* mode;
    int overlay_switch;
    NativeOverlayMode expected;
  };
  using enum NativeOverlayMode;
  const Case cases[] = {
      {L"Overlay", 0, On},      {L"overlay", 0, On},          {L"OVERLAY", 1, On},
      {L"Diagnostics", 1, Off}, {L"diagnostics", 0, Off},     {L"None", 1, Off},
      {L"NONE", 0, Off},        {L"Trace", 1, Unknown},       {L"Overlays", 0, Unknown},
      {L" Overlay", 0, Unknown}, {L"", 1, On},                {L"", 0, Off},
      {L"", -3, On},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_overlay_mode(c.mode, c.overlay_switch), c.expected)
        << "mode=\"" << ::testing::PrintToString(std::wstring(c.mode)) << "\" overlay="
        << c.overlay_switch;
  }
}

}  // namespace
}  // namespace vorla
