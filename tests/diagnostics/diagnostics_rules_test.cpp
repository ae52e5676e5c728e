// The plain rules of the diagnostics gate, the hotkeys and the input probe.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/diagnostics/diagnostic_hotkey_rules.h"
#include "runtime/diagnostics/diagnostics_gate_rule.h"
#include "runtime/diagnostics/input_probe_rules.h"

namespace vorla {
namespace {

// A non-empty mode is compared whole and without regard to case, and the switches then have no
// say: None stays closed with all four set, Verbose stays closed with overlay set. With an empty
// mode one nonzero switch is enough to open, whatever its sign, as the -3 row shows.
TEST(DiagnosticsGateRule, ModeDecidesAndAnEmptyModeFallsBackToTheOlderSwitches) {
  struct Case {
    const wchar_t* mode;
    int overlay, render_trace, script_trace, capture;
    bool open, unknown;
  };
  const Case cases[] = {
      {L"Overlay", 0, 0, 0, 0, true, false},
      {L"DIAGNOSTICS", 0, 0, 0, 0, true, false},
      {L"oVeRlAy", 0, 0, 0, 0, true, false},
      {L"None", 1, 1, 1, 1, false, false},
      {L"nONE", 0, 0, 0, 0, false, false},
      {L"Verbose", 1, 0, 0, 0, false, true},
      {L"Overlay ", 0, 0, 0, 0, false, true},
      {L"Nonexistent", 0, 0, 0, 0, false, true},
      {L"", 0, 0, 0, 0, false, false},
      {L"", 1, 0, 0, 0, true, false},
      {L"", 0, 1, 0, 0, true, false},
      {L"", 0, 0, -3, 0, true, false},
      {L"", 0, 0, 0, 7, true, false},
      // Past the 31 characters the settings buffer holds, text is not read:
      // a long value is still unknown, never a known mode with a tail.
      {L"OverlayOverlayOverlayOverlayOverlay", 0, 0, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    // The narrow copy serves the failure trace alone; copying character by character works because
    // the modes in the table are plain ASCII.
    const std::wstring wide(c.mode);
    SCOPED_TRACE("Mode=" + std::string(wide.begin(), wide.end()) + " switches " +
                 std::to_string(c.overlay) + std::to_string(c.render_trace) +
                 std::to_string(c.script_trace) + std::to_string(c.capture));
    DiagnosticsGateSettings settings;
    settings.mode = c.mode;
    settings.overlay = c.overlay;
    settings.render_trace = c.render_trace;
    settings.script_trace = c.script_trace;
    settings.diagnostic_capture = c.capture;
    const DiagnosticsGateVerdict verdict = evaluate_diagnostics_gate(settings);
    EXPECT_EQ(verdict.open, c.open);
    EXPECT_EQ(verdict.unknown_mode, c.unknown);
  }
}

// The rule keeps its memory in HotkeyHistory: a press needs this frame armed and down, and the
// previous one armed and up. A key already down when the window comes to the front therefore
// counts after it has been released and pressed again.
TEST(DiagnosticHotkeyRules, APressNeedsTheKeyToGoDownWhileArmedAtThisAndThePreviousFrame) {
  struct Frame {
    bool armed, down, pressed;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"fresh press while armed", {{true, false, false}, {true, true, true}, {true, true, false}}},
      {"held while the window came to the front",
       {{false, true, false}, {true, true, false}, {true, true, false}, {true, false, false},
        {true, true, true}}},
      {"pressed in the very frame the window came to the front",
       {{false, false, false}, {true, true, false}}},
      {"pressed while disarmed", {{true, false, false}, {false, true, false}, {true, true, false}}},
      {"first frame ever", {{true, true, false}}},
      {"repeated presses", {{true, false, false}, {true, true, true}, {true, false, false},
                            {true, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a default history, which is why the first-frame case, armed and down
    // at once, expects no press.
    HotkeyHistory history;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(hotkey_pressed(history, c.frames[i].armed, c.frames[i].down), c.frames[i].pressed)
          << "frame " << i;
      // The history must take over the frame's values even when no press is reported, since the
      // next call judges against them.
      EXPECT_EQ(history.armed, c.frames[i].armed);
      EXPECT_EQ(history.down, c.frames[i].down);
    }
  }
}

TEST(InputProbeRules, KeyStateBitsFollowTheKeyTableAndTheHighBitOnly) {
  uint8_t state[kKeyStateBytes] = {};
  EXPECT_EQ(key_state_bits(state), 0u);
  // Pairs of key code and mask bit; the code is the index into the state array, the bit its place
  // in the result.
  const struct {
    uint8_t code;
    uint32_t bit;
  } keys[] = {{0x11, 1u << 0}, {0x1E, 1u << 1}, {0x1F, 1u << 2},
              {0x20, 1u << 3}, {0x39, 1u << 4}, {0x01, 1u << 5}};
  uint32_t all = 0;
  for (const auto& key : keys) {
    uint8_t one[kKeyStateBytes] = {};
    one[key.code] = 0x80;
    EXPECT_EQ(key_state_bits(one), key.bit) << int(key.code);
    one[key.code] = 0x7F;  // low bits are not "down"
    EXPECT_EQ(key_state_bits(one), 0u) << int(key.code);
    // Collecting the keys in one array checks that their bits combine: the six give 0x3F.
    state[key.code] = 0xFF;
    all |= key.bit;
  }
  EXPECT_EQ(key_state_bits(state), all);
  uint8_t others[kKeyStateBytes];
  // The reverse check: every byte reads as down except the six in the table, so a nonzero result
  // would mean a stray index was read.
  std::memset(others, 0x80, sizeof others);
  for (const auto& key : keys) others[key.code] = 0;
  EXPECT_EQ(key_state_bits(others), 0u) << "keys outside the table count for nothing";
}

TEST(InputProbeRules, FirstChangedAndEvery40thSampleIsLogged) {
  InputProbeSample base;
  base.result = 0;
  base.windows_bits = 1;
  base.cached_bits = 2;
  base.device_bits = 4;
  base.active = 1;
  // Without a previous sample there is nothing to compare; sample 1 is logged with and without
  // one.
  EXPECT_TRUE(input_probe_sample_is_logged(1, nullptr, base));
  EXPECT_TRUE(input_probe_sample_is_logged(1, &base, base));
  // The samples are identical here, so the number alone decides: neighbours of multiples of 40
  // stay quiet.
  for (uint32_t number : {2u, 39u, 41u, 79u})
    EXPECT_FALSE(input_probe_sample_is_logged(number, &base, base)) << number;
  for (uint32_t number : {40u, 80u, 400u})
    EXPECT_TRUE(input_probe_sample_is_logged(number, &base, base)) << number;

  const struct {
    const char* field;
    void (*change)(InputProbeSample&);
    bool logged;
  } changes[] = {
      {"result", [](InputProbeSample& s) { s.result = static_cast<int32_t>(0x8007001Eu); }, true},
      {"windows", [](InputProbeSample& s) { s.windows_bits ^= 1; }, true},
      {"cached", [](InputProbeSample& s) { s.cached_bits ^= 1; }, true},
      {"device", [](InputProbeSample& s) { s.device_bits ^= 1; }, true},
      {"active", [](InputProbeSample& s) { s.active = 0; }, true},
      // Where the device lives is reported, not watched.
      {"interface", [](InputProbeSample& s) { s.device = &s; }, false},
      {"method", [](InputProbeSample& s) { s.method = &s; }, false},
  };
  for (const auto& c : changes) {
    InputProbeSample changed = base;
    c.change(changed);
    // Number 7 is neither the first nor a multiple of 40, so a logged result can come from the
    // changed field alone.
    EXPECT_EQ(input_probe_sample_is_logged(7, &base, changed), c.logged) << c.field;
  }
}

}  // namespace
}  // namespace vorla
